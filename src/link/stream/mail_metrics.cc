#include "link/stream/mail_metrics.h"

#include "metrics/default_registry.h"

namespace sentrel::link::stream {
namespace {

namespace prom = platform::prom;

std::shared_ptr<prom::HistogramVec> NewMailboxHistogram(const char* name, const char* help) {
  return std::make_shared<prom::HistogramVec>(
      prom::HistogramOpts{.ns = metrics::kNamespace,
                          .subsystem = "stream",
                          .name = name,
                          .help = help,
                          .buckets = prom::ExponentialBuckets(0.001, 10, 5)},
      std::vector<std::string>{"mailbox_name"});
}

// Registers at static initialisation: whenever the mail room is linked in,
// its families are exposed from the program's start.
[[maybe_unused]] const MailMetrics& kMailMetricsAtStart = GetMailMetrics();

}  // namespace

const MailMetrics& GetMailMetrics() {
  // Never destroyed, like the registry that holds the families.
  static const MailMetrics* metrics = [] {
    auto queue = NewMailboxHistogram(
        "mailbox_queue_time_seconds",
        "Sum of time messages spend enqueued and in the queue before being processed");
    auto enqueue = NewMailboxHistogram("mailbox_enqueue_time_seconds",
                                       "Time taken to enqueue messages into the mailbox");
    auto processing = NewMailboxHistogram("mailbox_processing_time_seconds",
                                          "Time taken to process messages in the mailbox");
    metrics::DefaultRegistry().MustRegister({queue, enqueue, processing});
    return new MailMetrics{*queue, *enqueue, *processing};
  }();
  return *metrics;
}

}  // namespace sentrel::link::stream
