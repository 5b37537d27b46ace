// The PostgreSQL settings fetcher: reads one server's run-time parameters
// (`pg_settings`) and parsed access rules (`pg_hba_file_rules`) into a
// settings payload that names the server by the fetcher's identity.
//
// `Init` opens a pool of one connection over the DSN with the application
// name "sentrel-postgres-settings-fetcher" (see `BuildSettingsDSN`) and pings
// it. `Settings` reads the parameters in the order the server returns them
// and the rules by line number; rules that cannot be read (a role without the
// privilege) are left out with a warning. The ping and each statement are
// bounded by `kStatementTimeout` besides the caller's Context, so a server
// that stops answering cannot hold the poll task.
//
// Secrets are masked as "xxxxx" before a payload leaves the fetcher: the
// password (and sslpassword) inside conninfo-valued parameters such as
// `primary_conninfo`, and the values of the `ldapbindpasswd` and
// `radiussecrets` rule options. Every other byte stays as read.
//
// Thread-safety: one poll task uses a fetcher; `Settings` does not change it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "db/pgx.h"
#include "sentr/model/hba.pb.h"
#include "settings/provider.h"

namespace sentrel::settings {

inline constexpr std::string_view kFetcherApplicationName = "sentrel-postgres-settings-fetcher";
inline constexpr Duration kStatementTimeout = std::chrono::seconds(30);

class PgSettingsFetcher final : public InitFetcher {
 public:
  PgSettingsFetcher(Identity identity, std::string dsn)
      : identity_(std::move(identity)), dsn_(std::move(dsn)) {}
  ~PgSettingsFetcher() override { Close(); }

  // Throws "failed to parse DSN URI: ...", "failed to open postgres
  // connection: ..." or "failed to ping postgres database: ..." (the DSN in
  // them masked).
  void Init(const Context& ctx) override;
  // Throws "database connection is not initialized, call Init() first"
  // before Init, and the parameter statement's error unchanged.
  Payload Settings(const Context& ctx) override;
  void Close();

 private:
  const Identity identity_;
  const std::string dsn_;
  std::unique_ptr<db::Pgx> db_;
};

// The DSN with the fetcher's application name: for a "postgresql://" or
// "postgres://" URL the `application_name` query parameter is replaced and
// the query written again in key order (percent escapes as libpq reads them,
// a "#" being no fragment to libpq but a character of its part);
// for key=value text the setting is appended after one blank (an unpaired
// trailing backslash, which libpq ignores, is dropped; a trailing "key="
// gets its empty value written as ''; an escaped trailing blank is not a
// separator). Throws
// "failed to parse DSN URI: ..." for a URL with a control character or a
// malformed escape in its query.
std::string BuildSettingsDSN(std::string_view dsn);

// Splits the text form of a one-dimensional array ("{a,\"b c\"}"); never
// fails.
std::vector<std::string> ParsePostgresArray(std::string_view text);

std::vector<sentrel_ingest::v1::GUC> GUCs(const Context& ctx, db::Querier& db);
std::vector<sentr::model::HBAEntry> HBAEntries(const Context& ctx, db::Querier& db);

// Masks the secrets named above in place.
void MaskSecrets(Payload& payload);

}  // namespace sentrel::settings
