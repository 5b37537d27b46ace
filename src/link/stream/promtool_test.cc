// The stream metrics, as the default registry exposes them, pass Debian's
// `promtool check metrics` (format and naming lint).
#include "testing/promtool.h"

#include <gtest/gtest.h>

#include <latch>

#include "link/stream/connection_manager.h"
#include "link/stream/instrumentation.h"
#include "link/stream/mail_room.h"
#include "metrics/default_registry.h"
#include "platform/prom/text_format.h"

namespace sentrel::link::stream {
namespace {

TEST(StreamPromtoolTest, StreamMetricsPassPromtool) {
  // One count for each of the ten sends below, so the wait returns only after a handler has run
  // for every message, odd or even, and their timings can be gathered.
  std::latch processed(10);
  MailExecutor executor;
  Room<int> room([&](const Context&, const int&) { processed.count_down(); }, executor);
  // Takes 0, 2, 4, 6 and 8 of the values sent, which gives the mailbox series the "acks" label
  // searched for below.
  room.Register(
      "acks", [](const int& v) { return v % 2 == 0; }, false);
  room.Open(Context());
  for (int i = 0; i < 10; ++i) room.Send(Context(), i);
  processed.wait();
  room.Close(Context());

  RegisterConnectionManagerMetrics();
  sentrel_stream::v1::RunnerMessage heartbeat;
  // Touching the mutable accessor marks the heartbeat as set though it stays empty; the
  // message_type label expected below names that type.
  heartbeat.mutable_heartbeat();
  NewInstrumentedDispatcherServerProcessorFunc([](const Context&, const auto&, const auto&) {})(
      Context(), nullptr, heartbeat);

  auto gathered = metrics::DefaultRegistry().Gather();
  ASSERT_TRUE(gathered.errors.empty());
  std::string body = platform::prom::EncodeText(gathered.families);
  for (const char* name : {"kvo_sentrel_stream_mailbox_queue_time_seconds_bucket",
                           "kvo_sentrel_stream_mailbox_enqueue_time_seconds_bucket",
                           "kvo_sentrel_stream_mailbox_processing_time_seconds_bucket"}) {
    // A plain substring match, so label order and the text of the bound both count, while the
    // bucket's value is left open.
    EXPECT_NE(body.find(std::string(name) + "{mailbox_name=\"acks\",le=\"0.001\"}"),
              std::string::npos)
        << name << "\n"
        << body;
  }

  // Entries that end in a number pin the value too. The registry is shared by the process, so a
  // second heartbeat processed in this binary would break the expected 1.
  for (const char* family :
       {"kvo_sentrel_ingestion_connection_manager_current_connections 0",
        "kvo_sentrel_stream_connection_manager_current_runners 0",
        "kvo_sentrel_stream_processor_success_total{message_type=\"*kvo_sentrel_stream."
        "RunnerMessage_Heartbeat\",scope=\"\"} 1",
        "kvo_sentrel_stream_processor_duration_bucket{message_type="}) {
    EXPECT_NE(body.find(family), std::string::npos) << family << "\n" << body;
  }

  // The processed-size gauge keeps its established name, which promtool's
  // naming lint flags as the only finding (exit status 3).
  auto promtool = testing::PromtoolCheckMetrics(body);
  // The output is compared whole, so a new lint finding on any gathered metric fails here.
  EXPECT_EQ(promtool.status, 3) << promtool.output;
  EXPECT_EQ(promtool.output,
            "kvo_sentrel_stream_processor_message_size_total non-counter metrics should not have "
            "\"_total\" suffix\n");
}

}  // namespace
}  // namespace sentrel::link::stream
