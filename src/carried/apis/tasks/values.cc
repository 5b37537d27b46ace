#include "carried/apis/tasks/values.h"

#include "base/yaml.h"
#include "proto/struct_value.h"

namespace sentrel::apis::tasks {

namespace meta = platform::kube::meta;

google::protobuf::Timestamp ToProtoTime(const meta::Time& t) {
  google::protobuf::Timestamp out;
  out.set_seconds(t.seconds().time_since_epoch().count());
  out.set_nanos(0);
  return out;
}

google::protobuf::Duration ToProtoDuration(sentrel::Duration d) {
  // Integer division truncates towards zero, and the remainder takes the
  // sign of the dividend: -1.5s gives -1s and -500000000ns.
  google::protobuf::Duration out;
  out.set_seconds(d.count() / 1'000'000'000);
  out.set_nanos(static_cast<int32_t>(d.count() % 1'000'000'000));
  return out;
}

std::string RawBytes(const json::Json& raw) {
  if (raw.is_null()) return {};
  // A text that is not UTF-8 cannot be written as JSON; replaced, it fails
  // later as a structure would.
  return raw.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::optional<google::protobuf::Struct> StructFromYaml(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  json::Json tree;
  try {
    tree = YamlToJson(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!tree.is_object()) return std::nullopt;
  std::optional<google::protobuf::Value> value = proto::ToStructValue(tree);
  if (!value) return std::nullopt;
  return std::move(*value->mutable_struct_value());
}

}  // namespace sentrel::apis::tasks
