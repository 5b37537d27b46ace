#include "inventory/onprem/sources.h"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <fstream>
#include <map>

#include "base/text.h"
#include "db/connect.h"
#include "db/dsn.h"
#include "db/inspect/version.h"
#include "db/oracle/dsn.h"
#include "db/oracle/metadata_fetcher.h"
#include "db/oracle/safe_driver.h"
#include "db/rows.h"
#include "inventory/cloud/attestors.h"
#include "log/log.h"

namespace sentrel::inventory::onprem {

namespace pb = ::sentrel_ingest::v1;
namespace {

// KEY=VALUE lines of os-release, quotes removed.
std::map<std::string, std::string> ReadOsRelease() {
  std::map<std::string, std::string> out;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    for (int n = 0; n < 1000 && std::getline(in, line); ++n) {
      auto eq = line.find('=');
      if (eq == std::string::npos || line.starts_with("#")) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      out[line.substr(0, eq)] = value;
    }
    break;
  }
  return out;
}

void LogNotInitialized(const OnPremDataSource& s) {
  log::Warn()
      .Str("estate", s.EstateID())
      .Str("type", s.Type())
      .Msg("source is not initialized; call Init() before attempting to GetData()");
}

void SetParent(const OnPremDataSource* parent, std::string* type, std::string* id) {
  if (parent == nullptr) return;
  *type = parent->Type();
  *id = parent->EstateID();
}

struct PostgresFacts {
  double database_size = 0;
  bool is_in_recovery = false;
  std::string pg_full_version;
  static constexpr auto kColumns =
      std::tuple{db::Column{"database_size", &PostgresFacts::database_size},
                 db::Column{"is_in_recovery", &PostgresFacts::is_in_recovery},
                 db::Column{"pg_full_version", &PostgresFacts::pg_full_version}};
};

constexpr char kPostgresFactsQuery[] =
    "SELECT (pg_database_size(current_database()) / 1024.0 / 1024.0)::float8 AS database_size, "
    "pg_is_in_recovery() AS is_in_recovery, version() AS pg_full_version";

constexpr char kOracleVersionQuery[] =
    "SELECT (SELECT banner FROM v$version WHERE banner LIKE 'Oracle%' AND ROWNUM = 1), "
    "(SELECT SUBSTR(version, 1, INSTR(version || '..', '.', 1, 2) - 1) FROM V$INSTANCE) "
    "FROM dual";

// The first server's host and port of an Oracle URL:
// oracle://user:password@host:port[,host2:port2]/service.
std::pair<std::string, std::string> OracleHostPort(std::string_view dsn) {
  auto scheme = dsn.find("://");
  if (scheme == std::string_view::npos) throw Error("missing scheme");
  std::string_view rest = dsn.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(','));
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) throw Error("missing ']' in host");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (after.starts_with(":")) port = after.substr(1);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  return {std::string(host), std::string(port)};
}

int32_t ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) {
    throw Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax", Quote(text)));
  }
  int32_t port = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      throw Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax", Quote(text)));
    }
    port = port * 10 + (c - '0');
  }
  return port;
}

}  // namespace

HostFacts ReadHostFacts() {
  HostFacts f;
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) throw Error("failed to read the host name");
  f.hostname = name;
  struct utsname uts {};
  if (::uname(&uts) != 0) throw Error("failed to read the operating system");
  f.operating_system = AsciiLower(uts.sysname);
  auto os = ReadOsRelease();
  f.platform = os["ID"];
  f.platform_version = os["VERSION_ID"];
  std::string like = os["ID_LIKE"];
  f.platform_family = like.empty() ? f.platform : like.substr(0, like.find(' '));
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus <= 0) throw Error("failed to read the number of CPUs");
  f.cpus = static_cast<int32_t>(cpus);
  return f;
}

// ---- host ------------------------------------------------------------------------------------

HostSource::HostSource(std::string id, std::vector<std::string> tags, HostFactsReader facts,
                       AttestorsFactory attestors)
    : id_(std::move(id)),
      tags_(std::move(tags)),
      facts_(std::move(facts)),
      attestors_(attestors ? std::move(attestors) : AttestorsFactory(cloud::DefaultAttestors)) {}

