// Errors of the Postgres connection helpers.
//
// The types below mark the cases that callers test: `Connect`'s four failure
// kinds, "no rows" of `QueryRow`, a failed conversion in `Scan`, and errors
// the server reports (with their SQLSTATE). Every text that shows a DSN shows
// it through `MaskDSN`, so no password reaches a log line or a terminal.
#pragma once

#include <string>

#include "base/error.h"

namespace sentrel::db {

// Connect was given an empty DSN.
class DsnEmptyError : public Error {
 public:
  DsnEmptyError() : Error("DSN is empty") {}
};

// The DSN could not be parsed: "invalid Postgres DSN: <masked dsn>: <cause>".
// The three errors of Connect keep their cause (a CanceledError, a PgError).
class DsnInvalidError : public Error {
 public:
  DsnInvalidError(const std::string& masked_dsn, std::exception_ptr cause);
};

// The pool could not be created from a parsed configuration.
class PoolCreationError : public Error {
 public:
  PoolCreationError(const std::string& masked_dsn, std::exception_ptr cause);
};

// The first ping of a new pool failed (the pool is closed by then).
class PingError : public Error {
 public:
  PingError(const std::string& masked_dsn, std::exception_ptr cause);
};

// QueryRow's statement returned no row.
class NoRowsError : public Error {
 public:
  NoRowsError() : Error("no rows in result set") {}
};

// A value could not be converted into a scan destination (a NULL into a
// plain text among them).
class ScanError : public Error {
 public:
  using Error::Error;
};

// The connection failed or was lost; the connection is discarded.
class ConnError : public Error {
 public:
  using Error::Error;
};

// An error the server reported for a statement.
class PgError : public Error {
 public:
  PgError(std::string severity, std::string code, std::string message, std::string detail,
          std::string hint);

  const std::string& severity() const { return severity_; }
  // The SQLSTATE, e.g. "42P01" for an undefined table.
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& detail() const { return detail_; }
  const std::string& hint() const { return hint_; }

 private:
  std::string severity_, code_, message_, detail_, hint_;
};

// COMMIT of a transaction that had already failed: the server rolled it back.
class TxCommitRollbackError : public Error {
 public:
  TxCommitRollbackError() : Error("commit unexpectedly resulted in rollback") {}
};

// The database did not answer: the first ping of a new pool failed
// (PingError, which a refused login is too) or a connection failed or was
// lost (ConnError), anywhere in the cause chain of `e`. A DSN that does not
// parse or a pool that cannot be made is none of these.
bool DidNotAnswer(const std::exception& e);

}  // namespace sentrel::db
