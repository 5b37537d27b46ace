/*
 * Turns a configuration file into one JSON object keyed by module name and serves it back as JSON
 * with secret values masked. Instance builds the process-wide Conf on first use, through
 * NewFromFile and New. The GetModuleConf template runs under the Conf lock and drives the helpers
 * here: it records the secret key paths of the record, looks up the section, then either stores
 * the defaults or overlays environment values through StoreText. HandlerFunc relies on those
 * recorded paths, so fields without a telling name are masked only after a module has asked for
 * its section.
 */
#include "carried/skeleton/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/yaml.h"
#include "carried/skeleton/flags.h"

extern char** environ;

namespace sentrel::skeleton::config {
namespace {

// The static instance registers the flag during static initialization, so it is known before main
// parses the command line. The empty default lets Instance recognise that no file was named.
struct RegisterFlag {
  RegisterFlag() {
    flags::RegisterString(kConfigPathFlag, "", "ex: /app/config.json or /app/config.yaml");
  }
} register_flag;

std::mutex g_mutex;
std::unique_ptr<Conf> g_conf;

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The file-mode notation of Go's fs.FileMode for the bits of a directory
// entry's type reduced to the permission bits: always ten dashes.
constexpr std::string_view kListedMode = "----------";

void PrintCurrentDir() {
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(".", ec);
  // A directory that cannot be listed ends the process here with status 1, so NewFromFile never
  // gets to throw its own error.
  if (ec) {
    fmt::print(stderr, "{}\n", ec.message());
    std::exit(1);
  }
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out = "files in current dir:\n";
  for (const auto& name : names) out += fmt::format("\t- {} {}\n", name, kListedMode);
  auto cwd = std::filesystem::current_path(ec);
  if (ec) out += ec.message() + "\n";
  out += fmt::format("PWD:  {}\n", cwd.string());
  Print(out);
}

// Matches the four words anywhere and "key" only as a suffix, both without regard to case:
// "Client_Secret" and "APIKEY" match, "keyboard" does not.
bool NamedLikeSecret(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view word : {"password", "passwd", "secret", "token"})
    if (k.find(word) != std::string::npos) return true;
  return k.size() >= 3 && k.compare(k.size() - 3, 3, "key") == 0;
}

constexpr const char* kRedacted = "[redacted]";

void RedactNamed(json::Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // The whole value is replaced, nested objects and arrays included, so there is nothing left
      // to descend into. Null stays null.
      if (NamedLikeSecret(it.key()) && !it.value().is_null()) {
        it.value() = kRedacted;
      } else {
        RedactNamed(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) RedactNamed(e);
  }
}

bool SameFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The section is kept as written in the file, where keys may differ in case
// from the record's: every key that matches folded is redacted.
void RedactPath(json::Json& j, const internal::KeyPath& path, size_t at) {
  if (!j.is_object()) return;
  for (auto e = j.begin(); e != j.end(); ++e) {
    // For path {"db", "password"}, step 0 matches "DB" and recurses; step 1 matches "PASSWORD"
    // and, being the last, masks its value. Collected paths hold at least one key, so path[at] is
    // in range.
    if (!SameFolded(e.key(), path[at])) continue;
    if (at + 1 == path.size()) {
      if (!e.value().is_null()) e.value() = kRedacted;
    } else {
      RedactPath(e.value(), path, at + 1);
    }
  }
}

std::string ReadError(const std::string& path) {
  return fmt::format("open {}: {}", path, std::strerror(errno));
}

}  // namespace

namespace internal {

std::optional<std::string> EnvValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

void PrintNotice(std::string_view field, std::string_view env) {
  Print(fmt::format(
      "NOTICE: config var \"{}\" defined in config.json and in env-var \"{}\". Overriding "
      "config.json with value from env-var.\n",
      field, env));
}

void StoreText(const std::string& text, bool& out) {
  static const std::vector<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::vector<std::string> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) {
    out = true;
  } else if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) {
    out = false;
  } else {
    throw Error(fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", text));
  }
}

namespace {
template <typename N, typename F>
void ParseNumber(const std::string& text, N& out, const char* func, F parse) {
  // strtoll and its relatives skip leading white space, so it is refused up front.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    throw Error(fmt::format("strconv.{}: parsing \"{}\": invalid syntax", func, text));
  // These functions set errno on overflow but never clear it, so a stale ERANGE would otherwise be
  // reported.
  errno = 0;
  char* end = nullptr;
  out = parse(text.c_str(), &end);
  // The whole text must be consumed: "12x" stops at the x and is a syntax error. By now out is
  // already written; Store passes a local for numbers, so a failed parse leaves the record's field
  // alone.
  if (end != text.c_str() + text.size())
    throw Error(fmt::format("strconv.{}: parsing \"{}\": invalid syntax", func, text));
  if (errno == ERANGE)
    throw Error(fmt::format("strconv.{}: parsing \"{}\": value out of range", func, text));
}
}  // namespace

void StoreText(const std::string& text, int64_t& out) {
  ParseNumber(text, out, "ParseInt",
              [](const char* s, char** end) -> int64_t { return std::strtoll(s, end, 10); });
}

void StoreText(const std::string& text, uint64_t& out) {
  // strtoull accepts a minus sign and wraps, turning "-1" into the largest 64-bit value.
  if (!text.empty() && text[0] == '-')
    throw Error(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text));
  ParseNumber(text, out, "ParseUint",
              [](const char* s, char** end) -> uint64_t { return std::strtoull(s, end, 10); });
}

