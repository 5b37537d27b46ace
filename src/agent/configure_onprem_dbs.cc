#include "agent/configure_onprem_dbs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <unordered_map>
#include <vector>

#include "agent/onprem_csv.h"
#include "agent/rds_source.h"
#include "agent/tnsnames.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json_codec.h"
#include "base/json_parse.h"
#include "base/text.h"
#include "base/yaml.h"
#include "config/agent_configuration_io.h"
#include "config/file_writer.h"
#include "config/loader.h"
#include "db/dsn.h"

namespace sentrel::agent {

namespace {

// Inputs and configurations are a few kilobytes; the bound keeps a wrong
// path (a log, a device) from being read whole.
constexpr size_t kMaxFileBytes = 16 << 20;

std::string ReadFile(const std::string& path) { return ReadFileWithin(path, kMaxFileBytes); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsJSONPath(const std::string& path) { return AsciiLower(path).ends_with(".json"); }

// Terminal echo stays off while a password is typed, and comes back however
// the prompt ends, a signal included.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_fd_ = fd_;
    active_saved_ = saved_;
    struct sigaction sa {};
    sa.sa_handler = &EchoOff::OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    on_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (on_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    active_fd_ = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static void OnSignal(int sig) {
    if (active_fd_ >= 0) ::tcsetattr(active_fd_, TCSANOW, &active_saved_);
    ::raise(sig);
  }

  int fd_;
  termios saved_{};
  bool on_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  static inline volatile sig_atomic_t active_fd_ = -1;
  static inline termios active_saved_{};
};

std::string ReadAnswer(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return "";
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string ReadSecret(std::istream& in, std::ostream& out, const std::string& prompt) {
  out << prompt << std::flush;
  bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO) == 1;
  std::string answer;
  if (terminal) {
    EchoOff quiet(STDIN_FILENO);
    answer = ReadAnswer(in);
  } else {
    answer = ReadAnswer(in);
  }
  out << "\n";
  return answer;
}

std::string Describe(const ImportedDatabase& db) {
  std::string where = db.host + (db.port.empty() ? "" : ":" + db.port);
  return db.user.empty() ? where : db.user + "@" + where;
}

// The entries of the configuration tree's provider.onprem.databases, created
// when missing.
json::Json& DatabasesOf(json::Json& tree) {
  json::Json* node = &tree;
  for (const char* key : {"provider", "onprem"}) {
    json::Json& child = (*node)[key];
    if (child.is_null()) child = json::Json::object();
    if (!child.is_object())
      throw Error(fmt::format("the configuration's {} is not a mapping", key));
    node = &child;
  }
  json::Json& dbs = (*node)["databases"];
  if (dbs.is_null()) dbs = json::Json::array();
  if (!dbs.is_array()) throw Error("the configuration's provider.onprem.databases is not a list");
  return dbs;
}

// The value `raw` loads as when it refers to no environment variable
// (`$$` is a literal dollar sign), else nullopt.
std::optional<std::string> LiteralValue(const std::string& raw) {
  if (raw.find('$') == std::string::npos) return raw;
  bool refers = false;
  std::string value = config::ExpandEnv(raw, [&](const std::string&) -> std::optional<std::string> {
    refers = true;
    return std::nullopt;
  });
  if (refers) return std::nullopt;
  return value;
}

// Whether the configuration's text holds a password of its own (not a
// reference to the environment) anywhere: a DSN that carries one, or a
// password or access key setting. Walked without recursion: the tree is as
// deep as the file.
bool HoldsPassword(const json::Json& tree) {
  std::vector<const json::Json*> pending{&tree};
  while (!pending.empty()) {
    const json::Json* node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (const json::Json& child : *node) pending.push_back(&child);
      continue;
    }
    if (!node->is_object()) continue;
    for (auto it = node->begin(); it != node->end(); ++it) {
      if (!it->is_string()) {
        pending.push_back(&*it);
        continue;
      }
      const std::string& key = it.key();
      std::optional<std::string> value = LiteralValue(it->get_ref<const std::string&>());
      if (!value || value->empty()) continue;
      if (key == "password" || key == "access_key") return true;
      if (key.ends_with("dsn") && db::MaskDSN(*value) != *value) return true;
    }
  }
  return false;
}

}  // namespace

void RunConfigureOnpremDBs(const OnpremDBsFlags& flags, std::istream& in, std::ostream& out) {
  std::vector<ImportedDatabase> dbs;
  std::string type = AsciiLower(flags.source_type);
  if (type != "csv" && type != "tns" && type != "rds") {
    throw Error(
        fmt::format("unknown source type {} (want csv, tns or rds)", Quote(flags.source_type)));
  }
  if (flags.output_yaml.empty()) throw Error("--output-yaml is required");
  std::string source = flags.input;
  if (type == "rds") {
    source = "rds " + flags.region;
    dbs = ImportRDSDatabases(flags, platform::aws::AwsEnvironment{}, out);
    if (dbs.empty()) throw Error(fmt::format("{}: no databases found", source));
  } else {
    if (flags.input.empty()) throw Error("--input is required");
    std::string text = ReadFile(flags.input);
    try {
      dbs = type == "csv" ? ParseDatabaseCSV(text) : ParseTNSNames(text);
    } catch (const std::exception& e) {
      throw Error(fmt::format("{}: {}", flags.input, e.what()));
    }
    if (dbs.empty()) throw Error(fmt::format("{}: no databases found", flags.input));
  }
  std::unordered_map<std::string, int> seen;
  seen.reserve(dbs.size());
  for (const ImportedDatabase& db : dbs) {
    auto [it, inserted] = seen.emplace(db.resource_id, db.line);
    if (!inserted) {
      throw Error(fmt::format("{}: line {}: the resource_id was already given on line {}", source,
                              db.line, it->second));
    }
  }

  // The configuration to merge into is read before any prompt, so that a
  // wrong file fails before passwords are typed.
  json::Json tree = json::Json::object();
  bool existed = Exists(flags.output_yaml);
  if (existed) {
    std::string current = ReadFile(flags.output_yaml);
    try {
      tree = IsJSONPath(flags.output_yaml) ? json::Parse(current)
                                           : YamlToJson(current, {.strict = true});
    } catch (const std::exception& e) {
      throw Error(fmt::format("{}: {}", flags.output_yaml, e.what()));
    }
    if (tree.is_null()) tree = json::Json::object();
    if (!tree.is_object()) throw Error(fmt::format("{}: not a configuration", flags.output_yaml));
  }

  if (flags.interactive) {
    for (ImportedDatabase& db : dbs) {
      if (db.user.empty()) {
        out << fmt::format("User for {} ({}): ", db.resource_id, Describe(db)) << std::flush;
        db.user = std::string(TrimSpace(ReadAnswer(in)));
      }
      if (!db.password) {
        std::string pw = ReadSecret(
            in, out, fmt::format("Password for {} ({}): ", db.resource_id, Describe(db)));
        if (!pw.empty()) db.password = pw;
      }
    }
  }

  json::Json& entries = DatabasesOf(tree);
  // The entries already in the file by the resource_id they load as (the
  // last of several, as the agent would keep); an id that refers to the
  // environment is no imported id.
  std::unordered_map<std::string, size_t> existing;
  existing.reserve(entries.size() + dbs.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const json::Json& e = entries[i];
    if (!e.is_object()) continue;
    auto id = e.find("resource_id");
    if (id == e.end() || !id->is_string()) continue;
    if (auto literal = LiteralValue(id->get_ref<const std::string&>())) existing[*literal] = i;
  }
  int added = 0, updated = 0, without_password = 0;
  for (const ImportedDatabase& db : dbs) {
    std::string dsn = ImportedDSN(db);
    if (!db.password) ++without_password;
    json::Json* entry = nullptr;
    if (auto it = existing.find(db.resource_id); it != existing.end()) {
      entry = &entries[it->second];
      ++updated;
    } else {
      entries.push_back(json::Json::object());
      entry = &entries.back();
      (*entry)["resource_id"] = config::EscapeEnv(db.resource_id);
      ++added;
    }
    // Every value goes in as it was read: the loader would expand a "$".
    (*entry)["dsn"] = config::EscapeEnv(dsn);
    if (!db.tags.empty()) {
      json::Json tags = json::Json::array();
      for (const std::string& tag : db.tags) tags.push_back(config::EscapeEnv(tag));
      (*entry)["tags"] = std::move(tags);
    }
    if (!db.pg_bin_path.empty()) (*entry)["pg_bin_path"] = config::EscapeEnv(db.pg_bin_path);
    out << fmt::format("  {}: {}\n", db.resource_id, db::MaskDSN(dsn));
  }

  std::string contents = IsJSONPath(flags.output_yaml)
                             ? tree.dump(2) + "\n"
                             : JsonToYaml(tree, config::ConfigurationShape().get());
  // The agent refuses a larger file: write none.
  if (contents.size() > config::kMaxConfigFileBytes) {
    throw Error(fmt::format(
        "{}: the configuration would be {} bytes, larger than the limit of {} bytes that the "
        "agent reads; nothing was written",
        flags.output_yaml, contents.size(), config::kMaxConfigFileBytes));
  }
  config::WrittenFile written;
  try {
    written = config::WriteConfigFile(flags.output_yaml, contents, true, HoldsPassword(tree));
  } catch (const std::exception&) {
    throw Wrap("failed to write configuration");
  }
  out << fmt::format("{} {} databases into {} ({} added, {} updated)\n",
                     existed ? "merged" : "wrote", dbs.size(), flags.output_yaml, added, updated);
  if (existed && !IsJSONPath(flags.output_yaml)) {
    out << fmt::format("{} was rewritten: comments it held are not kept\n", flags.output_yaml);
  }
  for (const std::string& w : written.warnings) out << "warning: " << w << "\n";
  if (without_password > 0 && !flags.interactive) {
    out << fmt::format("{} of them have no password; run with --interactive to enter passwords\n",
                       without_password);
  }
}

}  // namespace sentrel::agent