void HostSource::Init(const Context&) {
  if (id_.empty()) id_ = facts_().hostname;
}

pb::Metadata HostSource::Data(const Context& ctx) {
  if (!cached_) {
    HostFacts f = facts_();
    pb::OnPremHostMetadata host;
    host.set_hostname(f.hostname);
    host.set_operating_system(f.operating_system);
    host.set_platform(f.platform);
    host.set_platform_family(f.platform_family);
    host.set_platform_version(f.platform_version);
    host.set_cpu_limit(f.cpus);
    for (const auto& t : tags_) host.add_tags(t);
    try {
      cloud::InstanceMetadata m = cloud::PerformAttestation(ctx, attestors_());
      host.set_cloud_provider(m.provider);
      host.set_instance_id(m.instance_id);
      host.set_instance_type(m.instance_type);
      host.set_region(m.region);
      host.set_availability_zone(m.availability_zone);
    } catch (const cloud::ErrNoProviderDetected&) {
      log::Debug().Msg("not able to detect underlying hosting provider");
    }
    cached_ = std::move(host);
  }
  pb::Metadata out;
  *out.mutable_on_prem_host_metadata() = *cached_;
  return out;
}

// ---- cluster ---------------------------------------------------------------------------------

pb::ClusterManager ParseManagerType(const std::string& manager) {
  if (manager.empty()) return pb::MGR_UNDEFINED;
  pb::ClusterManager value;
  if (pb::ClusterManager_Parse("MGR_" + AsciiUpper(manager), &value)) return value;
  return pb::MGR_OTHER;
}

void ClusterSource::Init(const Context&) {
  if (cluster_ == nullptr) throw Error("cluster source config is nil");
  if (cluster_->resource_id.empty()) throw Error("cluster source config resource ID is empty");
}

pb::Metadata ClusterSource::Data(const Context&) {
  if (cluster_ == nullptr) throw Error("cluster source config is nil");
  pb::Metadata out;
  auto* c = out.mutable_on_prem_cluster_metadata();
  c->set_cluster_id(cluster_->resource_id);
  c->set_cluster_name(cluster_->name.empty() ? cluster_->resource_id : cluster_->name);
  for (const auto& t : cluster_->tags) c->add_tags(t);
  c->set_manager(ParseManagerType(cluster_->manager));
  return out;
}

// ---- PostgreSQL ------------------------------------------------------------------------------

DBSourceOption WithClusterID(std::string id) {
  return [id = std::move(id)](DBSource& s) { s.cluster_id_ = id; };
}
DBSourceOption WithLocationID(std::string id) {
  return [id = std::move(id)](DBSource& s) { s.location_id_ = id; };
}

DBSource::DBSource(const OnPremDataSource* parent, const std::vector<DBSourceOption>& options,
                   config::DBConfig db)
    : db_(std::move(db)), parent_(parent) {
  for (const auto& o : options) o(*this);
}

DBSource::~DBSource() { Close(); }

void DBSource::Init(const Context&) {
  db::ConnConfig config = db::ParseConfig(db_.dsn);
  if (!config.hosts.empty()) {
    host_ = config.hosts[0].host;
    port_ = config.hosts[0].port.empty() ? 5432 : ParsePort(config.hosts[0].port);
  } else {
    port_ = 5432;
  }
  user_ = config.user;
  database_ = config.database;
  pool_ = db::OpenPool(db_.dsn);
}

void DBSource::Close() {
  if (pool_) pool_->Close();
  pool_.reset();
}

