// Throughput of the Kubernetes object codecs and the memory that decoded
// objects hold.
//
//   * decode (text to typed record) and encode (typed record to text) of a
//     pod of about 20 KB (spec, status, managed fields), in objects per
//     second, against plain JSON parsing and printing of the same text in the
//     same run, and the typed step alone (from and to the parsed form);
//   * heap and resident memory held by 10,000 decoded ConfigMaps, against the
//     same objects held as parsed generic JSON;
//   * decode, encode and copy of a realistic ClusterResource (about 30 KB: an
//     operator cluster and an MVK group `spec`, object stores,
//     external services, remote resources) and RemotePG (both statuses), the
//     records the estate providers and spec builders read, against plain JSON
//     parsing and printing of the same texts in the same run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apis/agent/cluster_resource.h"
#include "apis/core/config_map.h"
#include "apis/core/pod.h"

namespace sentrel::apis::core {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// Builds a managedFields array in which each entry carries 12 container keys, so the seven entries
// of the pod add 84 nested container objects, while the single entry of a ConfigMap adds 12.
Json ManagedFields(int entries) {
  Json out = Json::array();
  for (int i = 0; i < entries; ++i) {
    Json fields = Json::object();
    // Indexing creates the absent f:spec and f:containers objects on the first pass and reuses
    // them afterwards. The quotes inside each key are escaped again when the tree is printed, so
    // these keys also exercise string escaping.
    for (int k = 0; k < 12; ++k)
      fields["f:spec"]["f:containers"]["k:{\"name\":\"c" + std::to_string(k) + "\"}"] = {
          {".", Json::object()}, {"f:image", Json::object()}, {"f:env", Json::object()}};
    out.push_back({{"apiVersion", "v1"},
                   {"fieldsType", "FieldsV1"},
                   {"fieldsV1", fields},
                   {"manager", "manager-" + std::to_string(i)},
                   {"operation", "Update"},
                   {"time", "2024-04-02T12:01:10Z"}});
  }
  return out;
}

// Builds container n of the pod. The number reaches the name, the image and both ports:
// Container(3) is container-3 with 8083 as its containerPort and as its probe port.
Json Container(int n) {
  Json env = Json::array();
  for (int i = 0; i < 40; ++i)
    env.push_back(
        {{"name", "SETTING_" + std::to_string(i)}, {"value", "value-" + std::to_string(i)}});
  // One variable takes its value from a field reference, so decoding and encoding also meet the
  // nested valueFrom form besides the 40 plain name and value pairs.
  env.push_back(
      {{"name", "POD_NAME"},
       {"valueFrom", {{"fieldRef", {{"apiVersion", "v1"}, {"fieldPath", "metadata.name"}}}}}});
  // A braced list of name and value pairs becomes an object and other lists become arrays. That is
  // why ports has one more brace level than resources: it is an array holding a single object.
  return {
      {"name", "container-" + std::to_string(n)},
      {"image", "registry.example.com/team/image-" + std::to_string(n) + ":1.2.3"},
      {"command", {"/bin/server", "--config", "/etc/config/server.yaml"}},
      {"ports", {{{"name", "http"}, {"containerPort", 8080 + n}, {"protocol", "TCP"}}}},
      {"env", env},
      {"resources",
       {{"limits", {{"cpu", "2"}, {"memory", "4Gi"}}},
        {"requests", {{"cpu", "500m"}, {"memory", "2Gi"}}}}},
      {"volumeMounts",
       {{{"name", "data"}, {"mountPath", "/var/lib/data"}},
        {{"name", "config"}, {"mountPath", "/etc/config"}, {"readOnly", true}}}},
      {"livenessProbe",
       {{"httpGet", {{"path", "/healthz"}, {"port", 8080 + n}, {"scheme", "HTTP"}}},
        {"periodSeconds", 10},
        {"failureThreshold", 3}}},
      {"terminationMessagePath", "/dev/termination-log"},
      {"terminationMessagePolicy", "File"},
      {"imagePullPolicy", "IfNotPresent"},
      {"securityContext", {{"allowPrivilegeEscalation", false}, {"runAsNonRoot", true}}},
  };
}

// The bulk of the text comes from the five containers, with 41 environment variables each (205 in
// all), and from the managed fields. The 600-character annotation adds one long string to the many
// short ones.
std::string PodText() {
  Json pod = {
      {"kind", "Pod"},
      {"apiVersion", "v1"},
      {"metadata",
       {{"name", "pg-main-1"},
        {"namespace", "databases"},
        {"uid", "3f0c9a71-8d2b-4e6f-a5c3-1b7d9e2f4a60"},
        {"resourceVersion", "77810"},
        {"creationTimestamp", "2024-04-02T12:01:10Z"},
        {"labels", {{"app", "pg"}, {"role", "primary"}, {"example.com/cluster", "pg-main"}}},
        {"annotations", {{"example.com/config", std::string(600, 'x')}}},
        {"ownerReferences",
         {{{"apiVersion", "postgresql.example.com/v1"},
           {"kind", "Cluster"},
           {"name", "pg-main"},
           {"uid", "c1d2e3f4-0000-4000-8000-000000000001"},
           {"controller", true}}}},
        {"managedFields", ManagedFields(7)}}},
      {"spec",
       {{"volumes",
         {{{"name", "data"}, {"persistentVolumeClaim", {{"claimName", "pg-main-1"}}}},
          {{"name", "config"}, {"configMap", {{"name", "server-config"}}}}}},
        {"containers", {Container(0), Container(1), Container(2), Container(3), Container(4)}},
        {"restartPolicy", "Always"},
        {"terminationGracePeriodSeconds", 1800},
        {"serviceAccountName", "pg-main"},
        {"nodeName", "worker-2"}}},
      {"status",
       {{"phase", "Running"},
        {"conditions",
         {{{"type", "Ready"},
           {"status", "True"},
           {"lastProbeTime", nullptr},
           {"lastTransitionTime", "2024-04-02T12:01:40Z"}}}},
        {"hostIP", "10.0.3.12"},
        {"podIP", "10.244.2.17"},
        {"startTime", "2024-04-02T12:01:10Z"},
        {"qosClass", "Burstable"}}},
  };
  return pod.dump();
}

// Builds the pod text on the first call and returns the same string afterwards, so the pod
// benchmarks all work on identical bytes.
const std::string& Text() {
  static const std::string text = PodText();
  return text;
}

// Baseline for BM_DecodePod. The parsed tree is a temporary, so each iteration pays for freeing it
// as well as for building it.
void BM_ParseJsonOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(Text()));
  state.SetItemsProcessed(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(Text().size());
}
BENCHMARK(BM_ParseJsonOnly);

