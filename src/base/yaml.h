// YAML in and out of the JSON trees that the field-table codec works on: the
// agent's configuration files, kubeconfig files, YAML bodies of Kubernetes
// requests and stored image sets.
//
// Reading is bounded, because every one of these texts comes from outside
// the process: the input size, the nesting depth, the number of nodes
// produced and the bytes of text produced are limited, aliases counted at
// every use (so that a small document of nested aliases cannot expand into
// gigabytes), and a limit that is hit fails with an error naming it. The
// limits are checked as the parser's events arrive (the parser, libyaml's,
// runs at most a line or 1,024 characters ahead of them and recurses not at
// all): a document past one is refused there, without the rest being read,
// and no copy of the whole text or graph of its nodes is built beside the
// tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json_codec.h"

namespace sentrel {

// Defaults, generous for configuration files, kubeconfig files and request
// bodies.
inline constexpr size_t kYamlMaxInputBytes = size_t{4} << 20;
inline constexpr int kYamlMaxDepth = 256;
inline constexpr size_t kYamlMaxNodes = 500'000;
inline constexpr size_t kYamlMaxTextBytes = size_t{16} << 20;

struct YamlLimits {
  size_t max_input_bytes = kYamlMaxInputBytes;
  // Levels of sequences and mappings, the outermost being level 1.
  int max_depth = kYamlMaxDepth;
  // Nodes of the produced tree (scalars, sequences, mappings and mapping
  // keys), every use of an alias counted again.
  size_t max_nodes = kYamlMaxNodes;
  // Bytes of the produced scalars and keys, aliases counted likewise.
  size_t max_text_bytes = kYamlMaxTextBytes;
};

enum class YamlScalars {
  // Plain scalars take the YAML 1.2 core types (ResolveYamlScalar).
  kCoreTypes,
  // Every scalar stays a text, except the untagged plain null forms (~,
  // null, Null, NULL) that are null; for readers whose records convert texts
  // themselves.
  kTexts,
};

struct YamlReadOptions {
  YamlScalars scalars = YamlScalars::kCoreTypes;
  YamlLimits limits;
  // For files a person writes (the agent's configuration): a key given twice
  // in one mapping and a second document are errors naming their line,
  // where otherwise the last value is read and further documents ignored.
  bool strict = false;
};

// Parses one YAML document into a JSON tree: quoted scalars are texts, plain
// scalars are resolved as `options.scalars` says. Throws sentrel::Error with
// the line, or naming the limit that was hit ("yaml: line 3: nesting deeper
// than 256 levels"; "yaml: line 4: key \"a\" given twice").
json::Json YamlToJson(std::string_view text, const YamlReadOptions& options = {});

// A plain scalar by the YAML 1.2 core rules: the empty text, ~ and
// null/Null/NULL are null; true/True/TRUE and false/False/FALSE booleans;
// [-+]?[0-9]+ an integer (a text when out of the 64-bit range), 0x[0-9a-fA-F]+
// and 0o[0-7]+ integers, [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)? a
// number, .inf/.Inf/.INF/+.inf and -.inf/-.Inf/-.INF infinities; anything
// else a text. Linear in the length of `s`.
json::Json ResolveYamlScalar(const std::string& s);

// A JSON text of a string (json::Json::dump) as a YAML double-quoted scalar
// that reads back as the same text: JSON leaves DEL, the C1 controls and
// U+FFFE and U+FFFF as they are, which YAML takes only escaped.
std::string JsonQuotedToYaml(std::string_view json_text);

// Writes `tree` as a block-style YAML document with object keys sorted. With a
// shape, every key that has documentation gets it as a head comment.
std::string JsonToYaml(const json::Json& tree, const json::Shape* shape = nullptr);

}  // namespace sentrel
