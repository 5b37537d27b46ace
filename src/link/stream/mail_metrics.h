// The mail room's histograms, in the process-wide default registry, labelled
// by mailbox name. Registered when the program starts, so that a scrape shows
// the families before the first stream opens.
#pragma once

#include "platform/prom/histogram.h"

namespace sentrel::link::stream {

struct MailMetrics {
  // Time from building an envelope to the start of its processing.
  platform::prom::HistogramVec& queue_time;
  // Time an `Enqueue` into an open mailbox took, including waits for space.
  platform::prom::HistogramVec& enqueue_time;
  // Duration of each processor call.
  platform::prom::HistogramVec& processing_time;
};

const MailMetrics& GetMailMetrics();

}  // namespace sentrel::link::stream
