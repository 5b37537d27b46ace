// The platform server of an on-premises agent, for bench/onprem_scale.sh: the
// in-process fake of src/testing, which speaks the real wire protocol, behind
// a process boundary so that the real executable can be measured against it,
// and with what the benchmark times taken from the server's side.
//
// The server acknowledges every ingestion and answers every other call with
// OK. It reads the Dispatch stream of the agent's dispatcher, whose location
// heartbeats list the databases with a connected runner: the dispatcher lists
// a runner once the runner's own first heartbeat made it routable, which is
// what "connected" means here (so its resolution is the dispatcher's
// heartbeat interval).
//
// Usage: onprem_scale_server IDS_FILE
// IDS_FILE holds the expected database resource ids, one a line. Prints
// "server 127.0.0.1:PORT" once it serves, then one line per first arrival,
// with the wall-clock time in seconds since the epoch:
//   ingested ID T   the first "onprem/postgres-db" record of the database
//   runner ID T     the first location heartbeat listing a runner of it
//   schema ID T     its first SendSchema
//   settings ID T   its first SendSettings (by node id)
// and "all ingested|runner|schema|settings T" when the last expected one
// arrived. Runs until SIGTERM or SIGINT, then prints one line "calls send=N
// schema=N settings=N table_hashes=N stream_messages=N".
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "testing/fake_server/fake_server.h"

namespace {

double OnPremScaleNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// First arrivals of one kind among the expected ids, printed as they come.
class OnPremScaleArrivals {
 public:
  OnPremScaleArrivals(std::string kind, const std::set<std::string>& expected, std::mutex& out_mu)
      : kind_(std::move(kind)), missing_(expected), out_mu_(out_mu) {}

  void Arrived(const std::string& id) {
    std::lock_guard lock(mu_);
    if (missing_.erase(id) == 0) return;
    double now = OnPremScaleNow();
    std::lock_guard out(out_mu_);
    std::printf("%s %s %.6f\n", kind_.c_str(), id.c_str(), now);
    if (missing_.empty()) std::printf("all %s %.6f\n", kind_.c_str(), now);
    std::fflush(stdout);
  }
  std::vector<std::string> Missing() const {
    std::lock_guard lock(mu_);
    return {missing_.begin(), missing_.end()};
  }

 private:
  const std::string kind_;
  mutable std::mutex mu_;
  std::set<std::string> missing_;
  std::mutex& out_mu_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: onprem_scale_server IDS_FILE\n";
    return 2;
  }
  std::set<std::string> expected;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) expected.insert(line);
    }
    if (!in.eof() || expected.empty()) {
      std::cerr << "cannot read the database ids from " << argv[1] << "\n";
      return 1;
    }
  }
  // Blocked here, so every thread started below inherits the mask and the
  // signal is taken by sigwait alone.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::mutex out_mu;
  OnPremScaleArrivals ingested("ingested", expected, out_mu);
  OnPremScaleArrivals runners("runner", expected, out_mu);
  OnPremScaleArrivals schemas("schema", expected, out_mu);
  OnPremScaleArrivals settings("settings", expected, out_mu);

  auto server = std::make_unique<sentrel::testing::FakeServer>();
  server->send().Handle([&](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions()) {
      if (ing.type() == "onprem/postgres-db") ingested.Arrived(ing.id());
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    }
    return grpc::Status::OK;
  });
  server->send_schema().Handle([&](const auto& call, auto*) {
    for (const auto& s : call.request.schemas()) schemas.Arrived(s.resource_id());
    return grpc::Status::OK;
  });
  server->send_settings().Handle([&](const auto& call, auto*) {
    settings.Arrived(call.request.pg_instance().node_id());
    return grpc::Status::OK;
  });

  sentrel::CancelableContext running = sentrel::WithCancel(sentrel::Context::Background());
  std::atomic<long> stream_messages{0};
  std::mutex streams_mu;
  std::vector<std::thread> drains;
  std::thread acceptor([&] {
    while (auto stream = server->AcceptDispatch(running)) {
      std::lock_guard lock(streams_mu);
      drains.emplace_back([&, stream] {
        while (auto m = stream->Receive(running)) {
          ++stream_messages;
          if (!m->has_location_message() || !m->location_message().has_heartbeat()) continue;
          for (const auto& r : m->location_message().heartbeat().resources()) {
            if (r.runners_size() > 0) runners.Arrived(r.id());
          }
        }
      });
    }
  });
  {
    std::lock_guard out(out_mu);
    std::cout << "server " << server->address() << std::endl;
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  running.Cancel();
  acceptor.join();
  for (auto& t : drains) t.join();
  {
    std::lock_guard out(out_mu);
    std::cout << "calls send=" << server->send().Calls().size()
              << " schema=" << server->send_schema().Calls().size()
              << " settings=" << server->send_settings().Calls().size()
              << " table_hashes=" << server->list_table_hashes().Calls().size()
              << " stream_messages=" << stream_messages.load() << std::endl;
  }
  server.reset();
  return 0;
}
