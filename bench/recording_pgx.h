// The statements a component sends, for equal-work baselines: `RecordingPgx`
// forwards to a pool and keeps the text and arguments of every statement run
// on it directly (Exec, Query, QueryRow); `Replay` runs a recorded list on
// one kept libpq connection, the cheapest way a client can send them.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/pgx.h"
#include "db/value.h"

namespace sentrel::bench {

struct Statement {
  std::string sql;
  std::vector<db::Value> args;
};

class RecordingPgx final : public db::Pgx {
 public:
  explicit RecordingPgx(db::Pgx& inner) : inner_(inner) {}

  std::vector<Statement> statements;
  // Work that went past the recorder (connections, transactions, batches,
  // named arguments): a baseline of `statements` alone would miss it.
  int unrecorded = 0;

  db::PooledConn Acquire(const Context& ctx) override {
    ++unrecorded;
    return inner_.Acquire(ctx);
  }
  std::optional<db::PooledConn> AcquireOrWait(const Context& now, const Context& wait,
                                              AcquireReady ready) override {
    ++unrecorded;
    return inner_.AcquireOrWait(now, wait, std::move(ready));
  }
  db::Tx BeginTx(const Context& ctx, const db::TxOptions& options) override {
    ++unrecorded;
    return inner_.BeginTx(ctx, options);
  }
  void Close() override {}
  db::ConnConfig Config() const override { return inner_.Config(); }
  db::BatchResults SendBatch(const Context& ctx, const db::Batch& batch) override {
    ++unrecorded;
    return inner_.SendBatch(ctx, batch);
  }
  db::PoolStat Stat() const override { return inner_.Stat(); }

 protected:
  db::CommandTag DoExec(const Context& ctx, std::string_view sql, const db::Args& args) override {
    Record(sql, args);
    return inner_.Exec(ctx, sql, args);
  }
  db::Rows DoQuery(const Context& ctx, std::string_view sql, const db::Args& args) override {
    Record(sql, args);
    return inner_.Query(ctx, sql, args);
  }

 private:
  void Record(std::string_view sql, const db::Args& args) {
    if (args.is_named()) {
      ++unrecorded;
      return;
    }
    statements.push_back({std::string(sql), args.positional()});
  }
  db::Pgx& inner_;
};

// Runs every statement on `conn` with its arguments bound (text or binary as
// the agent encodes them), reading all rows; throws on a failed statement.
inline void Replay(PGconn* conn, const std::vector<Statement>& statements) {
  for (const Statement& s : statements) {
    std::vector<db::internal::EncodedParam> params;
    for (const db::Value& v : s.args) params.push_back(db::internal::EncodeParam(v));
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    std::vector<Oid> types;
    for (const auto& p : params) {
      values.push_back(p.null ? nullptr : p.text.data());
      lengths.push_back(static_cast<int>(p.text.size()));
      formats.push_back(p.binary ? 1 : 0);
      types.push_back(p.type_oid);
    }
    PGresult* r = PQexecParams(conn, s.sql.c_str(), static_cast<int>(params.size()), types.data(),
                               values.data(), lengths.data(), formats.data(), 0);
    const ExecStatusType status = PQresultStatus(r);
    PQclear(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      throw std::runtime_error("replayed statement failed: " + std::string(PQerrorMessage(conn)));
    }
  }
}

}  // namespace sentrel::bench
