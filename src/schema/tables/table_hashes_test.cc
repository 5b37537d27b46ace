/*
 * Tests the paged hash load against a fake server, and how the schema streamers behave when that
 * load fails. The fixture scripts the server's answers, and the tests then check the resulting
 * map, the recorded requests or the error that comes out. Handlers must be installed before a load
 * starts, and they stay in place for later loads in the same test.
 */
#include "schema/tables/table_hashes.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "schema/tables/postgres_schema_streamer.h"
#include "schema/tables/table_streaming.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"
#include "testing/test_scheduler.h"
#include "testing/within.h"

namespace sentrel::schema::tables {
namespace {

namespace pb = ::sentr::api::private_;

using testing::Within;

class TableHashesTest : public ::testing::Test {
 protected:
  // Pages of `per_page` entries for `total` tables t0, t1, ...; the entry of
  // t0 comes again at the end with hash "last" (a later entry wins).
  void ServePages(int total, int per_page, std::optional<uint32_t> failing_page = {}) {
    // Captures by value, because the handler runs after ServePages has returned and its parameters
    // are gone.
    server_.list_table_hashes().Handle(
        [=](const testing::ReceivedCall<pb::ListTableHashesRequest>& call,
            pb::ListTableHashesResponse* out) {
          const int page = static_cast<int>(call.request.page_index());
          if (failing_page && call.request.page_index() == *failing_page) {
            return grpc::Status(grpc::StatusCode::UNAVAILABLE, "page lost");
          }
          // With 600 tables and 250 per page, page 2 covers t500 to t599; std::min stops it short
          // of 750.
          for (int i = page * per_page; i < std::min(total, (page + 1) * per_page); ++i) {
            auto* e = out->add_data();
            e->set_database_name("app");
            e->set_schema_name("public");
            e->set_table_name("t" + std::to_string(i));
            e->set_hash("h" + std::to_string(i));
          }
          // Strictly less, so a total that fills the last page exactly announces no further empty
          // page: for 500 tables, page 1 compares 500 < 500 and ends the listing.
          if ((page + 1) * per_page < total) {
            out->set_next_page_index(7);  // any value: only its presence counts
          } else {
            auto* e = out->add_data();
            e->set_database_name("app");
            e->set_schema_name("public");
            e->set_table_name("t0");
            e->set_hash("last");
          }
          return grpc::Status::OK;
        });
  }

  testing::FakeServer server_;
  // Must stay declared after `server_`: members are initialized in declaration order, and this
  // initializer reads the server's address.
  std::shared_ptr<const TableHashClient> client_ = NewGrpcTableHashClient(
      grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials()));
  ResourceIDs ids_{"proj", "clu", "res"};
};

TEST_F(TableHashesTest, AServerThatNeverAnswersFailsTheListingAtTheClientsLimit) {
  server_.list_table_hashes().Stall();
  auto client = NewGrpcTableHashClient(
      grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials()),
      std::chrono::milliseconds(300));
  try {
    LoadTableHashes(Context::Background(), *client, ids_);
    ADD_FAILURE() << "the listing did not fail";
  } catch (const Error& e) {
    // Code 4 is gRPC's DEADLINE_EXCEEDED. The trailing space keeps a longer number that starts
    // with 4 from matching.
    EXPECT_NE(std::string(e.what()).find("code = 4 "), std::string::npos) << e.what();
  }
}

TEST_F(TableHashesTest, ReadsEveryPageInPagesOf250) {
  ServePages(600, 250);
  TableHashes got = LoadTableHashes(Within(), *client_, ids_);
  // The server sends 601 entries, but t0 comes twice and shares one key.
  EXPECT_EQ(got.size(), 600u);
  EXPECT_EQ(got.at(TableID{"app", "t599", "public"}), "h599");
  EXPECT_EQ(got.at(TableID{"app", "t0", "public"}), "last");
  auto calls = server_.list_table_hashes().Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (uint32_t i = 0; i < calls.size(); ++i) {
    const auto& r = calls[i].request;
    EXPECT_EQ(r.page_index(), i);
    EXPECT_TRUE(r.has_page_size());
    EXPECT_EQ(r.page_size(), 250u);
    EXPECT_EQ(r.project_id() + "/" + r.cluster_id() + "/" + r.resource_id(), "proj/clu/res");
  }
}

TEST_F(TableHashesTest, AFailingLaterPageFailsTheLoadAndTheStart) {
  // Page 0 succeeds and announces a successor, then page 1 fails, so the load already holds 250
  // entries when it throws. The handler stays installed, so the two starts below meet the same
  // failure.
  ServePages(600, 250, 1);
  EXPECT_THROW(LoadTableHashes(Within(), *client_, ids_), Error);
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock);
  PostgresSchemaStreamer streamer({ids_, "host=127.0.0.1 port=1 dbname=x"}, client_, scheduler);
  auto deliver = [](const Context&, const RunnerMessage&) { return true; };
  try {
    streamer.Start(Within(), deliver);
    FAIL() << "started without the server's hashes";
  } catch (const Error& e) {
    // Looking for the server's own text tells this failure apart from a database connection error,
    // which the DSN's port 1 could otherwise cause.
    EXPECT_NE(std::string(e.what()).find("page lost"), std::string::npos) << e.what();
  }
  // Streaming for the database then stays off.
  testing::LogCapture logs;
  bool sent = false;
  auto streaming = TableStreaming::Start(
      Within(), {ids_, "host=127.0.0.1 port=1 dbname=x"}, client_,
      [&](const RunnerMessage&) { sent = true; }, scheduler);
  // Unlike the streamer's Start above, which throws, this one reports the failure as a null result
  // and a log entry.
  EXPECT_EQ(streaming, nullptr);
  EXPECT_TRUE(logs.Has("error initializing table schema streamer", "resource_id", "res"));
  EXPECT_FALSE(sent);
}

TEST_F(TableHashesTest, ADsnThatDoesNotParseFailsBeforeAnyCall) {
  testing::FakeClock clock;
  testing::TestScheduler scheduler(clock);
  PostgresSchemaStreamer streamer({ids_, "host='unterminated"}, client_, scheduler);
  EXPECT_THROW(streamer.Start(Within(), [](const Context&, const RunnerMessage&) { return true; }),
               db::DsnParseError);
  // Shows that the DSN is parsed before the hashes are requested: with the order swapped, the
  // server would have recorded a call.
  EXPECT_TRUE(server_.list_table_hashes().Calls().empty());
}

}  // namespace
}  // namespace sentrel::schema::tables
