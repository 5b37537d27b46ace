// Module "postgresql" and its conversions.
#include "carried/usage/modules/postgres_module.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "apis/agent/cluster_resource.h"
#include "apis/agent/cluster_wrapper.h"
#include "carried/archapi/arch_dispatch.h"
#include "carried/schema/table_schema_repository.h"
#include "carried/usage/modules/module.h"
#include "db/errors.h"
#include "db/select.h"
#include "log/log.h"
#include "platform/kube/meta/quantity.h"
#include "usage/submitter/submitter.h"

namespace sentrel::usage::modules {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWord(char c) { return IsAlpha(c) || IsDigit(c) || c == '_'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A repository path component: lower-case letters and digits, joined by ".",
// "_", "__" or runs of "-".
bool ValidPathComponent(std::string_view s) {
  if (s.empty() || !IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsLowerAlnum(c) || c == '-') continue;
    if (c == '.' || c == '_') {
      // One "." or "_", or exactly "__", between two alphanumerics.
      if (c == '_' && i + 1 < s.size() && s[i + 1] == '_') ++i;
      if (!IsLowerAlnum(s[i + 1])) return false;
      continue;
    }
    return false;
  }
  return true;
}

// A registry host with an optional port (IPv6 in brackets allowed).
bool ValidDomain(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(IsAlpha(c) || IsDigit(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) {
      return false;
    }
  }
  return true;
}

bool ValidTag(std::string_view s) {
  if (s.empty() || s.size() > 128 || !IsWord(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsWord(c) || c == '.' || c == '-'; });
}

// "<algorithm>:<hex>", the algorithm letters and digits in parts joined by
// "-", "_", "+" or ".", at least 32 hexadecimal digits.
bool ValidDigest(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view algorithm = s.substr(0, colon), hex = s.substr(colon + 1);
  if (algorithm.empty() || !IsAlpha(algorithm.front())) return false;
  for (size_t i = 0; i < algorithm.size(); ++i) {
    const char c = algorithm[i];
    if (IsAlpha(c) || IsDigit(c)) continue;
    if ((c == '-' || c == '_' || c == '+' || c == '.') && i + 1 < algorithm.size() &&
        IsAlpha(algorithm[i + 1])) {
      continue;
    }
    return false;
  }
  return hex.size() >= 32 && std::all_of(hex.begin(), hex.end(), IsHex);
}

// A domain part of a name: it holds "." or ":", is "localhost", or has an
// upper-case letter (which no path component may).
bool LooksLikeDomain(std::string_view s) {
  return s.find_first_of(".:") != std::string_view::npos || s == "localhost" ||
         std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

uint64_t NonNegative(const platform::kube::meta::Quantity& q, int64_t value) {
  if (q.Sign() < 0) throw Error("quantity must not be negative: " + q.String());
  return static_cast<uint64_t>(value);
}

constexpr const char* kDefaultNamespace = "default";

class PostgresUsageModule : public ServerUsageModule {
 public:
  PostgresUsageModule(platform::kube::Client& kube, std::shared_ptr<db::Pgx> pool,
                      PipelineRepository& pipelines)
      : kube_(kube), pool_(std::move(pool)), pipelines_(pipelines) {}

  json::Json Collect(const Context& ctx) override {
    std::vector<apis::agent::ClusterWrapper> wrappers;
    try {
      wrappers = kube_.List<apis::agent::ClusterWrapper>(ctx);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("could not list clusterwrappers");
      throw submitter::Error(std::string("could not list clusterwrappers: ") + e.what(), true);
    }
    db::schemas::Repository schemas(*pool_);
    schema::TableSchemaRepository table_schemas(pool_);
    PostgresUsage usage;
    for (const apis::agent::ClusterWrapper& w : wrappers) {
      for (const auto& [key, resource] : w.spec.pg_resources) {
        if (!resource) continue;
        std::optional<PostgresResource> r = Resource(ctx, w, *resource, schemas, table_schemas);
        if (r) usage.postgres_metadata.push_back(std::move(*r));
      }
    }
    return json::Encode(usage);
  }

 private:
  // The entry, or nullopt after the warning of the first step that failed.
  std::optional<PostgresResource> Resource(const Context& ctx, const apis::agent::ClusterWrapper& w,
                                           const apis::agent::PGResource& pg,
                                           db::schemas::Repository& schemas,
                                           schema::TableSchemaRepository& table_schemas) {
    const char* step = "";
    try {
      PostgresResource r;
      step = "could not collect postgres resource extensions";
      std::vector<Extension> extensions = CollectExtensions(ctx, schemas, w.spec.project_id, pg.id);
      if (!extensions.empty()) r.extensions_list = std::move(extensions);

      // A resource without hardware settings has no CPU to report.
      const apis::agent::HardwareRequirements hardware =
          pg.hardware.value_or(apis::agent::HardwareRequirements{});
      step = "could not parse postgres resource CPU";
      r.cpu = ParseCPUToMillicores(hardware.cpu);
      step = "could not parse postgres resource Memory";
      r.memory = ParseDataStorageToBytes(hardware.memory);
      if (pg.primary_storage) {
        step = "could not parse postgres resource Storage";
        r.storage = ParseDataStorageToBytes(pg.primary_storage->size);
      }
      if (pg.wal_storage) {
        step = "could not parse postgres resource WAL Storage";
        r.wal_storage = ParseDataStorageToBytes(pg.wal_storage->size);
      }

      step = "could not collect analytics table count";
      r.analytics_table_count =
          table_schemas
              .List(ctx, {db::WithProjectID(w.spec.project_id), db::WithResourceID(pg.id),
                          schema::WithFROVEnabled()})
              .count;

      step = "could not collect mnex pipeline count";
      ::sentr::api::v1::ListPipelinesRequest request;
      request.set_project_id(w.spec.project_id);
      request.add_resource_ids_filter(pg.id);
      request.add_cluster_ids_filter(w.metadata.name);
      r.mnex_pipeline_count = pipelines_.List(ctx, request).size();

      step = "could not get cluster resource for postgres resource";
      auto cluster = kube_.Get<apis::agent::ClusterResource>(ctx, {kDefaultNamespace, pg.id});

      r.resource_id = pg.id;
      r.pg_flavor = pg.pg_type;
      r.pg_version = std::to_string(pg.pg_major_version);
      r.image_name = ParseImageName(pg.pg_image_name);
      r.architecture = pg.architecture;
      r.state = w.status.state;
      r.creation_timestamp = pg.created_at.value_or(platform::kube::meta::Time{}).String();
      if (pg.deleted_at) r.deletion_timestamp = pg.deleted_at->String();
      r.replicas = static_cast<uint64_t>(
          std::max<int32_t>(0, archapi::pgspec::API(cluster)->TotalNodeCount()));
      return r;
    } catch (const std::exception& e) {
      if (IsError<CanceledError>(e)) throw;
      log::Warn().Err(e).Str("resource_id", pg.id).Msg(step);
      return std::nullopt;
    }
  }

  platform::kube::Client& kube_;
  std::shared_ptr<db::Pgx> pool_;
  PipelineRepository& pipelines_;
};

}  // namespace

std::string ParseImageName(std::string_view reference) {
  std::string_view name = reference;
  std::optional<std::string_view> digest;
  if (size_t at = name.find('@'); at != std::string_view::npos) {
    digest = name.substr(at + 1);
    name = name.substr(0, at);
    if (!ValidDigest(*digest)) return std::string(reference);
  }
  std::optional<std::string_view> tag;
  const size_t colon = name.rfind(':');
  const size_t last_slash = name.rfind('/');
  if (colon != std::string_view::npos &&
      (last_slash == std::string_view::npos || colon > last_slash)) {
    tag = name.substr(colon + 1);
    name = name.substr(0, colon);
    if (!ValidTag(*tag)) return std::string(reference);
  }
  if (name.empty() || name.size() > 255) return std::string(reference);

  // The repository's path components, after a registry domain when the
  // first part names one; a name without one is an official image.
  std::string_view path = name;
  if (size_t slash = name.find('/');
      slash != std::string_view::npos && LooksLikeDomain(name.substr(0, slash))) {
    if (!ValidDomain(name.substr(0, slash))) return std::string(reference);
    path = name.substr(slash + 1);
  }
  std::string_view last;
  for (std::string_view rest = path;;) {
    const size_t slash = rest.find('/');
    last = rest.substr(0, slash);
    if (!ValidPathComponent(last)) return std::string(reference);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::string out(last);
  out += ':';
  if (tag) {
    out += *tag;
  } else if (!digest) {
    out += "latest";
  }
  return out;
}

uint64_t ParseCPUToMillicores(std::string_view quantity) {
  const platform::kube::meta::Quantity q = platform::kube::meta::Quantity::Parse(quantity);
  return NonNegative(q, q.MilliValue());
}

uint64_t ParseDataStorageToBytes(std::string_view quantity) {
  if (quantity.empty()) return 0;
  const platform::kube::meta::Quantity q = platform::kube::meta::Quantity::Parse(quantity);
  return NonNegative(q, q.Value());
}

std::vector<Extension> CollectExtensions(const Context& ctx, db::schemas::Repository& schemas,
                                         const std::string& project_id,
                                         const std::string& resource_id) {
  const db::schemas::Schema stored = schemas.FindByClusterID(ctx, project_id, resource_id);
  std::set<Extension> distinct;
  if (stored.schema.message) {
    for (const auto& [name, database] : stored.schema.message->databases()) {
      for (const auto& ext : database.extensions()) {
        distinct.insert(Extension{ext.name(), ext.version()});
      }
    }
  }
  return {distinct.begin(), distinct.end()};
}

std::unique_ptr<ServerUsageModule> NewPostgresUsageModule(const ModuleDependencies& deps) {
  if (deps.kube == nullptr || deps.pool == nullptr || deps.pipelines == nullptr) {
    throw std::invalid_argument(
        "postgresql usage module needs a kube client, a pool and a pipeline repository");
  }
  return std::make_unique<PostgresUsageModule>(*deps.kube, deps.pool, *deps.pipelines);
}

}  // namespace sentrel::usage::modules