// Parsing is part of the timed work here, so the difference in time per object from
// BM_ParseJsonOnly approximates the typed step that BM_DecodePodFromParsed times directly.
void BM_DecodePod(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(meta::DecodeObject<Pod>(Json::parse(Text())));
  state.SetItemsProcessed(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(Text().size());
}
BENCHMARK(BM_DecodePod);

// The typed decoding alone, from the parsed generic form.
void BM_DecodePodFromParsed(benchmark::State& state) {
  // Parsed once, ahead of the loop, and passed by name rather than as a temporary, because each
  // iteration has to decode the same intact tree.
  Json parsed = Json::parse(Text());
  for (auto _ : state) benchmark::DoNotOptimize(meta::DecodeObject<Pod>(parsed));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePodFromParsed);

void BM_DumpJsonOnly(benchmark::State& state) {
  // The tree is made before timing starts, so the loop covers only printing and the allocation and
  // release of the output string.
  Json parsed = Json::parse(Text());
  for (auto _ : state) benchmark::DoNotOptimize(parsed.dump());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DumpJsonOnly);

void BM_EncodePod(benchmark::State& state) {
  // Decoding is setup. The loop times both halves of encoding, building the generic tree and
  // printing it, to compare with BM_DumpJsonOnly, which only prints.
  Pod pod = meta::DecodeObject<Pod>(Json::parse(Text()));
  for (auto _ : state) benchmark::DoNotOptimize(meta::EncodeObject(pod).dump());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePod);

// The typed encoding alone, to the generic form.
void BM_EncodePodToTree(benchmark::State& state) {
  Pod pod = meta::DecodeObject<Pod>(Json::parse(Text()));
  for (auto _ : state) benchmark::DoNotOptimize(meta::EncodeObject(pod));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePodToTree);

// ---- memory of cached ConfigMaps ---------------------------------------------

std::string ConfigMapText(int i, bool managed_fields) {
  // The number makes each object distinct while the 50 namespaces repeat: 57 gives config-57 in
  // tenant-7, resourceVersion 48270 and a uid ending in 100000000057. Adding to a twelve-digit
  // base keeps the last uid group at twelve digits.
  Json cm = {
      {"kind", "ConfigMap"},
      {"apiVersion", "v1"},
      {"metadata",
       {{"name", "config-" + std::to_string(i)},
        {"namespace", "tenant-" + std::to_string(i % 50)},
        {"uid", "0c5d3a8e-6f1b-4a51-9d7e-" + std::to_string(100000000000 + i)},
        {"resourceVersion", std::to_string(48213 + i)},
        {"creationTimestamp", "2024-03-11T08:15:02Z"},
        {"labels", {{"app.kubernetes.io/name", "web"}, {"app.kubernetes.io/part-of", "shop"}}},
        {"annotations", {{"example.com/checksum", "sha256:9f86d081884c7d659a2feaa0c55ad015"}}}}},
      {"data",
       {{"LOG_LEVEL", "info"},
        {"FEATURES", "a,b,c"},
        {"settings.yaml", "server:\n  port: 8080\n  timeout: 30s\n  replicas: 3\n"}}},
  };
  // Added only on request, so the same object can be measured with and without its managed fields.
  if (managed_fields) cm["metadata"]["managedFields"] = ManagedFields(1);
  return cm.dump();
}

// Both figures are in bytes. The heap figure counts what malloc has handed out, and the resident
// figure counts the pages the process occupies, including free memory the allocator still keeps.
struct Memory {
  size_t heap;
  size_t rss;
};

// Takes a snapshot of the whole process, so a caller learns the cost of some objects only from the
// difference between two calls.
Memory Now() {
  struct mallinfo2 mi = mallinfo2();
  long pages = 0, resident = 0;
  // The first two fields of statm are the total and the resident size, both in pages. If the file
  // can't be opened or parsed, the resident size stays 0.
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // glibc counts large blocks that it maps separately in hblkhd and not in uordblks, so both are
  // needed. Pages become bytes here: 1000 resident pages of 4096 bytes are 4,096,000.
  return {mi.uordblks + mi.hblkhd, static_cast<size_t>(resident) * sysconf(_SC_PAGESIZE)};
}

// Held is the form kept in memory and must be named by the caller, while the type of decode is
// deduced. Everything else is identical for each form, which makes the counters comparable.
template <typename Held, typename DecodeFn>
void HoldTenThousand(benchmark::State& state, bool managed_fields, DecodeFn decode) {
  constexpr int kObjects = 10000;
  // The source texts are built before the first snapshot and outlive the last, so they cancel out
  // of the differences.
  std::vector<std::string> texts;
  size_t text_bytes = 0;
  for (int i = 0; i < kObjects; ++i) {
    texts.push_back(ConfigMapText(i, managed_fields));
    text_bytes += texts.back().size();
  }
  for (auto _ : state) {
    // Returns free heap pages to the system first. Otherwise the new objects could fill pages that
    // are already resident, and the resident growth would come out too small.
    malloc_trim(0);
    Memory before = Now();
    std::vector<Held> held;
    // A single allocation up front avoids regrowth, which would leave freed blocks behind and
    // disturb the resident figure. The array itself still counts towards the held memory.
    held.reserve(kObjects);
    // Whatever decode allocates temporarily, such as the parsed tree of a ConfigMap, is freed
    // before the next object. It drops out of the heap figure but can still leave resident pages
    // behind.
    for (const auto& t : texts) held.push_back(decode(t));
    Memory after = Now();
    // The counters are assigned, not summed, so the last iteration decides them. A growth of
    // 20,971,520 bytes shows as 20 MiB per 10,000 objects and about 2097 bytes each.
    state.counters["heap_MiB_per_10k"] = (after.heap - before.heap) / 1048576.0;
    state.counters["rss_MiB_per_10k"] = (after.rss - before.rss) / 1048576.0;
    state.counters["heap_bytes_each"] = (after.heap - before.heap) / double(kObjects);
    state.counters["json_bytes_each"] = text_bytes / double(kObjects);
    benchmark::DoNotOptimize(held.data());
  }
}

void BM_HoldConfigMaps(benchmark::State& state) {
  HoldTenThousand<ConfigMap>(state, state.range(0) != 0, [](const std::string& t) {
    return meta::DecodeObject<ConfigMap>(Json::parse(t));
  });
}
// The argument switches managed fields on (1) or off (0). One iteration is enough because the
// result is the memory counters, not the time.
BENCHMARK(BM_HoldConfigMaps)->ArgName("managed_fields")->Arg(1)->Arg(0)->Iterations(1);

void BM_HoldGenericJson(benchmark::State& state) {
  HoldTenThousand<Json>(state, state.range(0) != 0,
                        [](const std::string& t) { return Json::parse(t); });
}
BENCHMARK(BM_HoldGenericJson)->ArgName("managed_fields")->Arg(1)->Arg(0)->Iterations(1);

}  // namespace
}  // namespace sentrel::apis::core

