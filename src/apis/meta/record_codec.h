// Out-of-line field-table codecs for large records.
//
// The field-table codec is a template: every translation unit that encodes
// a record instantiates the codec of the record and of everything under it.
// A large record nested in other kinds declares its codec here instead, at
// global scope right after the record:
//
//   SENTREL_DECLARE_RECORD_CODEC(::sentrel::apis::mvk::MVKGroupStatus)
//
// and one .cc instantiates it with SENTREL_DEFINE_RECORD_CODEC. The records
// that hold it then call the out-of-line functions; the JSON form is the
// field-table codec's, unchanged (a record is never empty; omit-zero still
// looks at every member).
#pragma once

#include "base/json_codec.h"

#define SENTREL_DECLARE_RECORD_CODEC(T)                                                         \
  namespace sentrel::json {                                                                     \
  template <>                                                                                   \
  struct Codec<T> {                                                                             \
    static Json Encode(const T& value);                                                         \
    static bool IsEmpty(const T&) { return false; }                                             \
    static void Decode(const Json& j, T& out, const DecodeOptions& o, const internal::Path& p); \
  };                                                                                            \
  }

#define SENTREL_DEFINE_RECORD_CODEC(T)                                                            \
  namespace sentrel::json {                                                                       \
  Json Codec<T>::Encode(const T& value) {                                                         \
    Json out = Json::object();                                                                    \
    out.get_ref<Json::object_t&>().reserve(                                                       \
        std::tuple_size_v<std::remove_cvref_t<decltype(T::kFields)>>);                            \
    internal::EncodeRecordInto(value, out);                                                       \
    return out;                                                                                   \
  }                                                                                               \
  void Codec<T>::Decode(const Json& j, T& out, const DecodeOptions& o, const internal::Path& p) { \
    if (j.is_null()) return;                                                                      \
    if (!j.is_object()) internal::TypeMismatch(p, "object", j);                                   \
    internal::DecodeRecordFrom(j, out, o, p);                                                     \
  }                                                                                               \
  }
