// Ingestion records into the fake platform server over loopback gRPC:
//
//   * throughput: 10,000 records of 3 projects through the batch exporter
//     (batch size 100: one Send per project per flush, flushes by size)
//     against the pass-through exporter (one Send per record), in the same
//     run; a record counts once its success callback has run;
//   * `Export` latency while the server stalls (it records every call and
//     answers none): 10,000 records through a batch exporter whose flush
//     worker is held in a Send that never returns; p50, p99 and max of the
//     time one `Export` call takes, which is what the work pool (and through
//     it every provider) waits for.
//
// Usage: ingest_export_bench [records]   (default 10000)
#include <grpcpp/create_channel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "inventory/batch_exporter.h"
#include "log/log.h"
#include "testing/fake_server/fake_server.h"

namespace sentrel::inventory {

namespace pb = ::sentrel_ingest::v1;
namespace {

using Clock = std::chrono::steady_clock;
using SendCall = sentrel::testing::ReceivedCall<pb::IngestionPayload>;

// Counts success callbacks and wakes the driver once `want` have run.
class Done {
 public:
  void Reset(int want) {
    std::lock_guard lock(mu_);
    want_ = want;
    n_ = 0;
  }
  void One() {
    std::lock_guard lock(mu_);
    if (++n_ >= want_) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= want_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int want_ = 0;
  int n_ = 0;
};

std::vector<ProjectScopedIngestion> Records(int n, Done& done) {
  auto callbacks = std::make_shared<IngestionCallbacks>();
  callbacks->on_success = [&done](const Context&, const pb::IngestionResult&) { done.One(); };
  std::vector<ProjectScopedIngestion> out;
  for (int i = 0; i < n; ++i) {
    auto ing = std::make_shared<pb::Ingestion>();
    ing->set_version("v0.1.0");
    ing->set_type("k8s/cluster");
    ing->set_id("cluster-" + std::to_string(i));
    auto* meta = ing->mutable_metadata()->mutable_appliance_cluster_metadata();
    meta->set_cluster_id(ing->id());
    meta->set_cluster_name("cluster");
    meta->set_arch_id("psr");
    meta->set_status("Cluster in healthy state");
    for (int node = 1; node <= 3; ++node) {
      auto* m = meta->add_appliance_cluster_metadata();
      m->set_node_id("cluster-" + std::to_string(node));
      m->set_pg_version("16.4");
      m->set_pg_type("postgresql");
      m->set_db_port(5432);
      m->set_cpu("500m");
      m->set_ram("1Gi");
    }
    out.push_back({"project-" + std::to_string(i % 3), std::move(ing), callbacks});
  }
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

int Main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  log::SetDefault(log::Logger());  // the exporters log every flush at info
  sentrel::testing::FakeServer server;
  server.send().Handle([](const SendCall& call, pb::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    return grpc::Status::OK;
  });
  auto channel = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
  auto client = NewGrpcIngestClient(channel);
  Done done;
  CancelableContext ctx = WithCancel(Context::Background());

  // Warm the connection.
  {
    PassThroughExporter warm("x-auth-scope", client);
    done.Reset(1);
    warm.Export(ctx, Records(1, done)[0]);
  }

  std::printf("ingest_export_bench: %d records, 3 projects, loopback gRPC to the fake server\n", n);
  double batch_rps = 0, pass_rps = 0;
  {
    auto records = Records(n, done);
    auto exporter = NewBatchExporter(ctx, client, nullptr, "x-auth-scope", {});
    done.Reset(n);
    size_t calls_before = server.send().Calls().size();
    auto start = Clock::now();
    for (auto& r : records) exporter->Export(ctx, r);
    exporter->ExportBatch(ctx);  // what is left under the batch size, as the next tick would
    done.Wait();
    auto took = Clock::now() - start;
    batch_rps = n / Seconds(took);
    std::printf("  batch (size 100)  %9.0f records/s  %7.1f ms  %zu Send calls\n", batch_rps,
                Seconds(took) * 1e3, server.send().Calls().size() - calls_before);
    exporter->Shutdown();
  }
  {
    auto records = Records(n, done);
    PassThroughExporter exporter("x-auth-scope", client);
    done.Reset(n);
    auto start = Clock::now();
    for (auto& r : records) exporter.Export(ctx, r);
    done.Wait();
    auto took = Clock::now() - start;
    pass_rps = n / Seconds(took);
    std::printf("  pass-through      %9.0f records/s  %7.1f ms  %d Send calls\n", pass_rps,
                Seconds(took) * 1e3, n);
  }
  std::printf("  batch / pass-through: %.1fx\n", batch_rps / pass_rps);

  {
    server.send().Stall();
    auto records = Records(n, done);
    const size_t calls_before = server.send().Calls().size();
    auto exporter = NewBatchExporter(ctx, client, nullptr, "x-auth-scope", {});
    std::vector<double> us;
    us.reserve(records.size());
    for (auto& r : records) {
      auto start = Clock::now();
      exporter->Export(ctx, r);
      us.push_back(Micros(Clock::now() - start));
    }
    server.send().WaitForCalls(WithTimeout(ctx, std::chrono::seconds(20)), calls_before + 1);
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * us.size()))]; };
    std::printf(
        "  Export while the server stalls: p50 %.2f us  p99 %.2f us  max %.1f us  (%zu Send "
        "calls held by the server)\n",
        at(0.50), at(0.99), us.back(), server.send().Calls().size() - calls_before);
    exporter->Shutdown();  // ends the stalled call
  }
  return 0;
}

}  // namespace
}  // namespace sentrel::inventory

int main(int argc, char** argv) { return sentrel::inventory::Main(argc, argv); }
