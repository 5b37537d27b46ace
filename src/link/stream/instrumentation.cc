/*
 * Names stream messages for their metric labels and records each processing in four metric
 * families of the default registry. The families are created and registered once, at the first
 * call of Metrics(), and every ProcessingRecord shares them. A record adds the message size when
 * it is constructed; Done then counts the outcome and observes the time since construction. Type
 * names come from a prebuilt table, with reflection as the way out for envelopes the table does
 * not hold.
 */
#include "link/stream/instrumentation.h"

#include <fmt/format.h>
#include <google/protobuf/unknown_field_set.h>

#include <cctype>
#include <typeinfo>

#include "base/text.h"
#include "metrics/default_registry.h"
#include "platform/prom/counter.h"
#include "platform/prom/gauge.h"
#include "platform/prom/histogram.h"
#include "proto/oneof_names.h"

namespace sentrel::link::stream {
namespace {

namespace prom = platform::prom;

// Plain references: the registry's shared pointers keep the families alive behind them.
struct ProcessorMetrics {
  prom::CounterVec& success;
  prom::CounterVec& error;
  prom::GaugeVec& size;
  prom::HistogramVec& duration;
};

const ProcessorMetrics& Metrics() {
  // Never destroyed, like the registry that holds the families.
  static const ProcessorMetrics* metrics = [] {
    auto opts = [](const char* name, const char* help) {
      return prom::Opts{
          .ns = metrics::kNamespace, .subsystem = "stream", .name = name, .help = help};
    };
    // Label values are passed by position, so every WithLabelValues call must give the scope first
    // and the message type second. The duration family takes the message type alone.
    const std::vector<std::string> labels = {"scope", "message_type"};
    auto success = std::make_shared<prom::CounterVec>(
        opts("processor_success_total", "total number of successful message processing operations"),
        labels);
    auto error = std::make_shared<prom::CounterVec>(
        opts("processor_error_total", "total number of errored message processing operations"),
        labels);
    auto size = std::make_shared<prom::GaugeVec>(
        opts("processor_message_size_total", "total size of messages processed by the processor"),
        labels);
    // Observed in seconds, so the buckets run from 1 ms to 5 s.
    auto duration = std::make_shared<prom::HistogramVec>(
        prom::HistogramOpts{.ns = metrics::kNamespace,
                            .subsystem = "stream",
                            .name = "processor_duration",
                            .help = "total time to process messages",
                            .buckets = {0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 5}},
        std::vector<std::string>{"message_type"});
    metrics::DefaultRegistry().MustRegister({success, error, size, duration});
    return new ProcessorMetrics{*success, *error, *size, *duration};
  }();
  return *metrics;
}

// Exposed from the program's start.
[[maybe_unused]] const ProcessorMetrics& kProcessorMetricsAtStart = Metrics();

}  // namespace

std::string AuthorizationScope::Scope() const {
  return trusted_local_connection ? "managed" : ScopeFromProjectID(project_id);
}

AuthorizationScope AuthorizationScopeFrom(const Context&) { return {}; }

std::string ScopeFromProjectID(std::string_view project_id) {
  // At most one prefix goes: "prj_AbC123" gives "abc123", while "prj_prj_A" gives "prj_a".
  if (project_id.starts_with("prj_")) project_id.remove_prefix(4);
  return AsciiLower(project_id);
}

std::string internal::PayloadTypeName(const google::protobuf::Message& envelope, int payload_case) {
  if (payload_case == 0) return "<nil>";
  // A one-of's case value is the field number of the alternative set, so the C++ type and that
  // number are enough to find the name.
  if (auto name =
          proto::oneofnames::Find(typeid(envelope).name(), static_cast<uint32_t>(payload_case))) {
    return fmt::format("*kvo_sentrel_stream.{}", *name);
  }
  // A message outside the table: by reflection.
  const auto* descriptor = envelope.GetDescriptor();
  // Only a one-of called "message" is looked for; an envelope without it ends as "<nil>" even when
  // the case is not 0.
  const auto* oneof = descriptor->FindOneofByName("message");
  const auto* field =
      oneof ? envelope.GetReflection()->GetOneofFieldDescriptor(envelope, oneof) : nullptr;
  if (!field) return "<nil>";
  // The camel-case name starts in lower case: "async_sql" gives "asyncSql", which becomes
  // "AsyncSql" to match the table's spelling.
  std::string alternative = field->camelcase_name();
  if (!alternative.empty()) {
    alternative[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(alternative[0])));
  }
  return "*kvo_sentrel_stream." + descriptor->name() + "_" + alternative;
}

std::string MessageTypeName(const sentrel_stream::v1::RunnerMessage& message) {
  using M = sentrel_stream::v1::RunnerMessage;
  if (message.message_case() == M::MESSAGE_NOT_SET) {
    const google::protobuf::UnknownFieldSet& unknown =
        message.GetReflection()->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i) {
      // Number and wire type must both match; otherwise the message keeps the name "<nil>".
      if (unknown.field(i).number() == M::kSqlFieldNumber &&
          unknown.field(i).type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
        return internal::PayloadTypeName(message, M::kSql);
      }
    }
  }
  return PayloadTypeName(message);
}

std::string MessageTypeName(const sentrel_stream::v1::ServerMessage& message) {
  // A carried message that is present but has no payload yields "<nil>", not "unknown".
  switch (message.message_case()) {
    case sentrel_stream::v1::ServerMessage::kLocationMessage:
      return PayloadTypeName(message.location_message());
    case sentrel_stream::v1::ServerMessage::kRunnerMessage:
      return PayloadTypeName(message.runner_message());
    case sentrel_stream::v1::ServerMessage::MESSAGE_NOT_SET:
      break;
  }
  return "unknown";
}

ProcessingRecord::ProcessingRecord(std::string scope, std::string message_type, size_t size)
    : scope_(std::move(scope)), message_type_(std::move(message_type)), start_(SteadyClock::now()) {
  // The gauge serves as a running sum: messages of 10 and 20 bytes raise it by 30.
  Metrics().size.WithLabelValues({scope_, message_type_})->Add(static_cast<double>(size));
}

// Call it once per record, since each call counts and observes again. The clock is read first,
// which keeps the metric updates out of the measured time.
void ProcessingRecord::Done(bool failed) {
  double elapsed = std::chrono::duration<double>(SteadyClock::now() - start_).count();
  const auto& m = Metrics();
  (failed ? m.error : m.success).WithLabelValues({scope_, message_type_})->Inc();
  m.duration.WithLabelValues({message_type_})->Observe(elapsed);
}

}  // namespace sentrel::link::stream
