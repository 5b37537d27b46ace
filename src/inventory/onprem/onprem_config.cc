#include "inventory/onprem/onprem_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/text.h"
#include "db/dsn.h"
#include "inventory/onprem/mvk_source.h"
#include "log/log.h"

namespace sentrel::inventory::onprem {

std::string DSNScheme(std::string_view dsn) {
  if (dsn.empty() || !std::isalpha(static_cast<unsigned char>(dsn[0]))) return "";
  size_t i = 1;
  while (i < dsn.size() && (std::isalnum(static_cast<unsigned char>(dsn[i])) || dsn[i] == '+' ||
                            dsn[i] == '-' || dsn[i] == '.')) {
    ++i;
  }
  if (i >= dsn.size() || dsn[i] != ':') return "";
  return AsciiLower(dsn.substr(0, i));
}

StaticOnPremConfig::StaticOnPremConfig(config::OnPremConfiguration cfg, std::string location_id,
                                       SourceDeps deps)
    : cfg_(std::move(cfg)), location_id_(std::move(location_id)), deps_(std::move(deps)) {
  if (!deps_.oracle_opener) deps_.oracle_opener = SafeDriverOpener(cfg_.oracle_odbc_driver);
  if (!deps_.host_facts) deps_.host_facts = ReadHostFacts;
}

std::vector<std::shared_ptr<OnPremDataSource>> StaticOnPremConfig::DBSources(
    const OnPremDataSource* host) {
  struct Candidate {
    const config::DBConfig* db;
    std::vector<DBSourceOption> options;
  };
  std::vector<Candidate> candidates;
  for (const auto& cluster : cfg_.clusters) {
    for (const auto& node : cluster.nodes) {
      candidates.push_back(
          {&node, {WithClusterID(cluster.resource_id), WithLocationID(location_id_)}});
    }
  }
  for (const auto& db : cfg_.databases) candidates.push_back({&db, {WithLocationID(location_id_)}});

  std::vector<std::shared_ptr<OnPremDataSource>> out;
  for (const Candidate& c : candidates) {
    const config::DBConfig& db = *c.db;
    if (db.skip_data_source) {
      log::Debug().Str("estate", db.resource_id).Msg("skipping database data source");
      continue;
    }
    if (db.dsn.empty()) throw Error("onprem configuration missing DSN string");
    // Classified as libpq reads it: "POSTGRES://..." is no URL to libpq, and
    // is refused here as an invalid DSN rather than when it is first used.
    db::DatabaseType type;
    try {
      type = db::SchemeFromDSN(db.dsn);
    } catch (const db::SchemeError& e) {
      if (e.kind() == "unknown") {
        throw Error(fmt::format("unsupported DSN schema: {}", DSNScheme(db.dsn)));
      }
      throw;
    }
    const OnPremDataSource* parent = db.disable_host_association ? nullptr : host;
    if (type == db::DatabaseType::kOracle) {
      out.push_back(std::make_shared<OracleSource>(db.resource_id, db.tags, db.dsn, parent,
                                                   deps_.oracle_opener));
    } else {
      out.push_back(std::make_shared<DBSource>(parent, c.options, db));
    }
  }
  return out;
}

std::optional<std::string> ContainsDuplicate(
    const std::vector<std::shared_ptr<OnPremDataSource>>& sources) {
  std::set<std::string> seen;
  for (const auto& s : sources) {
    if (!seen.insert(s->EstateID()).second) return s->EstateID();
  }
  return std::nullopt;
}

std::vector<std::shared_ptr<OnPremDataSource>> StaticOnPremConfig::DataSources() {
  std::vector<std::shared_ptr<OnPremDataSource>> out;
  std::shared_ptr<OnPremDataSource> host;
  if (!cfg_.host.skip_data_source) {
    if (cfg_.host.resource_id.empty()) {
      host = std::make_shared<HostSource>("", std::vector<std::string>{}, deps_.host_facts,
                                          deps_.attestors);
    } else {
      host = std::make_shared<HostSource>(cfg_.host.resource_id, cfg_.host.tags, deps_.host_facts,
                                          deps_.attestors);
    }
    out.push_back(host);
  }
  for (const auto& cluster : cfg_.clusters) {
    if (cluster.manager == "mvk") {
      out.push_back(std::make_shared<MVKClusterSource>(&cluster));
    } else {
      out.push_back(std::make_shared<ClusterSource>(&cluster));
    }
  }
  try {
    for (auto& s : DBSources(host.get())) out.push_back(std::move(s));
  } catch (const std::exception&) {
    throw Wrap("failed to create database data sources");
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a->EstateID() < b->EstateID(); });
  if (auto dup = ContainsDuplicate(out)) {
    throw Error(fmt::format("duplicate resource ID: {} in on-prem data sources", *dup));
  }
  return out;
}

}  // namespace sentrel::inventory::onprem
