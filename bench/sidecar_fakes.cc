// The platform server and the pod's Kubernetes API server that an agent
// running as sidecar talks to, as one program, for bench/sidecar_footprint.sh
// and bench/sidecar_overhead.sh: the in-process fakes of src/testing, which
// speak the real wire protocols, behind a process boundary so that the real
// executable can be measured against them.
//
// The platform server acknowledges every ingestion and takes every runner
// stream, reading and dropping what the agent sends on it. The API server
// serves HTTPS; the kubeconfig that reaches it is written to KUBECONFIG_PATH.
//
// An OTLP server takes what the embedded collector pushes, counting the data
// points and dropping them.
//
// Usage: sidecar_fakes KUBECONFIG_PATH
// Prints "server 127.0.0.1:PORT" and "otlp 127.0.0.1:PORT" on stdout once
// all three serve; runs until SIGTERM or SIGINT, then prints what the agent
// sent: one line of "calls send=N schema=N settings=N table_hashes=N
// stream_messages=N otlp_points=N".
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_otlp/fake_otlp.h"
#include "testing/fake_server/fake_server.h"

namespace {

void SidecarFakesWriteKubeconfig(const std::string& path, sentrel::testing::FakeKubeServer& kube) {
  std::ofstream out(path);
  out << "apiVersion: v1\nkind: Config\ncurrent-context: fake\n"
         "clusters:\n- name: fake\n  cluster:\n    server: "
      << kube.url()
      << "\n    certificate-authority-data: " << sentrel::EncodeBase64(kube.ca().ca().cert_pem)
      << "\nusers:\n- name: agent\n  user:\n    token: kube-token\n"
         "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: agent\n";
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sidecar_fakes KUBECONFIG_PATH\n";
    return 2;
  }
  // Blocked here, so every thread started below inherits the mask and the
  // signal is taken by sigwait alone.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = std::make_unique<sentrel::testing::FakeServer>();
  server->send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    return grpc::Status::OK;
  });
  sentrel::testing::FakeKubeServer kube({.tls = true});
  sentrel::testing::FakeOtlpServer otlp;
  otlp.KeepRequests(false);
  try {
    SidecarFakesWriteKubeconfig(argv[1], kube);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }

  sentrel::CancelableContext running = sentrel::WithCancel(sentrel::Context::Background());
  std::atomic<long> stream_messages{0};
  std::mutex drains_mu;
  std::vector<std::thread> drains;
  std::thread acceptor([&] {
    while (auto stream = server->AcceptDispatch(running)) {
      std::lock_guard lock(drains_mu);
      drains.emplace_back([&running, &stream_messages, stream] {
        while (stream->Receive(running)) ++stream_messages;
      });
    }
  });

  std::cout << "server " << server->address() << "\notlp " << otlp.address() << std::endl;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  running.Cancel();
  acceptor.join();
  for (auto& t : drains) t.join();
  std::cout << "calls send=" << server->send().Calls().size()
            << " schema=" << server->send_schema().Calls().size()
            << " settings=" << server->send_settings().Calls().size()
            << " table_hashes=" << server->list_table_hashes().Calls().size()
            << " stream_messages=" << stream_messages.load() << " otlp_points=" << otlp.items()
            << std::endl;
  server.reset();
  return 0;
}
