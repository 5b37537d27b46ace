/*
 * Converts an automation definition into its public message and gives access to its minimum
 * cooldown and parameter schema. The stored schema is read in two independent ways. ToProto turns
 * it into JSON text and parses that into the protocol's schema message, where a failure costs only
 * that field and a warning; ParameterSchema loads it as an OpenAPI document, where a failure is
 * thrown to the caller.
 */
#include <google/protobuf/util/json_util.h>

#include "base/yaml.h"
#include "carried/apis/automations/operations.h"
#include "carried/apis/tasks/values.h"
#include "log/log.h"

namespace sentrel::apis::automations {

namespace v1 = ::sentr::api::v1;

namespace {

// The schema bytes as JSON text: YAML (JSON included) through the bounded
// reader. Throws the reader's Error.
std::string DefinitionSchemaJson(const json::Json& raw) {
  // The -1 keeps the text on one line, and the replace handler puts a substitute character for
  // bytes that are not UTF-8, where the default handler would throw.
  return YamlToJson(tasks::RawBytes(raw))
      .dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace

v1::AutomationDefinition ToProto(const AutomationDefinition& definition) {
  const AutomationDefinitionSpec& spec = definition.spec;
  v1::AutomationDefinition out;
  out.set_id(definition.metadata.name);
  out.set_display_name(spec.display_name);
  if (!spec.category.empty()) out.set_category(spec.category);
  if (!spec.description.empty()) out.set_description(spec.description);
  if (spec.min_cooldown_period) {
    *out.mutable_min_cooldown_period() = tasks::ToProtoDuration(*spec.min_cooldown_period);
  }
  // Null means that no schema is defined, so the field stays unset without a warning.
  if (!spec.parameter_schema.is_null()) {
    std::string schema_json;
    bool converted = false;
    try {
      schema_json = DefinitionSchemaJson(spec.parameter_schema);
      converted = true;
    } catch (const std::exception& e) {
      log::Warn()
          .Str("automation_definition", definition.metadata.name)
          .Err(e)
          .Msg("failed to convert parameters to json schema");
    }
    if (converted) {
      // Default options: every key must name a field of JSONSchema.
      sentr::model::JSONSchema schema;
      // Parsed into a local message first, so the output receives a whole schema or none. A key
      // such as "examples" makes the parse fail.
      const auto status = google::protobuf::util::JsonStringToMessage(schema_json, &schema);
      if (status.ok()) {
        *out.mutable_parameter_schema() = std::move(schema);
      } else {
        log::Warn()
            .Str("automation_definition", definition.metadata.name)
            .Err(std::string(status.message()))
            .Msg("failed to protojson unmarshal parameters to json schema");
      }
    }
  }
  // An absent pipeline and an empty one look the same in the message; the order of steps is kept.
  if (spec.trigger_pipeline) {
    for (const TriggerStep& step : *spec.trigger_pipeline) {
      v1::TriggerStepInfo* info = out.add_trigger_pipeline();
      info->set_name(step.name);
      info->set_type(step.type);
    }
  }
  if (spec.action_pipeline) {
    for (const ActionStep& step : *spec.action_pipeline) {
      v1::ActionStepInfo* info = out.add_action_pipeline();
      info->set_name(step.name);
      info->set_type(step.type);
    }
  }
  return out;
}

Duration MinCooldown(const AutomationDefinition* definition) {
  if (definition == nullptr || !definition->spec.min_cooldown_period) return Duration(0);
  return definition->spec.min_cooldown_period->duration;
}

platform::openapi::Document ParameterSchema(const AutomationDefinition& definition) {
  if (definition.spec.parameter_schema.is_null()) {
    throw Error("no parameter schema defined in definition");
  }
  try {
    return platform::openapi::LoadDocument(tasks::RawBytes(definition.spec.parameter_schema));
  } catch (...) {
    // Wrap is handed no exception, so it has to be called inside the handler, while the loader's
    // error is still the current one and can become the cause.
    throw Wrap("failed to load parameter schema");
  }
}

}  // namespace sentrel::apis::automations
