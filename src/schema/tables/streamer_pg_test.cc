// The streamer's passes on a server of its own (the mimic tree, for the
// analytics extension), with the server's hashes from the fake platform
// server and its messages forwarded by Consume over a runner stream to a
// fake Run server.
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/error.h"
#include "db/connect.h"
#include "schema/exporter/schema_streamer.h"
#include "schema/tables/collect.h"
#include "schema/tables/postgres_schema_streamer.h"
#include "schema/tables/table_streaming.h"
#include "testing/fake_clock.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"
#include "testing/pg_mimic/pg_mimic.h"
#include "testing/runner/runner_harness.h"
#include "testing/test_scheduler.h"

namespace sentrel::schema::tables {
namespace {

namespace pb = ::sentr::api::private_;
using testing::Within;

// Swaps the database name in the cluster's DSN, which must contain "/sentrel_test?". The slash and
// the name take 13 characters, so the tail starts at the question mark: "/sentrel_test?x" with
// "app" becomes "/app?x".
std::string DsnFor(const testing::PostgresCluster& c, const std::string& db) {
  std::string dsn = c.dsn();
  size_t at = dsn.find("/sentrel_test?");
  return dsn.substr(0, at + 1) + db + dsn.substr(at + 13);
}

// Opens a connection for this one call, over the cluster's socket and as postgres, whom a revoked
// CONNECT does not stop. It closes on return and so holds no session on the database.
void RunAsSuperuser(const testing::PostgresCluster& c, const std::string& db,
                    const std::string& sql) {
  db::PooledConn conn =
      db::OpenConn(Within(), db::ParseConfig(fmt::format("host={} port={} user=postgres dbname={}",
                                                         c.socket_dir(), c.port(), db)));
  conn.Exec(Within(), sql);
}

// What a message stands for, in a form that sorts.
std::string Describe(const RunnerMessage& m) {
  // A changed table is named by the name inside its record, a deleted one by the message's own
  // field, since a deletion carries no record.
  switch (m.message_case()) {
    case RunnerMessage::kTableSchema:
      return fmt::format("table {}.{}.{}", m.table_schema().database_name(),
                         m.table_schema().schema_name(), m.table_schema().schema().name());
    case RunnerMessage::kDeleteTableSchema:
      return fmt::format("delete {}.{}.{}", m.delete_table_schema().database_name(),
                         m.delete_table_schema().schema_name(),
                         m.delete_table_schema().table_name());
    case RunnerMessage::kCatalog:
      return fmt::format("catalog {}.{}", m.catalog().catalog().database_name(),
                         m.catalog().catalog().name());
    case RunnerMessage::kDeleteCatalog:
      return fmt::format("delete catalog {}.{}", m.delete_catalog().database_name(),
                         m.delete_catalog().catalog_name());
    default:
      return "other";
  }
}

// Picks out what reaches the stream through the test's forwarder, the echo markers included; other
// messages of the runner do not count towards a pass.
bool Streamed(const RunnerMessage& m) {
  return m.has_table_schema() || m.has_delete_table_schema() || m.has_catalog() ||
         m.has_delete_catalog() || m.has_echo();
}

// `same` and `changed` are plain tables that differ only in what the server claims to know of
// them. sales and sales_1 carry the extension's data for a partitioned table and for a partition.
// The catalogs cover options with a number among them (`lake`), empty options with a null status
// (`cold`), and options nested 300 deep (`deep`).
constexpr const char* kApp = R"sql(
CREATE EXTENSION frov;
CREATE TABLE same (id int PRIMARY KEY);
CREATE TABLE changed (id int);
CREATE TABLE sales (id int, at date) PARTITION BY RANGE (at);
CREATE TABLE sales_1 PARTITION OF sales FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');
INSERT INTO frov.tiered_fixture (relid, partition_increment, retention, analytics_offload,
                                 replication_enabled)
  VALUES ('sales', '1 day', '30 days', '7 days', true);
INSERT INTO frov.analytics_fixture (relid, format, replication_status, storage_location_name,
                                    storage_location_path, catalog_name, catalog_namespace,
                                    catalog_table)
  VALUES ('sales_1', 'iceberg', 'enabled', 's3', '/bucket', 'lake', 'ns', 't_sales');
INSERT INTO frov.catalog_fixture VALUES
  ('lake', 'iceberg', '{"url": "http://a", "warehouse": 5}', now(), 'attached'),
  ('cold', 'delta', '{}', NULL, NULL),
  ('deep', 'delta', (repeat('{"a":', 300) || '1' || repeat('}', 300))::jsonb, NULL, NULL);
)sql";

// Walks one streamer through a series of passes on a single server: the first comparison, an idle
// pass, changes, a dropped table, a dropped extension, a failed reload and a good one. Each step
// builds on the hashes the step before left behind, so their order matters.
TEST(TableSchemaStreamerTest, PassesSendWhatChangedAndWhatWentAway) {
  testing::PostgresCluster cluster(testing::MimicClusterOptions({}));
  for (const char* sql : {"CREATE DATABASE app", "CREATE DATABASE locked",
                          "REVOKE CONNECT ON DATABASE locked FROM PUBLIC"}) {
    // One call per statement: CREATE DATABASE cannot run inside a transaction block, and a string
    // of several statements runs as one.
    RunAsSuperuser(cluster, "postgres", sql);
  }
  RunAsSuperuser(cluster, "app", kApp);

  // The server knows `same` as it is, `changed` in an older form, and tables
  // that are gone or that sit in a database the login may not read.
  std::string same_hash;
  {
    db::PooledConn conn = db::OpenConn(Within(), db::ParseConfig(DsnFor(cluster, "app")));
    // The hash comes from the same collection and hash functions the streamer uses, so it matches
    // unless the table changes. The returned temporary lives until the loop ends, since the loop
    // binds to a member of it.
    for (auto& t : CollectDatabase(Within(), conn, "app", conn.ServerVersion()).tables) {
      if (t.table_name == "same") same_hash = schema::Hash(&t.record);
    }
  }
  // Also shows that the table was found, as same_hash would be empty otherwise; 32 bytes is the
  // length of a SHA-256 digest.
  ASSERT_EQ(same_hash.size(), 32u);
  testing::FakeServer server;
  pb::ListTableHashesResponse known;
  auto add = [&](const std::string& db, const std::string& table, const std::string& hash) {
    auto* e = known.add_data();
    e->set_database_name(db);
    e->set_schema_name("public");
    e->set_table_name(table);
    e->set_hash(hash);
  };
  // Only `same` gets its real hash. The fillers make `changed` differ from the server's copy,
  // while `gone` and `kept` match no table the pass collects.
  add("app", "same", same_hash);
  add("app", "changed", std::string(32, '\0'));
  add("app", "gone", std::string(32, '\1'));
  add("locked", "kept", std::string(32, '\2'));
  // Set before Start, which loads the hashes itself here because load_hashes_in_passes is left
  // false.
  server.list_table_hashes().Respond(known);

  testing::LogCapture logs;
  testing::RunnerHarness h(db::Connect(Within(), cluster.dsn(), "sentrel-runner"));
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock);
  schema::exporter::SchemaStreamer forwarder([&](const RunnerMessage& m) { h.runner().Send(m); });
  PostgresSchemaStreamer streamer({{"proj", "clu", "res"}, cluster.dsn()},
                                  NewGrpcTableHashClient(grpc::CreateChannel(
                                      server.address(), grpc::InsecureChannelCredentials())),
                                  scheduler);
  CancelableContext ctx = WithCancel(Context::Background());
  // Two parameters select the Deliver overload, as an Attempt function would be called with three.
  // The result true lets the pass go on.
  streamer.Start(ctx, [&](const Context& c, const RunnerMessage& m) {
    forwarder.Stream(c, m);
    return true;
  });
  // Declared after the streamer, so it cancels first on leaving the test, early returns from an
  // ASSERT included. The streamer's destructor waits for a pass under way, and an ended Context
  // keeps that wait short.
  struct CancelOnExit {
    CancelableContext& ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancel_on_exit{ctx};

