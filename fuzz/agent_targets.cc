// Fuzz targets of the input files of configure-onprem-dbs and of DSNs.
#include <optional>
#include <string>

#include "agent/imported_database.h"
#include "agent/onprem_csv.h"
#include "agent/tnsnames.h"
#include "base/error.h"
#include "config/loader.h"
#include "db/dsn.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"

namespace sentrel::fuzz {
namespace {

// The DSN that configure-onprem-dbs writes for a PostgreSQL entry must
// connect where the entry says, as the entry says: no field may spill into
// another setting.
void CheckPostgresDSN(const agent::ImportedDatabase& entry) {
  std::string dsn = agent::ImportedDSN(entry);
  db::ConnConfig cfg;
  try {
    cfg = db::ParseConfig(dsn);
  } catch (const Error& e) {
    std::fprintf(stderr, "line %d: the DSN does not parse: %s\n", entry.line, e.what());
    SENTREL_FUZZ_CHECK(false, "the DSN of an imported entry parses");
  }
  SENTREL_FUZZ_CHECK(cfg.hosts.size() == 1, "the DSN of an imported entry has its one host");
  SENTREL_FUZZ_CHECK(cfg.hosts[0].host == entry.host, "the DSN keeps the host");
  SENTREL_FUZZ_CHECK(cfg.hosts[0].port == entry.port, "the DSN keeps the port");
  SENTREL_FUZZ_CHECK(cfg.user == entry.user, "the DSN keeps the user");
  SENTREL_FUZZ_CHECK(cfg.password == entry.password.value_or(""), "the DSN keeps the password");
  SENTREL_FUZZ_CHECK(cfg.database == entry.database, "the DSN keeps the database");
  SENTREL_FUZZ_CHECK(cfg.sslmode == (entry.sslmode.empty() ? "prefer" : entry.sslmode),
                     "the DSN keeps the sslmode");
  SENTREL_FUZZ_CHECK(cfg.other_params.empty() && cfg.runtime_params.empty(),
                     "the DSN of an imported entry has no further settings");
}

// configure-onprem-dbs writes each value with EscapeEnv: whatever the
// environment holds, the loader must read back what the input said.
void CheckLoadsLiterally(const agent::ImportedDatabase& entry) {
  auto env = [](const std::string&) -> std::optional<std::string> { return "expanded"; };
  for (const std::string& value :
       {entry.resource_id, agent::ImportedDSN(entry), entry.pg_bin_path}) {
    SENTREL_FUZZ_CHECK(config::ExpandEnv(config::EscapeEnv(value), env) == value,
                       "an imported value loads as it was read");
  }
}

}  // namespace

int FuzzTnsNames(const uint8_t* data, size_t size) {
  std::vector<agent::ImportedDatabase> entries;
  try {
    entries = agent::ParseTNSNames(AsText(data, size));
  } catch (const Error&) {
    return 0;
  }
  for (const auto& entry : entries) {
    SENTREL_FUZZ_CHECK(entry.type == agent::ImportedDatabase::kOracle,
                       "tnsnames entries are Oracle databases");
    CheckLoadsLiterally(entry);
  }
  return 0;
}

int FuzzOnpremCsv(const uint8_t* data, size_t size) {
  std::vector<agent::ImportedDatabase> entries;
  try {
    entries = agent::ParseDatabaseCSV(AsText(data, size));
  } catch (const Error&) {
    return 0;
  }
  for (const auto& entry : entries) {
    SENTREL_FUZZ_CHECK(!entry.resource_id.empty() && !entry.host.empty(),
                       "an imported entry has its resource id and host");
    if (entry.type == agent::ImportedDatabase::kPostgreSQL) CheckPostgresDSN(entry);
    CheckLoadsLiterally(entry);
  }
  return 0;
}

int FuzzDsn(const uint8_t* data, size_t size) {
  std::string_view dsn = AsText(data, size);
  std::string masked = db::MaskDSN(dsn);
  try {
    (void)db::SchemeFromDSN(dsn);
  } catch (const Error&) {
  }
  db::ConnConfig cfg;
  try {
    cfg = db::ParseConfig(dsn);
  } catch (const Error&) {
    return 0;
  }
  (void)cfg.Keywords();
  (void)db::MaskDSN(db::URLFromConfig(cfg));
  // Every DSN that parses can be pointed at another database, whatever its
  // name holds (the rewrite reads itself back).
  for (std::string_view database : {"orders", "it's a \\ db?#&=%/ dbname=x"}) {
    bool rewritten = true;
    try {
      (void)db::ReplaceDatabase(dsn, database);
    } catch (const Error&) {
      rewritten = false;
    }
    SENTREL_FUZZ_CHECK(rewritten, "a DSN that parses can be pointed at another database");
  }
  // Where the masked text still parses, it names no password but the mask.
  db::ConnConfig masked_cfg;
  try {
    masked_cfg = db::ParseConfig(masked);
  } catch (const Error&) {
    return 0;
  }
  for (const std::string* secret : {&masked_cfg.password, &masked_cfg.sslpassword}) {
    SENTREL_FUZZ_CHECK(secret->empty() || *secret == "xxxxx", "a masked DSN holds no password");
  }
  return 0;
}

}  // namespace sentrel::fuzz
