// OpenAPI 3 documents, as far as the agent reads them: package values
// schemas that package authors write.
//
// `LoadDocument` takes the document as JSON (through the JSON parser) or
// YAML (through the bounded YAML reader), so that the input size, the nodes
// (after alias expansion) and the nesting depth are limited and a limit that
// is hit fails naming it. References are resolved inside the document
// only: every `$ref` must be a local JSON pointer ("#/components/...") to a
// node that exists; a reference to another file or to a URL is a load error
// and is never opened. Values that are data rather than structure (`default`,
// `enum`, `example`, `examples` and extensions) are not searched for
// references.
//
// A loaded Document owns its JSON tree. `Schema` and `SchemaRef` are views
// into it: they stay valid while the Document lives and is not moved from.
// A reference chain (a `$ref` whose target is another `$ref`) is followed
// to its end; a chain that comes back on itself resolves to no schema.
// Reading a schema never recurses: callers walk the tree and bound their
// own walks (a document may refer to itself).
//
// The view reads OpenAPI 3.0's forms and tolerates 3.1's: `type` as a text
// or a list of texts, `exclusiveMinimum`/`exclusiveMaximum` as flags. A value
// of the wrong JSON type reads as absent.
//
// Thread-safety: a Document and its views are immutable values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/yaml.h"

namespace sentrel::platform::openapi {

// A document that cannot be loaded: unreadable, over a limit, or with a
// reference that is not local or leads nowhere.
class LoadError : public Error {
 public:
  using Error::Error;
};

struct LoadLimits {
  size_t max_input_bytes = size_t{4} << 20;
  // Nodes of the parsed tree, every use of a YAML alias counted again.
  size_t max_nodes = 200'000;
  // Levels of nesting of lists and objects.
  int max_depth = 128;
};

class Schema;

// A schema position of the document: its reference text when it was given
// as `$ref` (empty otherwise) and the schema it leads to (null when the
// position holds no schema, or its reference chain loops).
struct SchemaRef {
  std::string ref;
  const json::Json* value = nullptr;

  explicit operator bool() const { return value != nullptr; }
};

class Document {
 public:
  Document() = default;
  explicit Document(json::Json root) : root_(std::move(root)) {}

  const json::Json& root() const { return root_; }

  // The `info` object, or null.
  const json::Json* Info() const;
  // The `components.schemas` object, or null when the document has no
  // components or no component schemas.
  const json::Json* ComponentSchemas() const;
  // The component schema `name`: nullopt when there is no such name; a
  // SchemaRef without value when the name holds no schema.
  std::optional<SchemaRef> ComponentSchema(std::string_view name) const;

  // The schema at `node`, following `$ref` chains.
  SchemaRef Resolve(const json::Json& node) const;

 private:
  json::Json root_;
};

// Loads a document; throws LoadError.
Document LoadDocument(std::string_view bytes, const LoadLimits& limits = {});

// The extensions ("x-..." keys) of an OpenAPI object, as one JSON object
// (empty when there are none or `object` is not an object).
json::Json Extensions(const json::Json& object);

// A read-only view of one schema object.
class Schema {
 public:
  explicit Schema(const json::Json& node) : node_(&node) {}

  const json::Json& node() const { return *node_; }

  // The types, in order: one for `type: string`, several for 3.1's lists.
  std::vector<std::string> Types() const;
  std::string Title() const { return Text("title"); }
  std::string Description() const { return Text("description"); }
  std::string Format() const { return Text("format"); }
  std::string Pattern() const { return Text("pattern"); }

  // The value of `key` when the schema has it (null included), else null.
  const json::Json* Value(std::string_view key) const;
  const json::Json* Default() const { return Value("default"); }
  // The enumerated values; empty without `enum`.
  std::vector<const json::Json*> Enum() const;

  std::optional<double> Number(std::string_view key) const;
  std::optional<double> Minimum() const { return Number("minimum"); }
  std::optional<double> Maximum() const { return Number("maximum"); }
  bool ExclusiveMinimum() const { return Flag("exclusiveMinimum"); }
  bool ExclusiveMaximum() const { return Flag("exclusiveMaximum"); }
  // Non-negative integers; nullopt when absent or not one.
  std::optional<uint64_t> Count(std::string_view key) const;
  bool Flag(std::string_view key) const;

  std::vector<std::string> Required() const;
  // The properties in document order, each with its schema position.
  std::vector<std::pair<std::string, const json::Json*>> Properties() const;
  // The schema position under `key` (`items`, `additionalProperties`), or
  // null; a boolean `additionalProperties` is not a schema position.
  const json::Json* Child(std::string_view key) const;
  // The branches of `oneOf`, in order.
  std::vector<const json::Json*> OneOf() const;

  // The extension `key` ("x-..."), or null.
  const json::Json* Extension(std::string_view key) const { return Value(key); }

 private:
  std::string Text(std::string_view key) const;

  const json::Json* node_;
};

}  // namespace sentrel::platform::openapi
