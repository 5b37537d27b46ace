// A small server of one query-driven exporter, for
// bench/exporter_vs_postgres_exporter.sh: serves /metrics on loopback until
// it is sent SIGTERM or SIGINT, and prints the bound port on stdout once it
// answers.
//
// Usage: exporter_bench_server DSN DEFINITIONS.yaml [PORT]
// Auto-discovery is on, with template0 and template1 excluded.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "metrics/sqlexporter/exporter.h"
#include "platform/http/server.h"
#include "platform/prom/registry.h"
#include "platform/prom/text_format.h"

namespace {

namespace exp = sentrel::metrics::sqlexporter;
namespace http = sentrel::platform::http;
namespace prom = sentrel::platform::prom;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: exporter_bench_server DSN DEFINITIONS.yaml [PORT]\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto defs = std::make_shared<std::ifstream>(argv[2]);
  if (!*defs) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  exp::NewExporterResult r;
  try {
    r = exp::NewExporter(sentrel::Context::Background(), argv[1],
                         {exp::WithConfigReader(defs), exp::WithAutoDiscovery(true),
                          exp::WithExcludeDatabase("template0,template1"),
                          exp::WithConnectTimeout(5000), exp::WithFailFast(true)});
  } catch (const std::exception& e) {
    std::cerr << "exporter: " << e.what() << "\n";
    return 1;
  }
  if (r.error) {
    std::cerr << "exporter: " << sentrel::ErrorText(r.error) << "\n";
    return 1;
  }
  auto registry = std::make_shared<prom::Registry>();
  registry->Register(r.exporter);

  http::Server server;
  server.Handle("/metrics", [registry](const http::Request&) {
    prom::ScrapeResponse s = prom::Scrape(*registry);
    http::Response out;
    out.status = s.status;
    out.content_type = s.content_type;
    out.body = std::move(s.body);
    // The gathered families are gone by now: hand their pages back rather
    // than keep them dirty until the next scrape.
    malloc_trim(0);
    return out;
  });
  int port = server.Start("127.0.0.1", argc > 3 ? std::atoi(argv[3]) : 0);
  std::printf("%d\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.Shutdown();
  r.exporter->Close();
  return 0;
}
