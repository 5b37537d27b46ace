// The scheme: which typed record serves which group, version and kind.
//
// Each API group registers its kinds with an `AddToScheme` function
// (`scheme.Add<ConfigMap>({"", "v1", "ConfigMap"})`, or `AddWithList` for a
// kind and its list kind together); registering a group,
// version and kind twice is an error. Through the registrations the scheme
//   * decodes a raw object (JSON text or a parsed generic object) into the
//     typed record of its kind: keys the record does not declare are dropped
//     (a record with a `json::kExtra` member keeps them there), types are
//     checked strictly, nothing is defaulted; an unregistered kind fails with
//     NotRegisteredError naming its group, version and kind;
//   * encodes a typed record back into a generic object, with `kind` and
//     `apiVersion` set from its registration;
//   * answers the group, version and kind of a typed record.
// A decoded object is a TypedObject: the kind it was decoded as and a value
// copy of the record; copying a TypedObject copies the record.
//
// Registration happens before the scheme is shared (at start-up); afterwards
// it is only read, from any thread, without locks.
//
// Codecs: the scheme encodes and decodes a kind through `Encode(const T&)` and
// `DecodeInto(const json::Json&, T&, const json::DecodeOptions&)` found beside
// the kind (kinds with large field tables declare them with
// SENTREL_DECLARE_KIND_CODEC and instantiate the field-table codec once in
// their .cc with SENTREL_DEFINE_KIND_CODEC), or else through the field-table
// codec directly. `EncodeObject` and `DecodeObject` choose the same way and
// are what other code should call for kinds.
#pragma once

#include <any>
#include <map>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "platform/kube/meta/group_version.h"

// Declares the codec functions of kind T in T's namespace.
#define SENTREL_DECLARE_KIND_CODEC(T)                     \
  SENTREL_DECLARE_RECORD_CODEC(T);                        \
  ::sentrel::json::Json Encode(const T& value);           \
  void DecodeInto(const ::sentrel::json::Json& j, T& out, \
                  const ::sentrel::json::DecodeOptions& opts)

// Defines them, instantiating the field-table codec of T; in one .cc only.
#define SENTREL_DEFINE_KIND_CODEC(T)                                                      \
  SENTREL_DEFINE_RECORD_CODEC(T)                                                          \
  ::sentrel::json::Json Encode(const T& value) { return ::sentrel::json::Encode(value); } \
  void DecodeInto(const ::sentrel::json::Json& j, T& out,                                 \
                  const ::sentrel::json::DecodeOptions& opts) {                           \
    ::sentrel::json::DecodeInto(j, out, opts);                                            \
  }

namespace sentrel::platform::kube::meta {

// A kind that is not registered in the scheme.
class NotRegisteredError : public Error {
 public:
  explicit NotRegisteredError(GroupVersionKind gvk);
  // A record type that is not registered under any kind.
  explicit NotRegisteredError(const std::type_info& type);
  const GroupVersionKind& gvk() const { return gvk_; }

 private:
  GroupVersionKind gvk_;
};

// A duplicate registration, or an object the scheme cannot read as an object
// of some kind (malformed JSON, no `kind`, a bad `apiVersion`).
class SchemeError : public Error {
 public:
  using Error::Error;
};

template <typename T>
json::Json EncodeObject(const T& value) {
  if constexpr (requires { Encode(value); })
    return Encode(value);
  else
    return json::Encode(value);
}

template <typename T>
void DecodeObjectInto(const json::Json& j, T& out, const json::DecodeOptions& opts = {}) {
  if constexpr (requires { DecodeInto(j, out, opts); })
    DecodeInto(j, out, opts);
  else
    json::DecodeInto(j, out, opts);
}

template <typename T>
T DecodeObject(const json::Json& j, const json::DecodeOptions& opts = {}) {
  T out{};
  DecodeObjectInto(j, out, opts);
  return out;
}

class TypedObject {
 public:
  TypedObject() = default;
  TypedObject(GroupVersionKind gvk, std::any value)
      : gvk_(std::move(gvk)), value_(std::move(value)) {}

  const GroupVersionKind& gvk() const { return gvk_; }
  const std::any& value() const { return value_; }

