/*
 * Keeps named text values in one mutex-guarded registry that lives as long as the process.
 * Registration seeds a value with its default, parsing replaces the values given on the command
 * line, and lookups return copies, so callers hold no reference into the map. A flag must be
 * registered before a command line that names it is parsed.
 */
#include "carried/skeleton/flags.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/error.h"

namespace sentrel::skeleton::flags {
namespace {

struct Flag {
  std::string default_value;
  std::string usage;
  std::string value;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Flag, std::less<>> flags;
  bool parsed = false;
};

// Allocated once and never freed, so it stays usable while static objects are being destroyed.
Registry& Flags() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

void RegisterString(std::string name, std::string default_value, std::string usage) {
  auto& r = Flags();
  std::lock_guard lock(r.mu);
  r.flags.try_emplace(std::move(name), Flag{default_value, std::move(usage), default_value});
}

void Parse(const std::vector<std::string>& args) {
  auto& r = Flags();
  std::lock_guard lock(r.mu);
  // New values are staged here and stored after the loop, so a throw leaves the registry
  // untouched; of repeated flags the last wins.
  std::map<std::string, std::string> values;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--" || a.size() < 2 || a[0] != '-') break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string name(a.substr(0, a.find('=')));
    auto it = r.flags.find(name);
    if (it == r.flags.end()) throw Error(fmt::format("flag provided but not defined: -{}", name));
    if (a.find('=') != std::string_view::npos) {
      values[name] = std::string(a.substr(a.find('=') + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "-a -b" gives flag a the value "-b".
      values[name] = args[++i];
    } else {
      throw Error(fmt::format("flag needs an argument: -{}", name));
    }
  }
  for (auto& [name, value] : values) r.flags.find(name)->second.value = std::move(value);
  r.parsed = true;
}

bool Parsed() {
  auto& r = Flags();
  std::lock_guard lock(r.mu);
  return r.parsed;
}

std::optional<std::string> String(std::string_view name) {
  auto& r = Flags();
  std::lock_guard lock(r.mu);
  auto it = r.flags.find(name);
  if (it == r.flags.end()) return std::nullopt;
  return it->second.value;
}

void ResetForTest() {
  auto& r = Flags();
  std::lock_guard lock(r.mu);
  for (auto& [name, f] : r.flags) f.value = f.default_value;
  r.parsed = false;
}

}  // namespace sentrel::skeleton::flags