  // A pass has ended when the streamer waits for the next one; a marker sent
  // down the same stream then arrives after everything the pass sent.
  TimePoint pass_start = clock.Now();
  // Both are running totals, because the harness keeps the messages of earlier passes. `seen`
  // counts the forwarded messages already handed out, markers among them.
  size_t markers = 0, seen = 0;
  auto pass = [&]() {
    // The fake clock stands still while a pass runs, so its end is also pass_start and the next
    // pass is due exactly one interval later.
    clock.WaitForSleeperUntil(pass_start + PostgresSchemaStreamer::kPassInterval);
    RunnerMessage marker;
    marker.mutable_echo()->set_content("marker");
    forwarder.Stream(Within(), marker);
    ++markers;
    EXPECT_EQ(h.stream()
                  .WaitFor(Within(), markers, [](const RunnerMessage& m) { return m.has_echo(); })
                  .size(),
              markers);
    auto all = h.stream().Received();
    std::vector<RunnerMessage> streamed;
    for (const auto& m : all) {
      if (Streamed(m)) streamed.push_back(m);
    }
    // Leaves out the closing marker. The first pass gives 7 messages and a marker, so 7 are
    // returned and `seen` becomes 8; an idle pass adds one marker, and the range from 8 to 8 is
    // empty.
    std::vector<RunnerMessage> out(streamed.begin() + seen, streamed.end() - 1);
    seen = streamed.size();
    return out;
  };
  // A multiset ignores the order of the messages but still shows one that was sent twice.
  auto described = [](const std::vector<RunnerMessage>& ms) {
    std::multiset<std::string> out;
    for (const auto& m : ms) out.insert(Describe(m));
    return out;
  };
  // Moves pass_start and the clock together, as pass() derives the next due time from pass_start.
  // To be called when the streamer is asleep, which is how pass() leaves it.
  auto next = [&](Duration wait = PostgresSchemaStreamer::kPassInterval) {
    pass_start += wait;
    clock.Advance(wait);
  };