// ---- estate kinds ----------------------------------------------------------------

namespace sentrel::apis::agent {
namespace meta = platform::kube::meta;
namespace {

using json::Json;

// Reads a golden file from the directory that the build defines and parses it whole. A file that
// can't be opened leaves the text empty, which is not valid JSON.
Json EstateTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_AGENT_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return Json::parse(s.str());
}

// The golden cluster resource, grown to about 30 KB with the external
// services and remote resources a large resource carries.
const std::string& ClusterResourceText() {
  static const std::string text = [] {
    Json o = EstateTestdata("cluster_resource.golden.json");
    // Indexing creates what is absent, so the golden file must contain this service, and the
    // cluster entry below, for the copies to have any content.
    Json service = o["spec"]["externalServices"]["orders-ro"];
    for (int i = 0; i < 24; ++i)
      o["spec"]["externalServices"]["service-" + std::to_string(i)] = service;
    Json remote = o["status"]["remoteResources"]["cluster"];
    // One copied entry serves as the template. Its name is rewritten on each pass to match its
    // key, object-0 to object-79, and the original cluster entry stays in place.
    for (int i = 0; i < 80; ++i) {
      remote["name"] = "object-" + std::to_string(i);
      o["status"]["remoteResources"]["object-" + std::to_string(i)] = remote;
    }
    return o.dump();
  }();
  return text;
}

// Parsing and printing again drops the file's own layout, so this text is in the same compact form
// as the cluster resource.
const std::string& RemotePGText() {
  static const std::string text = EstateTestdata("remote_pg.golden.json").dump();
  return text;
}

// Argument 0 selects ClusterResource and any other value RemotePG. EstateLabel and the benchmarks
// that pick a record type test the argument the same way, and must agree with this choice.
const std::string& EstateText(int which) {
  return which == 0 ? ClusterResourceText() : RemotePGText();
}

// Called after the timing loop, when state.iterations() holds the number of completed iterations.
void EstateLabel(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "ClusterResource" : "RemotePG");
  state.counters["json_bytes"] = static_cast<double>(EstateText(state.range(0)).size());
  state.SetItemsProcessed(state.iterations());
}