pb::Metadata DBSource::Data(const Context& ctx) {
  if (!pool_) {
    LogNotInitialized(*this);
    throw Error("source is not initialized");
  }
  db::Tx tx = pool_->Begin(ctx);
  db::Row row = tx.QueryRow(ctx, kPostgresFactsQuery);
  PostgresFacts facts;
  try {
    facts = row.ScanRecord<PostgresFacts>();
  } catch (const std::exception&) {
    throw Wrap("failed to collect row");
  }
  tx.Commit(ctx);

  pb::Metadata out;
  auto* m = out.mutable_on_prem_postgresql_metadata();
  for (const auto& t : db_.tags) m->add_tags(t);
  m->set_database_size_mb(static_cast<float>(facts.database_size));
  m->set_pg_is_in_recovery(facts.is_in_recovery);
  m->set_pg_version(facts.pg_full_version);
  m->set_pg_semver(db::inspect::SemVer(facts.pg_full_version));
  m->set_pg_flavor(std::string(db::inspect::Flavor(facts.pg_full_version)));
  m->set_db_host(host_);
  m->set_db_port(port_);
  m->set_db_user(user_);
  m->set_db_name(database_);
  SetParent(parent_, m->mutable_parent_estate_type(), m->mutable_parent_estate_id());
  if (!cluster_id_.empty()) m->set_cluster_id(cluster_id_);
  if (!location_id_.empty()) m->set_location_id(location_id_);
  m->set_writable(!location_id_.empty() && !facts.is_in_recovery);
  return out;
}

// ---- Oracle ----------------------------------------------------------------------------------

OracleOpener SafeDriverOpener(std::string odbc_driver) {
  return [odbc_driver = std::move(odbc_driver)](const Context&, const std::string& dsn) {
    return db::oracle::SafeOracleDriverInstance().InitializeConnection(dsn, odbc_driver);
  };
}

OracleSource::OracleSource(std::string id, std::vector<std::string> tags, std::string dsn,
                           const OnPremDataSource* parent, OracleOpener opener)
    : id_(std::move(id)),
      tags_(std::move(tags)),
      dsn_(std::move(dsn)),
      parent_(parent),
      opener_(std::move(opener)) {}

OracleSource::~OracleSource() { Close(); }

void OracleSource::Init(const Context&) {
  db::oracle::OracleDSN parsed = db::oracle::ParseOracleDSN(dsn_);
  user_ = parsed.user;
  service_ = parsed.service;
  std::string port;
  try {
    std::tie(host_, port) = OracleHostPort(dsn_);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to parse dsn");
    throw;
  }
  try {
    port_ = ParsePort(port);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to parse port");
    throw;
  }
  initialized_ = true;
}

void OracleSource::Close() { handle_.reset(); }

pb::Metadata OracleSource::Data(const Context& ctx) {
  if (!initialized_) {
    LogNotInitialized(*this);
    throw Error("source is not initialized");
  }
  if (!handle_) handle_ = opener_(ctx, dsn_);

  pb::Metadata out;
  auto* m = out.mutable_on_prem_oracle_metadata();
  for (const auto& t : tags_) m->add_tags(t);
  m->set_db_host(host_);
  m->set_db_user(user_);
  m->set_db_name(service_);
  m->set_db_port(port_);
  try {
    auto rows = handle_->QueryRows(ctx, kOracleVersionQuery, {}, 1);
    if (rows.empty() || rows[0].size() < 2) throw Error("no rows in result set");
    m->set_oracle_version(rows[0][0].value_or(""));
    m->set_oracle_semver(rows[0][1].value_or(""));
  } catch (const std::exception&) {
    // The handle may be what failed: open it again at the next poll.
    handle_.reset();
    throw;
  }
  try {
    double gib = db::oracle::MetadataFetcher(*handle_).SizeGB(ctx);
    float mib = static_cast<float>(gib * 1024);
    m->set_database_size_mb(mib);
    log::Debug()
        .Str("estate_id", id_)
        .Float("size_mib", mib)
        .Float("size_gib", gib)
        .Msg("successfully fetched Oracle database size");
  } catch (const std::exception& e) {
    log::Warn()
        .Err(e)
        .Str("estate_id", id_)
        .Str("db_host", host_)
        .Str("db_name", service_)
        .Msg("failed to fetch database size for Oracle estate");
  }
  if (parent_ != nullptr) {
    m->set_parent_estate_type(parent_->Type());
    m->set_parent_estate_id(parent_->EstateID());
  }
  return out;
}

}  // namespace sentrel::inventory::onprem
