/*
 * Answers questions about a Postgres cluster record: which names, defaults, switches and secrets
 * apply once the optional parts of its spec and status are taken into account. Most functions here
 * are plain reads that build on one another, so the secret names feed UsesSecret, the service
 * names feed the certificate DNS names, and the replica check decides which bootstrap steps run. A
 * smaller group writes into the cluster, an object's metadata, a version map or a JSON probe
 * passed by the caller. No state is kept between calls; bad patterns, recovery targets and image
 * names are reported by exceptions.
 */
#include "carried/apis/postgres/cluster_operations.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "apis/postgres/keys.h"
#include "apis/postgres/register.h"
#include "base/text.h"
#include "carried/apis/postgres/inheritance.h"
#include "carried/apis/postgres/timestamps.h"

namespace sentrel::apis::postgres {

namespace meta = platform::kube::meta;

namespace {

// The start, stop and switchover defaults replace a delay that is zero or negative, so such a
// value in the spec means "not set".
constexpr int32_t kDefaultStartDelay = 3600;
constexpr int32_t kDefaultStopDelay = 1800;
constexpr int32_t kDefaultSwitchoverDelay = 3600;
// Used only when the field is absent; an explicit 0 in the spec is kept, unlike with the delays
// above.
constexpr int32_t kDefaultSmartShutdownTimeout = 180;
constexpr int32_t kDefaultPromotionTimeout = 40000000;
constexpr int64_t kDefaultPostgresID = 26;
constexpr int64_t kDefaultUpdateIntervalSeconds = 30;
constexpr const char* kDefaultSlotPrefix = "_tqs_";
constexpr const char* kDefaultCoredumpFilter = "0x31";

const std::string& Name(const Cluster& c) { return c.metadata.name; }

// The pointer refers into the cluster itself, so it is valid only while c lives and its bootstrap
// section is unchanged. Null covers both a missing bootstrap section and a missing initdb part.
const BootstrapInitDB* InitDB(const Cluster& c) {
  return c.spec.bootstrap && c.spec.bootstrap->initdb ? &*c.spec.bootstrap->initdb : nullptr;
}
const BootstrapRecovery* Recovery(const Cluster& c) {
  return c.spec.bootstrap && c.spec.bootstrap->recovery ? &*c.spec.bootstrap->recovery : nullptr;
}
const BootstrapPgBaseBackup* PgBaseBackup(const Cluster& c) {
  return c.spec.bootstrap && c.spec.bootstrap->pg_basebackup ? &*c.spec.bootstrap->pg_basebackup
                                                             : nullptr;
}

// The first non-empty value of recovery, pg_basebackup, initdb.
template <typename Get>
std::string FirstOfBootstrap(const Cluster& c, Get get) {
  // An empty value does not stop the search, it falls through to the next section. The choice is
  // made per getter, so the database name could come from recovery while the owner comes from
  // initdb when recovery leaves its owner empty.
  if (auto* r = Recovery(c); r != nullptr && !get(*r).empty()) return get(*r);
  if (auto* b = PgBaseBackup(c); b != nullptr && !get(*b).empty()) return get(*b);
  if (auto* i = InitDB(c); i != nullptr && !get(*i).empty()) return get(*i);
  return "";
}

// An absent secret reference and one with an empty name look the same to callers: both give an
// empty string, which they read as "no secret chosen by the user".
template <typename T>
std::string SecretName(const T& bootstrap) {
  return bootstrap.secret ? bootstrap.secret->name : std::string();
}

// Owner and database are both needed; a section that names only one of them asks for no
// application database. Null is accepted and means the section is absent.
template <typename T>
bool CreatesDatabase(const T* bootstrap) {
  return bootstrap != nullptr && !bootstrap->owner.empty() && !bootstrap->database.empty();
}

// Default services are on unless listed: without a managed services section nothing can be
// disabled, and otherwise the selector must be missing from the disabled list.
bool IsDefaultServiceEnabled(const Cluster& c, std::string_view selector) {
  if (!c.spec.managed || !c.spec.managed->services) return true;
  const auto& disabled = c.spec.managed->services->disabled_default_services;
  return std::find(disabled.begin(), disabled.end(), selector) == disabled.end();
}

std::string OrDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

const QUONConfiguration* Quon(const Cluster& c) {
  return c.spec.postgresql.quon ? &*c.spec.postgresql.quon : nullptr;
}

// TDE settings sit inside the QUON settings, so a cluster without the outer section gives null
// here too.
const TDEConfiguration* Tde(const Cluster& c) {
  const QUONConfiguration* q = Quon(c);
  return q != nullptr && q->tde ? &*q->tde : nullptr;
}

// The tag of an image reference: a trailing "@sha256:<hex>" digest set
// aside, the text after the last ":" that no "/" follows; "latest" when the
// reference has neither tag nor digest.
std::optional<std::string> ImageTag(std::string_view image, std::string* problem) {
  if (image.empty()) {
    *problem = "invalid reference format";
    return std::nullopt;
  }
  // The digest has to be cut off before the tag search, because "sha256:<hex>" holds a colon of
  // its own that would otherwise be taken for the tag separator.
  bool digest = false;
  if (size_t at = image.rfind('@'); at != std::string_view::npos) {
    std::string_view d = image.substr(at + 1);
    constexpr std::string_view kAlgorithm = "sha256:";
    // An unknown algorithm, an empty digest or a character that is not hexadecimal makes the whole
    // reference invalid, even if a usable tag stands before the "@".
    if (d.substr(0, kAlgorithm.size()) != kAlgorithm || d.size() == kAlgorithm.size() ||
        !std::all_of(d.begin() + kAlgorithm.size(), d.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      *problem = "invalid reference format";
      return std::nullopt;
    }
    digest = true;
    image = image.substr(0, at);
  }
  // A colon followed later by a slash belongs to a registry port. "host:5000/postgres" therefore
  // has no tag and gives "latest", while "host:5000/postgres:16.4" gives "16.4".
  size_t colon = image.rfind(':');
  if (colon != std::string_view::npos && image.find('/', colon) == std::string_view::npos)
    return std::string(image.substr(colon + 1));
  // With a digest but no tag the result is an empty string rather than "latest", since the digest
  // and not a tag picks the image. MajorFromTag then rejects the empty tag, so a version can't be
  // read from such a reference.
  return digest ? std::string() : std::string("latest");
}

// The major version at the start of a tag ("16.4-1" gives 16).
std::optional<int> MajorFromTag(const std::string& tag, std::string* problem) {
  size_t end = 0;
  // The beginning that matches (\d\.?)+.
  while (end < tag.size() && std::isdigit(static_cast<unsigned char>(tag[end]))) {
    ++end;
    // At most one dot is taken after a digit, so the scan stops at a second dot in a row: "16..4"
    // yields "16.". For "16.4-1" it stops at the dash and yields "16.4".
    if (end < tag.size() && tag[end] == '.') ++end;
  }
  if (end == 0) {
    *problem = fmt::format("tag {} does not begin with a version number", Quote(tag));
    return std::nullopt;
  }
  // The view points into tag, which must stay unchanged while parts is in use. A trailing dot
  // leaves an empty last part, which is why the minor number is checked for emptiness below.
  std::string_view version(tag.data(), end);
  std::vector<std::string_view> parts;
  while (true) {
    size_t dot = version.find('.');
    parts.push_back(version.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  auto number = [](std::string_view s, int* out) {
    // Nine digits at most keep the sum within int: 999999999 fits in 32 bits, while ten digits
    // might not. No digit test is needed, as the scan above let only digits and dots through.
    if (s.empty() || s.size() > 9) return false;
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    *out = v;
    return true;
  };
  int major = 0, minor = 0;
  if (!number(parts[0], &major)) {
    *problem = fmt::format("version {} of tag {} is out of range", Quote(parts[0]), Quote(tag));
    return std::nullopt;
  }
  // The minor number is parsed only to reject a tag whose second part is too long; its value is
  // not returned. An empty minor, as in "17.", is accepted, and parts after the second are not
  // looked at.
  if (parts.size() > 1 && !parts[1].empty() && !number(parts[1], &minor)) {
    *problem = fmt::format("version {} of tag {} is out of range", Quote(parts[1]), Quote(tag));
    return std::nullopt;
  }
  return major;
}

// Adds the four forms under which a service can be addressed inside Kubernetes, from shortest to
// longest. Service "db-rw" in namespace "prod" with domain "cluster.local" gives "db-rw",
// "db-rw.prod", "db-rw.prod.svc" and "db-rw.prod.svc.cluster.local".
void AppendServiceNames(std::vector<std::string>& out, const std::string& service,
                        const std::string& ns, const std::string& domain) {
  out.push_back(service);
  out.push_back(service + "." + ns);
  out.push_back(service + "." + ns + ".svc");
  out.push_back(service + "." + ns + ".svc." + domain);
}

// A plugin must both report the capability in the status and be enabled in the spec. The result
// follows the order of the status list, not that of the spec.
std::vector<std::string> EnabledPluginNames(const Cluster& c, std::string_view capability) {
  std::vector<std::string> out;
  for (const auto& status : c.status.plugin_status) {
    const auto& caps = status.capabilities;
    if (std::find(caps.begin(), caps.end(), capability) == caps.end()) continue;
    for (const auto& plugin : c.spec.plugins) {
      if (plugin.name == status.name && IsEnabled(plugin)) {
        out.push_back(status.name);
        // Stops at the first enabled match so that one status entry adds its name at most once,
        // even if the spec lists the plugin twice.
        break;
      }
    }
  }
  return out;
}

// Every pattern compiled; the errors of those that do not compile.
std::vector<std::string> CompileErrors(const std::vector<std::string>& patterns,
                                       std::vector<std::unique_ptr<RE2>>* compiled) {
  std::vector<std::string> errors;
  RE2::Options options;
  // RE2 logs a pattern that fails to compile unless told otherwise; here the error is returned to
  // the caller instead.
  options.set_log_errors(false);
  for (const auto& p : patterns) {
    auto re = std::make_unique<RE2>(p, options);
    if (!re->ok()) {
      errors.push_back(re->error());
      // A failed pattern is left out of compiled, so positions there need not line up with those
      // in patterns. Callers here treat a non-empty error list as fatal before they use the
      // compiled ones.
      continue;
    }
    // Validation passes null because it wants only the errors; the compiled pattern is then
    // dropped at the end of the round.
    if (compiled != nullptr) compiled->push_back(std::move(re));
  }
  return errors;
}

// Joins all the errors into one message so that a user can correct every bad pattern in one go.
// Each error is followed by "; ", the last one included.
[[noreturn]] void ThrowPatternErrors(const std::vector<std::string>& errors) {
  std::string text = "failed to compile regex patterns: ";
  for (const auto& e : errors) text += e + "; ";
  throw RegexPatternsError(text);
}

bool HasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
    // negative and so count as below 0x20.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Empty text fails on purpose, as std::all_of alone would accept it. The number and LSN checks
// rely on this to refuse missing digits.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A number as Postgres reads it with base 0: decimal or 0x-prefixed hex.
bool IsNumberText(std::string_view s) {
  // The prefix needs at least one digit after it. A bare "0x" has size 2, goes on to the decimal
  // test and fails there on the "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return AllOf(s.substr(2), IsHex);
  return AllOf(s, IsDecimal);
}

[[noreturn]] void InvalidTarget(std::string_view field, std::string_view value) {
  throw InvalidRecoveryTargetError(
      fmt::format("invalid recovery target: {} {}", field, Quote(value)));
}

// A text inside single quotes of the server's configuration file: quotes
// doubled, backslashes (escape characters there) doubled.
std::string QuoteSettingValue(std::string_view field, std::string_view value) {
  // A line break in the value would end the setting's line in the configuration file and let the
  // rest be read as another setting, so control characters are refused rather than escaped.
  // InvalidTarget throws, so nothing below runs for such a value.
  if (HasControlCharacter(value)) InvalidTarget(field, value);
  std::string out = "'";
  for (char c : value) {
    // Doubling is done by adding the character once more before the normal copy: O'Neil becomes
    // 'O''Neil'.
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

// Turns a parse failure into nullopt, so callers can't tell an unreadable quantity from an absent
// one.
std::optional<meta::Quantity> ParseQuantity(std::string_view text) {
  try {
    return meta::Quantity::Parse(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void SetProbeInt(json::Json& probe, const char* key, int64_t value) {
  // A probe that is still null, or holds some other non-object value, is replaced by an empty
  // object, as string keys can be set only on an object. This happens just when there is a value
  // to write, so an all-zero Probe leaves k untouched.
  if (!probe.is_object()) probe = json::Json::object();
  probe[key] = value;
}

// Overlays the user's settings on an existing probe. Zero means "not set" for the plain integers
// and keeps the value already in k, so a user can't force one of them to 0 this way. The grace
// period is optional instead, so an explicit 0 there is written.
void ApplyProbe(const Probe& p, json::Json& k) {
  if (p.initial_delay_seconds != 0) SetProbeInt(k, "initialDelaySeconds", p.initial_delay_seconds);
  if (p.timeout_seconds != 0) SetProbeInt(k, "timeoutSeconds", p.timeout_seconds);
  if (p.period_seconds != 0) SetProbeInt(k, "periodSeconds", p.period_seconds);
  if (p.success_threshold != 0) SetProbeInt(k, "successThreshold", p.success_threshold);
  if (p.failure_threshold != 0) SetProbeInt(k, "failureThreshold", p.failure_threshold);
  if (p.termination_grace_period_seconds)
    SetProbeInt(k, "terminationGracePeriodSeconds", *p.termination_grace_period_seconds);
}

// An absent version means that the secret is gone or no longer tracked, so its entry is removed
// rather than stored empty; removing an unknown name does nothing.
void SetSecretVersion(std::map<std::string, std::string>& versions, const std::string& secret,
                      const std::optional<std::string>& version) {
  if (version)
    versions[secret] = *version;
  else
    versions.erase(secret);
}

}  // namespace

// ---- derived names ------------------------------------------------------------

std::string GetImagePullSecret(const Cluster& c) { return Name(c) + "-pull-secret"; }

// A reference with an empty name counts as no reference and gives the generated name; cluster "db"
// then uses "db-superuser".
std::string GetSuperuserSecretName(const Cluster& c) {
  if (c.spec.superuser_secret && !c.spec.superuser_secret->name.empty())
    return c.spec.superuser_secret->name;
  return Name(c) + "-superuser";
}

// Follows the same section order as the database name and owner. For cluster "db" with no secret
// named in any bootstrap section, the result is "db-app".
std::string GetApplicationSecretName(const Cluster& c) {
  std::string name = FirstOfBootstrap(c, [](const auto& b) { return SecretName(b); });
  return name.empty() ? Name(c) + "-app" : name;
}

std::string GetApplicationDatabaseName(const Cluster& c) {
  return FirstOfBootstrap(c, [](const auto& b) { return b.database; });
}

std::string GetApplicationDatabaseOwner(const Cluster& c) {
  return FirstOfBootstrap(c, [](const auto& b) { return b.owner; });
}

std::string GetServerCASecretName(const Cluster& c) {
  if (c.spec.certificates && !c.spec.certificates->server_ca_secret.empty())
    return c.spec.certificates->server_ca_secret;
  return Name(c) + "-ca";
}

std::string GetServerTLSSecretName(const Cluster& c) {
  if (c.spec.certificates && !c.spec.certificates->server_tls_secret.empty())
    return c.spec.certificates->server_tls_secret;
  return Name(c) + "-server";
}

// The fallback is the same name as for the server CA, so by default one secret serves as both
// authorities. A change to one suffix has to be matched in the other to keep that.
std::string GetClientCASecretName(const Cluster& c) {
  if (c.spec.certificates && !c.spec.certificates->client_ca_secret.empty())
    return c.spec.certificates->client_ca_secret;
  return Name(c) + "-ca";
}

std::string GetReplicationSecretName(const Cluster& c) {
  if (c.spec.certificates && !c.spec.certificates->replication_tls_secret.empty())
    return c.spec.certificates->replication_tls_secret;
  return Name(c) + "-replication";
}

ObjectKey GetServerCASecretObjectKey(const Cluster& c) {
  return {c.metadata.namespace_, GetServerCASecretName(c)};
}

std::string GetServiceReadWriteName(const Cluster& c) { return Name(c) + "-rw"; }
std::string GetServiceReadName(const Cluster& c) { return Name(c) + "-r"; }
std::string GetServiceReadOnlyName(const Cluster& c) { return Name(c) + "-ro"; }
std::string GetServiceAnyName(const Cluster& c) { return Name(c) + "-any"; }

// Only the search-and-bind mode has a password secret; with the other mode, or without LDAP, the
// name is empty.
std::string GetLDAPSecretName(const Cluster& c) {
  const auto& ldap = c.spec.postgresql.ldap;
  if (ldap && ldap->bind_search_auth && ldap->bind_search_auth->bind_password)
    return ldap->bind_search_auth->bind_password->name;
  return "";
}

// The annotation's text is returned as it stands, so an annotation that is present but empty
// overrides the default as well.
std::string GetCoredumpFilter(const Cluster& c) {
  auto it = c.metadata.annotations.find(OperatorKey(kCoredumpFilterAnnotationName));
  return it == c.metadata.annotations.end() ? kDefaultCoredumpFilter : it->second;
}

// ---- fallbacks ----------------------------------------------------------------

int32_t GetMaxStartDelay(const Cluster& c) {
  return c.spec.start_delay > 0 ? c.spec.start_delay : kDefaultStartDelay;
}
int32_t GetMaxStopDelay(const Cluster& c) {
  return c.spec.stop_delay > 0 ? c.spec.stop_delay : kDefaultStopDelay;
}
int32_t GetMaxSwitchoverDelay(const Cluster& c) {
  return c.spec.switchover_delay > 0 ? c.spec.switchover_delay : kDefaultSwitchoverDelay;
}
int32_t GetSmartShutdownTimeout(const Cluster& c) {
  return c.spec.smart_shutdown_timeout.value_or(kDefaultSmartShutdownTimeout);
}
// A restart is a stop followed by a start, so both limits are added. The first operand is widened
// to 64 bits so that two large 32-bit values can't overflow; with the defaults the sum is 1800 +
// 3600 = 5400 seconds.
Duration GetRestartTimeout(const Cluster& c) {
  return std::chrono::seconds(int64_t{GetMaxStopDelay(c)} + GetMaxStartDelay(c));
}
int32_t GetPgCtlTimeoutForPromotion(const Cluster& c) {
  int32_t t = c.spec.postgresql.promotion_timeout;
  return t == 0 ? kDefaultPromotionTimeout : t;
}
int64_t GetPostgresUID(const Cluster& c) {
  return c.spec.postgres_uid == 0 ? kDefaultPostgresID : c.spec.postgres_uid;
}
int64_t GetPostgresGID(const Cluster& c) {
  return c.spec.postgres_gid == 0 ? kDefaultPostgresID : c.spec.postgres_gid;
}
// An explicit duration is used even when it is zero; the 30 seconds apply only if the field is
// absent.
Duration GetMetricsQueriesTTL(const Cluster& c) {
  if (c.spec.monitoring && c.spec.monitoring->metrics_queries_ttl)
    return c.spec.monitoring->metrics_queries_ttl->duration;
  return std::chrono::seconds(30);
}
std::string GetPrimaryUpdateStrategy(const Cluster& c) {
  return OrDefault(c.spec.primary_update_strategy, kPrimaryUpdateStrategyUnsupervised);
}
std::string GetPrimaryUpdateMethod(const Cluster& c) {
  return OrDefault(c.spec.primary_update_method, kPrimaryUpdateMethodRestart);
}
bool GetEnablePDB(const Cluster& c) { return c.spec.enable_pdb.value_or(true); }
bool GetEnableSuperuserAccess(const Cluster& c) {
  return c.spec.enable_superuser_access.value_or(false);
}
// Volumes are reused unless a maintenance window is present and says false explicitly. Whether
// that window is in progress plays no part here.
bool IsReusePVCEnabled(const Cluster& c) {
  return !c.spec.node_maintenance_window ||
         c.spec.node_maintenance_window->reuse_pvc.value_or(true);
}
bool ShouldResizeInUseVolumes(const Cluster& c) {
  return c.spec.storage.resize_in_use_volumes.value_or(true);
}
// A profile given by the user replaces the default as a whole; the two are not merged.
json::Json GetSeccompProfile(const Cluster& c) {
  if (!c.spec.seccomp_profile.is_null()) return c.spec.seccomp_profile;
  return json::Json{{"type", "RuntimeDefault"}};
}

// ---- predicates -----------------------------------------------------------------

bool IsReplica(const Cluster& c) {
  if (!c.spec.replica) return false;
  const auto& r = *c.spec.replica;
  // An explicit enabled flag wins over the names. Without it, the cluster is a replica when its
  // own name differs from the primary's: cluster "b" with primary "a" is one, cluster "a" is not.
  if (r.enabled) return *r.enabled;
  const std::string& self = r.self.empty() ? Name(c) : r.self;
  return self != r.primary;
}

bool GetEnableLDAPAuth(const Cluster& c) {
  const auto& ldap = c.spec.postgresql.ldap;
  return ldap && (ldap->bind_as_auth || ldap->bind_search_auth);
}

bool ContainsManagedRolesConfiguration(const Cluster& c) {
  return c.spec.managed && !c.spec.managed->roles.empty();
}
bool ContainsTablespaces(const Cluster& c) { return !c.spec.tablespaces.empty(); }
bool IsNodeMaintenanceWindowInProgress(const Cluster& c) {
  return c.spec.node_maintenance_window && c.spec.node_maintenance_window->in_progress;
}
bool ShouldCreateProjectedVolume(const Cluster& c) {
  return !c.spec.projected_volume_template.is_null();
}
bool ShouldCreateWalArchiveVolume(const Cluster& c) { return c.spec.wal_storage.has_value(); }
bool IsPodMonitorEnabled(const Cluster& c) {
  return c.spec.monitoring && c.spec.monitoring->enable_pod_monitor;
}
bool IsMetricsTLSEnabled(const Cluster& c) {
  return c.spec.monitoring && c.spec.monitoring->tls && c.spec.monitoring->tls->enabled;
}
bool IsReadWriteServiceEnabled(const Cluster& c) {
  return IsDefaultServiceEnabled(c, kServiceSelectorRW);
}
bool IsReadServiceEnabled(const Cluster& c) {
  return IsDefaultServiceEnabled(c, kServiceSelectorR);
}
bool IsReadOnlyServiceEnabled(const Cluster& c) {
  return IsDefaultServiceEnabled(c, kServiceSelectorRO);
}
bool IsFailoverQuorumActive(const Cluster& c) {
  return c.spec.postgresql.synchronous && c.spec.postgresql.synchronous->failover_quorum;
}
// Only the exact text "true" turns this on; "True" or "1" does not.
bool ShouldForceLegacyBackup(const Cluster& c) {
  auto it = c.metadata.annotations.find(OperatorKey(kForceLegacyBackupAnnotationName));
  return it != c.metadata.annotations.end() && it->second == "true";
}
bool IsInplaceRestartPhase(const Cluster& c) {
  return c.status.phase == kPhaseInplacePrimaryRestart ||
         c.status.phase == kPhaseInplaceDeletePrimary;
}
// The entry "*" fences all instances, whatever their names. An annotation that can't be parsed
// counts as no fencing here instead of raising the error to the caller.
bool IsInstanceFenced(const Cluster& c, std::string_view instance) {
  try {
    std::set<std::string> fenced = GetFencedInstances(c.metadata.annotations);
    return fenced.count("*") != 0 || fenced.count(std::string(instance)) != 0;
  } catch (const FencedInstancesSyntaxError&) {
    return false;
  }
}
// The token acts as a one-time request: once the status records the same token as the last one
// used, this turns false, and only a different token makes it true again.
bool ShouldPromoteFromReplicaCluster(const Cluster& c) {
  return c.spec.replica && !c.spec.replica->promotion_token.empty() &&
         c.spec.replica->promotion_token != c.status.last_promotion_token;
}
bool UsesConfigMap(const Cluster& c, std::string_view name) {
  return c.status.config_map_resource_version.metrics.count(std::string(name)) != 0;
}
bool UsesSecretInManagedRoles(const Cluster& c, std::string_view name) {
  if (!c.spec.managed) return false;
  for (const auto& role : c.spec.managed->roles)
    if (role.password_secret && role.password_secret->name == name) return true;
  return false;
}

// Tells whether a change to the named secret concerns this cluster. The checks go from recorded
// status and fixed names to the user's references, and stop at the first match. A new kind of
// secret reference in the spec needs a check here too, or its changes will go unnoticed by callers
// that rely on this answer.
bool UsesSecret(const Cluster& c, std::string_view name) {
  if (c.status.secrets_resource_version.metrics.count(std::string(name)) != 0) return true;
  const auto& certs = c.status.certificates.certificates;
  if (name == GetSuperuserSecretName(c) || name == GetApplicationSecretName(c) ||
      name == certs.client_ca_secret || name == certs.replication_tls_secret ||
      name == certs.server_ca_secret || name == certs.server_tls_secret)
    return true;
  if (UsesSecretInManagedRoles(c, name)) return true;
  // The predicate confirms that the backup, its object store and the endpoint CA are all present,
  // so the chain of dereferences after it depends on its running first.
  if (IsQuillanEndpointCASet(c.spec.backup) &&
      c.spec.backup->object_store->endpoint_ca->local.name == name)
    return true;
  // A replica cluster reads from another cluster's object store, whose CA is set on the external
  // cluster entry and not in this cluster's own backup section.
  if (auto ca = GetQuillanEndpointCAForReplicaCluster(c); ca && ca->local.name == name) return true;
  if (c.status.pooler_integrations) {
    const auto& secrets = c.status.pooler_integrations->pg_bouncer_integration.secrets;
    if (std::find(secrets.begin(), secrets.end(), name) != secrets.end()) return true;
  }
  return GetExternalClusterSecrets(c).count(std::string(name)) != 0;
}

// ---- bootstrap predicates --------------------------------------------------------

bool ShouldInitDBCreateApplicationDatabase(const Cluster& c) { return CreatesDatabase(InitDB(c)); }
// Unlike initdb, recovery and pg_basebackup can also start a replica cluster, which follows its
// source, so no application database is created there.
bool ShouldRecoveryCreateApplicationDatabase(const Cluster& c) {
  return !IsReplica(c) && CreatesDatabase(Recovery(c));
}
bool ShouldPgBaseBackupCreateApplicationDatabase(const Cluster& c) {
  return !IsReplica(c) && CreatesDatabase(PgBaseBackup(c));
}
bool ShouldCreateApplicationDatabase(const Cluster& c) {
  return ShouldInitDBCreateApplicationDatabase(c) || ShouldRecoveryCreateApplicationDatabase(c) ||
         ShouldPgBaseBackupCreateApplicationDatabase(c);
}
// A secret is generated only if the database is to be created and the user has named no secret.
// The first test also proves that the section exists, so it must stay to the left of the
// dereference.
bool ShouldInitDBCreateApplicationSecret(const Cluster& c) {
  return ShouldInitDBCreateApplicationDatabase(c) && SecretName(*InitDB(c)).empty();
}
bool ShouldRecoveryCreateApplicationSecret(const Cluster& c) {
  return ShouldRecoveryCreateApplicationDatabase(c) && SecretName(*Recovery(c)).empty();
}
bool ShouldPgBaseBackupCreateApplicationSecret(const Cluster& c) {
  return ShouldPgBaseBackupCreateApplicationDatabase(c) && SecretName(*PgBaseBackup(c)).empty();
}
bool ShouldCreateApplicationSecret(const Cluster& c) {
  return ShouldInitDBCreateApplicationSecret(c) || ShouldRecoveryCreateApplicationSecret(c) ||
         ShouldPgBaseBackupCreateApplicationSecret(c);
}
bool ShouldInitDBRunPostInitSQLRefs(const Cluster& c) {
  return InitDB(c) != nullptr && HasElements(InitDB(c)->post_init_sql_refs);
}
bool ShouldInitDBRunPostInitApplicationSQLRefs(const Cluster& c) {
  return InitDB(c) != nullptr && HasElements(InitDB(c)->post_init_application_sql_refs);
}
bool ShouldInitDBRunPostInitTemplateSQLRefs(const Cluster& c) {
  return InitDB(c) != nullptr && HasElements(InitDB(c)->post_init_template_sql_refs);
}

// ---- QUON ------------------------------------------------------------------------

bool IsAuditEnabled(const QUONConfiguration& quon) { return quon.audit; }
bool IsVTLAuditEnabled(const Cluster& c) { return Quon(c) != nullptr && Quon(c)->audit; }
// Goes by the image recorded in the status, so it is false until that field is filled in, whatever
// the spec names.
bool IsQUONImage(const Cluster& c) {
  return c.status.image.find(kQUONImageMarker) != std::string::npos;
}
// The cluster's own choice, even an explicit false, beats the operator-wide default.
bool IsRedwoodEnabled(const Cluster& c, const configuration::Data& config) {
  if (const BootstrapInitDB* initdb = InitDB(c); initdb != nullptr && initdb->redwood)
    return *initdb->redwood;
  return config.enable_redwood_by_default;
}
bool IsTDEEnabled(const Cluster& c) { return Tde(c) != nullptr && Tde(c)->enabled; }
// The user's commands count only as a pair: if just one of wrap and unwrap is set, the default
// command is still used.
bool ShouldUseDefaultTDECommand(const Cluster& c) {
  const TDEConfiguration* tde = Tde(c);
  return tde == nullptr || !(tde->wrap_command && tde->unwrap_command);
}
std::optional<CoreSecretKeySelector> GetWrapCommandSecret(const Cluster& c) {
  return Tde(c) != nullptr ? Tde(c)->wrap_command : std::nullopt;
}
std::optional<CoreSecretKeySelector> GetUnwrapCommandSecret(const Cluster& c) {
  return Tde(c) != nullptr ? Tde(c)->unwrap_command : std::nullopt;
}

// ---- lookups and computations ------------------------------------------------------

std::optional<ExternalCluster> GetExternalCluster(const Cluster& c, std::string_view name) {
  for (const auto& e : c.spec.external_clusters)
    if (e.name == name) return e;
  return std::nullopt;
}

// Collects the secret names behind the password and the three TLS references. Being a set, it
// lists a secret shared by several clusters or fields once.
std::set<std::string> GetExternalClusterSecrets(const Cluster& c) {
  std::set<std::string> out;
  for (const auto& e : c.spec.external_clusters)
    for (const auto* s : {&e.password, &e.ssl_key, &e.ssl_cert, &e.ssl_root_cert})
      if (*s) out.insert((*s)->name);
  return out;
}

std::optional<TablespaceConfiguration> GetTablespaceConfiguration(const Cluster& c,
                                                                  std::string_view name) {
  for (const auto& t : c.spec.tablespaces)
    if (t.name == name) return t;
  return std::nullopt;
}

// The recovery source is the name of an external cluster. A source that matches none gives
// nullopt, the same as an external cluster without a plugin, so this can't be used to detect a
// misspelt name.
std::optional<PluginConfiguration> GetRecoverySourcePlugin(const Cluster& c) {
  const BootstrapRecovery* r = Recovery(c);
  if (r == nullptr || r->source.empty()) return std::nullopt;
  std::optional<ExternalCluster> e = GetExternalCluster(c, r->source);
  return e ? e->plugin : std::nullopt;
}

// The first enabled plugin marked as WAL archiver wins; an unset marker means it is not one. Empty
// means that no plugin archives WAL.
std::string GetEnabledWALArchivePluginName(const Cluster& c) {
  for (const auto& p : c.spec.plugins)
    if (IsEnabled(p) && p.is_wal_archiver.value_or(false)) return p.name;
  return "";
}

std::optional<SecretKeySelector> GetQuillanEndpointCAForReplicaCluster(const Cluster& c) {
  // Besides its meaning, this check guarantees that spec.replica is present for the line below.
  if (!IsReplica(c)) return std::nullopt;
  std::optional<ExternalCluster> e = GetExternalCluster(c, c.spec.replica->source);
  if (!e || !e->object_store) return std::nullopt;
  return e->object_store->endpoint_ca;
}

std::map<std::string, std::string> GetFixedInheritedAnnotations(const Cluster& c) {
  std::map<std::string, std::string> out = {
      {OperatorKey(kOperatorVersionAnnotationName), std::string(kOperatorVersion)}};
  // The user's annotations are written after the operator version, so one with the same key
  // replaces it.
  if (c.spec.inherited_metadata)
    for (const auto& [k, v] : c.spec.inherited_metadata->annotations) out[k] = v;
  return out;
}

// Nullopt means that there is no inherited metadata at all, which SetInheritedData passes on as a
// null pointer, while an empty map means that the section exists without labels.
std::optional<std::map<std::string, std::string>> GetFixedInheritedLabels(const Cluster& c) {
  if (!c.spec.inherited_metadata) return std::nullopt;
  return c.spec.inherited_metadata->labels;
}

// Overwrites both fields whatever they held. SetInheritedDataAndOwnership copies them into owner
// references, so a cluster whose type fields may be blank should go through here first.
void EnsureGVKIsPresent(Cluster& c) {
  c.type_meta.api_version = SchemeGroupVersion().String();
  c.type_meta.kind = "Cluster";
}

std::string GetSlotNameFromInstanceName(const Cluster& c, std::string_view instance) {
  // A missing section gives an empty name here, although the GetEnabled overloads read a missing
  // section as enabled. Callers must treat the empty string as "no slot".
  if (!c.spec.replication_slots || !c.spec.replication_slots->high_availability) return "";
  return GetSlotNameFromInstanceName(c.spec.replication_slots->high_availability, instance);
}

int GetPostgresqlMajorVersion(const Cluster& c, const configuration::Data& config) {
  // A catalog reference states the major version outright, so the image name is neither parsed nor
  // checked in that case.
  if (c.spec.image_catalog_ref) return static_cast<int>(c.spec.image_catalog_ref->major);
  const bool from_default = c.spec.image_name.empty();
  const std::string& image = from_default ? config.postgres_image_name : c.spec.image_name;
  std::string problem;
  std::optional<std::string> tag = ImageTag(image, &problem);
  std::optional<int> major;
  // Both steps write to the same problem text, so the message below reports whichever one failed.
  // The second runs only after the first succeeds.
  if (tag) major = MajorFromTag(*tag, &problem);
  if (!major) {
    throw Error(fmt::format("cannot parse {}image name {}: {}", from_default ? "default " : "",
                            Quote(image), problem));
  }
  return *major;
}

// Lists the names a server certificate should cover. Disabled default services are left out, so
// turning one on or off changes the list. The user's extra names come last, and repeated names are
// not removed.
std::vector<std::string> GetClusterAltDNSNames(const Cluster& c,
                                               const configuration::Data& config) {
  std::vector<std::string> out;
  const std::string& ns = c.metadata.namespace_;
  const std::string& domain = config.kubernetes_cluster_domain;
  if (IsReadWriteServiceEnabled(c)) AppendServiceNames(out, GetServiceReadWriteName(c), ns, domain);
  if (IsReadServiceEnabled(c)) AppendServiceNames(out, GetServiceReadName(c), ns, domain);
  if (IsReadOnlyServiceEnabled(c)) AppendServiceNames(out, GetServiceReadOnlyName(c), ns, domain);
  if (c.spec.managed && c.spec.managed->services)
    for (const auto& s : c.spec.managed->services->additional)
      AppendServiceNames(out, s.service_template.metadata.name, ns, domain);
  if (c.spec.certificates)
    for (const auto& n : c.spec.certificates->server_alt_dns_names) out.push_back(n);
  return out;
}

std::vector<std::string> GetInstanceEnabledPluginNames(const Cluster& c) {
  return EnabledPluginNames(c, kCapabilityInstanceSidecarInjection);
}

std::vector<std::string> GetJobEnabledPluginNames(const Cluster& c) {
  return EnabledPluginNames(c, kCapabilityInstanceJobSidecarInjection);
}

void LogTimestampsWithMessage(const Cluster& c, const log::Logger& logger, std::string_view message,
                              SystemClock::time_point now) {
  const std::string& target = c.status.target_primary_timestamp;
  const std::string& current = c.status.current_primary_timestamp;
  log::Event e = logger.Info();
  e.Str("phase", c.status.phase)
      .Str("currentTimestamp", FormatRFC3339Micro(now))
      .Str("targetPrimaryTimestamp", target)
      .Str("currentPrimaryTimestamp", current);
  std::vector<std::string> errors;
  // Reads a timestamp or records why it could not be read, so that one bad value costs only the
  // fields that depend on it and the event is still logged. Empty text goes the same way as any
  // other text.
  auto read = [&](const std::string& text) -> std::optional<SystemClock::time_point> {
    if (auto t = ParseRFC3339Micro(text)) return t;
    errors.push_back(fmt::format("cannot parse timestamp {}", Quote(text)));
    return std::nullopt;
  };
  auto ms = [](SystemClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::optional<SystemClock::time_point> target_time = read(target);
  std::optional<SystemClock::time_point> current_time = read(current);
  if (target_time) e.Int("msPassedSinceTargetPrimaryTimestamp", ms(now - *target_time));
  if (current_time) e.Int("msPassedSinceCurrentPrimaryTimestamp", ms(now - *current_time));
  // Current minus target: a positive number is the time that passed between choosing the new
  // primary and its taking over. A target at 10:00:00 and a current at 10:00:02.5 give 2500.
  if (target_time && current_time)
    e.Int("msDifferenceBetweenCurrentAndTargetPrimary", ms(*current_time - *target_time));
  if (!errors.empty()) e.Strs("timestampParsingErrors", errors);
  e.Msg(message);
}

void SetInheritedData(const Cluster& c, meta::ObjectMeta& object,
                      const configuration::Data& config) {
  const std::map<std::string, std::string> fixed_annotations = GetFixedInheritedAnnotations(c);
  InheritAnnotations(object, &c.metadata.annotations, &fixed_annotations, config);
  const std::optional<std::map<std::string, std::string>> fixed_labels = GetFixedInheritedLabels(c);
  InheritLabels(object, &c.metadata.labels, fixed_labels ? &*fixed_labels : nullptr, config);
  // Set after the inheritance steps so that an inherited label with this key can't replace the
  // object's true cluster name.
  object.labels[OperatorKey(kClusterLabelName)] = Name(c);
}

void SetInheritedDataAndOwnership(const Cluster& c, meta::ObjectMeta& object,
                                  const configuration::Data& config) {
  SetInheritedData(c, object, config);
  meta::OwnerReference owner;
  owner.api_version = c.type_meta.api_version;
  owner.kind = c.type_meta.kind;
  owner.name = Name(c);
  owner.uid = c.metadata.uid;
  owner.controller = true;
  // Assigns the whole list, so owners the object had before are dropped and the cluster becomes
  // its only owner. Kubernetes garbage collection goes by these references, and the uid ties the
  // object to this very cluster rather than to a later one of the same name.
  object.owner_references = {owner};
}

void UpdateBackupTimes(Cluster& c, const std::string& method,
                       const std::optional<meta::Time>& first_recoverability_point,
                       const std::optional<meta::Time>& last_successful_backup) {
  // Stores or removes the time for one method, then works out the overall value afresh from all
  // methods. A full recount is needed because removing the entry that held the extreme must let
  // the next one take its place.
  auto update = [&](std::map<std::string, meta::Time>& by_method,
                    const std::optional<meta::Time>& t, bool earliest, std::string& out) {
    if (t)
      by_method[method] = *t;
    else
      by_method.erase(method);
    // Cleared first so that the overall field ends up empty when the last method's entry has been
    // removed.
    out.clear();
    std::optional<meta::Time> pick;
    for (const auto& [m, v] : by_method)
      if (!pick || (earliest ? v < *pick : v > *pick)) pick = v;
    if (pick) out = pick->String();
  };
  update(c.status.first_recoverability_point_by_method, first_recoverability_point, true,
         c.status.first_recoverability_point);
  update(c.status.last_successful_backup_by_method, last_successful_backup, false,
         c.status.last_successful_backup);
}

// ---- operations on other records ------------------------------------------------------

bool GetEnabled(const std::optional<ReplicationSlotsConfiguration>& slots) {
  if (!slots) return true;
  // A missing part counts as enabled, so the result is false only if both parts are present and
  // both are switched off explicitly.
  return GetEnabled(slots->synchronize_replicas) || GetEnabled(slots->high_availability);
}

Duration GetUpdateInterval(const std::optional<ReplicationSlotsConfiguration>& slots) {
  int64_t seconds =
      slots && slots->update_interval > 0 ? slots->update_interval : kDefaultUpdateIntervalSeconds;
  return std::chrono::seconds(seconds);
}

bool GetEnabled(const std::optional<ReplicationSlotsHAConfiguration>& ha) {
  return !ha || ha->enabled.value_or(true);
}

std::string GetSlotPrefix(const std::optional<ReplicationSlotsHAConfiguration>& ha) {
  return ha && !ha->slot_prefix.empty() ? ha->slot_prefix : kDefaultSlotPrefix;
}

std::string GetSlotNameFromInstanceName(const std::optional<ReplicationSlotsHAConfiguration>& ha,
                                        std::string_view instance) {
  // Only an explicit false disables the name; a high-availability section without the enabled
  // field still gives one.
  if (!ha || (ha->enabled && !*ha->enabled)) return "";
  std::string raw = GetSlotPrefix(ha) + std::string(instance);
  // Lower-casing comes before the filter, or capitals would be turned into underscores. PostgreSQL
  // allows only lower-case letters, digits and underscores in slot names. The ASCII-only test
  // keeps the result independent of the locale.
  for (char& ch : raw)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  std::string out;
  bool in_run = false;
  for (char ch : raw) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (keep) {
      out += ch;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out;
}

bool GetEnabled(const std::optional<SynchronizeReplicasConfiguration>& sync) {
  return !sync || sync->enabled.value_or(true);
}

// Returns quietly if all patterns compile and throws RegexPatternsError otherwise; without a
// section there is nothing to check.
void ValidateRegex(const std::optional<SynchronizeReplicasConfiguration>& sync) {
  if (!sync) return;
  std::vector<std::string> errors = CompileErrors(sync->exclude_patterns, nullptr);
  if (!errors.empty()) ThrowPatternErrors(errors);
}

bool IsExcludedByUser(const std::optional<SynchronizeReplicasConfiguration>& sync,
                      std::string_view slot_name) {
  if (!sync) return false;
  std::vector<std::unique_ptr<RE2>> compiled;
  std::vector<std::string> errors = CompileErrors(sync->exclude_patterns, &compiled);
  // One bad pattern makes the call fail, even if another would have matched. The patterns are
  // compiled anew on each call, so check them with ValidateRegex beforehand and avoid calling this
  // in a tight loop.
  if (!errors.empty()) ThrowPatternErrors(errors);
  for (const auto& re : compiled)
    if (RE2::PartialMatch(slot_name, *re)) return true;
  return false;
}

std::string ToPostgreSQLConfigurationKeyword(std::string_view method) { return AsciiUpper(method); }

bool HasElements(const std::optional<SQLRefs>& refs) {
  return refs && (!refs->secret_refs.empty() || !refs->config_map_refs.empty());
}

// Writes one configuration line for each target that is set, after checking its form. An absent
// target gives an empty string, but a present one with no fields still gives the inclusive line.
// The first invalid field throws, so no partial text is returned. Conflicts between several
// targets are not looked for here.
std::string BuildPostgresOptions(const std::optional<RecoveryTarget>& target) {
  if (!target) return "";
  const RecoveryTarget& t = *target;
  std::string out;
  if (!t.target_tli.empty()) {
    // Passing this test leaves only the two keywords or digits with an optional 0x prefix. The
    // value thus holds no quote or backslash and can go between quotes without QuoteSettingValue.
    if (t.target_tli != "current" && t.target_tli != "latest" && !IsNumberText(t.target_tli))
      InvalidTarget("targetTLI", t.target_tli);
    out += fmt::format("recovery_target_timeline = '{}'\n", t.target_tli);
  }
  if (!t.target_xid.empty()) {
    if (!IsNumberText(t.target_xid)) InvalidTarget("targetXID", t.target_xid);
    out += fmt::format("recovery_target_xid = '{}'\n", t.target_xid);
  }
  if (!t.target_name.empty())
    out += "recovery_target_name = " + QuoteSettingValue("targetName", t.target_name) + "\n";
  if (!t.target_lsn.empty()) {
    size_t slash = t.target_lsn.find('/');
    std::string_view lsn = t.target_lsn;
    // An LSN is two hexadecimal numbers of one to eight digits around a slash, such as
    // "0/3000060". The npos test must come first, since the later parts do arithmetic with the
    // position. A second slash ends up in the right half and fails the hex test there.
    if (slash == std::string::npos || slash > 8 || lsn.size() - slash - 1 > 8 ||
        !AllOf(lsn.substr(0, slash), IsHex) || !AllOf(lsn.substr(slash + 1), IsHex))
      InvalidTarget("targetLSN", t.target_lsn);
    out += fmt::format("recovery_target_lsn = '{}'\n", t.target_lsn);
  }
  if (!t.target_time.empty()) {
    std::optional<std::string> time = ToPostgresTimestamp(t.target_time);
    if (!time) InvalidTarget("targetTime", t.target_time);
    out += fmt::format("recovery_target_time = '{}'\n", *time);
  }
  if (t.target_immediate.value_or(false)) out += "recovery_target = immediate\n";
  // Written even when no other target is set. The field is stated as "exclusive" and the server's
  // setting as "inclusive", so the value is inverted; unset means inclusive.
  out += t.exclusive.value_or(false) ? "recovery_target_inclusive = false\n"
                                     : "recovery_target_inclusive = true\n";
  return out;
}

std::optional<meta::Quantity> GetSizeOrNil(const std::optional<StorageConfiguration>& storage) {
  if (!storage) return std::nullopt;
  // A size that is given decides alone: if it can't be parsed the result is nullopt, with no
  // fallback to the template.
  if (!storage->size.empty()) return ParseQuantity(storage->size);
  const json::Json& tmpl = storage->pvc_template;
  if (tmpl.is_null()) return std::nullopt;
  if (tmpl.is_object()) {
    // Walks resources, requests, storage and tests the type at each step, because the template is
    // free-form JSON and find is meaningful only on objects.
    auto resources = tmpl.find("resources");
    if (resources != tmpl.end() && resources->is_object()) {
      auto requests = resources->find("requests");
      if (requests != resources->end() && requests->is_object()) {
        auto s = requests->find("storage");
        if (s != requests->end() && !s->is_null()) {
          try {
            return json::Decode<meta::Quantity>(*s);
          } catch (const Error&) {
            return std::nullopt;
          }
        }
      }
    }
  }
  // Reached when a template exists but requests no storage. The zero size sets this apart from
  // nullopt, which stands for no configuration or an unreadable value.
  return meta::Quantity::FromInt(0, meta::Quantity::Format::kBinarySI);
}

bool AreDefaultQueriesDisabled(const std::optional<MonitoringConfiguration>& monitoring) {
  return monitoring && monitoring->disable_default_queries.value_or(false);
}

// The name under which backups are kept in the object store may differ from the external cluster's
// own; without an explicit one, the entry's name is used.
std::string GetServerName(const ExternalCluster& e) {
  if (e.object_store && !e.object_store->server_name.empty()) return e.object_store->server_name;
  return e.name;
}

bool IsEnabled(const PluginConfiguration& p) { return p.enabled.value_or(true); }

std::string GetRoleSecretsName(const RoleConfiguration& r) {
  return r.password_secret ? r.password_secret->name : std::string();
}

bool GetRoleInherit(const RoleConfiguration& r) { return r.inherit.value_or(true); }

void SetManagedRoleSecretVersion(SecretsResourceVersion& v, const std::string& secret,
                                 const std::optional<std::string>& version) {
  SetSecretVersion(v.managed_role_secret_version, secret, version);
}

void SetExternalClusterSecretVersion(SecretsResourceVersion& v, const std::string& secret,
                                     const std::optional<std::string>& version) {
  SetSecretVersion(v.external_cluster_secret_version, secret, version);
}

// An object store alone is not enough: at least one provider's credentials section must be
// present. What is inside that section is not checked.
bool IsQuillanBackupConfigured(const std::optional<BackupConfiguration>& backup) {
  if (!backup || !backup->object_store) return false;
  const auto& creds = backup->object_store->credentials;
  return creds.azure || creds.aws || creds.google;
}

// Both the secret's name and the key within it must be non-empty, as a reference lacking either
// can't be resolved. UsesSecret relies on a true result to dereference these fields.
bool IsQuillanEndpointCASet(const std::optional<BackupConfiguration>& backup) {
  return backup && backup->object_store && backup->object_store->endpoint_ca &&
         !backup->object_store->endpoint_ca->local.name.empty() &&
         !backup->object_store->endpoint_ca->key.empty();
}

bool GetOnline(const VolumeSnapshotConfiguration& s) { return s.online.value_or(true); }
bool GetWaitForArchive(const OnlineConfiguration& o) { return o.wait_for_archive.value_or(true); }
bool GetImmediateCheckpoint(const OnlineConfiguration& o) {
  return o.immediate_checkpoint.value_or(false);
}

std::optional<meta::Quantity> GetShmLimit(
    const std::optional<EphemeralVolumesSizeLimitConfiguration>& limits) {
  return limits ? limits->shm : std::nullopt;
}

std::optional<meta::Quantity> GetTemporaryDataLimit(
    const std::optional<EphemeralVolumesSizeLimitConfiguration>& limits) {
  return limits ? limits->temporary_data : std::nullopt;
}

void MergeMetadata(const std::optional<ServiceAccountTemplate>& tmpl,
                   meta::ObjectMeta& service_account) {
  // The template's labels and annotations override equal keys on the service account; all its
  // other entries stay, so dropping a key from the template does not remove it from an existing
  // object.
  if (!tmpl) return;
  for (const auto& [k, v] : tmpl->metadata.labels) service_account.labels[k] = v;
  for (const auto& [k, v] : tmpl->metadata.annotations) service_account.annotations[k] = v;
}

bool MatchesTopology(const PodTopologyLabels& labels, const PodTopologyLabels& other) {
  for (const auto& [k, v] : labels) {
    auto it = other.find(k);
    // A key missing from other reads as an empty value, so a label with an empty value matches a
    // node without that label. Keys found only in other are ignored, which makes the comparison
    // one-sided, and empty labels match anything.
    if ((it == other.end() ? std::string() : it->second) != v) return false;
  }
  return true;
}

std::optional<AvailableArchitecture> GetAvailableArchitecture(const ClusterStatus& status,
                                                              std::string_view name) {
  for (const auto& a : status.available_architectures)
    if (a.go_arch == name) return a;
  return std::nullopt;
}

void ApplyInto(const std::optional<Probe>& probe, json::Json& kubernetes_probe) {
  if (probe) ApplyProbe(*probe, kubernetes_probe);
}

void ApplyInto(const std::optional<ProbeWithStrategy>& probe, json::Json& kubernetes_probe) {
  // Only the common timing and threshold fields reach the Kubernetes probe; the other settings of
  // ProbeWithStrategy are not applied here.
  if (probe) ApplyProbe(probe->probe, kubernetes_probe);
}

}  // namespace sentrel::apis::postgres
