// Value conversions from Kubernetes records into protocol fields, shared by
// the conversions of the tasks and automations groups:
//   * a Time becomes a timestamp of seconds since the Unix epoch (negative
//     before 1970); the zero Time gives -62135596800, the start of year 1,
//     never the epoch;
//   * a Duration becomes a protocol duration whose seconds are truncated
//     towards zero and whose nanoseconds keep the duration's sign;
//   * a 64-bit integer goes into a 32-bit field by its low 32 bits;
//   * a RawExtension (held as a JSON value, null for no bytes) is read as
//     YAML (JSON being YAML) into an object, which becomes a Struct.
#pragma once

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/json_codec.h"
#include "platform/kube/meta/duration.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::tasks {

google::protobuf::Timestamp ToProtoTime(const platform::kube::meta::Time& t);
google::protobuf::Duration ToProtoDuration(sentrel::Duration d);
inline google::protobuf::Duration ToProtoDuration(const platform::kube::meta::Duration& d) {
  return ToProtoDuration(d.duration);
}

inline int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// The bytes a RawExtension holds: "" for null, else the value's JSON text.
std::string RawBytes(const json::Json& raw);

// `bytes` read as YAML through the bounded reader; a Struct when they hold
// an object the protocol can carry, nullopt otherwise (empty bytes, a value
// that is not an object, unreadable YAML, text that is not UTF-8 ...).
// Never logs.
std::optional<google::protobuf::Struct> StructFromYaml(std::string_view bytes);

}  // namespace sentrel::apis::tasks
