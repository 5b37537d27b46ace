// How a component hands a PostgreSQL database that does not answer to the
// agent's background retries, which live in a layer above it
// (unit::RetryQueue::Add, bound by the agent).
//
// The database of `dsn` is tried, connecting as `application_name`, on the
// retries' one thread and each on its own backoff; once it answers, `start`
// runs on that thread with the retries' Context and the connection the
// attempt made (drop it to close it). A `start` that throws means the
// database is still unreachable: it is tried again after the next delay.
// Throws DsnInvalidError for a DSN that does not parse.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "db/connect_attempts.h"

namespace sentrel::db {

using BackgroundRetry = std::function<void(std::string resource_id, std::string_view dsn,
                                           std::string_view application_name,
                                           std::function<void(const Context&, MadeConn)> start)>;

}  // namespace sentrel::db
