#include "agent/rds_source.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "platform/aws/rds.h"
#include "platform/aws/session.h"

namespace sentrel::agent {
namespace {

namespace awsplat = ::sentrel::platform::aws;

bool IsRDSPostgres(const std::string& engine) {
  return engine == "postgres" || engine == "aurora-postgresql";
}
bool IsRDSOracle(const std::string& engine) { return engine.starts_with("oracle"); }

bool RDSEngineMatches(const std::string& engine, const std::string& filter) {
  if (filter.empty()) return IsRDSPostgres(engine) || IsRDSOracle(engine);
  return engine == filter || engine.starts_with(filter + "-");
}

struct RDSTagWant {
  std::string key;
  std::optional<std::string> value;
};

std::vector<RDSTagWant> ParseRDSTagFilter(const std::string& text) {
  std::vector<RDSTagWant> out;
  for (const std::string& part : SplitNonEmpty(text, ',')) {
    std::string p(TrimSpace(part));
    if (p.empty()) continue;
    size_t eq = p.find('=');
    if (eq == 0) throw Error(fmt::format("invalid --tag-filter entry {}", Quote(p)));
    if (eq == std::string::npos) {
      out.push_back({p, std::nullopt});
    } else {
      out.push_back({p.substr(0, eq), p.substr(eq + 1)});
    }
  }
  return out;
}

bool RDSTagsMatch(const std::vector<awsplat::RdsTag>& tags, const std::vector<RDSTagWant>& want) {
  for (const auto& w : want) {
    bool found = false;
    for (const auto& t : tags) {
      if (t.key && *t.key == w.key && (!w.value || t.value.value_or("") == *w.value)) found = true;
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

std::vector<ImportedDatabase> ImportRDSDatabases(const OnpremDBsFlags& flags,
                                                 awsplat::AwsEnvironment env, std::ostream& out) {
  if (flags.region.empty()) throw Error("--region is required for the rds source");
  if (!flags.profile.empty()) {
    auto base = env.env;
    std::string profile = flags.profile;
    env.env = [base, profile](std::string_view name) -> std::optional<std::string> {
      if (name == "AWS_PROFILE") return profile;
      // The named profile wins over keys of the environment.
      if (name == "AWS_ACCESS_KEY_ID" || name == "AWS_SECRET_ACCESS_KEY" ||
          name == "AWS_SESSION_TOKEN") {
        return std::nullopt;
      }
      return base ? base(name) : std::nullopt;
    };
  }
  std::vector<RDSTagWant> want = ParseRDSTagFilter(flags.tag_filter);
  awsplat::Session session = awsplat::NewSession(std::move(env)).WithRegion(flags.region);
  std::vector<awsplat::DBInstance> instances;
  try {
    auto ctx = WithTimeout(Context::Background(), std::chrono::minutes(2));
    instances = awsplat::RdsClient(session).DescribeDBInstances(ctx);
  } catch (const std::exception&) {
    throw Wrap("error listing rds instances");
  }
  std::vector<ImportedDatabase> dbs;
  int index = 0;
  for (const auto& i : instances) {
    ++index;
    auto skip = [&](const std::string& why) {
      out << fmt::format("  skipping {}: {}\n", i.identifier, why);
    };
    if (!RDSEngineMatches(i.engine, flags.rds_engine)) {
      skip(fmt::format("engine {}", i.engine));
      continue;
    }
    if (!RDSTagsMatch(i.tags, want)) {
      skip("tags do not match");
      continue;
    }
    if (!flags.include_all_statuses && i.status != "available") {
      skip(fmt::format("status {}", i.status));
      continue;
    }
    if (!i.endpoint || !i.endpoint->address || i.endpoint->address->empty()) {
      skip("no endpoint");
      continue;
    }
    ImportedDatabase db;
    db.line = index;
    db.resource_id = i.identifier;
    db.type = IsRDSOracle(i.engine) ? ImportedDatabase::kOracle : ImportedDatabase::kPostgreSQL;
    db.host = *i.endpoint->address;
    if (i.endpoint->port) db.port = std::to_string(*i.endpoint->port);
    db.database = !i.db_name.empty()                     ? i.db_name
                  : db.type == ImportedDatabase::kOracle ? "ORCL"
                                                         : "postgres";
    db.user = i.master_username;
    if (db.type == ImportedDatabase::kPostgreSQL) db.sslmode = "require";
    for (const auto& t : i.tags) {
      if (t.key && t.value) db.tags.push_back(*t.key + "=" + *t.value);
    }
    dbs.push_back(std::move(db));
  }
  return dbs;
}

}  // namespace sentrel::agent