  std::vector<RunnerMessage> first = pass();
  // `same` is missing because its hash agrees, and locked.public.kept because a database without
  // CONNECT keeps its known hashes and yields no deletion.
  EXPECT_EQ(described(first), (std::multiset<std::string>{
                                  "table app.public.changed", "table app.public.sales",
                                  "table app.public.sales_1", "delete app.public.gone",
                                  "catalog app.lake", "catalog app.cold", "catalog app.deep"}));
  for (const auto& m : first) {
    // The streamer sets no message id, so it was added on the way to the stream; 36 characters is
    // the length of a UUID in text form.
    EXPECT_EQ(m.message_id().size(), 36u);
    if (m.has_table_schema()) {
      EXPECT_EQ(m.table_schema().project_id() + m.table_schema().cluster_id() +
                    m.table_schema().resource_id(),
                "projclures");
    }
    if (Describe(m) == "table app.public.sales") {
      const auto& t = m.table_schema().schema();
      EXPECT_EQ(t.partition().partition_key(), "RANGE (at)");
      const auto& tt = t.frov().tiered_table();
      EXPECT_EQ(tt.partition_increment() + "|" + tt.retention() + "|" + tt.analytics_offload(),
                "1 day|30 days|7 days");
      EXPECT_TRUE(tt.replication_enabled());
    }
    if (Describe(m) == "table app.public.sales_1") {
      const auto& t = m.table_schema().schema();
      EXPECT_EQ(t.parent().table_name(), "sales");
      // The partition shows the key of its parent, as it has none of its own.
      EXPECT_EQ(t.partition().partition_key(), "RANGE (at)");
      EXPECT_EQ(t.frov().format(), ::sentrel_stream::v1::FROVMeta::ICEBERG);
      EXPECT_EQ(t.frov().sync_status(), ::sentrel_stream::v1::ENABLED);
      EXPECT_EQ(t.frov().storage_location().path(), "/bucket");
      EXPECT_EQ(t.frov().catalog_attachment().name() + "/" +
                    t.frov().catalog_attachment().namespace_() + "/" +
                    t.frov().catalog_attachment().table_name(),
                "lake/ns/t_sales");
    }
    if (Describe(m) == "catalog app.lake") {
      const auto& c = m.catalog().catalog();
      EXPECT_EQ(c.url(), "http://a");
      // The option is the JSON number 5 and arrives as text.
      EXPECT_EQ(c.warehouse(), "5");
      EXPECT_EQ(c.sync_status(), ::sentrel_stream::v1::ATTACHED);
    }
    if (Describe(m) == "catalog app.cold") {
      // An option that is not there leaves the field unset, and a null status maps to the
      // unspecified value.
      EXPECT_FALSE(m.catalog().catalog().has_url());
      EXPECT_EQ(m.catalog().catalog().sync_status(),
                ::sentrel_stream::v1::CATALOG_SYNC_UNSPECIFIED);
    }
  }
  // The server listed no hash for the sales tables, which is logged as an empty server_hash.
  EXPECT_TRUE(logs.Has("hash changed, sending", "server_hash", ""));
  // Options nested past the parser's bound stay out of the catalog's hash.
  EXPECT_EQ(logs.Count("catalog options are not usable JSON, leaving them out of its hash"), 1);
  EXPECT_TRUE(logs.Has("skipping database without CONNECT privilege", "database_name", "locked"));

  next();
  // The comparison is now with the hashes of the first pass, not with those the server listed at
  // the start; `gone` is therefore not deleted a second time.
  EXPECT_TRUE(pass().empty()) << "an unchanged server sends nothing";

