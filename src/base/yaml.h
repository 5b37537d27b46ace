// YAML in and out of the JSON trees that the field-table codec works on: the
// agent's configuration files, kubeconfig files and YAML bodies of Kubernetes
// requests.
#pragma once

#include <string>
#include <string_view>

#include "base/json_codec.h"

namespace sentrel {

// Parses one YAML document into a JSON tree: quoted scalars are texts, plain
// scalars are resolved as null, booleans, integers and numbers by the YAML 1.2
// core rules, everything else is text. Throws sentrel::Error with the line.
json::Json YamlToJson(std::string_view text);

// Writes `tree` as a block-style YAML document with object keys sorted. With a
// shape, every key that has documentation gets it as a head comment.
std::string JsonToYaml(const json::Json& tree, const json::Shape* shape = nullptr);

}  // namespace sentrel