void BM_EstateParseJsonOnly(benchmark::State& state) {
  // Fetching the text here keeps its one-time construction out of the timed loop.
  const std::string& text = EstateText(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  EstateLabel(state);
}
BENCHMARK(BM_EstateParseJsonOnly)->Arg(0)->Arg(1);

// T has to match the text that the benchmark argument selects; BM_EstateDecode turns the run-time
// argument into the type.
template <typename T>
void DecodeEstate(benchmark::State& state) {
  const std::string& text = EstateText(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(meta::DecodeObject<T>(Json::parse(text)));
  EstateLabel(state);
}
void BM_EstateDecode(benchmark::State& state) {
  if (state.range(0) == 0)
    DecodeEstate<ClusterResource>(state);
  else
    DecodeEstate<RemotePG>(state);
}
BENCHMARK(BM_EstateDecode)->Arg(0)->Arg(1);

void BM_EstateDumpJsonOnly(benchmark::State& state) {
  Json parsed = Json::parse(EstateText(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parsed.dump());
  EstateLabel(state);
}
BENCHMARK(BM_EstateDumpJsonOnly)->Arg(0)->Arg(1);

template <typename T>
void EncodeEstate(benchmark::State& state) {
  // The record is decoded once as setup, so the loop times only building the generic tree and
  // printing it.
  T record = meta::DecodeObject<T>(Json::parse(EstateText(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(meta::EncodeObject(record).dump());
  EstateLabel(state);
}
void BM_EstateEncode(benchmark::State& state) {
  if (state.range(0) == 0)
    EncodeEstate<ClusterResource>(state);
  else
    EncodeEstate<RemotePG>(state);
}
BENCHMARK(BM_EstateEncode)->Arg(0)->Arg(1);

// A deep copy is a plain copy of the record; the generic tree's copy is the
// baseline.
template <typename T>
void CopyEstate(benchmark::State& state) {
  T record = meta::DecodeObject<T>(Json::parse(EstateText(state.range(0))));
  for (auto _ : state) {
    // The copy is destroyed at the end of each iteration, so its release is timed too, just as in
    // BM_EstateCopyJsonOnly.
    T copy = record;
    benchmark::DoNotOptimize(copy);
  }
  EstateLabel(state);
}
void BM_EstateCopy(benchmark::State& state) {
  if (state.range(0) == 0)
    CopyEstate<ClusterResource>(state);
  else
    CopyEstate<RemotePG>(state);
}
BENCHMARK(BM_EstateCopy)->Arg(0)->Arg(1);

void BM_EstateCopyJsonOnly(benchmark::State& state) {
  Json parsed = Json::parse(EstateText(state.range(0)));
  for (auto _ : state) {
    Json copy = parsed;
    benchmark::DoNotOptimize(copy);
  }
  EstateLabel(state);
}
BENCHMARK(BM_EstateCopyJsonOnly)->Arg(0)->Arg(1);

}  // namespace
}  // namespace sentrel::apis::agent

BENCHMARK_MAIN();
