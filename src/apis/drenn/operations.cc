// The group's small operations.
#include "apis/drenn/plugin_configuration.h"
#include "apis/drenn/server.h"

namespace sentrel::apis::drenn {

// Derives effective values from the group's records without changing them. The functions keep no
// state, and two of them return new values while GetServiceName returns a reference.
WALPrefetchConfiguration GetWALPrefetch(const PluginConfigurationSpec& spec) {
  if (!spec.wal_prefetch)
    return {kDefaultWALPrefetchCount, kDefaultWALPrefetchMaxConcurrentDownloads};
  WALPrefetchConfiguration out = *spec.wal_prefetch;
  // Only the bound falls back: {5, 0} becomes {5, 4}, and {0, 8} stays as it is.
  if (out.max_concurrent_downloads == 0)
    out.max_concurrent_downloads = kDefaultWALPrefetchMaxConcurrentDownloads;
  return out;
}

// The reference points into server and must not outlive it.
const std::string& GetServiceName(const Server& server) { return server.metadata.name; }

std::optional<core::PodTemplateSpec> ToCoreV1(const std::optional<PodTemplateSpec>& templ) {
  if (!templ) return std::nullopt;
  core::PodTemplateSpec out;
  out.metadata.labels = templ->metadata.labels;
  out.metadata.annotations = templ->metadata.annotations;
  json::DecodeInto(templ->spec, out.spec);
  return out;
}

}  // namespace sentrel::apis::drenn
