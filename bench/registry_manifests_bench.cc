// Manifest reads per second for 500 tags of a docker-registry (basic
// authentication), through the registry client (connector, kept
// connections, JSON decoding of each manifest) against a plain libcurl loop
// on one kept connection, in one run. The closing note gives the ratio.
//
// Needs /usr/bin/docker-registry.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "images/registryclient/client.h"
#include "testing/docker_registry/docker_registry.h"

namespace {

// Tags are numbered t0 to t499; each timed pass reads them one after another, so a pass is 500
// sequential reads.
constexpr int kTags = 500;
// An odd count gives Median a true middle value: with 5 rounds it returns index 2 of the sorted
// rates.
constexpr int kRounds = 5;
constexpr const char* kAccept = "Accept: application/vnd.oci.image.manifest.v1+json";

// Stores blanks in place of the received bytes, so `out` (the string given as CURLOPT_WRITEDATA)
// keeps only the body's length. It must return size * n: libcurl takes any other count as a write
// error and fails the transfer, which would abort the run.
size_t Discard(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, ' ');
  return size * n;
}

// Reusing one easy handle lets libcurl keep the connection between requests. Header setup is
// outside the timed span, but connecting is inside it, since the first transfer starts after the
// clock.
double PlainLibcurl(const std::string& base) {
  CURL* curl = curl_easy_init();
  std::string auth = "Authorization: Basic " +
                     sentrel::EncodeBase64(std::string(sentrel::testing::DockerRegistry::kUser) +
                                           ":" + sentrel::testing::DockerRegistry::kPassword);
  // libcurl keeps a pointer to this list and does not copy it, so it may be freed only after the
  // last transfer.
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, kAccept);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTags; ++i) {
    std::string url = base + "/v2/bench/app/manifests/t" + std::to_string(i);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    body.clear();
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) std::abort();
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // curl_easy_perform also returns CURLE_OK for a 401 or 404, so without this check error
    // replies would count as manifests read.
    if (status != 200) std::abort();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return kTags / seconds;
}

// Builds a new client on each call, before the clock starts, so no round reuses the client object
// of an earlier one.
double ThroughClient(const std::string& base) {
  sentrel::images::registryclient::Config config = sentrel::images::registryclient::NewConfig();
  config.registry_url = sentrel::images::registryclient::URL::Parse(base);
  config.basic_auth = true;
  config.credentials = {sentrel::testing::DockerRegistry::kUser,
                        sentrel::testing::DockerRegistry::kPassword, ""};
  auto api = sentrel::images::registryclient::NewRegistryApi(config);
  auto ctx = sentrel::Context::Background();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTags; ++i) {
    auto details = api->GetTagDetails(ctx, {"bench/app", "t" + std::to_string(i)}, 4);
    if (details.layers.size() != 1) std::abort();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kTags / seconds;
}

// Sorts its own copy and needs at least one value. For an even count it returns the upper of the
// two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (!sentrel::testing::DockerRegistry::Available()) {
    std::fprintf(stderr, "docker-registry is not installed\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  setenv("DOCKER_CONFIG", "/nonexistent", 1);
  sentrel::testing::DockerRegistry registry;
  size_t size = 0;
  std::string digest = registry.PushImage("bench/app", "t0", "bench-layer", &size);
  // The same manifest under every tag: the registry serves each by tag.
  std::string manifest;
  {
    sentrel::images::registryclient::Config config = sentrel::images::registryclient::NewConfig();
    config.registry_url = sentrel::images::registryclient::URL::Parse(registry.URL());
    config.basic_auth = true;
    config.credentials = {sentrel::testing::DockerRegistry::kUser,
                          sentrel::testing::DockerRegistry::kPassword, ""};
    // Reads t0 back once, untimed, to get the manifest text that the other tags are given.
    manifest = sentrel::images::registryclient::NewRegistryApi(config)
                   ->GetTagDetails(sentrel::Context::Background(), {"bench/app", "t0"}, 4)
                   .raw_manifest;
  }
  // Starts at 1 because PushImage has already created t0.
  for (int i = 1; i < kTags; ++i) {
    registry.PushManifest("bench/app", "t" + std::to_string(i),
                          "application/vnd.oci.image.manifest.v1+json", manifest);
  }
  std::vector<double> plain, client;
  // Alternating the two paths spreads slow drift in machine load or registry state over both
  // medians.
  for (int round = 0; round < kRounds; ++round) {
    plain.push_back(PlainLibcurl(registry.URL()));
    client.push_back(ThroughClient(registry.URL()));
  }
  double p = Median(plain), c = Median(client);
  std::printf("plain libcurl, one kept connection: %8.0f manifests/s (median of %d rounds)\n", p,
              kRounds);
  std::printf("registry client:                    %8.0f manifests/s (median of %d rounds)\n", c,
              kRounds);
  // This is a ratio of medians, not a median of per-round ratios: 800 against 1000 manifests/s
  // prints 0.80, and a value above 1 means the client was faster.
  std::printf("note: the client reaches %.2f of the plain loop's rate for %d tags\n", c / p, kTags);
  return 0;
}