  RunAsSuperuser(cluster, "app",
                 "ALTER TABLE changed ADD COLUMN note text;"
                 "UPDATE frov.catalog_fixture SET options = '{\"url\": \"http://b\"}' "
                 "WHERE name = 'lake'");
  next();
  std::vector<RunnerMessage> altered = pass();
  // The other two catalogs and the sales tables keep their hashes and stay out.
  ASSERT_EQ(described(altered),
            (std::multiset<std::string>{"table app.public.changed", "catalog app.lake"}));
  for (const auto& m : altered) {
    if (m.has_table_schema()) {
      EXPECT_EQ(m.table_schema().schema().columns().count("note"), 1u);
    }
    if (m.has_catalog()) {
      EXPECT_EQ(m.catalog().catalog().url(), "http://b");
    }
  }

  RunAsSuperuser(cluster, "app", "DROP TABLE changed");
  next();
  EXPECT_EQ(described(pass()), (std::multiset<std::string>{"delete app.public.changed"}));

  RunAsSuperuser(cluster, "app", "DROP EXTENSION frov");
  next();
  std::vector<RunnerMessage> dropped = pass();
  // Besides the three deletions, both sales tables are sent again: their records lose the
  // extension's part, which changes their hashes.
  EXPECT_EQ(described(dropped),
            (std::multiset<std::string>{"delete catalog app.lake", "delete catalog app.cold",
                                        "delete catalog app.deep", "table app.public.sales",
                                        "table app.public.sales_1"}));
  for (const auto& m : dropped) {
    if (m.has_table_schema()) {
      EXPECT_FALSE(m.table_schema().schema().has_frov());
    }
  }

  // Four hours on, the server's hashes are read again: a failed read skips
  // the pass, the next one compares with what the server now holds.
  server.list_table_hashes().Fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  // The extra second puts the age of the last load beyond four hours whatever time the earlier
  // steps took. The same jump makes the next pass due.
  next(PostgresSchemaStreamer::kReloadInterval + std::chrono::seconds(1));
  EXPECT_TRUE(pass().empty());
  // The text says "update" because an earlier load succeeded; before the first one it would say
  // "load".
  EXPECT_EQ(logs.Count("failed to update table hashes"), 1);
  // Entry 0 is `same`, the first one added. Its table has not changed, so only the reloaded hash
  // can cause it to be sent.
  known.mutable_data(0)->set_hash(std::string(32, '\3'));  // `same` as the server now has it
  server.list_table_hashes().Respond(known);
  // One normal interval is enough: the failed load left the time of the last load alone, so the
  // reload is still due.
  next();
  // The reloaded list replaces what the passes had learned. `same` differs, the sales tables are
  // not on the list, and `changed` and `gone` are listed but no longer exist. `kept` is again
  // carried over.
  EXPECT_EQ(described(pass()),
            (std::multiset<std::string>{"table app.public.same", "table app.public.sales",
                                        "table app.public.sales_1", "delete app.public.changed",
                                        "delete app.public.gone"}));
}

// Runs the assembled TableStreaming, with its own forwarding, from a real table to the runner's
// stream, then checks that destroying it leaves nothing scheduled.
TEST(TableStreamingTest, ForwardsOverTheRunnerUntilDestroyed) {
  testing::PostgresCluster cluster;
  db::OpenConn(Within(), db::ParseConfig(cluster.dsn()))
      .Exec(Within(), "CREATE TABLE orders (id int PRIMARY KEY)");
  testing::FakeServer server;
  testing::RunnerHarness h(db::Connect(Within(), cluster.dsn(), "sentrel-runner"));
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock);
  auto streaming = TableStreaming::Start(
      Context::Background(), {{"proj", "clu", "res"}, cluster.dsn()},
      NewGrpcTableHashClient(
          grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials())),
      [&](const RunnerMessage& m) { h.runner().Send(m); }, scheduler);
  ASSERT_NE(streaming, nullptr);
  // The predicate picks the message for orders, whatever else the pass sends.
  auto got = h.stream().WaitFor(Within(), 1, [](const RunnerMessage& m) {
    return m.has_table_schema() && m.table_schema().schema().name() == "orders";
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].table_schema().database_name(), "sentrel_test");
  EXPECT_EQ(got[0].table_schema().schema().constraints(0).type(),
            ::sentrel_stream::v1::Constraint::PRIMARY);
  // The passes end with the object, the streamer waiting for its next pass.
  scheduler.WaitIdle(1);
  streaming.reset();
  // No entry is left on the scheduler, so no later pass can run against the destroyed object.
  EXPECT_EQ(scheduler.scheduler().Waiting(), 0u);
}

// The runner's stream as a TableStreaming sees it: records every attempt
// (what it stands for and its message id), failing the first `failures`.
class FlakyStream {
 public:
  explicit FlakyStream(int failures) : failures_(failures) {}