void StoreText(const std::string& text, double& out) {
  ParseNumber(text, out, "ParseFloat",
              [](const char* s, char** end) -> double { return std::strtod(s, end); });
}

// Reached at run time, and only when the variable has a value, because ApplyEntry returns before
// Store otherwise.
void Unsupported(std::string_view kind) {
  throw Error(fmt::format("type {} not supported, only scalars are", kind));
}

void OutOfRange(const std::string& text, const char* func) {
  throw Error(fmt::format("strconv.{}: parsing \"{}\": value out of range", func, text));
}

}  // namespace internal

Conf::Conf(json::Json content) : content_(std::move(content)) {
  if (!content_.is_object()) content_ = json::Json::object();
}

// The caller must hold mu_ and use the pointer only while holding it, since it points into
// content_.
const json::Json* Conf::SectionLocked(const std::string& module) const {
  auto it = content_.find(module);
  return it == content_.end() ? nullptr : &*it;
}

void Conf::NotFoundLocked(const std::string& module, json::Json defaults) {
  std::string out =
      fmt::format("CONF_WARNING: module \"{}\" conf not found, using default one\n", module);
  // A copy of the caller's defaults, never the caller's record itself.
  content_[module] = std::move(defaults);
  // The section is stored before the listing, so its name appears among the keys. A later request
  // for it finds a section and does get environment values.
  out += "conf keys: ";
  for (auto it = content_.begin(); it != content_.end(); ++it) out += it.key() + ",";
  out += "\nenv keys: ";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Only the part before '=' is printed, which keeps the values out of the output.
    out += std::string(entry.substr(0, entry.find('='))) + ",";
  }
  out += "\n";
  Print(out);
}

void Conf::RememberSecretsLocked(const std::string& module,
                                 const std::vector<internal::KeyPath>& paths) {
  if (paths.empty()) return;
  auto& known = secret_paths_[module];
  for (const auto& p : paths)
    if (std::find(known.begin(), known.end(), p) == known.end()) known.push_back(p);
}

void Conf::SetModuleConf(const std::string& module, json::Json value) {
  std::lock_guard lock(mu_);
  content_[module] = std::move(value);
}

void Conf::SetServiceNameAndVersionAndBuildTime(const std::string& name, const std::string& version,
                                                const std::string& build_time) {
  std::lock_guard lock(mu_);
  // The version being set decides, not the stored one: "1.0" followed by "test" is accepted.
  if (version != "test" && content_.contains("identity")) {
    throw FatalError(
        "VTL singleton panic - the service does not have version=test, so only one prometheus "
        "instance is allowed");
  }
  content_["identity"] = {{"name", name}, {"version", version}, {"buildTime", build_time}};
}

platform::http::Response Conf::HandlerFunc(const platform::http::Request&) {
  std::lock_guard lock(mu_);
  platform::http::Response response;
  try {
    json::Json shown = content_;
    for (const auto& [module, paths] : secret_paths_) {
      auto it = shown.find(module);
      if (it == shown.end()) continue;
      for (const auto& path : paths) RedactPath(*it, path, 0);
    }
    RedactNamed(shown);
    // Sections in key order, like the peers' encoders of maps.
    response.body = nlohmann::json::parse(shown.dump()).dump();
    response.content_type = "application/json";
  } catch (const std::exception& e) {
    response.status = 500;
    response.body = e.what();
  }
  return response;
}

std::unique_ptr<Conf> New(json::Json content) { return std::make_unique<Conf>(std::move(content)); }

std::unique_ptr<Conf> NewFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // An empty file leaves the input stream good (only text's failbit is set), so it gets past this
  // check to the empty one below. The cause is taken before PrintCurrentDir, whose system calls
  // may change errno.
  if (!in || in.bad()) {
    std::string cause = ReadError(path);
    PrintCurrentDir();
    throw Error(fmt::format("failed to open {}, reason: {}", path, cause));
  }
  std::string body = text.str();
  if (body.empty()) throw Error("CONF_WARNING: conf is empty");
  json::Json content = YamlToJson(body);
  if (content.is_null()) content = json::Json::object();
  if (!content.is_object()) throw Error("yaml: the configuration's top level is not a mapping");
  return New(std::move(content));
}

Conf& Instance() {
  std::lock_guard lock(g_mutex);
  if (g_conf) return *g_conf;
  std::string path;
  // Without parsed flags the path stays empty and goes on to NewFromFile, which cannot open it and
  // throws.
  if (!flags::Parsed()) {
    Print(
        "WARNING: the command line must be parsed before the configuration package is used "
        "(flags not parsed)\n");
  } else {
    path = flags::String(kConfigPathFlag).value_or("");
    if (path.empty()) {
      Print(
          "WARNING: no config file configured, pass a --config-path argument. Using empty default "
          "config.\n");
      g_conf = New(json::Json::object());
      return *g_conf;
    }
  }
  try {
    // g_conf is assigned only on success, so after a failure the next call loads again.
    g_conf = NewFromFile(path);
  } catch (const FatalError&) {
    throw;
  } catch (const std::exception& e) {
    throw FatalError(e.what());
  }
  return *g_conf;
}

void ResetForTest() {
  std::lock_guard lock(g_mutex);
  g_conf.reset();
}

}  // namespace sentrel::skeleton::config
