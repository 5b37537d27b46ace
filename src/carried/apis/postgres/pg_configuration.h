// The rules by which the operator's Postgres server parameters are
// generated: the tables of default, mandatory, fixed and blocked parameters
// and of the QUON edition's settings, the managed extensions that need
// preloaded libraries, the generator itself, the reader of Postgres
// booleans, the text of the synchronous standby names, and the texts of the
// authentication files.
//
// The tables are built once, on first use, and only read afterwards; the
// generator builds a new map on every call, so any number of threads may run
// it at once.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_codec.h"

namespace sentrel::apis::postgres {

using ParameterMap = std::map<std::string, std::string>;

// The generated parameter set.
class PgConfiguration {
 public:
  // The parameter map itself.
  const ParameterMap& GetConfigurationParameters() const { return configs_; }
  // The value, or "" when absent.
  std::string GetConfig(std::string_view name) const;
  void OverwriteConfig(std::string_view name, std::string_view value);
  // Appends `library` to shared_preload_libraries unless the value already
  // contains it as a substring (a deliberate test on the whole text: a
  // longer library name that contains it counts).
  void AddSharedPreloadLibrary(std::string_view library);

 private:
  ParameterMap configs_;
};

struct MajorVersionRange {
  int min = 0;  // inclusive
  int max = 0;  // exclusive
  auto operator<=>(const MajorVersionRange&) const = default;
};

struct ConfigurationSettings {
  ParameterMap global_default_settings;
  std::map<MajorVersionRange, ParameterMap> default_settings;
  ParameterMap mandatory_settings;
  ParameterMap quon_settings;
};

// The operator's settings tables (no version-dependent defaults).
const ConfigurationSettings& TqsConfigurationSettings();

// Parameter name to "fixed" (the operator sets it) or "blocked" (nobody
// does); the generator treats both alike.
const ParameterMap& FixedConfigurationParameters();

struct SynchronousStandbyNamesConfig {
  std::string method;
  int64_t num_sync = 0;
  std::vector<std::string> standby_names;

  // `method num_sync ("a","b")`, each name in double quotes with inner double
  // quotes doubled; "" without names.
  std::string String() const;
  // No standby names (method and number are not looked at).
  bool IsZero() const { return standby_names.empty(); }

  static constexpr auto kFields = json::Fields{
      json::Field{"method", &SynchronousStandbyNamesConfig::method},
      json::Field{"number", &SynchronousStandbyNamesConfig::num_sync},
      json::Field{"standbyNames", &SynchronousStandbyNamesConfig::standby_names},
  };
};

struct AdditionalExtensionConfiguration {
  std::string name;
  // Paths relative to the extension's directory.
  std::vector<std::string> extension_control_path;
  std::vector<std::string> dynamic_library_path;
};

struct ConfigurationInfo {
  std::string cluster_name;
  // The tables to apply; null means TqsConfigurationSettings().
  const ConfigurationSettings* settings = nullptr;
  int major_version = 0;
  ParameterMap user_settings;
  SynchronousStandbyNamesConfig synchronous_standby_names;
  std::vector<std::string> synchronized_standby_slots;
  std::vector<std::string> additional_shared_preload_libraries;
  bool including_mandatory = false;
  bool preserve_fixed_settings_from_user = false;
  // Not consulted by the generator.
  bool including_quon = false;
  bool vtl_audit_enabled = false;
  bool including_shared_preload_libraries = false;
  bool is_replica_cluster = false;
  std::vector<std::string> temporary_tablespaces;
  bool is_wal_archiving_disabled = false;
  bool is_alter_system_enabled = false;
  // Zero: not set.
  Duration recovery_min_apply_delay{0};
  std::vector<AdditionalExtensionConfiguration> additional_extensions;
};

struct ManagedExtension {
  std::string name;
  // Prefixes of the extension's own parameters.
  std::vector<std::string> namespaces;
  std::vector<std::string> shared_preload_libraries;
  bool skip_create_extension = false;

  // Some user parameter's name begins with one of the namespaces and ".".
  bool IsUsed(const ParameterMap& user_settings) const;
};

const std::vector<ManagedExtension>& ManagedExtensions();

// IsUsed of the managed extension named exactly `name`; false for others.
bool IsManagedExtensionUsed(std::string_view name, const ParameterMap& user_settings);

// The generator. The QUON settings are applied only with IncludingMandatory
// on a host where the QUON edition is available: the first form asks
// IsQUONAvailable under `ctx` (which may run the probe, and throws the
// Context's error when `ctx` ends first); the second is told the answer.
PgConfiguration CreatePostgresqlConfiguration(const Context& ctx, const ConfigurationInfo& info);
PgConfiguration CreatePostgresqlConfiguration(const ConfigurationInfo& info, bool quon_available);

// A text that is not one of Postgres's boolean texts.
class PostgresBooleanError : public Error {
 public:
  using Error::Error;
};

// Postgres's boolean texts, compared in lower case without trimming: 1 t tr
// tru true y ye yes on / 0 f fa fal fals false n no of off. Anything else
// throws PostgresBooleanError "configuration value is not a postgres boolean:
// <text>".
bool ParsePostgresConfigBoolean(std::string_view text);

// The texts of the host-based authentication and ident files.
struct HbaTemplateInput {
  std::vector<std::string> user_rules;
  std::string ldap_configuration;
  std::string default_authentication_method;
};
std::string RenderHbaConfiguration(const HbaTemplateInput& input);

struct IdentTemplateInput {
  std::string username;
  std::vector<std::string> mappings;
};
std::string RenderIdentConfiguration(const IdentTemplateInput& input);

// Name patterns (RE2 syntax) and constants of Postgres.
inline constexpr const char* kPostgresIdentifierRegex = "^[a-zA-Z_][a-zA-Z0-9_$]*$";
inline constexpr int kPostgresIdentifierMaxLen = 63;
inline constexpr const char* kWALRe =
    R"(^([\dA-Fa-f]{8})(?:([\dA-Fa-f]{8})([\dA-Fa-f]{8})(?:\.[\dA-Fa-f]{8}\.backup|\.partial)?|\.history)$)";
inline constexpr const char* kWALSegmentRe = R"(^([\dA-Fa-f]{8})([\dA-Fa-f]{8})([\dA-Fa-f]{8})$)";
inline constexpr int64_t kDefaultWALSegmentSize = 16 * 1024 * 1024;
inline constexpr int kServerPort = 5432;

}  // namespace sentrel::apis::postgres
