/*
 * Turns a DSN or a ready configuration into a pool, or into one connection outside any pool.
 * Connect parses the DSN and ConnectConfig takes its configuration as given; both then create and
 * ping the pool in OpenAndPing, while OpenPool stops once the pool is created. Failures on the
 * pool paths are rethrown as typed errors that carry the masked DSN and the original exception.
 */
#include "db/connect.h"

#include "db/errors.h"
#include "db/pg_conn.h"

namespace sentrel::db {

namespace {

// The owner of connections outside any pool: a connection that comes back
// is closed.
class Closer final : public internal::Lease::Owner {
 public:
  // The empty body is enough: the unique_ptr parameter owns the connection and destroys it when
  // the call ends.
  void Return(std::unique_ptr<internal::PgConn>) override {}
};

std::unique_ptr<Pgx> OpenAndPing(const Context& ctx, ConnConfig config, PoolOptions options,
                                 const std::string& masked, MadeConn made = {}) {
  std::unique_ptr<Pool> pool;
  try {
    pool = Pool::Create(std::move(config), options);
  } catch (const std::exception&) {
    throw PoolCreationError(masked, std::current_exception());
  }
  // Must come before the ping, which could otherwise open a second connection.
  pool->Adopt(made.Take());
  try {
    pool->Ping(ctx);
  } catch (const std::exception&) {
    std::exception_ptr cause = std::current_exception();
    pool->Close();
    throw PingError(masked, cause);
  }
  return pool;
}

}  // namespace

std::unique_ptr<Pgx> Connect(const Context& ctx, std::string_view dsn,
                             std::string_view application_name, PoolOptions options) {
  return Connect(ctx, dsn, application_name, MadeConn(), options);
}

std::unique_ptr<Pgx> Connect(const Context& ctx, std::string_view dsn,
                             std::string_view application_name, MadeConn made,
                             PoolOptions options) {
  if (dsn.empty()) throw DsnEmptyError();
  std::string masked = MaskDSN(dsn);
  ConnConfig config;
  try {
    config = ParseConfig(dsn);
  } catch (const std::exception&) {
    throw DsnInvalidError(masked, std::current_exception());
  }
  // An empty name keeps whatever the DSN itself set.
  if (!application_name.empty()) config.application_name = std::string(application_name);
  return OpenAndPing(ctx, std::move(config), options, masked, std::move(made));
}

std::unique_ptr<Pgx> OpenPool(std::string_view dsn, std::string_view application_name,
                              PoolOptions options) {
  if (dsn.empty()) throw DsnEmptyError();
  std::string masked = MaskDSN(dsn);
  ConnConfig config;
  try {
    config = ParseConfig(dsn);
  } catch (const std::exception&) {
    throw DsnInvalidError(masked, std::current_exception());
  }
  if (!application_name.empty()) config.application_name = std::string(application_name);
  try {
    return Pool::Create(std::move(config), options);
  } catch (const std::exception&) {
    throw PoolCreationError(masked, std::current_exception());
  }
}

std::unique_ptr<Pgx> ConnectConfig(const Context& ctx, ConnConfig config, PoolOptions options) {
  // Built before `config` is moved from on the next line; error texts need it afterwards.
  std::string masked = MaskDSN(URLFromConfig(config));
  return OpenAndPing(ctx, std::move(config), options, masked);
}

PooledConn OpenConn(const Context& ctx, const ConnConfig& config) {
  // One stateless owner serves every call; its initialisation is thread-safe, and each lease
  // shares ownership of it.
  static const auto closer = std::make_shared<Closer>();
  return PooledConn(std::make_shared<internal::Lease>(internal::PgConn::Open(ctx, config), closer));
}

}  // namespace sentrel::db