  // The returned function refers to this object, which must therefore outlive the streaming that
  // calls it; the tests declare the stream first.
  schema::exporter::SchemaStreamer::SendFunc Send() {
    return [this](const RunnerMessage& m) {
      std::lock_guard lock(mu_);
      // Recorded before the possible throw, so failed attempts are in the list as well.
      attempts_.push_back(Describe(m));
      ids_.insert(m.message_id());
      cv_.notify_all();
      // Counts down to 0 and then stays there: with 2, attempts one and two throw and the third
      // goes through.
      if (failures_ != 0) {
        --failures_;
        throw Error("stream down");
      }
    };
  }
  // Blocks until `n` attempts were made (20 s real time at most).
  std::vector<std::string> WaitForAttempts(size_t n) {
    // Returns whatever was attempted so far, which can be more than `n`. It waits in real time
    // because the sends happen on the pool's thread.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return attempts_.size() >= n; }))
        << attempts_.size() << " attempts, not " << n;
    return attempts_;
  }
  size_t Attempts() {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }
  // Counts distinct message ids, so it equals the number of attempts only when no retry reused an
  // id.
  size_t Ids() {
    std::lock_guard lock(mu_);
    return ids_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int failures_;
  std::vector<std::string> attempts_;
  std::set<std::string> ids_;
};

// Compares a run whose first message fails twice with an undisturbed one, on a pool of a single
// thread. While the pass waits for its retry that thread has to serve another entry, and
// afterwards the messages must follow in their usual order.
TEST(TableStreamingTest, RetriesWaitOnTheSchedulerWithoutHoldingAPoolThread) {
  testing::PostgresCluster cluster;
  db::OpenConn(Within(), db::ParseConfig(cluster.dsn()))
      .Exec(Within(), "CREATE TABLE orders (id int); CREATE TABLE items (id int)");
  testing::FakeServer server;
  auto hashes = NewGrpcTableHashClient(
      grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
  const StreamerOptions options{{"proj", "clu", "res"}, cluster.dsn()};

  // What a pass sends when every send goes through.
  std::vector<std::string> clean;
  {
    testing::FakeClock clock;
    testing::TestScheduler scheduler(clock, 1);
    FlakyStream stream(0);
    auto streaming =
        TableStreaming::Start(Context::Background(), options, hashes, stream.Send(), scheduler);
    ASSERT_NE(streaming, nullptr);
    // Idle means that the pass is over and the next one is waiting, so the list taken afterwards
    // is the whole pass.
    scheduler.WaitIdle(1);
    clean = stream.WaitForAttempts(2);
  }
  ASSERT_GE(clean.size(), 2u);

  testing::LogCapture logs;
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock, 1);  // one pool thread for every entry
  // Both failures fall on the first message, as the pass does not move on until that message has
  // gone out or been given up.
  FlakyStream stream(2);
  auto streaming =
      TableStreaming::Start(Context::Background(), options, hashes, stream.Send(), scheduler);
  ASSERT_NE(streaming, nullptr);
  stream.WaitForAttempts(1);
  // The fake clock has not moved since the start, so this is the time of the failed attempt even
  // though it is read later.
  const TimePoint failed = clock.Now();

  // Another database's work comes due while the pass waits for its retry:
  // the only pool thread is free to run it before that retry.
  std::mutex mu;
  std::condition_variable cv;
  // Stays unset until the other entry has run, which is what the wait below looks for.
  std::optional<size_t> attempts_when_other_ran;
  auto other_run = [&](const Context&) -> std::optional<TimePoint> {
    std::lock_guard lock(mu);
    attempts_when_other_ran = stream.Attempts();
    cv.notify_all();
    // An empty result ends this entry; from then on the pass is the only one on the scheduler.
    return std::nullopt;
  };
  // Due one second after the failure, well before the retry at five seconds.
  Scheduler::Handle other = scheduler.scheduler().Schedule(
      Context::Background(), failed + std::chrono::seconds(1), other_run);
  // Both entries are waiting now, the paused pass and the other one. Moving the clock earlier
  // could find the pass still at work.
  scheduler.WaitIdle(2);
  clock.Advance(std::chrono::seconds(1));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
                            [&] { return attempts_when_other_ran.has_value(); }));
    EXPECT_EQ(*attempts_when_other_ran, 1u) << "the waiting pass held the pool's thread";
  }

  // The retries come at Stream's delays: 5 s, then 10 s, each with up to
  // 100 ms of jitter.
  TimePoint last = failed;
  // Round 0 expects 5 to 5.1 s after the first failure, round 1 expects 10 to 10.1 s after the
  // second.
  for (int k = 0; k < 2; ++k) {
    scheduler.WaitIdle(1);
    // Measured from the last attempt and not from the present time, as the clock has already moved
    // one second for the other entry.
    Duration wait = *clock.NextWakeUp() - last;
    EXPECT_GE(wait, std::chrono::seconds(5) * (1 << k)) << "before attempt " << k + 1;
    EXPECT_LE(wait, std::chrono::seconds(5) * (1 << k) + std::chrono::milliseconds(100))
        << "before attempt " << k + 1;
    // Moves exactly to the wake-up, so the size of the jitter does not matter.
    clock.Advance(*clock.NextWakeUp() - clock.Now());
    last = clock.Now();
    // One attempt came before the loop and one is added per round: 2 after the first, 3 after the
    // second, which is the one that succeeds.
    stream.WaitForAttempts(k + 2);
  }
  // The pass goes on with the rest, in order, and the next is 60 s after it.
  scheduler.WaitIdle(1);
  EXPECT_EQ(*clock.NextWakeUp() - clock.Now(), PostgresSchemaStreamer::kPassInterval);
  std::vector<std::string> sent = stream.WaitForAttempts(clean.size() + 2);
  // The first message appears three times, twice failed and once sent, followed by the rest of the
  // undisturbed pass; hence the two extra attempts waited for.
  std::vector<std::string> expected{clean[0], clean[0]};
  expected.insert(expected.end(), clean.begin(), clean.end());
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(stream.Ids(), sent.size());  // a fresh envelope on every attempt
  EXPECT_EQ(logs.Count("failed to send table schema"), 2);
  // This entry belongs to a message that is given up, which did not happen here.
  EXPECT_EQ(logs.Count("error streaming table schema message"), 0);
}