  // The record, or null when it is not a T.
  template <typename T>
  T* As() {
    return std::any_cast<T>(&value_);
  }
  template <typename T>
  const T* As() const {
    return std::any_cast<T>(&value_);
  }

 private:
  GroupVersionKind gvk_;
  std::any value_;
};

class Scheme {
 public:
  Scheme() = default;
  Scheme(const Scheme&) = delete;
  Scheme& operator=(const Scheme&) = delete;

  // Registers T as the record of `gvk`; throws SchemeError when `gvk` is
  // already registered. One record type may serve several kinds.
  template <typename T>
  void Add(const GroupVersionKind& gvk) {
    AddEntry(Entry{
        gvk,
        std::type_index(typeid(T)),
        [](const void* v) { return EncodeObject(*static_cast<const T*>(v)); },
        [](const std::any& a) -> const void* { return std::any_cast<T>(&a); },
        [](const json::Json& j) {
          T out{};
          DecodeObjectInto(j, out);
          return std::any(std::move(out));
        },
        [] { return std::any(T{}); },
    });
  }

  bool Recognizes(const GroupVersionKind& gvk) const { return kinds_.count(gvk) != 0; }
  // Every registered kind, sorted.
  std::vector<GroupVersionKind> KnownKinds() const;

  // The kinds T is registered under, in registration order.
  template <typename T>
  std::vector<GroupVersionKind> ObjectKinds() const {
    return KindsOf(typeid(T));
  }
  // The first kind T is registered under; throws NotRegisteredError.
  template <typename T>
  GroupVersionKind KindFor() const {
    auto kinds = KindsOf(typeid(T));
    if (kinds.empty()) throw NotRegisteredError(typeid(T));
    return kinds.front();
  }

  // An empty record of `gvk`; throws NotRegisteredError.
  TypedObject New(const GroupVersionKind& gvk) const;

  // Levels of arrays and objects that Decode accepts, the object itself
  // being level 1: decoding and copying walk the tree recursively, so
  // deeper text from outside would overflow the stack.
  static constexpr int kMaxDecodeDepth = 256;

  // Decodes JSON text; throws SchemeError (also "cannot decode object:
  // nesting deeper than 256 levels"), NotRegisteredError, or an Error
  // wrapping the json::DecodeError of a value of the wrong type.
  TypedObject Decode(std::string_view json_text) const;
  // The same for a parsed generic object.
  TypedObject FromJson(const json::Json& object) const;
  // Decodes a generic object that must be of a kind T is registered for;
  // throws SchemeError for another kind.
  template <typename T>
  T DecodeAs(const json::Json& object) const {
    TypedObject o = FromJson(object);
    T* v = o.As<T>();
    if (v == nullptr) throw SchemeError(WrongTypeText(o.gvk(), typeid(T)));
    return std::move(*v);
  }

  // The generic object of a typed one, `kind` and `apiVersion` first.
  json::Json ToJson(const TypedObject& object) const;
  // The same for a record of a registered type, under its first kind.
  template <typename T>
  json::Json ToJson(const T& record) const {
    return ToJsonAs(KindFor<T>(), &record);
  }

 private:
  struct Entry {
    GroupVersionKind gvk;
    std::type_index type;
    json::Json (*encode)(const void*);
    const void* (*address)(const std::any&);
    std::any (*decode)(const json::Json&);
    std::any (*make)();
  };

  void AddEntry(Entry entry);
  const Entry& Find(const GroupVersionKind& gvk) const;
  std::vector<GroupVersionKind> KindsOf(const std::type_info& type) const;
  json::Json ToJsonAs(const GroupVersionKind& gvk, const void* record) const;
  static std::string WrongTypeText(const GroupVersionKind& gvk, const std::type_info& type);

  std::map<GroupVersionKind, Entry> kinds_;
  std::multimap<std::type_index, GroupVersionKind> types_;
};

// Registers Kind as `kind` of `gv` and List as its list kind (`kind` +
// "List"), the pair an API group registers for every kind it serves; throws
// SchemeError as Scheme::Add does.
template <typename Kind, typename List>
void AddWithList(Scheme& scheme, const GroupVersion& gv, std::string_view kind) {
  scheme.Add<Kind>(gv.WithKind(std::string(kind)));
  scheme.Add<List>(gv.WithKind(std::string(kind) + "List"));
}

}  // namespace sentrel::platform::kube::meta
