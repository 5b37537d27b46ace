#include "agent/platform_pool.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/lazy_library.h"
#include "db/connect.h"
#include "db/errors.h"
#include "log/log.h"

namespace sentrel::agent {

std::unique_ptr<db::Pgx> OpenPlatformPool(const Context& ctx, const std::string& dsn,
                                          std::string_view what, PlatformPoolOptions options) {
  if (!options.connect) {
    options.connect = [](const Context& c, const std::string& d) {
      return db::Connect(c, d, "sentrel-agent");
    };
  }
  for (int attempt = 1;; ++attempt) {
    try {
      return options.connect(ctx, dsn);
    } catch (const std::exception& e) {
      if (ctx.Done()) return nullptr;
      // The library is what the DSN is parsed with, so its failure arrives
      // wrapped as an invalid DSN: it is told apart first.
      if (const LibraryLoadError* load = FindError<LibraryLoadError>(e)) {
        throw Error(
            fmt::format("failed to open the {} pool: the PostgreSQL client library is "
                        "not usable: {}",
                        what, load->what()));
      }
      // A missing or malformed DSN does not heal by waiting either.
      const bool permanent = IsError<db::DsnEmptyError>(e) || IsError<db::DsnInvalidError>(e);
      if (permanent || attempt >= options.attempts)
        throw Wrap(fmt::format("failed to open the {} pool", what));
      log::Warn().Err(e).Int("attempt", attempt).Msgf("failed to open the {} pool, retrying", what);
      if (!ctx.SleepFor(options.delay)) return nullptr;
    }
  }
}

}  // namespace sentrel::agent
