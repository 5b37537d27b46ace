/*
 * Checks the scope and type labels, then the metrics recorded around a processor that sometimes
 * throws. Names are compared both with literal strings and with what the protobuf descriptors give
 * for each alternative, and a child process shows that naming loads no descriptors. The metric
 * families outlive a single test, so the last test gathers the registry before and after its calls
 * and compares the differences.
 */
#include "link/stream/instrumentation.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "metrics/default_registry.h"

namespace sentrel::link::stream {
namespace {

using sentrel_stream::v1::RunnerMessage;
using sentrel_stream::v1::ServerMessage;
using sentrel_stream::v1::ServerRunnerMessage;

TEST(InstrumentationTest, ScopeFromProjectID) {
  // The prefix counts only at the very start and in lower case: "xprj_a" and "PRJ_AbC" keep
  // theirs, and the bare prefix leaves an empty scope.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"prj_AbC123", "abc123"}, {"PRJ_AbC", "prj_abc"}, {"prj_", ""}, {"", ""},
      {"xprj_a", "xprj_a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ScopeFromProjectID(in), want) << in;
  // The flag wins over the project ID, which alone would give "x".
  EXPECT_EQ((AuthorizationScope{.project_id = "prj_X", .trusted_local_connection = true}).Scope(),
            "managed");
  EXPECT_EQ(AuthorizationScopeFrom(Context()).Scope(), "");
}

TEST(InstrumentationTest, MessageTypeNames) {
  ServerMessage location;
  location.mutable_location_message()->mutable_kubernetes_apply();
  ServerMessage runner;
  runner.mutable_runner_message()->mutable_async_sql();
  ServerMessage empty_location;
  // The mutable accessor alone selects the alternative, so the outer message is set while the
  // inner payload is not. That separates "<nil>" from the "unknown" of a wholly empty
  // ServerMessage.
  empty_location.mutable_location_message();
  RunnerMessage heartbeat;
  heartbeat.mutable_heartbeat();
  ServerRunnerMessage sql;
  sql.mutable_sql();

  EXPECT_EQ(MessageTypeName(location), "*kvo_sentrel_stream.ServerLocationMessage_KubernetesApply");
  EXPECT_EQ(MessageTypeName(runner), "*kvo_sentrel_stream.ServerRunnerMessage_AsyncSql");
  EXPECT_EQ(MessageTypeName(ServerMessage()), "unknown");
  EXPECT_EQ(MessageTypeName(empty_location), "<nil>");
  EXPECT_EQ(MessageTypeName(heartbeat), "*kvo_sentrel_stream.RunnerMessage_Heartbeat");
  EXPECT_EQ(MessageTypeName(sql), "*kvo_sentrel_stream.ServerRunnerMessage_Sql");
  EXPECT_EQ(MessageTypeName(RunnerMessage()), "<nil>");
}

// Every alternative of each payload one-of, named as the descriptors name it.
template <typename Envelope>
void ExpectEveryAlternativeNamed() {
  const google::protobuf::Descriptor* d = Envelope::descriptor();
  const google::protobuf::OneofDescriptor* oneof = d->FindOneofByName("message");
  ASSERT_NE(oneof, nullptr) << d->name();
  // Without this an empty one-of would pass, as the loop would check nothing.
  ASSERT_GT(oneof->field_count(), 0);
  for (int i = 0; i < oneof->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = oneof->field(i);
    Envelope m;
    // Called for its side effect: it makes f the alternative that is set, with an empty message in
    // it. It requires every alternative to be of message type.
    m.GetReflection()->MutableMessage(&m, f);
    // Builds the expected name from the descriptor, so a table entry that is missing a field or
    // spelled differently shows up here; "kubernetes_apply" must come out as "KubernetesApply".
    std::string alternative = f->camelcase_name();
    alternative[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(alternative[0])));
    EXPECT_EQ(PayloadTypeName(m), "*kvo_sentrel_stream." + d->name() + "_" + alternative);
  }
  EXPECT_EQ(PayloadTypeName(Envelope()), "<nil>");
}

TEST(InstrumentationTest, EveryPayloadAlternativeIsNamed) {
  ExpectEveryAlternativeNamed<RunnerMessage>();
  ExpectEveryAlternativeNamed<ServerRunnerMessage>();
  ExpectEveryAlternativeNamed<sentrel_stream::v1::ServerLocationMessage>();
  ExpectEveryAlternativeNamed<sentrel_stream::v1::DispatcherRunnerMessage>();
  ExpectEveryAlternativeNamed<sentrel_stream::v1::DispatcherLocationMessage>();
}

// Naming a message for its metrics builds no descriptor of the stream's
// schema, which would stay in memory for good: run in a fresh process.
TEST(InstrumentationTest, NamesWithoutBuildingDescriptors) {
  // The threadsafe style runs the test binary anew for the child, so descriptors that earlier
  // tests loaded into this process are not there. A plain fork would inherit them and the check
  // would fail.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child asks whether the schema file is loaded only after both names were made, and exits
  // with 0 only if the names are right and the file is not loaded.
  EXPECT_EXIT(
      {
        RunnerMessage heartbeat;
        heartbeat.mutable_heartbeat();
        ServerMessage sql;
        sql.mutable_runner_message()->mutable_sql();
        bool named = MessageTypeName(heartbeat) == "*kvo_sentrel_stream.RunnerMessage_Heartbeat" &&
                     MessageTypeName(sql) == "*kvo_sentrel_stream.ServerRunnerMessage_Sql";
        bool built =
            google::protobuf::DescriptorPool::internal_generated_pool()->InternalIsFileLoaded(
                "kvo-api-sentrel-stream/stream.proto");
        std::exit(named && !built ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The value of one series of a family in the default registry.
const platform::prom::Metric* Find(const platform::prom::GatherResult& g, const std::string& name,
                                   const std::string& message_type) {
  // Returns the first series with this message type, whatever its scope, or null when there is
  // none. The pointer leads into g, so the gathered result must outlive it.
  for (const auto& f : g.families) {
    if (f.name != name) continue;
    for (const auto& m : f.metrics) {
      for (const auto& l : m.labels) {
        if (l.name == "message_type" && l.value == message_type) return &m;
      }
    }
  }
  return nullptr;
}

TEST(InstrumentationTest, FailuresAreCountedSizedAndTimed) {
  // Throws for the ID "bad" alone, so one wrapped function yields both outcomes.
  auto fn = NewInstrumentedDispatcherProcessorFunc(
      [](const Context&, const auto&, const ServerMessage& m) {
        if (m.location_message().message_id() == "bad") throw Error("refused");
      });
  ServerMessage bad;
  bad.mutable_location_message()->set_message_id("bad");
  bad.mutable_location_message()->mutable_image_discovery_config();
  // The copy keeps the payload, so both messages land in the same series. Its ID is one byte
  // shorter: if bad takes S bytes, good takes S - 1, and the three calls below add 3S - 2.
  ServerMessage good = bad;
  good.mutable_location_message()->set_message_id("ok");
  const std::string type = "*kvo_sentrel_stream.ServerLocationMessage_ImageDiscoveryConfig";

  // The families are process-wide: compare against what they held before.
  auto before = metrics::DefaultRegistry().Gather();
  // A series that does not exist yet counts as 0, as when this test runs first.
  auto value = [&](const platform::prom::GatherResult& g, const char* name) {
    const auto* m = Find(g, name, type);
    return m ? m->value : 0.0;
  };
  auto count = [&](const platform::prom::GatherResult& g) {
    const auto* m = Find(g, "kvo_sentrel_stream_processor_duration", type);
    return m ? m->sample_count : 0;
  };

  // Also proves that the wrapper passes the exception on. The processor ignores its connection, so
  // null will do.
  EXPECT_THROW(fn(Context(), nullptr, bad), Error);
  fn(Context(), nullptr, good);
  fn(Context(), nullptr, good);

  auto g = metrics::DefaultRegistry().Gather();
  const auto* errors = Find(g, "kvo_sentrel_stream_processor_error_total", type);
  const auto* successes = Find(g, "kvo_sentrel_stream_processor_success_total", type);
  const auto* size = Find(g, "kvo_sentrel_stream_processor_message_size_total", type);
  // Stops the test before a missing series is dereferenced below.
  ASSERT_TRUE(errors && successes && size);
  EXPECT_EQ(errors->value - value(before, "kvo_sentrel_stream_processor_error_total"), 1);
  EXPECT_EQ(successes->value - value(before, "kvo_sentrel_stream_processor_success_total"), 2);
  EXPECT_EQ(size->value - value(before, "kvo_sentrel_stream_processor_message_size_total"),
            static_cast<double>(bad.ByteSizeLong() + 2 * good.ByteSizeLong()));
  // Failures are timed too: one throw and two returns make three samples.
  EXPECT_EQ(count(g) - count(before), 3u);
  // The scope label must be present and empty, as a plain Context yields no project. The duration
  // family is left out because it has no such label.
  for (const auto* m : {errors, successes, size}) {
    bool empty_scope = false;
    for (const auto& l : m->labels) empty_scope |= l.name == "scope" && l.value.empty();
    EXPECT_TRUE(empty_scope);
  }
}

}  // namespace
}  // namespace sentrel::link::stream
