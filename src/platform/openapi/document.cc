/*
 * Turns the bytes of an OpenAPI document into one JSON tree and answers questions about the
 * schemas in it. LoadDocument tries the JSON parser, falls back to the YAML reader, and checks the
 * references before a Document takes the tree. Lookup serves both that check and
 * Document::Resolve, so the two agree on what a reference points to. Schema holds only a pointer
 * into the tree: its readers go through Value, and leave it to the caller to pass nested positions
 * to Resolve.
 */
#include "platform/openapi/document.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/json_parse.h"

namespace sentrel::platform::openapi {
namespace {

using json::Json;

// Longest reference chain followed before it is taken for a loop.
constexpr int kMaxRefHops = 64;

// Keys whose values are data, never searched for references.
bool IsDataKey(std::string_view key) {
  return key == "default" || key == "enum" || key == "example" || key == "examples" ||
         key.starts_with("x-");
}

// The node the local reference `ref` ("#/a/b") points to, or null.
const Json* Lookup(const Json& root, std::string_view ref) {
  if (ref == "#") return &root;
  if (!ref.starts_with("#/")) return nullptr;
  const Json* node = &root;
  std::string_view rest = ref.substr(2);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    // Splitting comes before decoding, so an escaped slash does not end a token. Both characters
    // of an escape are consumed at once, so decoded text is not decoded again: "a~1b" gives "a/b",
    // and "~01" gives "~1", not "/".
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (node->is_object()) {
      auto it = node->find(token);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      // At most nine digits pass, so the index fits in 32 bits and std::stoul can neither overflow
      // nor throw.
      if (token.empty() || token.size() > 9 ||
          token.find_first_not_of("0123456789") != std::string::npos)
        return nullptr;
      size_t index = std::stoul(token);
      if (index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return node;
    rest = rest.substr(slash + 1);
  }
}

// Checks every reference of the document; throws LoadError.
void CheckReferences(const Json& root) {
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (const auto& e : *node) pending.push_back(&e);
      continue;
    }
    if (!node->is_object()) continue;
    for (auto it = node->begin(); it != node->end(); ++it) {
      // Only a text makes `$ref` a reference. An object under that key, such as a schema property
      // of that name, is searched like other values.
      if (it.key() == "$ref" && it.value().is_string()) {
        const auto& ref = it.value().get_ref<const std::string&>();
        if (!ref.starts_with("#")) {
          throw LoadError(fmt::format(
              "openapi: reference {:?} leaves the document (only local references are allowed)",
              ref));
        }
        if (Lookup(root, ref) == nullptr)
          throw LoadError(fmt::format("openapi: reference {:?} leads nowhere", ref));
        // Skips just this entry; keys beside `$ref` are still searched.
        continue;
      }
      if (IsDataKey(it.key())) continue;
      pending.push_back(&it.value());
    }
  }
}

// A missing key and a non-object both give null; a key whose value is JSON null gives a pointer to
// that null.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Strict JSON text, parsed within the limits; nullopt when the text is not
// JSON (it may still be YAML).
std::optional<Json> ParseJson(std::string_view bytes, const LoadLimits& limits) {
  size_t start = bytes.find_first_not_of(" \t\r\n");
  // A document must be an object, so only a leading brace is worth a JSON parse. "[1, 2]" goes to
  // the YAML reader, and LoadDocument then refuses it.
  if (start == std::string_view::npos || bytes[start] != '{') return std::nullopt;
  Json root;
  try {
    root = json::Parse(bytes, limits.max_depth);
  } catch (const json::ParseError&) {
    // A leading brace may also open a YAML flow map, such as {a: 1}, so a failed parse is no error
    // yet. The YAML reader gets the same bytes and decides.
    return std::nullopt;
  }
  size_t nodes = 0;
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    // Object keys count as nodes, as the YAML reader counts them.
    nodes += 1 + (node->is_object() ? node->size() : 0);
    if (nodes > limits.max_nodes)
      throw LoadError(fmt::format("openapi: json: more than {} nodes", limits.max_nodes));
    if (node->is_structured())
      for (const auto& child : *node) pending.push_back(&child);
  }
  return root;
}

}  // namespace

Document LoadDocument(std::string_view bytes, const LoadLimits& limits) {
  if (bytes.size() > limits.max_input_bytes) {
    throw LoadError(fmt::format("openapi: input of {} bytes is larger than the limit of {} bytes",
                                bytes.size(), limits.max_input_bytes));
  }
  // JSON, the form documents take inside Kubernetes objects, has a parser
  // many times faster than the YAML reader's; any other text is YAML.
  std::optional<Json> parsed = ParseJson(bytes, limits);
  Json root;
  if (parsed) {
    root = std::move(*parsed);
  } else {
    YamlReadOptions options;
    // Both readers get the same limits, so text that ParseJson gives up on does not escape them.
    options.limits.max_input_bytes = limits.max_input_bytes;
    options.limits.max_nodes = limits.max_nodes;
    options.limits.max_depth = limits.max_depth;
    try {
      root = YamlToJson(bytes, options);
    } catch (const std::exception& e) {
      // Keeps the reader's own text, so the limit it names still reaches the caller.
      throw LoadError(fmt::format("openapi: {}", e.what()));
    }
  }
  if (!root.is_object()) throw LoadError("openapi: the document is not an object");
  CheckReferences(root);
  return Document(std::move(root));
}