// Hashes loaded in the passes: Start waits on no server call, a load that
// fails ends its pass and the next pass loads again, a page a run, before it
// compares the tables with what was loaded.
TEST(TableStreamingTest, HashesLoadedInThePassesAreTriedAgainAtTheNextPass) {
  testing::PostgresCluster cluster;
  db::OpenConn(Within(), db::ParseConfig(cluster.dsn()))
      .Exec(Within(), "CREATE TABLE orders (id int PRIMARY KEY)");
  testing::FakeServer server;
  // Atomic because the handler runs on the server's threads while the test reads the count.
  std::atomic<int> calls{0};
  server.list_table_hashes().Handle(
      [&](const testing::ReceivedCall<pb::ListTableHashesRequest>& call,
          pb::ListTableHashesResponse* out) {
        // The first call fails and so costs the first pass; the calls after it succeed.
        if (calls++ == 0) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "not yet");
        auto* e = out->add_data();
        e->set_database_name("sentrel_test");
        e->set_schema_name("public");
        // The table name carries the page number, so a page that was skipped shows up as a missing
        // deletion.
        e->set_table_name(fmt::format("gone_{}", call.request.page_index()));
        e->set_hash("h");
        // Pages 0 and 1 announce a further page and page 2 ends the load. Page 1 also answers with
        // 1, yet the streamer asks for page 2, since it counts the pages itself.
        if (call.request.page_index() < 2) out->set_next_page_index(1);
        return grpc::Status::OK;
      });
  testing::LogCapture logs;
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock, 1);
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> sent;
  StreamerOptions options{{"proj", "clu", "res"}, cluster.dsn()};
  options.load_hashes_in_passes = true;
  auto streaming = TableStreaming::Start(
      Context::Background(), options,
      NewGrpcTableHashClient(
          grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials())),
      [&](const RunnerMessage& m) {
        std::lock_guard lock(mu);
        // The notification below goes out for other messages too; the waiter checks its condition
        // again each time.
        if (m.has_table_schema() || m.has_delete_table_schema()) sent.insert(Describe(m));
        cv.notify_all();
      },
      scheduler);
  ASSERT_NE(streaming, nullptr);
  ASSERT_TRUE(logs.WaitForEntry("failed to load table hashes", "resource_id", "res"));
  scheduler.WaitIdle(1);
  // A failed load waits for the full interval and is not retried at once.
  EXPECT_EQ(*clock.NextWakeUp() - clock.Now(), PostgresSchemaStreamer::kPassInterval);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(sent.empty()) << "a pass went on without the server's hashes";
  }
  // One step of the clock suffices for all three pages, because the runs between them have a wait
  // of zero.
  clock.Advance(PostgresSchemaStreamer::kPassInterval);
  const std::set<std::string> want{
      "table sentrel_test.public.orders", "delete sentrel_test.public.gone_0",
      "delete sentrel_test.public.gone_1", "delete sentrel_test.public.gone_2"};
  std::unique_lock lock(mu);
  // std::includes needs both ranges sorted, which a std::set guarantees. It accepts additional
  // messages, as only the four wanted ones matter.
  EXPECT_TRUE(cv.wait_for(
      lock, std::chrono::seconds(20),
      [&] { return std::includes(sent.begin(), sent.end(), want.begin(), want.end()); }))
      << "sent: " << sent.size();
  // One failed call and three pages.
  EXPECT_EQ(calls.load(), 4);
}

