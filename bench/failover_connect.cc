// Times one connect of each DSN given through every connect path of the
// agent (OpenConn, a pool's Connect, ConnectAttempts, AsyncConn), for
// bench/failover_connect.sh. Prints per DSN and path: seconds, then the
// port of the server reached or "error: <text>".
//
//   failover_connect [--deadline SECONDS] DSN...
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>

#include "db/async_conn.h"
#include "db/connect.h"
#include "db/connect_attempts.h"

using namespace sentrel;
using namespace sentrel::db;

namespace {

constexpr const char* kServerPort = "SELECT current_setting('port')";

std::string ByOpenConn(const Context& ctx, const std::string& dsn) {
  PooledConn conn = OpenConn(ctx, ParseConfig(dsn));
  std::string port;
  conn.QueryRow(ctx, kServerPort).Scan(port);
  return port;
}

std::string ByPool(const Context& ctx, const std::string& dsn) {
  std::unique_ptr<Pgx> pool = Connect(ctx, dsn, "sentrel-failover-bench");
  std::string port;
  pool->QueryRow(ctx, kServerPort).Scan(port);
  pool->Close();
  return port;
}

// The attempt's limit is the time the Context has left, as its callers give it.
std::string ByConnectAttempts(const Context& ctx, const std::string& dsn) {
  ConnectAttempts attempts;
  std::optional<Duration> limit;
  if (auto d = ctx.Deadline())
    limit = std::chrono::duration_cast<Duration>(*d - SteadyClock::now());
  attempts.Start(1, ParseConfig(dsn), limit, /*keep=*/true);
  std::vector<ConnectAttempts::Outcome> out;
  CancelableContext longer = WithTimeout(Context::Background(), std::chrono::hours(1));
  while (out.empty()) out = attempts.Wait(longer, SteadyClock::now() + std::chrono::hours(1));
  if (out[0].error) std::rethrow_exception(out[0].error);
  std::unique_ptr<Pgx> pool = Connect(longer, dsn, "", std::move(out[0].conn));
  std::string port;
  pool->QueryRow(longer, kServerPort).Scan(port);
  pool->Close();
  return port;
}

std::string ByAsyncConn(const Context& ctx, const std::string& dsn) {
  auto conn = AsyncConn::Open(ctx, ParseConfig(dsn));
  std::promise<std::exception_ptr> started;
  conn->Start([&](std::exception_ptr e) { started.set_value(e); });
  if (std::exception_ptr e = started.get_future().get()) std::rethrow_exception(e);
  std::promise<std::exception_ptr> done;
  std::string port;
  conn->Query(
      kServerPort, {},
      [&](Rows& rows) {
        if (rows.Next()) rows.Scan(port);
      },
      [&](std::exception_ptr e, const CommandTag&) { done.set_value(e); });
  if (std::exception_ptr e = done.get_future().get()) std::rethrow_exception(e);
  conn->Release();
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  int deadline = 60;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--deadline") == 0) {
    deadline = std::atoi(argv[2]);
    first = 3;
  }
  const std::pair<const char*, std::function<std::string(const Context&, const std::string&)>>
      paths[] = {{"OpenConn", ByOpenConn},
                 {"pool", ByPool},
                 {"ConnectAttempts", ByConnectAttempts},
                 {"AsyncConn", ByAsyncConn}};
  for (int i = first; i < argc; ++i) {
    for (const auto& [name, connect] : paths) {
      CancelableContext ctx = WithTimeout(Context::Background(), std::chrono::seconds(deadline));
      TimePoint started = SteadyClock::now();
      std::string reached;
      try {
        reached = connect(ctx, argv[i]);
      } catch (const std::exception& e) {
        reached = std::string("error: ") + e.what();
        for (char& c : reached) {
          if (c == '\n') c = ' ';
        }
      }
      double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
      fmt::print("{}\t{:.2f}\t{}\n", name, seconds, reached);
      std::fflush(stdout);
    }
  }
  return 0;
}
