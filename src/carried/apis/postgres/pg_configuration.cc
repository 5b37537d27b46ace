/*
 * Computes the parameters of a Postgres server and renders the text of its client authentication
 * and user name map files. CreatePostgresqlConfiguration fills one map in layers, and since a
 * later write replaces an earlier one, the order decides who wins: global defaults, version
 * defaults, user settings, mandatory settings, then values derived from the ConfigurationInfo.
 * Preload libraries and extension paths come near the end because they extend what the map already
 * holds. The built-in tables are constructed once and then only read. The two render functions
 * work from their input alone, but the map names they write must agree.
 */
#include "carried/apis/postgres/pg_configuration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "carried/apis/postgres/quon.h"
#include "log/log.h"

namespace sentrel::apis::postgres {

namespace {

constexpr const char* kSharedPreloadLibraries = "shared_preload_libraries";
constexpr const char* kLogDirectory = "/controller/log";
// Used for the server log and also for the archiver's own log: with the directory above, the
// archive command gets /controller/log/postgres.json.
constexpr const char* kLogFileName = "postgres";

// The groups differ in when they are applied. Global defaults go in before the user's settings, so
// a user can change max_worker_processes, while log_directory is held in place by its entry in
// BuildFixedParameters. Mandatory settings go in after the user's.
ConfigurationSettings BuildTqsSettings() {
  ConfigurationSettings s;
  s.global_default_settings = {
      {"archive_timeout", "5min"},
      {"dynamic_shared_memory_type", "posix"},
      {"full_page_writes", "on"},
      {"logging_collector", "on"},
      {"log_destination", "csvlog"},
      {"log_directory", kLogDirectory},
      {"log_filename", kLogFileName},
      {"log_rotation_age", "0"},
      {"log_rotation_size", "0"},
      {"log_truncate_on_rotation", "false"},
      {"max_parallel_workers", "32"},
      {"max_worker_processes", "32"},
      {"max_replication_slots", "32"},
      {"shared_memory_type", "mmap"},
      {"ssl_max_protocol_version", "TLSv1.3"},
      {"ssl_min_protocol_version", "TLSv1.3"},
      {"wal_keep_size", "512MB"},
      {"wal_level", "logical"},
      {"wal_log_hints", "on"},
      {"wal_sender_timeout", "5s"},
      {"wal_receiver_timeout", "5s"},
      {kSharedPreloadLibraries, ""},
  };
  // Written over anything the user gave. In the archive command, %p is left for Postgres, which
  // replaces it with the path of the WAL file to archive.
  s.mandatory_settings = {
      {"hot_standby", "true"},
      {"listen_addresses", "*"},
      {"restart_after_crash", "false"},
      {"ssl", "on"},
      {"ssl_cert_file", "/controller/certificates/server.crt"},
      {"ssl_key_file", "/controller/certificates/server.key"},
      {"ssl_ca_file", "/controller/certificates/client-ca.crt"},
      {"unix_socket_directories", "/controller/run"},
      {"archive_command",
       fmt::format("/controller/manager wal-archive --log-destination {}/{}.json %p", kLogDirectory,
                   kLogFileName)},
      {"port", std::to_string(kServerPort)},
  };
  s.quon_settings = {
      {"vtl_audit_directory", kLogDirectory}, {"vtl_audit_filename", "vtl_audit"},
      {"vtl_audit_rotation_day", "none"},     {"vtl_audit_rotation_size", "0"},
      {"vtl_audit_rotation_seconds", "0"},    {"vtl_audit_tag", ""},
      {"vtl_audit_destination", "file"},      {"vtl_dynatune", "0"},
      {"vtl_log_every_bulk_value", "false"},
  };
  return s;
}

// Names a user's setting may not override. The filter in CreatePostgresqlConfiguration only asks
// whether a name is present, so "fixed" and "blocked" have the same effect there. A parameter the
// operator computes itself belongs in this table, or the user's value passes through whenever the
// operator writes none.
ParameterMap BuildFixedParameters() {
  ParameterMap m;
  for (const char* name : {"archive_mode",
                           "cluster_name",
                           "vtl_audit",
                           "vtl_audit_directory",
                           "vtl_audit_filename",
                           "vtl_audit_rotation_day",
                           "vtl_audit_rotation_size",
                           "vtl_audit_rotation_seconds",
                           "vtl_audit_tag",
                           "vtl_audit_destination",
                           "vtl_dynatune",
                           "vtl_log_every_bulk_value",
                           "port",
                           "primary_conninfo",
                           "primary_slot_name",
                           "recovery_target",
                           "recovery_target_action",
                           "recovery_target_inclusive",
                           "recovery_target_lsn",
                           "recovery_target_name",
                           "recovery_target_time",
                           "recovery_target_timeline",
                           "recovery_target_xid",
                           "restore_command",
                           "shared_preload_libraries",
                           "archive_command",
                           "pg_failover_slots.primary_dsn",
                           "pg_failover_slots.standby_slot_names",
                           "ssl",
                           "ssl_ca_file",
                           "ssl_cert_file",
                           "ssl_crl_file",
                           "ssl_dh_params_file",
                           "ssl_ecdh_curve",
                           "ssl_key_file",
                           "ssl_passphrase_command",
                           "ssl_passphrase_command_supports_reload",
                           "ssl_prefer_server_ciphers",
                           "synchronous_standby_names",
                           "synchronized_standby_slots"})
    m[name] = "fixed";
  // A name put in both lists would end up as "blocked", since this loop runs second.
  for (const char* name : {"allow_system_table_mods",
                           "bonjour",
                           "bonjour_name",
                           "config_file",
                           "data_directory",
                           "data_sync_retry",
                           "event_source",
                           "external_pid_file",
                           "hba_file",
                           "hot_standby",
                           "ident_file",
                           "jit_provider",
                           "listen_addresses",
                           "logging_collector",
                           "unix_socket_directories",
                           "unix_socket_group",
                           "unix_socket_permissions",
                           "archive_cleanup_command",
                           "log_destination",
                           "log_directory",
                           "log_file_mode",
                           "log_filename",
                           "log_rotation_age",
                           "log_rotation_size",
                           "log_truncate_on_rotation",
                           "promote_trigger_file",
                           "recovery_end_command",
                           "recovery_min_apply_delay",
                           "restart_after_crash",
                           "stats_temp_directory",
                           "syslog_facility",
                           "syslog_ident",
                           "syslog_sequence_numbers",
                           "syslog_split_messages"})
    m[name] = "blocked";
  return m;
}

// Empty items are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty item. The
// callers here drop them on their own.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> items;
  while (true) {
    size_t at = text.find(sep);
    // When no separator is left, `at` is npos and substr takes the whole rest, so the last item is
    // added before the loop ends.
    items.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return items;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The lexical cleaning of a slash-separated path: repeated separators
// collapsed, "." elements removed, ".." resolved against the element before
// it (and dropped at the root of a rooted path).
std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> out;
  for (const auto& e : Split(path, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Traced: "a/../../b" pushes "a", removes it, keeps the second ".." as there is nothing left
      // to remove, and gives "../b". For "/../b" the ".." is dropped at the root, which gives
      // "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string joined = Join(out, "/");
  if (rooted) return "/" + joined;
  // A relative path that cancels out, such as "a/..", becomes "." and not an empty text.
  return joined.empty() ? "." : joined;
}

// The search path parameter `name`: `first`, the paths of every extension
// under /extensions/<name>/ (or `fallback` when it lists none), then the
// parameter's current items; empty items dropped, duplicates kept.
void SetExtensionPath(PgConfiguration& config, const ConfigurationInfo& info, const char* name,
                      const char* first, const char* fallback,
                      std::vector<std::string> AdditionalExtensionConfiguration::*paths) {
  // Example for dynamic_library_path: an extension "foo" without paths of its own and a current
  // value of "/opt/lib" give "$libdir:/extensions/foo/lib:/opt/lib". The server's own directory is
  // thus searched first and the configured paths last.
  std::vector<std::string> items = {first};
  for (const auto& ext : info.additional_extensions) {
    // A copy, so that adding the fallback does not change the caller's extension record.
    std::vector<std::string> own = ext.*paths;
    if (own.empty()) own = {fallback};
    for (const auto& p : own) items.push_back(CleanPath("/extensions/" + ext.name + "/" + p));
  }
  // The current value must be read before the overwrite below, which would otherwise lose the
  // paths set by the user or the defaults.
  for (auto& p : Split(config.GetConfig(name), ':')) items.push_back(std::move(p));
  std::vector<std::string> kept;
  for (auto& p : items)
    if (!p.empty()) kept.push_back(std::move(p));
  config.OverwriteConfig(name, Join(kept, ":"));
}

// Whole seconds not above `delay`, in the shortest general notation of a
// floating-point number: plain digits below a million, d.ddde+XX from there.
std::string ApplyDelayText(Duration delay) {
  int64_t ns = delay.count();
  int64_t seconds = ns / 1'000'000'000;
  // Integer division cuts toward zero, so a negative delay with a remainder needs one step down:
  // -1.5 s first gives -1 and then -2.
  if (ns % 1'000'000'000 != 0 && ns < 0) --seconds;
  bool negative = seconds < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(seconds) : seconds;
  std::string digits = std::to_string(magnitude);
  std::string text;
  if (magnitude < 1'000'000) {
    text = digits;
  } else {
    // Example: 1500000 seconds has seven digits, so the exponent is 6; the fraction "500000" is
    // cut to "5" and the text is "1.5e+06s". For 2000000 no fraction remains and the point is left
    // out: "2e+06s".
    int exponent = static_cast<int>(digits.size()) - 1;
    std::string fraction = digits.substr(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    text = digits.substr(0, 1) + (fraction.empty() ? "" : "." + fraction) +
           fmt::format("e+{:02}", exponent);
  }
  return (negative ? "-" : "") + text + "s";
}

// Whether an extension is in use is judged by the user's settings and not by the finished map, so
// a default alone does not cause a library to be loaded.
void SetManagedSharedPreloadLibraries(PgConfiguration& config, const ConfigurationInfo& info) {
  for (const auto& ext : ManagedExtensions())
    if (ext.IsUsed(info.user_settings))
      for (const auto& lib : ext.shared_preload_libraries) config.AddSharedPreloadLibrary(lib);
}

// Puts the additional libraries before those already in the map and keeps the first of any
// duplicates: "a" and "b" added to a current "b,c" give "a,b,c". Names are compared exactly,
// without trimming.
void SetUserSharedPreloadLibraries(PgConfiguration& config, const ConfigurationInfo& info) {
  std::vector<std::string> items = info.additional_shared_preload_libraries;
  for (auto& lib : Split(config.GetConfig(kSharedPreloadLibraries), ','))
    items.push_back(std::move(lib));
  std::vector<std::string> kept;
  for (auto& lib : items) {
    if (lib.empty()) continue;
    if (std::find(kept.begin(), kept.end(), lib) != kept.end()) continue;
    kept.push_back(std::move(lib));
  }
  // With nothing to load the parameter is left as it stands, so no entry is created for it.
  if (!kept.empty()) config.OverwriteConfig(kSharedPreloadLibraries, Join(kept, ","));
}

}  // namespace

// A missing parameter and an empty one both read as an empty text. The result is a copy and stays
// valid when the same name is overwritten.
std::string PgConfiguration::GetConfig(std::string_view name) const {
  auto it = configs_.find(std::string(name));
  return it == configs_.end() ? std::string() : it->second;
}

// Adds or replaces without any check. The filter against fixed names is applied by the caller, and
// only to user settings.
void PgConfiguration::OverwriteConfig(std::string_view name, std::string_view value) {
  configs_[std::string(name)] = std::string(value);
}

void PgConfiguration::AddSharedPreloadLibrary(std::string_view library) {
  if (library.empty()) return;
  auto it = configs_.find(kSharedPreloadLibraries);
  if (it != configs_.end() && it->second.find(library) != std::string::npos) return;
  // A comma is written only after existing content. A parameter that is absent or empty takes the
  // library alone, so the list never starts with a separator.
  if (it != configs_.end() && !it->second.empty()) {
    it->second += ",";
    it->second += library;
    return;
  }
  OverwriteConfig(kSharedPreloadLibraries, library);
}

// Built on the first call and then shared; initialization of a local static is thread-safe.
// Callers get a reference and must not expect a record of their own.
const ConfigurationSettings& TqsConfigurationSettings() {
  static const ConfigurationSettings settings = BuildTqsSettings();
  return settings;
}

const ParameterMap& FixedConfigurationParameters() {
  static const ParameterMap fixed = BuildFixedParameters();
  return fixed;
}

// With method ANY, one synchronous standby and the names a and b, the result is: ANY 1 ("a","b").
// An empty list of names gives an empty text, which CreatePostgresqlConfiguration takes as a sign
// to write no setting.
std::string SynchronousStandbyNamesConfig::String() const {
  if (standby_names.empty()) return "";
  std::vector<std::string> quoted;
  for (const auto& name : standby_names) {
    std::string q = "\"";
    for (char c : name) {
      // A double quote within a name is doubled, as in SQL identifiers, so that it does not end
      // the quoted name early.
      if (c == '"') q += '"';
      q += c;
    }
    q += '"';
    quoted.push_back(std::move(q));
  }
  return fmt::format("{} {} ({})", method, num_sync, Join(quoted, ","));
}

// An extension counts as used when a setting starts with one of its namespaces followed by a dot:
// "pgaudit.log" does, "pgaudit" and "pgaudit_x.y" don't. The length test comes first so that the
// character after the namespace exists.
bool ManagedExtension::IsUsed(const ParameterMap& user_settings) const {
  for (const auto& [key, value] : user_settings)
    for (const auto& ns : namespaces)
      if (key.size() > ns.size() && key.compare(0, ns.size(), ns) == 0 && key[ns.size()] == '.')
        return true;
  return false;
}

// The order of this table is the order in which the libraries of used extensions are appended to
// the preload list.
const std::vector<ManagedExtension>& ManagedExtensions() {
  static const std::vector<ManagedExtension> extensions = {
      {"pgaudit", {"pgaudit"}, {"pgaudit"}, false},
      {"pg_stat_statements", {"pg_stat_statements"}, {"pg_stat_statements"}, false},
      {"auto_explain", {"auto_explain"}, {"auto_explain"}, true},
      {"pg_failover_slots", {"pg_failover_slots"}, {"pg_failover_slots"}, true},
  };
  return extensions;
}

// An unknown name gives false, just like a known extension that has no settings.
bool IsManagedExtensionUsed(std::string_view name, const ParameterMap& user_settings) {
  for (const auto& ext : ManagedExtensions())
    if (ext.name == name) return ext.IsUsed(user_settings);
  return false;
}

// Accepts the spellings Postgres does, in upper or lower case, including unique prefixes such as
// "tr" or "of". A lone "o" could begin both "on" and "off" and is rejected. Blanks are not
// trimmed, so " on" throws as well.
bool ParsePostgresConfigBoolean(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* t : {"1", "t", "tr", "tru", "true", "y", "ye", "yes", "on"})
    if (lower == t) return true;
  for (const char* f : {"0", "f", "fa", "fal", "fals", "false", "n", "no", "of", "off"})
    if (lower == f) return false;
  throw PostgresBooleanError(
      fmt::format("configuration value is not a postgres boolean: {}", text));
}

// Asks the cluster and passes the answer on; the other overload needs no Context and can be run
// with either answer.
PgConfiguration CreatePostgresqlConfiguration(const Context& ctx, const ConfigurationInfo& info) {
  // The QUON probe runs only when its answer can matter.
  return CreatePostgresqlConfiguration(info, info.including_mandatory && IsQUONAvailable(ctx));
}

PgConfiguration CreatePostgresqlConfiguration(const ConfigurationInfo& info, bool quon_available) {
  // Bound by reference, so settings supplied by the caller must stay alive during the call. Null
  // selects the built-in ones.
  const ConfigurationSettings& settings =
      info.settings != nullptr ? *info.settings : TqsConfigurationSettings();
  PgConfiguration config;
  // Fixed names given by the user survive only when mandatory settings are left out and the caller
  // asks to preserve them.
  const bool drop_fixed = info.including_mandatory || !info.preserve_fixed_settings_from_user;

  for (const auto& [k, v] : settings.global_default_settings) config.OverwriteConfig(k, v);
  // Version ranges include their lower end and exclude the upper one: a range from 14 to 17
  // applies to 16 but not to 17. These values replace global defaults of the same name.
  for (const auto& [range, values] : settings.default_settings)
    if (range.min <= info.major_version && info.major_version < range.max)
      for (const auto& [k, v] : values) config.OverwriteConfig(k, v);

  const ParameterMap& fixed = FixedConfigurationParameters();
  for (const auto& [k, v] : info.user_settings) {
    if (drop_fixed && fixed.count(k) != 0) continue;
    config.OverwriteConfig(k, v);
  }

  if (info.including_mandatory) {
    for (const auto& [k, v] : settings.mandatory_settings) config.OverwriteConfig(k, v);
    // Postgres knows allow_alter_system only from version 17, and a server refuses to start with a
    // parameter it doesn't know.
    if (info.major_version >= 17)
      config.OverwriteConfig("allow_alter_system", info.is_alter_system_enabled ? "on" : "off");
  }

  // Written even when mandatory settings are left out, so it replaces a preserved user value too.
  // Disabled archiving is tested first and wins over the replica case, where "always" makes a
  // server in recovery archive as well.
  config.OverwriteConfig("archive_mode", info.is_wal_archiving_disabled ? "off"
                                         : info.is_replica_cluster      ? "always"
                                                                        : "on");

  // Both conditions are needed because a caller may pass `quon_available` as true while leaving
  // the mandatory settings out.
  if (info.including_mandatory && quon_available) {
    for (const auto& [k, v] : settings.quon_settings) config.OverwriteConfig(k, v);
    config.OverwriteConfig("vtl_audit", info.vtl_audit_enabled ? "csv" : "none");
  }

  if (std::string names = info.synchronous_standby_names.String(); !names.empty()) {
    config.OverwriteConfig("synchronous_standby_names", names);
    // The list of names is already stored at this point, so a failure while encoding costs only
    // the metadata entry and the rest of the configuration is still built.
    try {
      config.OverwriteConfig("tqs.synchronous_standby_names_metadata",
                             json::Encode(info.synchronous_standby_names).dump());
    } catch (const std::exception& e) {
      log::Error()
          .Err(e)
          .Str("synchronousStandbyNames", names)
          .Msg("Error while serializing streaming configuration parameters");
    }
  }

  // The same slot list can go to two places, each with its own condition: the pg_failover_slots
  // extension when the user has settings for it, and the server's own parameter from version 17 on
  // when slot synchronization is switched on.
  if (!info.synchronized_standby_slots.empty()) {
    std::string slots = Join(info.synchronized_standby_slots, ",");
    if (IsManagedExtensionUsed("pg_failover_slots", info.user_settings))
      config.OverwriteConfig("pg_failover_slots.standby_slot_names", slots);
    // Stays false when the user's setting is missing or is not a boolean, so a bad value leaves
    // the server's parameter unwritten without stopping the build.
    bool sync_slots = false;
    if (auto it = info.user_settings.find("sync_replication_slots");
        it != info.user_settings.end()) {
      try {
        sync_slots = ParsePostgresConfigBoolean(it->second);
      } catch (const PostgresBooleanError&) {
      }
    }
    if (info.major_version >= 17 && sync_slots)
      config.OverwriteConfig("synchronized_standby_slots", slots);
  }

  if (!info.cluster_name.empty()) config.OverwriteConfig("cluster_name", info.cluster_name);

  // Zero stands for no delay requested, and then this step writes nothing.
  if (info.recovery_min_apply_delay.count() != 0)
    config.OverwriteConfig("recovery_min_apply_delay",
                           ApplyDelayText(info.recovery_min_apply_delay));

  if (info.including_shared_preload_libraries) {
    // Managed libraries go in first because the next call rewrites the whole list and removes
    // duplicates, so a library named both there and by the user is listed once.
    SetManagedSharedPreloadLibraries(config, info);
    SetUserSharedPreloadLibraries(config, info);
  }

  if (!info.temporary_tablespaces.empty())
    config.OverwriteConfig("temp_tablespaces", Join(info.temporary_tablespaces, ","));

  // Without additional extensions both path parameters keep the value they have, or stay absent.
  // This runs after the user's settings so that their paths can be appended.
  if (!info.additional_extensions.empty()) {
    SetExtensionPath(config, info, "extension_control_path", "$system", "share",
                     &AdditionalExtensionConfiguration::extension_control_path);
    SetExtensionPath(config, info, "dynamic_library_path", "$libdir", "lib",
                     &AdditionalExtensionConfiguration::dynamic_library_path);
  }
  return config;
}

// Postgres uses the first record that matches a connection, so the order of the sections is their
// priority: fixed rules, the user's rules, LDAP, then the default.
std::string RenderHbaConfiguration(const HbaTemplateInput& input) {
  std::string out =
      "\n"
      "#\n"
      "# FIXED RULES\n"
      "#\n"
      "\n"
      "# Grant local access ('local' user map)\n"
      "local all all peer map=local\n"
      "\n"
      "# Require client certificate authentication for the streaming_replica user\n"
      "hostssl postgres streaming_replica all cert map=tqs_streaming_replica\n"
      "hostssl replication streaming_replica all cert map=tqs_streaming_replica\n"
      "hostssl all tqs_pooler_pgbouncer all cert map=tqs_pooler_pgbouncer\n"
      "\n"
      "#\n"
      "# USER-DEFINED RULES\n"
      "#\n"
      "\n";
  // Each rule is copied as given onto a line of its own, in the order of the input, which is also
  // the order in which Postgres tries them.
  for (const auto& rule : input.user_rules) out += "\n" + rule;
  out += "\n\n";
  if (!input.ldap_configuration.empty())
    out += "\n#\n# LDAP CONFIGURATION (optional)\n#\n" + input.ldap_configuration + "\n";
  // This record matches any TCP connection, with or without TLS, so a host rule placed after it
  // would not be reached.
  out +=
      "\n\n#\n# DEFAULT RULES\n#\nhost all all all " + input.default_authentication_method + "\n";
  return out;
}

// Each line holds a map name, the name the client was authenticated as, and the database user it
// may become. The names "local", "tqs_streaming_replica" and "tqs_pooler_pgbouncer" are referred
// to by map= in RenderHbaConfiguration and must be changed in both places.
std::string RenderIdentConfiguration(const IdentTemplateInput& input) {
  std::string out =
      "\n"
      "#\n"
      "# FIXED RULES\n"
      "#\n"
      "\n"
      "# Grant local access ('local' user map)\n"
      "local " +
      input.username +
      " postgres\n"
      "\n"
      "# Grant streaming_replica access ('tqs_streaming_replica' user map)\n"
      "tqs_streaming_replica streaming_replica streaming_replica\n"
      "\n"
      "# Grant tqs_pooler_pgbouncer access ('tqs_pooler_pgbouncer' user map)\n"
      "tqs_pooler_pgbouncer tqs_pooler_pgbouncer tqs_pooler_pgbouncer\n"
      "\n"
      "#\n"
      "# USER-DEFINED RULES\n"
      "#\n"
      "\n";
  // Mappings are added unchanged. A user mapping that reuses one of the map names above extends
  // that map, since Postgres allows several lines per map.
  for (const auto& mapping : input.mappings) out += "\n" + mapping;
  out += "\n";
  return out;
}

}  // namespace sentrel::apis::postgres
