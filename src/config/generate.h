// Writes a configuration record as a documented YAML file.
#pragma once

#include <ostream>
#include <string>

#include "base/json_codec.h"
#include "base/yaml.h"

namespace sentrel::config {

// Writes `record` as one YAML document: every key of its field tables, sorted,
// each documented key with its documentation as a head comment.
//
// Records carry their defaults from construction, so a record made with `T{}`
// and changed only where wanted already has every other key at its default;
// nothing is left "unset" to fill in here.
template <json::Record T>
void GenerateConfigForAny(const T& record, std::ostream& out) {
  out << JsonToYaml(json::Encode(record), json::ShapeOf<T>().get());
  if (!out) throw Error("failed to write configuration");
}

}  // namespace sentrel::config
