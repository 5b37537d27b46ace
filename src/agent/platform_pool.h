// Opening the pools of the platform's own databases (the service database
// and the application database) at start-up, when the server is reachable
// but a database may not be yet.
//
// A failure that waiting may mend (the server not answering, refusing
// logins while it starts) is retried: `attempts` tries, `delay` apart. One
// that waiting does not mend ends the opening at once: an empty or
// malformed DSN, or a PostgreSQL client library that cannot be loaded (or
// lacks a function), whose error names the library and the loader's reason
// instead of calling the DSN invalid.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "db/pgx.h"

namespace sentrel::agent {

struct PlatformPoolOptions {
  int attempts = 30;
  Duration delay = std::chrono::seconds(30);
  // Connects and pings; db::Connect unless replaced.
  std::function<std::unique_ptr<db::Pgx>(const Context&, const std::string& dsn)> connect;
};

// The pool of `what` ("service database") at `dsn`; nullptr when `ctx` ends
// first. Throws "failed to open the <what> pool: <cause>" when the failure is
// permanent or the last attempt fails.
std::unique_ptr<db::Pgx> OpenPlatformPool(const Context& ctx, const std::string& dsn,
                                          std::string_view what, PlatformPoolOptions options = {});

}  // namespace sentrel::agent
