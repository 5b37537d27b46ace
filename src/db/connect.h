// Opening a pool: the one way components get a `Pgx` from a DSN; and
// opening one connection outside any pool.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "db/connect_attempts.h"
#include "db/dsn.h"
#include "db/pgx.h"
#include "db/pool.h"

namespace sentrel::db {

// Parses `dsn`, sets `application_name` to `application_name` (when given:
// it replaces the DSN's own), creates the pool and pings it once. Failures, each with the DSN
// masked:
//   DsnEmptyError     "DSN is empty"
//   DsnInvalidError   "invalid Postgres DSN: <dsn>: <cause>"
//   PoolCreationError "unable to create a new connection pool for Postgres database with DSN: ..."
//   PingError         "unable to ping Postgres database with DSN: ..." (the pool is closed)
// The caller closes the pool.
std::unique_ptr<Pgx> Connect(const Context& ctx, std::string_view dsn,
                             std::string_view application_name, PoolOptions options = {});
// The same with `made`, a connection an attempt made with the settings this
// DSN and name give (ConnectAttempts), as the pool's first connection: the
// ping then goes over it, and no second login is needed. Without one, as
// Connect.
std::unique_ptr<Pgx> Connect(const Context& ctx, std::string_view dsn,
                             std::string_view application_name, MadeConn made,
                             PoolOptions options = {});

// Like Connect, without the ping: the pool connects when a statement first
// needs a connection, so a database that is down shows only then. Throws
// DsnEmptyError, DsnInvalidError or PoolCreationError.
std::unique_ptr<Pgx> OpenPool(std::string_view dsn, std::string_view application_name = {},
                              PoolOptions options = {});

// The same for a configuration at hand, typically another database's copy of
// a pool's `Config()`. Error texts show the configuration's URL form, masked.
std::unique_ptr<Pgx> ConnectConfig(const Context& ctx, ConnConfig config, PoolOptions options = {});

// One connection of its own for work that needs exactly one (a request that
// runs as a login of its own): opened now, with the pool's connection
// settings and waits, and closed when the handle is released or destroyed;
// no thread, no further round trip. Throws what a pool's first Acquire would
// (ConnError, or the Context's error).
PooledConn OpenConn(const Context& ctx, const ConnConfig& config);

}  // namespace sentrel::db
