// OTLP's JSON encoding of export requests, turned into their protobuf
// encoding so that a JSON request takes the protobuf request's road: reckoned
// by DecodedBytes, counted in the memory budget, then parsed.
//
// The encoding is the protobuf JSON mapping with OTLP's rules: trace and span
// ids are hex strings (other bytes are base64, standard or URL-safe, padded
// or not); enum values are integers or their names; 64-bit integers are
// numbers or decimal strings; doubles also "NaN", "Infinity", "-Infinity";
// field names in lowerCamelCase or as declared; null leaves a field out;
// unknown fields are skipped, whatever they hold.
//
// The input is outside input: nesting is bounded (kMaxJsonNesting arrays and
// objects, and no deeper message than protobuf parses), the output is held to
// a size, and the working memory is the output and one string at a time. A
// field given twice is written twice, as protobuf would read it (the last
// one of a scalar wins, messages merge).
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/otelcol/otlp_decode.h"
#include "platform/otelcol/telemetry.h"

namespace sentrel::platform::otelcol {

inline constexpr int kMaxJsonNesting = 128;

// The protobuf encoding of `json`, an export request of `signal` (which has
// the encoding of MetricsData or LogsData). Throws BodyTooLargeError as soon
// as the encoding would pass `max_bytes`, sentrel::Error for text that is not
// such a request, with a message fit for the sender (the byte offset, never
// the text).
std::string OtlpJsonToProto(Signal signal, std::string_view json, size_t max_bytes);

// A google.rpc.Status of `code` (a gRPC status code) and `message`, in the
// protobuf encoding and in the JSON one.
std::string StatusProto(int code, std::string_view message);
std::string StatusJson(int code, std::string_view message);

}  // namespace sentrel::platform::otelcol
