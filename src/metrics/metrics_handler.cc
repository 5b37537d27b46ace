/*
 * Scrapes a gatherer anew for each request and turns the result into an HTTP response.
 */
#include "metrics/metrics_handler.h"

#include "log/log.h"
#include "platform/prom/text_format.h"

namespace sentrel::metrics {

platform::http::Response ServeMetrics(platform::prom::Gatherer& gatherer) {
  platform::prom::ScrapeResponse r = platform::prom::Scrape(gatherer);
  // Must come before the return below, which moves the body out: on failure the body is the error
  // text that gets logged.
  if (r.status != 200) log::Error().Str("error", r.body).Msg("error gathering metrics");
  return platform::http::Response{
      .status = r.status, .content_type = std::move(r.content_type), .body = std::move(r.body)};
}

platform::http::Handler MetricsHandler(platform::prom::Gatherer& gatherer) {
  return [&gatherer](const platform::http::Request&) { return ServeMetrics(gatherer); };
}

}  // namespace sentrel::metrics
