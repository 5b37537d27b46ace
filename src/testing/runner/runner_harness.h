// A runner connected to a fake Run server, for the runner's own tests.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connect.h"
#include "link/runner/runner.h"
#include "link/runner/runner_client.h"
#include "link/runner/sql_executor.h"
#include "testing/fake_clock.h"
#include "testing/runner/fake_run_server.h"
#include "testing/within.h"

namespace sentrel::testing {

using namespace std::chrono_literals;
using sentrel_stream::v1::RunnerMessage;
using sentrel_stream::v1::ServerRunnerMessage;

// A server request from its text form, with ids.
inline ServerRunnerMessage Request(const std::string& id, std::optional<std::string> correlation,
                                   const std::string& text) {
  ServerRunnerMessage m;
  // Parsing clears `m` first, so the ids are set afterwards and win over any in `text`. A parse
  // failure is recorded, but the test goes on with the message as it stands.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  m.set_message_id(id);
  m.set_target_resource("res");
  if (correlation) m.set_correlation_id(*correlation);
  return m;
}

inline ServerRunnerMessage Sql(const std::string& id, std::optional<std::string> correlation,
                               const std::string& sql, std::vector<std::string> args = {},
                               const std::string& more = "") {
  // `more` is spliced into the text form and must be valid there, while the statement and
  // arguments go through setters and need no escaping. With `more` empty the text is "sql {  }",
  // which still selects the sql request.
  ServerRunnerMessage m = Request(id, correlation, "sql { " + more + " }");
  m.mutable_sql()->set_sql(sql);
  m.mutable_sql()->set_database_name("sentrel_test");
  for (auto& a : args) m.mutable_sql()->add_args(a);
  return m;
}

inline ServerRunnerMessage AsyncSql(const std::string& id, std::optional<std::string> correlation,
                                    const std::string& sql, const std::string& more = "") {
  // Built as in Sql: a statement or database name given in `more` is overwritten by the setters
  // below.
  ServerRunnerMessage m = Request(id, correlation, "async_sql { " + more + " }");
  m.mutable_async_sql()->set_sql(sql);
  m.mutable_async_sql()->set_database_name("sentrel_test");
  return m;
}

inline FakeRunStream::Predicate AckOf(const std::string& id, sentrel_stream::v1::Status status) {
  // The id is captured by value, so the predicate may outlive the arguments it was made from.
  return [id, status](const RunnerMessage& m) {
    return m.has_ack() && m.ack().message_id() == id && m.ack().status() == status;
  };
}
inline FakeRunStream::Predicate AnyAckOf(const std::string& id) {
  // One request can match several times, once per status reported, which matters for the count
  // passed to WaitFor.
  return [id](const RunnerMessage& m) { return m.has_ack() && m.ack().message_id() == id; };
}
// The end of a request's processing: acknowledgement 5 or 6.
inline FakeRunStream::Predicate FinalAckOf(const std::string& id) {
  return [id](const RunnerMessage& m) {
    return m.has_ack() && m.ack().message_id() == id &&
           (m.ack().status() == sentrel_stream::v1::STATUS_COMPLETE ||
            m.ack().status() == sentrel_stream::v1::STATUS_ERROR);
  };
}
inline FakeRunStream::Predicate SqlFor(const std::string& correlation) {
  return [correlation](const RunnerMessage& m) {
    // Results are tied to a request by correlation id, not message id. An unset id reads as empty,
    // so requests sent without one cannot be told apart here.
    return m.has_sql() && m.correlation_id() == correlation;
  };
}
inline bool IsHeartbeat(const RunnerMessage& m) { return m.has_heartbeat(); }

// Rows of a result as texts.
inline std::vector<std::vector<std::string>> Rows(
    const sentrel_stream::v1::SQLMessageResponseMessage& r) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : r.rows()) out.emplace_back(row.row().begin(), row.row().end());
  return out;
}

inline std::vector<sentrel_stream::v1::SQLPrivilege> Privileges(const RunnerMessage& heartbeat) {
  std::vector<sentrel_stream::v1::SQLPrivilege> out;
  // One entry per capability, in order; a capability without sql gives the field's default
  // privilege rather than being skipped.
  for (const auto& c : heartbeat.heartbeat().capabilities()) out.push_back(c.sql().privilege());
  return out;
}