const Json* Document::Info() const {
  const Json* info = Member(root_, "info");
  return info != nullptr && info->is_object() ? info : nullptr;
}

const Json* Document::ComponentSchemas() const {
  const Json* components = Member(root_, "components");
  if (components == nullptr) return nullptr;
  const Json* schemas = Member(*components, "schemas");
  return schemas != nullptr && schemas->is_object() ? schemas : nullptr;
}

std::optional<SchemaRef> Document::ComponentSchema(std::string_view name) const {
  const Json* schemas = ComponentSchemas();
  if (schemas == nullptr) return std::nullopt;
  // A name with a null value is found here, and Resolve then gives a SchemaRef without value.
  const Json* node = Member(*schemas, name);
  if (node == nullptr) return std::nullopt;
  return Resolve(*node);
}

SchemaRef Document::Resolve(const Json& node) const {
  SchemaRef out;
  const Json* current = &node;
  // The bound is inclusive, so a chain of exactly 64 references still resolves: the node the 64th
  // leads to is examined at hop 64.
  for (int hop = 0; hop <= kMaxRefHops; ++hop) {
    if (!current->is_object()) return out;
    const Json* ref = Member(*current, "$ref");
    if (ref == nullptr || !ref->is_string()) {
      out.value = current;
      return out;
    }
    // Keeps the first reference of the chain, the one written at `node`, not the last one
    // followed.
    if (out.ref.empty()) out.ref = ref->get<std::string>();
    current = Lookup(root_, ref->get_ref<const std::string&>());
    // Loading does not check references inside data such as `default`, so a chain that leads there
    // can still end at nothing.
    if (current == nullptr) return out;
  }
  return out;  // a loop of references
}

Json Extensions(const Json& object) {
  Json out = Json::object();
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().starts_with("x-")) out[it.key()] = it.value();
  }
  return out;
}

std::vector<std::string> Schema::Types() const {
  const Json* type = Value("type");
  std::vector<std::string> out;
  if (type == nullptr) return out;
  if (type->is_string()) {
    out.push_back(type->get<std::string>());
  } else if (type->is_array()) {
    // Entries that are not texts are dropped: ["string", 3] reads as one type.
    for (const auto& t : *type)
      if (t.is_string()) out.push_back(t.get<std::string>());
  }
  return out;
}

const Json* Schema::Value(std::string_view key) const { return Member(*node_, key); }

std::string Schema::Text(std::string_view key) const {
  const Json* v = Value(key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// An enumerated null comes out as a pointer to JSON null, not as a null pointer.
std::vector<const Json*> Schema::Enum() const {
  std::vector<const Json*> out;
  const Json* e = Value("enum");
  if (e == nullptr || !e->is_array()) return out;
  for (const auto& v : *e) out.push_back(&v);
  return out;
}

std::optional<double> Schema::Number(std::string_view key) const {
  const Json* v = Value(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<uint64_t> Schema::Count(std::string_view key) const {
  const Json* v = Value(key);
  if (v == nullptr) return std::nullopt;
  // The two integer forms of a JSON number are tried in turn: 3 is returned, while -1 and the
  // floating-point 3.0 give nullopt.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return v->get<int64_t>();
  return std::nullopt;
}

// Absent, false and non-boolean values all read as false, so a numeric `exclusiveMinimum` does
// too.
bool Schema::Flag(std::string_view key) const {
  const Json* v = Value(key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> Schema::Required() const {
  std::vector<std::string> out;
  const Json* r = Value("required");
  if (r == nullptr || !r->is_array()) return out;
  for (const auto& name : *r)
    if (name.is_string()) out.push_back(name.get<std::string>());
  return out;
}

// Names are copied, but the schemas stay in the tree and may still be `$ref` objects that need
// Resolve.
std::vector<std::pair<std::string, const Json*>> Schema::Properties() const {
  std::vector<std::pair<std::string, const Json*>> out;
  const Json* p = Value("properties");
  if (p == nullptr || !p->is_object()) return out;
  for (auto it = p->begin(); it != p->end(); ++it) out.emplace_back(it.key(), &it.value());
  return out;
}

const Json* Schema::Child(std::string_view key) const {
  const Json* v = Value(key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// Branches are not filtered: one that is not an object is still listed, and Resolve gives it no
// value.
std::vector<const Json*> Schema::OneOf() const {
  std::vector<const Json*> out;
  const Json* o = Value("oneOf");
  if (o == nullptr || !o->is_array()) return out;
  for (const auto& v : *o) out.push_back(&v);
  return out;
}

}  // namespace sentrel::platform::openapi
