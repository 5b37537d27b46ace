/*
 * Keeps the registered kinds in two maps, one from kind to its type-erased functions and one from
 * C++ type to its kinds, and converts objects through them. Decoding runs from text to a generic
 * object, reads the kind and apiVersion, looks up the entry and calls its decode function.
 * Encoding looks up the entry, gets the record's address and puts the type fields in front of the
 * encoded body. AddEntry is the one function here that changes the maps; the rest only read them.
 */
#include "platform/kube/meta/scheme.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace sentrel::platform::kube::meta {

namespace {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // The demangler returns a buffer from malloc, so it must be released with free, not delete.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  // Falls back to the raw name when demangling fails, so building an error message does not itself
  // fail.
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string KindText(const GroupVersionKind& gvk) {
  return fmt::format("kind \"{}\" for version \"{}\"", gvk.kind, gvk.ApiVersion());
}

}  // namespace

// The base class is initialized before gvk_, so the message is formatted before gvk is moved from.
NotRegisteredError::NotRegisteredError(GroupVersionKind gvk)
    : Error(fmt::format("no kind \"{}\" is registered for version \"{}\" in scheme", gvk.kind,
                        gvk.ApiVersion())),
      gvk_(std::move(gvk)) {}

NotRegisteredError::NotRegisteredError(const std::type_info& type)
    : Error(fmt::format("no kind is registered for the type {} in scheme", TypeName(type))) {}

// Both checks come before either map is touched, so a refused registration leaves the scheme as it
// was.
void Scheme::AddEntry(Entry entry) {
  if (entry.gvk.kind.empty() || entry.gvk.version.empty())
    throw SchemeError(
        fmt::format("cannot register {}: kind and version must be set", KindText(entry.gvk)));
  if (kinds_.count(entry.gvk))
    throw SchemeError(fmt::format("duplicate registration of {}", KindText(entry.gvk)));
  // A multimap keeps equal keys in insertion order. KindFor relies on this when it takes the front
  // as the first registered kind.
  types_.emplace(entry.type, entry.gvk);
  // The key is a copy of its own because the entry that holds the original is moved in the same
  // call.
  auto gvk = entry.gvk;
  kinds_.emplace(std::move(gvk), std::move(entry));
}

std::vector<GroupVersionKind> Scheme::KnownKinds() const {
  std::vector<GroupVersionKind> out;
  out.reserve(kinds_.size());
  for (const auto& [gvk, entry] : kinds_) out.push_back(gvk);
  return out;
}

// The reference stays valid while the scheme lives: map nodes do not move and no entry is removed.
const Scheme::Entry& Scheme::Find(const GroupVersionKind& gvk) const {
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) throw NotRegisteredError(gvk);
  return it->second;
}

std::vector<GroupVersionKind> Scheme::KindsOf(const std::type_info& type) const {
  std::vector<GroupVersionKind> out;
  auto [begin, end] = types_.equal_range(std::type_index(type));
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

TypedObject Scheme::New(const GroupVersionKind& gvk) const { return {gvk, Find(gvk).make()}; }

TypedObject Scheme::Decode(std::string_view json_text) const {
  // The parser does not recurse, so the bound is checked as each array or
  // object opens, before anything deeper is built.
  auto bound = [](int depth, json::Json::parse_event_t event, json::Json&) {
    bool opens = event == json::Json::parse_event_t::object_start ||
                 event == json::Json::parse_event_t::array_start;
    // The outermost object opens at depth 0, so depth 255 is level 256 and still passes, while
    // depth 256 is refused.
    if (opens && depth >= kMaxDecodeDepth) {
      throw SchemeError(
          fmt::format("cannot decode object: nesting deeper than {} levels", kMaxDecodeDepth));
    }
    // Returning true keeps the value; false would make the parser drop it.
    return true;
  };
  // Malformed text yields a discarded value instead of an exception. The SchemeError thrown by the
  // callback still passes through.
  json::Json object = json::Json::parse(json_text, bound, /*allow_exceptions=*/false);
  if (object.is_discarded()) throw SchemeError("cannot decode object: malformed JSON");
  return FromJson(object);
}

TypedObject Scheme::FromJson(const json::Json& object) const {
  if (!object.is_object()) throw SchemeError("cannot decode object: not a JSON object");
  // A missing key and a null both read as empty and are reported below as missing; any other
  // non-string type gets an error of its own.
  auto text = [&](const char* key) -> std::string {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return "";
    if (!it->is_string())
      throw SchemeError(fmt::format("cannot decode object: \"{}\" is not a string", key));
    return it->get<std::string>();
  };
  std::string kind = text("kind");
  std::string api_version = text("apiVersion");
  if (kind.empty()) throw SchemeError("cannot decode object: \"kind\" is missing");
  if (api_version.empty()) throw SchemeError("cannot decode object: \"apiVersion\" is missing");
  GroupVersionKind gvk;
  try {
    gvk = GroupVersionKindOf(api_version, kind);
  } catch (const GroupVersionError&) {
    throw SchemeError("cannot decode object", std::current_exception());
  }
  // Stands outside the try blocks so that NotRegisteredError reaches the caller unwrapped, with
  // its gvk.
  const Entry& entry = Find(gvk);
  try {
    return {gvk, entry.decode(object)};
  } catch (const json::DecodeError&) {
    throw Wrap(fmt::format("cannot decode {}", KindText(gvk)));
  }
}

json::Json Scheme::ToJson(const TypedObject& object) const {
  const Entry& entry = Find(object.gvk());
  // Null when the std::any holds a type other than the registered one, which can happen because a
  // TypedObject accepts any pairing of kind and value.
  const void* record = entry.address(object.value());
  if (record == nullptr)
    throw SchemeError(
        fmt::format("cannot encode {}: the object holds another type", KindText(object.gvk())));
  return ToJsonAs(object.gvk(), record);
}

json::Json Scheme::ToJsonAs(const GroupVersionKind& gvk, const void* record) const {
  json::Json body = Find(gvk).encode(record);
  std::string api_version = gvk.ApiVersion();
  // Records whose type fields are set already come out in the right shape.
  if (body.size() >= 2) {
    auto it = body.begin();
    // The order of the tests matters: the iterator advances to the second key only after the first
    // has matched. The body is returned as is only if kind and apiVersion lead it, in that order,
    // with the registered values.
    if (it.key() == "kind" && *it == gvk.kind && (++it).key() == "apiVersion" && *it == api_version)
      return body;
  }
  json::Json out = json::Json::object();
  // An object is a vector of pairs with const keys: growing it copies every
  // value already in it, so size it once.
  out.get_ref<json::Json::object_t&>().reserve(body.size() + 2);
  out["kind"] = gvk.kind;
  out["apiVersion"] = std::move(api_version);
  for (auto it = body.begin(); it != body.end(); ++it) {
    // The record's own type fields are dropped, so stale or empty ones cannot replace the
    // registered values set above.
    if (it.key() == "kind" || it.key() == "apiVersion") continue;
    out[it.key()] = std::move(it.value());
  }
  return out;
}

std::string Scheme::WrongTypeText(const GroupVersionKind& gvk, const std::type_info& type) {
  return fmt::format("object of {} is not a {}", KindText(gvk), TypeName(type));
}

}  // namespace sentrel::platform::kube::meta