// What a runner sent on a stream that went down, or that its dispatcher
// dropped, may never have reached the server: the pass after the runner's
// stream reconnected loads the server's hashes again and sends what the
// server lacks, where the pass before it, on the same stream, sent nothing.
TEST(TableStreamingTest, APassAfterTheRunnerReconnectedSendsWhatTheServerLacks) {
  testing::PostgresCluster cluster;
  db::OpenConn(Within(), db::ParseConfig(cluster.dsn()))
      .Exec(Within(), "CREATE TABLE orders (id int PRIMARY KEY); CREATE TABLE items (id int)");
  testing::FakeServer server;  // it knows no table: every message was lost
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock, 1);
  std::mutex mu;
  std::multiset<std::string> sent;
  // Read by the passes on the pool's thread and set by the test.
  std::atomic<uint64_t> reconnects{0};
  StreamerOptions options{{"proj", "clu", "res"}, cluster.dsn()};
  options.reconnects = [&] { return reconnects.load(); };
  auto streaming = TableStreaming::Start(
      Context::Background(), options,
      NewGrpcTableHashClient(
          grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials())),
      [&](const RunnerMessage& m) {
        std::lock_guard lock(mu);
        if (m.has_table_schema()) sent.insert(Describe(m));
      },
      scheduler);
  ASSERT_NE(streaming, nullptr);
  // Waits until the pass has ended and takes its messages out of `sent`, so the next call sees
  // only what came later.
  auto pass = [&] {
    scheduler.WaitIdle(1);
    std::lock_guard lock(mu);
    std::multiset<std::string> out;
    out.swap(sent);
    return out;
  };
  const std::multiset<std::string> both{"table sentrel_test.public.items",
                                        "table sentrel_test.public.orders"};
  EXPECT_EQ(pass(), both);
  clock.Advance(PostgresSchemaStreamer::kPassInterval);
  // The server still lists nothing, but without a reconnect the hashes of the previous pass count
  // and no load is made.
  EXPECT_EQ(pass(), std::multiset<std::string>{});
  EXPECT_EQ(server.list_table_hashes().Calls().size(), 1u);

  // The count now differs from the one noted at the last load, which makes a reload due long
  // before four hours are over.
  reconnects = 1;
  clock.Advance(PostgresSchemaStreamer::kPassInterval);
  // The reload returns an empty list in place of the learned hashes, so both tables are new again.
  EXPECT_EQ(pass(), both);
  EXPECT_EQ(server.list_table_hashes().Calls().size(), 2u);
  clock.Advance(PostgresSchemaStreamer::kPassInterval);
  EXPECT_EQ(pass(), std::multiset<std::string>{});
  // The load noted the new count, so a single reconnect causes a single reload.
  EXPECT_EQ(server.list_table_hashes().Calls().size(), 2u);
}

// Destroys the streaming while its first message waits for a retry. The message is then reported
// as not sent, once, without another call of the send function.
TEST(TableStreamingTest, DestroyedWhileARetryWaitsMakesNoFurtherAttempt) {
  testing::PostgresCluster cluster;
  db::OpenConn(Within(), db::ParseConfig(cluster.dsn()))
      .Exec(Within(), "CREATE TABLE orders (id int)");
  testing::FakeServer server;
  testing::LogCapture logs;
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock, 1);
  FlakyStream stream(std::numeric_limits<int>::max());  // never up
  auto streaming =
      TableStreaming::Start(Context::Background(), {{"proj", "clu", "res"}, cluster.dsn()},
                            NewGrpcTableHashClient(grpc::CreateChannel(
                                server.address(), grpc::InsecureChannelCredentials())),
                            stream.Send(), scheduler);
  ASSERT_NE(streaming, nullptr);
  stream.WaitForAttempts(1);
  // The failed pass must have returned and be waiting on the scheduler, or the reset would meet it
  // in the middle of a run.
  scheduler.WaitIdle(1);
  streaming.reset();
  EXPECT_EQ(scheduler.scheduler().Waiting(), 0u);
  // Far beyond any retry delay or pass interval, so an entry left behind would have come due.
  clock.Advance(std::chrono::hours(1));
  // Returns at once, as one attempt is already recorded; the size shows that no second one
  // followed.
  EXPECT_EQ(stream.WaitForAttempts(1).size(), 1u);
  EXPECT_EQ(logs.Count("failed to send table schema"), 1);
  auto errors = logs.Values("error streaming table schema message", "error");
  ASSERT_EQ(errors.size(), 1u);
  // The text joins the ended Context with the error of the last attempt, so the cause of the delay
  // is not lost.
  EXPECT_EQ(errors[0], "table schema message not sent: context canceled: stream down");
  EXPECT_EQ(logs.Count("stopping postgresql table schema streamer"), 1);
}

