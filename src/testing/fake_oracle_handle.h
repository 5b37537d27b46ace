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

}  // namespace sentrel::testing
