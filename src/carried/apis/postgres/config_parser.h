// The generic reader of operator configuration records.
//
// A configuration record lists the members it reads in a table of
// environment fields next to the struct:
//
//   struct Settings {
//     std::string image;
//     bool verbose = false;
//     static constexpr auto kEnvFields = std::tuple{
//         configparser::EnvField{"IMAGE_NAME", &Settings::image, "Image"},
//         configparser::EnvField{"VERBOSE", &Settings::verbose, "Verbose"},
//     };
//   };
//
// `ReadConfigMap(target, defaults, data)` fills every listed member of
// `target`. The value text of a member named N is the entry N of `data` when
// the map has that key (even when empty), otherwise the environment variable
// N when it is set and not empty, otherwise the text form of the member in
// `defaults` ("true"/"false", decimal, the text itself, empty for an absent
// integer; a list keeps the defaults' list). Then by the member's type:
//   * bool: the texts 1 t T TRUE true True / 0 f F FALSE false False; other
//     texts are logged and the member is left as it was;
//   * int64_t: a signed decimal integer (optional sign, digits only); other
//     texts are logged and the member is left as it was;
//   * std::optional<int64_t>: a non-empty text is parsed as above into a new
//     value (logged and left as it was when it does not parse); an empty
//     text leaves the member as it was;
//   * std::vector<std::string>: a non-empty text split at every "," with
//     white space trimmed from each item (empty items stay); an empty text
//     gives the defaults' list;
//   * std::string: the text.
// Any other member type is refused when the table is compiled, as are target
// and defaults of different record types: they are the caller's mistakes,
// found before the program runs.
//
// `target` and `defaults` may be the same record; each member's default is
// read before the member is written. The reader logs at information level
// through the "configparser" logger; it never logs a value it did not fail
// to read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace sentrel::apis::postgres::configparser {

template <typename C, typename M>
struct EnvField {
  // The environment variable, and the ConfigMap key, of the member.
  const char* env;
  M C::*member;
  // The member's name, for log lines.
  const char* name;
};

// Spelled out for compilers without class template argument deduction for
// aggregates (clang before 17).
template <typename C, typename M>
EnvField(const char*, M C::*, const char*) -> EnvField<C, M>;

template <typename T>
concept EnvRecord = requires {
  T::kEnvFields;
};

namespace internal {

// Whether an environment variable holds a value.
std::optional<std::string> LookupEnv(const char* name);

// The member-type rules above, one per type.
void Store(const char* name, const std::string& text, bool& member);
void Store(const char* name, const std::string& text, int64_t& member);
void Store(const char* name, const std::string& text, std::optional<int64_t>& member);
void Store(const char* name, const std::string& text, std::string& member);
void Store(const char* name, const std::string& text, const std::vector<std::string>& default_list,
           std::vector<std::string>& member);

std::string DefaultText(bool v);
std::string DefaultText(int64_t v);
std::string DefaultText(const std::optional<int64_t>& v);
std::string DefaultText(const std::string& v);

template <typename M>
inline constexpr bool kSupported =
    std::is_same_v<M, bool> || std::is_same_v<M, int64_t> ||
    std::is_same_v<M, std::optional<int64_t>> || std::is_same_v<M, std::string> ||
    std::is_same_v<M, std::vector<std::string>>;

}  // namespace internal

// Splits at every "," and trims white space around each item; empty items
// stay.
std::vector<std::string> SplitAndTrim(std::string_view text);

template <EnvRecord T>
void ReadConfigMap(T& target, const T& defaults, const std::map<std::string, std::string>* data) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(target.*(f.member))>;
              static_assert(internal::kSupported<M>,
                            "configuration member of a type the reader does not handle");
              if (f.env == nullptr || *f.env == '\0') return;
              std::string text;
              bool chosen = false;
              if (data != nullptr) {
                if (auto it = data->find(f.env); it != data->end()) {
                  text = it->second;
                  chosen = true;
                }
              }
              if (!chosen) {
                if (auto env = internal::LookupEnv(f.env)) {
                  text = *env;
                  chosen = true;
                }
              }
              if constexpr (std::is_same_v<M, std::vector<std::string>>) {
                // Copied first: target and defaults may be one record.
                std::vector<std::string> default_list = defaults.*(f.member);
                internal::Store(f.name, text, default_list, target.*(f.member));
              } else {
                if (!chosen) text = internal::DefaultText(defaults.*(f.member));
                internal::Store(f.name, text, target.*(f.member));
              }
            }(),
            ...);
      },
      T::kEnvFields);
}

// The same with no ConfigMap data: environment and defaults only.
template <EnvRecord T>
void ReadConfigMap(T& target, const T& defaults) {
  ReadConfigMap(target, defaults, nullptr);
}

}  // namespace sentrel::apis::postgres::configparser
