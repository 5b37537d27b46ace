// A scripted SqlHandle standing in for an Oracle database: it answers each
// statement with the rows of the first script entry whose fragment the
// statement contains, records every statement with its binds, and fails
// statements that no entry matches.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/sql/sql_handle.h"

namespace sentrel::testing {

class FakeOracleHandle : public platform::sql::SqlHandle {
 public:
  struct Call {
    std::string statement;
    platform::sql::Binds binds;
  };

  // Statements containing `fragment` return `rows`.
  FakeOracleHandle& On(std::string fragment, std::vector<platform::sql::Row> rows) {
    std::lock_guard lock(mu_);
    script_.push_back({std::move(fragment), std::move(rows), ""});
    return *this;
  }
  // Like On, but replaces the answer of an entry with the same fragment.
  FakeOracleHandle& Set(const std::string& fragment, std::vector<platform::sql::Row> rows) {
    std::lock_guard lock(mu_);
    for (Entry& e : script_) {
      if (e.fragment == fragment) {
        e.rows = std::move(rows);
        e.error.clear();
        return *this;
      }
    }
    script_.push_back({fragment, std::move(rows), ""});
    return *this;
  }
  // Statements containing `fragment` throw sentrel::Error(`error`).
  FakeOracleHandle& Fail(std::string fragment, std::string error) {
    std::lock_guard lock(mu_);
    script_.push_back({std::move(fragment), {}, std::move(error)});
    return *this;
  }
  // Pings throw sentrel::Error(`error`) (empty: they succeed).
  void FailPings(std::string error) {
    std::lock_guard lock(mu_);
    ping_error_ = std::move(error);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int pings() const {
    std::lock_guard lock(mu_);
    return pings_;
  }

  void Query(const Context& ctx, std::string_view statement, const platform::sql::Binds& binds,
             const std::function<void(platform::sql::Row&&)>& on_row) override {
    ctx.ThrowIfDone();
    std::vector<platform::sql::Row> rows;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(statement), binds});
      const Entry* match = nullptr;
      for (const Entry& e : script_) {
        if (statement.find(e.fragment) != std::string_view::npos) {
          match = &e;
          break;
        }
      }
      if (match == nullptr)
        throw Error("fake oracle: unscripted statement: " + std::string(statement));
      if (!match->error.empty()) throw Error(match->error);
      rows = match->rows;
    }
    for (auto& row : rows) on_row(std::move(row));
  }

  void Ping(const Context& ctx, Duration) override {
    ctx.ThrowIfDone();
    std::lock_guard lock(mu_);
    ++pings_;
    if (!ping_error_.empty()) throw Error(ping_error_);
  }

 private:
  struct Entry {
    std::string fragment;
    std::vector<platform::sql::Row> rows;
    std::string error;
  };
  mutable std::mutex mu_;
  std::vector<Entry> script_;
  std::vector<Call> calls_;
  std::string ping_error_;
  int pings_ = 0;
};

// Answers every assessment query of db::oracle::MetadataFetcher and the full-
// schema statement of the schema fetcher with small fixed facts: database
// ORCLPDB1 (19.3), 1.5 GB, 4 CPUs, schema APP depending on COMMON.
inline void AnswerOracleAssessmentQueries(FakeOracleHandle& db) {
  db.On("V$INSTANCE", {{"19.3.0.0.0"}})
      .On("CON_NAME", {{"ORCLPDB1"}})
      .On("dba_feature_usage_statistics", {{"Partitioning (user)"}})
      .On("v$nls_parameters", {{"ORCL", "Oracle Database 19c Enterprise Edition", "AL32UTF8"}})
      .On("v$database", {{"ORCL"}})
      .On("dba_data_files", {{"1.50"}})
      .On("cpu_count", {{"4"}})
      .On("V$SQL WHERE (UPPER", {{"10"}})
      .On("OVER", {{"2"}})
      .On("ALL_PART_TABLES", {{"RANGE", "2"}})
      .On("to_char(COUNT(*)) FROM dba_source", {{"120"}})
      .On("BLOB", {{"3"}})
      .On("REGEXP_REPLACE(LOWER(text)", {{"dbms_lock.sleep(1);"}})
      .On("dba_dependencies", {{"APP", "COMMON"}})
      .On("AS\\s+LANGUAGE", {{"APP", "HASHER", "JAVA"}});
}

}  // namespace sentrel::testing
