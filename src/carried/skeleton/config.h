// The process-wide module configuration of services built on the shared
// library.
//
// One file, YAML or JSON (a JSON document is YAML), named by the flag
// "config-path", holds one section per module:
//
//   logger:
//     level: info
//   regions:
//     api_token: ...
//
// A module asks for its section by name with a settings record already
// holding its defaults. The section is decoded into it through the record's
// field table (keys matched without regard to case, unknown keys ignored,
// missing keys keeping their defaults), then the fields named in the
// record's secret descriptor are overlaid from the environment:
//
//   struct LoggerConf {
//     std::string level = "debug";
//     static constexpr auto kFields = json::Fields{json::Field{"level", &LoggerConf::level}};
//     static constexpr auto kSecrets =
//         std::tuple{config::Secret{"Level", &LoggerConf::level, "KVO_LOG_LEVEL"}};
//   };
//
// `Secret` names a scalar field (bool, integer, floating point, text) and the
// environment variable whose non-empty value replaces it; `Nested` names a
// member record whose own descriptor is applied in turn. The first member of
// each is the field's name in messages.
//
// Failures of `Instance`, `GetModuleConf` and
// `SetServiceNameAndVersionAndBuildTime` are raised as skeleton::FatalError.
//
// `HandlerFunc` answers with the whole configuration as JSON. Values of
// secret fields of the records asked for, and of keys named like passwords,
// secrets, tokens or keys, are replaced by "[redacted]"; a service mounts it
// only behind its own authentication.
//
// Thread-safety: every operation of `Conf` takes its lock; `Instance` makes
// one configuration however many threads ask first.
#pragma once

#include <fmt/format.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "carried/skeleton/fatal_error.h"
#include "platform/http/server.h"

namespace sentrel::skeleton::config {

inline constexpr const char* kConfigPathFlag = "config-path";

template <typename C, typename M>
struct Secret {
  const char* name;
  M C::*member;
  const char* env;
};
template <typename C, typename M>
Secret(const char*, M C::*, const char*) -> Secret<C, M>;

template <typename C, typename M>
struct Nested {
  const char* name;
  M C::*member;
};
template <typename C, typename M>
Nested(const char*, M C::*) -> Nested<C, M>;

namespace internal {

template <typename T>
concept HasSecrets = requires {
  T::kSecrets;
};

// The value of an environment variable that is set and not empty.
std::optional<std::string> EnvValue(const char* name);
void PrintNotice(std::string_view field, std::string_view env);
void StoreText(const std::string& text, bool& out);
void StoreText(const std::string& text, int64_t& out);
void StoreText(const std::string& text, uint64_t& out);
void StoreText(const std::string& text, double& out);
[[noreturn]] void Unsupported(std::string_view kind);
[[noreturn]] void OutOfRange(const std::string& text, const char* func);

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V>
struct IsMap<std::map<K, V>> : std::true_type {};

template <typename M>
void Store(const std::string& text, M& out) {
  if constexpr (std::is_same_v<M, bool>) {
    StoreText(text, out);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    int64_t v;
    StoreText(text, v);
    if (v < std::numeric_limits<M>::min() || v > std::numeric_limits<M>::max())
      OutOfRange(text, "ParseInt");
    out = static_cast<M>(v);
  } else if constexpr (std::is_integral_v<M>) {
    uint64_t v;
    StoreText(text, v);
    if (v > std::numeric_limits<M>::max()) OutOfRange(text, "ParseUint");
    out = static_cast<M>(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    double v;
    StoreText(text, v);
    out = static_cast<M>(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = text;
  } else if constexpr (IsVector<M>::value) {
    Unsupported("slice");
  } else if constexpr (IsMap<M>::value) {
    Unsupported("map");
  } else if constexpr (json::Record<M>) {
    Unsupported("struct");
  } else {
    Unsupported("ptr");
  }
}

template <typename T>
void ApplySecrets(T& record);

template <typename T, typename C, typename M>
void ApplyEntry(T& record, const Secret<C, M>& e) {
  auto value = EnvValue(e.env);
  if (!value) return;
  if (!json::IsZero(record.*(e.member))) PrintNotice(e.name, e.env);
  Store(*value, record.*(e.member));
}

template <typename T, typename C, typename M>
void ApplyEntry(T& record, const Nested<C, M>& e) {
  try {
    ApplySecrets(record.*(e.member));
  } catch (const std::exception& x) {
    throw Error(
        fmt::format("failed to parse secret in struct field {}, reason: {}", e.name, x.what()));
  }
}

template <typename T>
void ApplySecrets(T& record) {
  if constexpr (HasSecrets<T>) {
    std::apply([&](const auto&... e) { (ApplyEntry(record, e), ...); }, T::kSecrets);
  }
}

// The JSON key of `member` in T's field table, or null.
template <typename T, typename P>
const char* KeyOf(P member) {
  const char* key = nullptr;
  json::ApplyFields(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.member)>, P>) {
                if (f.member == member) key = f.key;
              }
            }(),
            ...);
      },
      T::kFields);
  return key;
}

