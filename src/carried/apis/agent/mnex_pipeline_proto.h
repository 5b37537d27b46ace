// Conversions of the AI-pipeline records into the AI-resource model
// (sentr.model), and of a pipeline record's status back into a configuration
// spec. Kept apart from apis/agent/mnex_pipeline.h so that the generated protocol
// headers reach only the units that convert.
//
// Both pipeline conversions give the response flavour (MNEXPipelineResponse);
// the steps come in both flavours. No conversion fails: an absent input gives
// none (a null pointer), an enumeration text that is not one of the protocol
// enumeration's enumerator names (the empty text and an absent text included)
// gives 0, whole numbers go into unsigned 32-bit fields by their low 32 bits
// and into unsigned 64-bit fields by their bit pattern. A step without any
// member is logged at error level and left out of a pipeline's steps.
//
// Every function works on its inputs alone; safe on any number of threads.
#pragma once

#include <memory>
#include <string>

#include "apis/agent/mnex_pipeline.h"
#include "sentr/model/mnex_resource.pb.h"

namespace sentrel::apis::agent {

std::unique_ptr<sentr::model::MNEXPipelineResponse> ToProto(const MNEXPipelineConfigSpec* spec);
std::unique_ptr<sentr::model::MNEXPipelineResponse> ToProto(const MNEXPipelineData* data);

// The response and the configuration flavour of one step.
std::unique_ptr<sentr::model::MNEXPipelineStepResponse> ToProto(const MNEXPipelineStep* step);
std::unique_ptr<sentr::model::MNEXPipelineStep> ToConfigProto(const MNEXPipelineStep* step);

// The value of the `table` member of an MNEXPipelineConfiguration's source.
std::unique_ptr<sentr::model::MNEXTableSource> ToProto(const MNEXTableSource* source);
// The value of the `destination_table` member of an MNEXPipelineResponse.
std::unique_ptr<sentr::model::MNEXTableDestination> ToProto(const MNEXTableDestination* dest);

// The enumeration texts; `text` may be null.
sentr::model::MNEXPipelineProcessingType ProcessingTypeToProto(const std::string* text);
sentr::model::MNEXHTMLParseMethod HTMLParseMethodToProto(const std::string* text);
sentr::model::MNEXPDFParseMethod PDFParseMethodToProto(const std::string* text);
sentr::model::MNEXPDFToImageFormat PDFToImageFormatToProto(const std::string* text);
sentr::model::MNEXDistanceOperator DistanceOperatorToProto(const std::string* text);
sentr::model::MNEXVectorIndexType VectorIndexTypeToProto(const std::string* text);
sentr::model::MNEXPipelineDataFormat DataFormatToProto(const std::string* text);

// The spec that would configure the status's pipeline: the two ids from the
// status, the rest from its data (destination, counts, pipeline status and
// error dropped; processing type, batch size and interval always present).
// A status without data gives a spec holding only the two ids.
MNEXPipelineConfigSpec ToConfigSpec(const MNEXPipelineRecordStatus& status);

}  // namespace sentrel::apis::agent