// Two databases' streamers on one server, on one pool thread: A's pass stops
// at its first message (a retry wait) after collecting `one`, B's pass runs
// whole, then A's goes on. Each reports every database of the server under
// its own identifiers, each as read during its own pass: B reads `one` again
// (A's read is older than B's pass), and A takes B's read of `two`, which
// was made during A's pass.
TEST(TableSchemaStreamerTest, PassesOfOneServerShareReadsMadeDuringThem) {
  testing::PostgresCluster cluster;
  for (const char* sql : {"CREATE DATABASE aaa_one", "CREATE DATABASE aaa_two"}) {
    RunAsSuperuser(cluster, "postgres", sql);
  }
  RunAsSuperuser(cluster, "aaa_one", "CREATE TABLE t1 (id int); GRANT ALL ON t1 TO PUBLIC");
  RunAsSuperuser(cluster, "aaa_two", "CREATE TABLE t2 (id int); GRANT ALL ON t2 TO PUBLIC");
  testing::FakeServer server;
  auto hashes = NewGrpcTableHashClient(
      grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
  // One object given to both streamers; with one each, neither would see the other's reads.
  auto shared = std::make_shared<db::SharedReads>();
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock, 1);

  std::mutex mu;                                         // guards what the attempts record
  // Columns are merged over the messages received, so "late" stays visible if any message for that
  // table carried it.
  std::map<std::string, std::set<std::string>> columns;  // "<resource> <table>" -> columns
  bool a_waited = false;
  auto record = [&](const std::string& resource, const RunnerMessage& m) {
    if (!m.has_table_schema()) return;
    EXPECT_EQ(m.table_schema().resource_id(), resource);
    std::set<std::string>& c = columns[resource + " " + m.table_schema().schema().name()];
    for (const auto& [name, _] : m.table_schema().schema().columns()) c.insert(name);
  };
  PostgresSchemaStreamer a({{"proj", "clu", "a"}, DsnFor(cluster, "aaa_one"), shared}, hashes,
                           scheduler);
  PostgresSchemaStreamer b({{"proj", "clu", "b"}, DsnFor(cluster, "aaa_two"), shared}, hashes,
                           scheduler);
  CancelableContext ctx = WithCancel(Context::Background());
  struct CancelOnExit {
    CancelableContext& ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancel_on_exit{ctx};
  a.Start(ctx, [&](const Context&, const RunnerMessage& m, int) -> std::optional<Duration> {
    std::lock_guard lock(mu);
    // std::exchange returns the old value: the first call finds false and asks for a second's
    // wait, later calls find true and let the message go.
    if (!std::exchange(a_waited, true)) return std::chrono::seconds(1);
    record("a", m);
    return std::nullopt;
  });
  scheduler.WaitIdle(1);
  // Comes after A has read aaa_one and before B starts. A column seen by B but not by A shows that
  // B made a read of its own.
  RunAsSuperuser(cluster, "aaa_one", "ALTER TABLE t1 ADD COLUMN late int");
  b.Start(ctx, [&](const Context&, const RunnerMessage& m, int) -> std::optional<Duration> {
    std::lock_guard lock(mu);
    record("b", m);
    return std::nullopt;
  });
  // Two entries are waiting: A's retry and B's next pass, the latter a full interval away.
  scheduler.WaitIdle(2);
  // Comes after B has read aaa_two. If A read that database for itself on resuming, it would see
  // the new column.
  RunAsSuperuser(cluster, "aaa_two", "ALTER TABLE t2 ADD COLUMN late int");
  // Reaches A's retry but not B's next pass, so only A runs.
  clock.Advance(std::chrono::seconds(1));
  scheduler.WaitIdle(2);

  std::lock_guard lock(mu);
  // A reports t1 from its own read before the change and t2 from B's read, so neither has "late".
  // B has it on t1, which it read after the change, and not on t2, which was changed afterwards.
  EXPECT_EQ(columns, (std::map<std::string, std::set<std::string>>{
                         {"a t1", {"id"}},
                         {"a t2", {"id"}},
                         {"b t1", {"id", "late"}},
                         {"b t2", {"id"}},
                     }));
  // The shared results are released with the passes that used them and do not pile up between
  // passes.
  EXPECT_EQ(shared->Kept(), 0u) << "no pass is under way";
}

}  // namespace
}  // namespace sentrel::schema::tables
