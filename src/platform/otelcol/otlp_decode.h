// What the otlp receiver does with a request's bytes before it decodes them:
// undoes the HTTP body's content coding, within the receiver's size limit,
// and reckons the memory the request will take once decoded.
//
// Decoded OTLP takes many times the room of its encoding: an empty data
// point is two bytes on the wire and an object of about a hundred bytes in
// memory. The receiver counts a request's decoded size in the collector's
// memory budget, within the memory limiter's limit, before it decodes the
// request, so that neither one large request nor many at once can take more
// than the limit; `DecodedBytes` reads that size off the encoding without
// decoding anything.
//
// All functions are pure and thread-safe; every one is fed outside input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/otelcol/telemetry.h"

namespace sentrel::platform::otelcol {

// A body that decodes to more than the receiver's limit (HTTP 413).
class BodyTooLargeError : public Error {
 public:
  using Error::Error;
};

// `data` as a gzip stream (one member, or several one after the other)
// inflated. Throws BodyTooLargeError as soon as the result would pass
// `max_bytes` (so that at most `max_bytes` are ever held), sentrel::Error for
// a stream that is not gzip, is corrupt or ends early.
std::string Gunzip(std::string_view data, size_t max_bytes);

// The heap bytes that `wire`, an encoded MetricsData (signal kMetrics) or
// LogsData (kLogs), or the export request of that signal, which has the same
// encoding, takes once parsed: every message object, string, array slot and
// kept unknown field, with the allocator's rounding and the arrays' growth.
// It is meant to be no less than what protobuf's SpaceUsedLong reports for
// the parsed data. nullopt when `wire` is not a well-formed encoding, or
// nests deeper than protobuf would parse.
std::optional<size_t> DecodedBytes(Signal signal, std::string_view wire);

}  // namespace sentrel::platform::otelcol