using KeyPath = std::vector<std::string>;

template <typename T>
void CollectSecretPaths(const KeyPath& prefix, std::vector<KeyPath>& out) {
  if constexpr (HasSecrets<T> && json::Record<T>) {
    std::apply(
        [&](const auto&... e) {
          (
              [&] {
                const char* key = KeyOf<T>(e.member);
                if (key == nullptr) return;
                KeyPath path = prefix;
                path.emplace_back(key);
                if constexpr (requires { e.env; }) {
                  out.push_back(std::move(path));
                } else {
                  using M = std::remove_cvref_t<decltype(std::declval<T>().*(e.member))>;
                  CollectSecretPaths<M>(path, out);
                }
              }(),
              ...);
        },
        T::kSecrets);
  }
}

template <typename T>
const std::vector<KeyPath>& SecretPaths() {
  static const std::vector<KeyPath> paths = [] {
    std::vector<KeyPath> out;
    CollectSecretPaths<T>({}, out);
    return out;
  }();
  return paths;
}

}  // namespace internal

class Conf {
 public:
  explicit Conf(json::Json content);
  Conf(const Conf&) = delete;
  Conf& operator=(const Conf&) = delete;

  // Fills `record` from the module's section and the environment; true when
  // the file had the section. Without it the defaults stand, a copy of them
  // becomes the module's section and no environment value is applied.
  template <json::Record T>
  bool GetModuleConf(const std::string& module, T* record) {
    if (record == nullptr) throw FatalError("expected pointer, but got: ptr");
    std::lock_guard lock(mu_);
    RememberSecretsLocked(module, internal::SecretPaths<T>());
    const json::Json* section = SectionLocked(module);
    if (section == nullptr) {
      NotFoundLocked(module, json::Encode(*record));
      return false;
    }
    json::DecodeOptions options;
    options.fold_keys = true;
    try {
      json::DecodeInto(*section, *record, options);
    } catch (const std::exception& e) {
      throw FatalError(fmt::format("failed to unmarshal {} conf, reason : {} ", module, e.what()));
    }
    try {
      internal::ApplySecrets(*record);
    } catch (const std::exception& e) {
      throw FatalError(e.what());
    }
    return true;
  }

  void SetModuleConf(const std::string& module, json::Json value);
  // Records the section "identity"; a second call raises unless `version` is
  // "test".
  void SetServiceNameAndVersionAndBuildTime(const std::string& name, const std::string& version,
                                            const std::string& build_time);
  platform::http::Response HandlerFunc(const platform::http::Request& request);

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  const json::Json* SectionLocked(const std::string& module) const;
  void NotFoundLocked(const std::string& module, json::Json defaults);
  void RememberSecretsLocked(const std::string& module,
                             const std::vector<internal::KeyPath>& paths);

  std::mutex mu_;
  json::Json content_;
  std::map<std::string, std::vector<internal::KeyPath>> secret_paths_;
};

// The process-wide configuration, loaded on first use from the file that
// "config-path" names (an empty configuration when the flag is empty).
Conf& Instance();
// Throws sentrel::Error when the file cannot be read, is empty or is not a
// YAML mapping.
std::unique_ptr<Conf> NewFromFile(const std::string& path);
std::unique_ptr<Conf> New(json::Json content);

// Forgets the process-wide configuration; for tests.
void ResetForTest();

}  // namespace sentrel::skeleton::config
