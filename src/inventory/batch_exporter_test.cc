// The exporters against the fake platform server over real gRPC: how a
// flush partitions, what it sends, when it flushes, how results find their
// callbacks, and what a failing or silent server does to a flush.
#include "inventory/batch_exporter.h"

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/error.h"
#include "testing/fake_clock.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"

namespace sentrel::inventory {

namespace pb = ::sentrel_ingest::v1;
namespace {

using namespace std::chrono_literals;
using sentrel::testing::FakeClock;
using sentrel::testing::FakeServer;
using sentrel::testing::HeaderValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using SendCall = sentrel::testing::ReceivedCall<pb::IngestionPayload>;

// The key of such a record is its type, "_" and its id, so `Ing("t", "a")` is reported as "t_a" in
// the events below. The short version text is filler that the size tests replace to make a record
// as large as they need.
pb::Ingestion Ing(const std::string& type, const std::string& id) {
  pb::Ingestion ing;
  ing.set_version("v0.1.0");
  ing.set_type(type);
  ing.set_id(id);
  return ing;
}

// The result carries a full copy of the ingestion because handlers are looked up by the key of
// that copy. Without `error` the field stays unset, which lets a test send a failed result that
// has no text.
pb::IngestionResult Result(const pb::Ingestion& ing, std::optional<std::string> error = {}) {
  pb::IngestionResult r;
  *r.mutable_ingestion() = ing;
  if (error) r.set_error(*error);
  return r;
}

// Answers every ingestion of a call as successful, in order.
grpc::Status EchoSuccess(const SendCall& call, pb::IngestionResponse* out) {
  // The results echo the ingestions as the server received them, so their keys come from the text
  // that went over the wire, not from what the test queued.
  for (const auto& ing : call.request.ingestions()) *out->add_successful_ingestions() = Result(ing);
  return grpc::Status::OK;
}

std::vector<std::string> Ids(const pb::IngestionPayload& p) {
  std::vector<std::string> ids;
  for (const auto& ing : p.ingestions()) ids.push_back(ing.id());
  return ids;
}

// Members are built in declaration order: the channel needs the server's address and the clients
// need the channel. The callbacks made by `Item` hold a pointer to the fixture, so an exporter
// must not outlive it; the tests keep theirs as locals, which are released before the fixture is
// destroyed.
class BatchExporterTest : public ::testing::Test {
 protected:
  BatchExporterTest()
      : channel_(grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
        client_(NewGrpcIngestClient(channel_)),
        internal_(NewGrpcInternalIngestClient(channel_)) {}

  std::shared_ptr<BatchExporter> Exporter(std::vector<BatchExporterOption> options = {},
                                          bool with_internal = true) {
    // With the fake clock the worker's periodic tick comes only when a test advances the time. A
    // test that queues fewer items than the batch size can therefore call `ExportBatch` itself
    // without the worker taking the queue first.
    options.push_back(WithClock(clock_));
    return NewBatchExporter(ctx_, client_, with_internal ? internal_ : nullptr, "X-Auth-Scope",
                            options);
  }

  // An item whose callbacks record "<tag> ok <key>" and "<tag> err <key or
  // -> <error>"; without a tag it has no callbacks.
  ProjectScopedIngestion Item(const std::string& project, const std::string& id,
                              const std::string& tag = "", const std::string& type = "t") {
    ProjectScopedIngestion item{project, std::make_shared<pb::Ingestion>(Ing(type, id)), nullptr};
    // Returning here leaves `callbacks` null, so the untagged items also exercise sending a record
    // nobody listens to.
    if (tag.empty()) return item;
    auto cb = std::make_shared<IngestionCallbacks>();
    // The tag is captured by value because the handler runs long after `Item` has returned. The
    // key is read from the result, not from the item, so an event shows which result reached which
    // handler.
    cb->on_success = [this, tag](const Context&, const pb::IngestionResult& r) {
      Record(tag + " ok " + CallbackKey(&r.ingestion()));
    };
    cb->on_error = [this, tag](const Context&, const pb::IngestionResult* r,
                               const std::exception_ptr& e) {
      // "-" stands for a null result, which is how a transport error arrives. "B1 err - ..." is
      // thus a failed call, while "C err t_c bad record" is a failed record within a call that
      // succeeded.
      Record(tag + " err " + (r ? CallbackKey(&r->ingestion()) : "-") + " " + ErrorText(e));
    };
    item.callbacks = cb;
    return item;
  }

  // Handlers run on the test's thread when it calls `ExportBatch` and on the worker's thread in a
  // flush the worker makes, hence the lock.
  void Record(std::string text) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(text));
  }
  // Returns a copy, so matchers can read the events without holding the lock while handlers may
  // still add to them.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  sentrel::testing::LogCapture logs_;
  FakeServer server_;
  FakeClock clock_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<IngestClient> client_;
  std::shared_ptr<InternalIngestClient> internal_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(BatchExporterTest, OneSendPerProjectWithItsHeaderAndOnlyItsIngestionsInQueueOrder) {
  server_.send().Handle(EchoSuccess);
  auto exporter = Exporter();
  exporter->Export(ctx_, Item("p1", "a1", "A1"));
  exporter->Export(ctx_, Item("p2", "b1", "B1"));
  exporter->Export(ctx_, Item("p1", "a2"));  // no callbacks: sent like any other
  exporter->Export(ctx_, Item("p3", "c1", "C1"));
  exporter->Export(ctx_, Item("p2", "b2", "B2"));
  exporter->ExportBatch(ctx_);

  auto calls = server_.send().Calls();
  // The map below would silently overwrite a second call with the same header. Three calls
  // together with three non-empty entries prove that no project was split over two calls.
  ASSERT_EQ(calls.size(), 3u);
  std::map<std::string, std::vector<std::string>> by_header;
  for (const auto& call : calls) {
    // The exporter was configured with "X-Auth-Scope"; gRPC metadata keys are lower case on the
    // wire, so the lookup uses that form.
    auto scope = HeaderValue(call.headers, "x-auth-scope");
    ASSERT_TRUE(scope.has_value());
    by_header[*scope] = Ids(call.request);
  }
  EXPECT_EQ(by_header["p1"], (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(by_header["p2"], (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(by_header["p3"], (std::vector<std::string>{"c1"}));
  EXPECT_TRUE(server_.internal_send().Calls().empty());
  // Five items give four events, since "a2" has no callbacks. The order is left open, so the test
  // does not depend on the order of the calls.
  EXPECT_THAT(Events(),
              UnorderedElementsAre("A1 ok t_a1", "B1 ok t_b1", "B2 ok t_b2", "C1 ok t_c1"));
  // The queue was taken: another flush sends nothing.
  exporter->ExportBatch(ctx_);
  EXPECT_EQ(server_.send().Calls().size(), 3u);
}

TEST_F(BatchExporterTest, WithoutPartitioningOneInternalSendCarriesTheProjectsAndNoHeader) {
  server_.internal_send().Handle([](const auto& call, pb::IngestionResponse* out) {
    // Each internal record wraps an ingestion with its project id. The results need the bare
    // ingestion, because the key is made from it.
    for (const auto& scoped : call.request.ingestions())
      *out->add_successful_ingestions() = Result(scoped.ingestion());
    return grpc::Status::OK;
  });
  auto exporter = Exporter({WithDisablePartitioning(true)});
  exporter->Export(ctx_, Item("p1", "a1", "A1"));
  exporter->Export(ctx_, Item("p2", "b1", "B1"));
  exporter->Export(ctx_, Item("p3", "c1", "C1"));
  exporter->ExportBatch(ctx_);

  EXPECT_TRUE(server_.send().Calls().empty());
  auto calls = server_.internal_send().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(HeaderValue(calls[0].headers, "x-auth-scope").has_value());
  std::vector<std::string> scoped;
  for (const auto& s : calls[0].request.ingestions())
    scoped.push_back(s.project_id() + "/" + s.ingestion().id());
  EXPECT_THAT(scoped, ElementsAre("p1/a1", "p2/b1", "p3/c1"));
  EXPECT_THAT(Events(), UnorderedElementsAre("A1 ok t_a1", "B1 ok t_b1", "C1 ok t_c1"));
}

TEST_F(BatchExporterTest, WithoutPartitioningAndInternalServerEveryItemFails) {
  auto exporter = Exporter({WithDisablePartitioning(true)}, /*with_internal=*/false);
  exporter->Export(ctx_, Item("p1", "a1", "A1"));
  exporter->Export(ctx_, Item("p2", "b1", "B1"));
  try {
    // A try block instead of `EXPECT_THROW` lets the test check the error text. If nothing is
    // thrown, `ADD_FAILURE` records it and the checks after the block still run.
    exporter->ExportBatch(ctx_);
    ADD_FAILURE() << "the flush did not fail";
  } catch (const IngestTransportError& e) {
    EXPECT_STREQ(e.what(), "internal ingest server not configured");
  }
  // Both handlers have run by the time the exception reaches the caller, so a flush that throws
  // still reports to its items.
  EXPECT_THAT(Events(), UnorderedElementsAre("A1 err - internal ingest server not configured",
                                             "B1 err - internal ingest server not configured"));
  EXPECT_TRUE(server_.internal_send().Calls().empty());
}

TEST_F(BatchExporterTest, TheBatchSizeFlushesWithoutATickAndAnEmptyTickSendsNothing) {
  server_.send().Handle(EchoSuccess);
  // Taken before the worker starts, so that the tick times below can be written relative to it.
  const TimePoint start = clock_.Now();
  auto exporter = Exporter();
  // Queues items 1 to 99, one short of the default batch size; item 100 below triggers the flush.
  for (int i = 1; i < 100; ++i) exporter->Export(ctx_, Item("p1", std::to_string(i)));
  // Moving off the start time also makes the later check meaningful: a period restarted by the
  // flush ends at 1 s + 10 s = 11 s, an unrestarted one at 10 s.
  clock_.Advance(1s);  // short of the tick
  EXPECT_TRUE(server_.send().Calls().empty());
  exporter->Export(ctx_, Item("p1", "100"));
  // This flush runs on the worker's thread, so the test has to wait for the call, for at most 20
  // s.
  ASSERT_TRUE(server_.send().WaitForCalls(WithTimeout(ctx_, 20s), 1));
  EXPECT_EQ(server_.send().Calls()[0].request.ingestions_size(), 100);

  // The flush restarted the period from its end: the next tick is at 11 s.
  clock_.WaitForSleeperUntil(start + 11s);
  // The worker must already sleep until 11 s here. Advancing while the flush was still finishing
  // would let it end at 11 s and put the next tick at 21 s, so this step would not produce the
  // empty tick.
  clock_.Advance(10s);
  clock_.WaitForSleeperUntil(start + 21s);  // that tick found the queue empty
  // The wait for a sleeper until 21 s shows that the tick at 11 s has been handled, so a count of
  // one proves the empty tick sent nothing and not merely that it was late.
  EXPECT_EQ(server_.send().Calls().size(), 1u);

  // A single item is far below the batch size, so only the tick at 21 s can send it.
  exporter->Export(ctx_, Item("p1", "late"));
  clock_.Advance(10s);
  ASSERT_TRUE(server_.send().WaitForCalls(WithTimeout(ctx_, 20s), 2));
  EXPECT_EQ(Ids(server_.send().Calls()[1].request), std::vector<std::string>{"late"});
}

TEST_F(BatchExporterTest, ResultsFindTheirHandlersByKeyOnly) {
  // The server reorders and repeats results; two items share a key.
  server_.send().Handle([](const SendCall&, pb::IngestionResponse* out) {
    *out->add_successful_ingestions() = Result(Ing("t", "b"));
    *out->add_successful_ingestions() = Result(Ing("t", "a"));
    *out->add_successful_ingestions() = Result(Ing("t", "a"));
    *out->add_successful_ingestions() = Result(Ing("t", "nobody"));  // passed over silently
    *out->add_failed_ingestions() = Result(Ing("t", "c"), "bad record");
    *out->add_failed_ingestions() = Result(Ing("t", "b"));                // no error text: ignored
    *out->add_failed_ingestions() = Result(Ing("u", "a"), "other type");  // no handler
    return grpc::Status::OK;
  });
  auto exporter = Exporter();
  // "first" and "second" are queued under the same key, t_a. Both records are sent, but the later
  // item owns the key, so "first" never appears in the events.
  exporter->Export(ctx_, Item("p1", "a", "first"));
  exporter->Export(ctx_, Item("p1", "b", "B"));
  exporter->Export(ctx_, Item("p1", "a", "second"));
  exporter->Export(ctx_, Item("p1", "c", "C"));
  exporter->ExportBatch(ctx_);

  // The strict order pins that failed results are handled before successful ones, each list in
  // reply order. The server returned "a" twice, so its handler runs twice.
  EXPECT_THAT(Events(),
              ElementsAre("C err t_c bad record", "B ok t_b", "second ok t_a", "second ok t_a"));
  // The failed results with error text are logged even where no handler exists: "c" has one, and
  // "a" of type "u" does not. The failed "b" has no text and leaves no entry.
  EXPECT_THAT(logs_.Values("error submitting ingestion", "resource_name"), ElementsAre("c", "a"));
  EXPECT_THAT(logs_.Values("no callback handler found for ingestion", "error"),
              ElementsAre("other type"));
}

TEST_F(BatchExporterTest, AFailingProjectDoesNotKeepTheOthersFromTheirResults) {
  // The failing project sits between two healthy ones, so "p3" shows that the flush goes on after
  // an error and "p1" that earlier results are kept.
  server_.send().Handle([](const SendCall& call, pb::IngestionResponse* out) {
    if (HeaderValue(call.headers, "x-auth-scope") == "p2")
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "p2 is down");
    return EchoSuccess(call, out);
  });
  auto exporter = Exporter();
  exporter->Export(ctx_, Item("p1", "a", "A"));
  exporter->Export(ctx_, Item("p2", "b1", "B1"));
  exporter->Export(ctx_, Item("p2", "b2", "B2"));
  exporter->Export(ctx_, Item("p3", "c", "C"));
  try {
    exporter->ExportBatch(ctx_);
    ADD_FAILURE() << "the flush did not fail";
  } catch (const IngestTransportError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::UNAVAILABLE);
  }
  EXPECT_EQ(server_.send().Calls().size(), 3u);
  // The text holds the status code's name and the server's message. Both handlers of "p2" receive
  // the same text, since the one call carried both records.
  const std::string down = "rpc error: code = Unavailable desc = p2 is down";
  EXPECT_THAT(Events(),
              UnorderedElementsAre("A ok t_a", "B1 err - " + down, "B2 err - " + down, "C ok t_c"));
}

TEST_F(BatchExporterTest, AServerThatNeverAnswersEndsTheFlushAtItsDeadline) {
  server_.send().Stall();
  auto exporter = Exporter({WithSendTimeout(300ms)});
  exporter->Export(ctx_, Item("p1", "a", "A"));
  exporter->Export(ctx_, Item("p2", "b", "B"));
  try {
    exporter->ExportBatch(ctx_);
    ADD_FAILURE() << "the flush did not fail";
  } catch (const IngestTransportError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // The deadline belongs to each Send and not to the whole flush, so the expiry of the call for
  // "p1" still leaves "p2" its own 300 ms.
  EXPECT_EQ(server_.send().Calls().size(), 2u);  // every project was tried
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_NE(e.find("DeadlineExceeded"), std::string::npos) << e;
}

TEST_F(BatchExporterTest, WhileTheServerStallsExportQueuesUpToItsLimitAndShutdownEndsTheCall) {
  server_.send().Stall();
  // The limit of 3 is above the batch size of 2, so the queue can pass the size trigger and still
  // fill up while the worker is busy.
  auto exporter = Exporter({WithBatchSize(2), WithQueueLimit(3)});
  exporter->Export(ctx_, Item("p1", "1", "1"));
  exporter->Export(ctx_, Item("p1", "2", "2"));  // the size flush: stalls
  // Needed before more items are queued: until the worker has taken items 1 and 2 they count
  // towards the limit of 3, and items 4 and 5 could be dropped too.
  ASSERT_TRUE(server_.send().WaitForCalls(WithTimeout(ctx_, 20s), 1));
  // Items 3, 4 and 5 fill the queue and 6 is refused. The refusal is reported inside the `Export`
  // call, so its event can be checked without waiting.
  for (const char* id : {"3", "4", "5", "6"}) exporter->Export(ctx_, Item("p1", id, id));
  EXPECT_THAT(Events(), ElementsAre("6 err t_6 ingestion queue full (limit 3 items)"));

  // Joins the worker, so the handlers of items 1 and 2 have finished before the events are read.
  exporter->Shutdown();  // ends the call in flight and the worker
  auto events = Events();
  // One drop and two cancelled records. Items 3, 4 and 5 were still queued and get no callback at
  // all.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[1].find("1 err - rpc error: code = Canceled"), std::string::npos) << events[1];
  EXPECT_NE(events[2].find("2 err - rpc error: code = Canceled"), std::string::npos) << events[2];
  EXPECT_EQ(server_.send().Calls().size(), 1u);  // the queued items were not sent
}

// Answers every ingestion of an internal call as successful, in order.
grpc::Status EchoInternalSuccess(
    const sentrel::testing::ReceivedCall<pb::BatchIngestionPayload>& call,
    pb::IngestionResponse* out) {
  for (const auto& scoped : call.request.ingestions())
    *out->add_successful_ingestions() = Result(scoped.ingestion());
  return grpc::Status::OK;
}

// The ids of every call of the flush, in call order, and the largest payload.
struct SentCalls {
  // One inner list per call, so a test can check both how many calls were made and the order of
  // the records across them.
  std::vector<std::vector<std::string>> ids;
  size_t largest = 0;
};

// The two modes use different server methods. A test that runs both against one server therefore
// sees, in each pass, only the calls of that pass.
SentCalls Sent(FakeServer& server, bool partitioned) {
  SentCalls out;
  if (partitioned) {
    for (const auto& call : server.send().Calls()) {
      out.ids.push_back(Ids(call.request));
      // Measures the payload as it arrived, after any repair of its text, which is the size the
      // message limit applies to.
      out.largest = std::max(out.largest, call.request.ByteSizeLong());
    }
  } else {
    for (const auto& call : server.internal_send().Calls()) {
      std::vector<std::string> ids;
      for (const auto& s : call.request.ingestions()) ids.push_back(s.ingestion().id());
      out.ids.push_back(ids);
      out.largest = std::max(out.largest, call.request.ByteSizeLong());
    }
  }
  return out;
}

TEST_F(BatchExporterTest, AFlushAboveTheServersMessageLimitGoesInSeveralCalls) {
  // Six records of one MiB each: more than gRPC lets a server receive in one
  // message (4 MiB).
  server_.send().Handle(EchoSuccess);
  server_.internal_send().Handle(EchoInternalSuccess);
  for (bool partitioned : {true, false}) {
    SCOPED_TRACE(partitioned ? "partitioned" : "unpartitioned");
    auto exporter = Exporter({WithDisablePartitioning(!partitioned)});
    std::vector<std::string> want, events;
    for (int i = 0; i < 6; ++i) {
      // The prefix keeps the ids of the two passes apart, so an event left over from the first
      // could not satisfy the second.
      std::string id = (partitioned ? "p" : "u") + std::to_string(i);
      ProjectScopedIngestion item = Item("p1", id, id);
      auto big = std::make_shared<pb::Ingestion>(*item.ingestion);
      // Four versions alone make 4 x 1,048,576 = 4,194,304 bytes, exactly the limit, and the other
      // fields push that over. At most three records fit in a call, so six need at least two.
      big->set_version(std::string(1 << 20, 'v'));
      item.ingestion = big;
      exporter->Export(ctx_, std::move(item));
      want.push_back(id);
      events.push_back(id + " ok t_" + id);
    }
    exporter->ExportBatch(ctx_);
    SentCalls sent = Sent(server_, partitioned);
    // The exact number of calls is left open; what counts is that the flush was split, that no
    // payload passes the limit and that the order holds.
    EXPECT_GE(sent.ids.size(), 2u);
    EXPECT_LE(sent.largest, kDefaultMaxMessageBytes);
    std::vector<std::string> all;
    for (const auto& ids : sent.ids) all.insert(all.end(), ids.begin(), ids.end());
    EXPECT_EQ(all, want);  // queue order across the calls
    EXPECT_THAT(Events(), ::testing::UnorderedElementsAreArray(events));
    // Declared after `exporter`, so at the end of the pass the lock is released before the
    // exporter is destroyed. Joining the worker with `mu_` held could block for ever if a handler
    // were waiting to record an event.
    std::lock_guard lock(mu_);
    events_.clear();
  }
}

TEST_F(BatchExporterTest, ARecordAboveTheLimitAloneIsReportedFailedAndTheRestIsSent) {
  server_.send().Handle(EchoSuccess);
  server_.internal_send().Handle(EchoInternalSuccess);
  // Three 300-byte versions leave 100 bytes for the other fields, and a fourth would make 1200, so
  // "a", "c", "d" and "e" cannot share one call. "b" is too large at 2000 bytes. In "f" each of
  // the 400 bad bytes becomes a three-byte replacement character, giving 1200.
  constexpr size_t kLimit = 1000;
  for (bool partitioned : {true, false}) {
    SCOPED_TRACE(partitioned ? "partitioned" : "unpartitioned");
    {
      // The inner block releases the lock before the flush. `ExportBatch` runs the handlers on
      // this thread, and `Record` locks the same non-recursive mutex.
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto exporter = Exporter({WithDisablePartitioning(!partitioned), WithMaxMessageBytes(kLimit)});
    // "f" fits as read, but not once its invalid UTF-8 is repaired for the wire.
    for (const auto& [id, version] :
         std::vector<std::pair<std::string, std::string>>{{"a", std::string(300, 'v')},
                                                          {"b", std::string(2000, 'v')},
                                                          {"c", std::string(300, 'v')},
                                                          {"d", std::string(300, 'v')},
                                                          {"e", std::string(300, 'v')},
                                                          {"f", std::string(400, '\xFF')}}) {
      ProjectScopedIngestion item = Item("p1", id, id);
      auto sized = std::make_shared<pb::Ingestion>(*item.ingestion);
      sized->set_version(version);
      item.ingestion = sized;
      exporter->Export(ctx_, std::move(item));
    }
    EXPECT_NO_THROW(exporter->ExportBatch(ctx_));  // one record's failure fails no flush
    SentCalls sent = Sent(server_, partitioned);
    EXPECT_GE(sent.ids.size(), 2u);
    EXPECT_LE(sent.largest, kLimit);
    std::vector<std::string> all;
    for (const auto& ids : sent.ids) all.insert(all.end(), ids.begin(), ids.end());
    // "b" and "f" are left out, and the records queued after "b" keep their order.
    EXPECT_EQ(all, (std::vector<std::string>{"a", "c", "d", "e"}));
    auto events = Events();
    // Six events for six items: with the four successes and two errors matched below, no item is
    // reported twice or forgotten.
    EXPECT_EQ(events.size(), 6u);
    EXPECT_THAT(events, ::testing::IsSupersetOf({"a ok t_a", "c ok t_c", "d ok t_d", "e ok t_e"}));
    for (const char* id : {"b", "f"}) {
      // The key after "err" shows that the handler received a result, unlike a transport error,
      // which would give "-". The byte count is matched by pattern, as it depends on the record's
      // encoding and differs between "b" and "f".
      EXPECT_THAT(events, ::testing::Contains(::testing::MatchesRegex(
                              std::string(id) + " err t_" + id +
                              " ingestion record of [0-9]+ bytes exceeds the message "
                              "limit of 1000 bytes")));
    }
  }
}

TEST_F(BatchExporterTest, TextThatIsNotUTF8ArrivesReplacedAndFindsItsHandler) {
  server_.send().Handle(EchoSuccess);
  auto exporter = Exporter();
  // A lone 0xE9 byte is "é" in Latin-1 but not valid UTF-8, which protobuf string fields require.
  exporter->Export(ctx_, Item("p1", "caf\xE9", "C"));
  exporter->ExportBatch(ctx_);
  auto calls = server_.send().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Ids(calls[0].request), std::vector<std::string>{"caf\xEF\xBF\xBD"});
  // The server answers with the repaired id, so the handler must be registered under the repaired
  // text too. A key built from the queued bytes would not match, and the success would be passed
  // over.
  EXPECT_THAT(Events(), ElementsAre("C ok t_caf\xEF\xBF\xBD"));
}

TEST_F(BatchExporterTest, EveryCallOfTheClientsEndsAtItsOwnLimit) {
  server_.send().Stall();
  server_.internal_send().Stall();
  // The 300 ms are given to the clients themselves. The calls below use a background context,
  // which has no deadline, so nothing but this limit can end them.
  auto client = NewGrpcIngestClient(channel_, 300ms);
  auto internal = NewGrpcInternalIngestClient(channel_, 300ms);
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) {
        client->Send(Context::Background(), {}, {{"X-Auth-Scope", "p1"}});
      } else {
        internal->Send(Context::Background(), {});
      }
      ADD_FAILURE() << "the call did not fail";
    } catch (const IngestTransportError& e) {
      EXPECT_EQ(e.code(), grpc::StatusCode::DEADLINE_EXCEEDED) << e.what();
    }
  }
  // The server records a stalled call as well, so its headers can be checked even though the
  // client gave up.
  EXPECT_EQ(HeaderValue(server_.send().Calls().at(0).headers, "x-auth-scope"), "p1");
}

TEST_F(BatchExporterTest, BatchSizeBelowOneBecomesTheDefault) {
  struct Case {
    int configured;
    int effective;
  };
  // 0 and -5 fall back to 100, while 1 is the smallest size that is kept.
  for (const Case& c : {Case{0, 100}, Case{-5, 100}, Case{1, 1}, Case{7, 7}}) {
    auto exporter = Exporter({WithBatchSize(c.configured)});
    EXPECT_EQ(exporter->batch_size(), c.effective) << c.configured;
  }
  EXPECT_TRUE(logs_.Has("starting batch exporter", "interval", "10s"));
}

TEST_F(BatchExporterTest, PassThroughSendsEachItemAtOnceAndOwnsEveryResult) {
  server_.send().Handle([](const SendCall& call, pb::IngestionResponse* out) {
    *out->add_failed_ingestions() = Result(call.request.ingestions(0));  // no error text
    *out->add_successful_ingestions() = Result(Ing("other", "x"));       // not matched by key
    return grpc::Status::OK;
  });
  // This exporter has no queue, worker or clock: `Export` returns once the reply has been handled,
  // so the calls and events can be read directly afterwards.
  PassThroughExporter exporter("x-auth-scope", client_);
  exporter.Export(ctx_, Item("p7", "a", "A"));
  auto calls = server_.send().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(HeaderValue(calls[0].headers, "x-auth-scope"), "p7");
  EXPECT_EQ(Ids(calls[0].request), std::vector<std::string>{"a"});
  // The space after "t_a" is the separator before an empty error text. "A ok other_x" shows that a
  // result with a foreign key still reaches the one item.
  EXPECT_THAT(Events(), ElementsAre("A err t_a ", "A ok other_x"));

  server_.send().Fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  // The error reaches the caller as an exception and the item's handler as well, so a caller that
  // does both must expect to see the same failure twice.
  EXPECT_THROW(exporter.Export(ctx_, Item("p7", "b", "B")), IngestTransportError);
  // The failure carries a result holding the item's ingestion.
  EXPECT_EQ(Events().back(), "B err t_b rpc error: code = Unavailable desc = down");
}

}  // namespace
}  // namespace sentrel::inventory
