/*
 * Builds the messages of the connection errors and of the errors the server reports, and tells
 * whether a caught exception means that the database was out of reach.
 */
#include "db/errors.h"

#include <fmt/format.h>

namespace sentrel::db {

DsnInvalidError::DsnInvalidError(const std::string& masked_dsn, std::exception_ptr cause)
    : Error(fmt::format("invalid Postgres DSN: {}", masked_dsn), std::move(cause)) {}

PoolCreationError::PoolCreationError(const std::string& masked_dsn, std::exception_ptr cause)
    : Error(fmt::format("unable to create a new connection pool for Postgres database with DSN: {}",
                        masked_dsn),
            std::move(cause)) {}

PingError::PingError(const std::string& masked_dsn, std::exception_ptr cause)
    : Error(fmt::format("unable to ping Postgres database with DSN: {}", masked_dsn),
            std::move(cause)) {}

namespace {
std::string PgErrorText(const std::string& severity, const std::string& code,
                        const std::string& message) {
  // An empty severity becomes ERROR: code 42P01 with message "no table" gives "ERROR: no table
  // (SQLSTATE 42P01)".
  return fmt::format("{}: {} (SQLSTATE {})", severity.empty() ? "ERROR" : severity, message, code);
}
}  // namespace

// The base is initialised before the members, so the text is built while the strings still hold
// their values.
PgError::PgError(std::string severity, std::string code, std::string message, std::string detail,
                 std::string hint)
    : Error(PgErrorText(severity, code, message)),
      severity_(std::move(severity)),
      code_(std::move(code)),
      message_(std::move(message)),
      detail_(std::move(detail)),
      hint_(std::move(hint)) {}

// A PgError alone gives false, since the server did answer.
bool DidNotAnswer(const std::exception& e) {
  return IsError<PingError>(e) || IsError<ConnError>(e);
}

}  // namespace sentrel::db