// Joins one runner to an in-process server on a fake clock, and keeps the stream the runner opened
// so that a test can play the server's side. Send, Finish and Run act on the stream accepted last.
class RunnerHarness {
 public:
  explicit RunnerHarness(std::shared_ptr<db::Pgx> pool,
                         std::shared_ptr<link::runner::MNEXResourceStreamManager> mnex = nullptr)
      : pool_(std::move(pool)) {
    settings_.dispatcher_server = server_.address();
    settings_.resource_id = "res";
    settings_.runner_id = "run";
    // Long enough that periodic heartbeats stay out of the messages a short test looks at.
    settings_.heartbeat_interval = std::chrono::hours(1);
    client_ = link::runner::NewRunnerClient(settings_, {.access_key = "k3y"});
    runner_ = link::runner::NewRunner(
        client_, pool_, std::move(mnex), settings_,
        {link::stream::WithClock<ServerRunnerMessage>(clock_, [] { return 0.5; })});
    runner_->Connect(ctx_);
    stream_ = server_.Accept(Within());
    // A throw here skips ~RunnerHarness, so clean-up is then left to the members' own destructors.
    if (stream_ == nullptr) throw Error("the runner did not connect");
  }
  ~RunnerHarness() {
    // The runner is cancelled and destroyed while the server, clock and stream it works with still
    // exist.
    ctx_.Cancel();
    runner_.reset();
  }

  FakeRunStream& stream() { return *stream_; }
  std::shared_ptr<FakeRunStream> AcceptNext() {
    // Replaces the current stream even when no call came in time. Check the result for null before
    // using stream(), Send or Finish, which dereference it.
    stream_ = server_.Accept(Within());
    return stream_;
  }
  // ASSERT_TRUE returns from this function only, so after a failed write the caller still carries
  // on, and Run goes on to wait in Finish.
  void Send(const ServerRunnerMessage& m) { ASSERT_TRUE(stream_->Send(m)); }

  // Waits for the end of request `id` and returns everything received.
  std::vector<RunnerMessage> Finish(const std::string& id) {
    // A timeout records a failure and still returns what has arrived. The list covers the whole
    // stream, earlier requests included.
    auto done = stream_->WaitFor(Within(), 1, FinalAckOf(id));
    EXPECT_EQ(done.size(), 1u) << "no final acknowledgement of " << id;
    return stream_->Received();
  }
  // Sends `m` and returns the final acknowledgement's details and the result
  // (when one came), once both are due.
  struct Outcome {
    // Stays unspecified when no final acknowledgement came.
    sentrel_stream::v1::Status status = sentrel_stream::v1::STATUS_UNSPECIFIED;
    std::string details;
    std::optional<sentrel_stream::v1::SQLMessageResponseMessage> result;
  };
  Outcome Run(const ServerRunnerMessage& m) {
    Send(m);
    Outcome o;
    auto all = Finish(m.message_id());
    // The last match wins. Ids must be fresh on each stream: if "1" is used twice, Finish is
    // satisfied at once by the first acknowledgement of "1", and the outcome may be the old one.
    for (const auto& r : all) {
      if (FinalAckOf(m.message_id())(r)) {
        o.status = r.ack().status();
        o.details = r.ack().details();
      }
      if (SqlFor(m.correlation_id())(r)) o.result = r.sql();
    }
    return o;
  }

  CancelableContext& ctx() { return ctx_; }
  FakeClock& clock() { return clock_; }
  link::runner::Runner& runner() { return *runner_; }

 private:
  // Members are destroyed in reverse order, so the server and the clock, declared first, outlive
  // the runner.
  FakeRunServer server_;
  FakeClock clock_;
  std::shared_ptr<db::Pgx> pool_;
  config::RunnerConfiguration settings_;
  link::runner::RunnerClient client_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::unique_ptr<link::runner::Runner> runner_;
  std::shared_ptr<FakeRunStream> stream_;
};

}  // namespace sentrel::testing
