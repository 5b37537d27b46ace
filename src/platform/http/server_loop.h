// The machinery under Server (server.h): the listening socket, every
// connection, the I/O thread that serves them over epoll and the pool of
// handler threads. Internal to platform/http.
//
// Thread model: the I/O thread alone touches sockets, TLS sessions,
// connection state and timers. A complete request goes to a handler thread
// as a job; the handler's response comes back through `completions_` (one
// lock) and an eventfd that wakes the I/O thread. `Bind`, `Run` and `Stop`
// are called by the thread that owns the Server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/server.h"

struct ssl_ctx_st;

namespace sentrel::platform::http {

struct Connection;

// Runs handlers on at most `max_threads` threads, started as jobs arrive.
// The queue holds at most one job per open connection, and the jobs past
// their deadline (whose connections may be gone), until the next Submit runs
// them on its own thread: `run` must answer such a job without its handler.
class HandlerPool {
 public:
  struct Job {
    uint64_t connection = 0;
    // The address the request came from.
    std::string peer;
    Request request;
    // The request's answer is due by then (max: never).
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Of the budget of body bytes in flight.
    size_t reserved = 0;
  };

  HandlerPool(size_t max_threads, std::function<void(Job&)> run);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // From the I/O thread.
  void Submit(Job job);
  // Runs the queued jobs, then joins the threads. Call once no more jobs
  // can be submitted.
  void Stop();

 private:
  void Work();

  const size_t max_threads_;
  const std::function<void(Job&)> run_;
  std::mutex mu_;  // guards queue_, idle_, stop_ and threads_
  std::condition_variable cv_;
  std::deque<Job> queue_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

class Server::Loop {
 public:
  using Dispatcher = std::function<Response(const Request&)>;

  // `certificate` (TLS when not null) must outlive the loop.
  Loop(const Options& options, ServingCertificate* certificate, Dispatcher dispatch);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Binds and listens; returns the bound port. Throws sentrel::Error.
  int Bind(const std::string& host, int port);
  // Starts the I/O thread.
  void Run(std::function<void()> on_crash);
  // Stops accepting, lets the requests in flight finish and joins every
  // thread. Idempotent.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  using TimerKey = std::pair<Clock::time_point, uint64_t>;
  using TimerSet = std::set<TimerKey>;

  void Serve();
  void Wake();
  void BeginStop();
  void CloseAll();

  void Accept(Clock::time_point now);
  bool MakeRoom(Clock::time_point now);
  bool MakeRoomOfPeer(const std::string& peer);
  // Why a request's body does not fit the budget in flight ("" when it fits).
  std::string DeclaredBodyFits(const Connection& c) const;
  std::string Reserve(Connection& c);
  void Unreserve(Connection& c);
  void Release(const std::string& peer, size_t bytes);
  void StartBodyCheck(Connection& c, Clock::time_point now);
  void StopBodyCheck(Connection& c);
  void CheckBodyRate(Connection& c, Clock::time_point now);
  void RunJob(HandlerPool::Job& job);
  void OnEvent(Connection& c);
  void Handshake(Connection& c);
  void ReadRequest(Connection& c);
  void Feed(Connection& c, std::string_view data);
  void AfterParse(Connection& c);
  void FlushInterim(Connection& c);
  void StartHandling(Connection& c);
  void Complete(uint64_t id, std::string peer, size_t reserved, Response response);
  void TakeCompletions();
  void Respond(Connection& c, const Response& response);
  void WriteResponse(Connection& c);
  void Refuse(Connection& c, int status, std::string message);
  void StartIdle(Connection& c);
  void EndConnection(Connection& c, bool linger);
  void Linger(Connection& c);
  void Close(Connection& c);

  void SetTimer(Connection& c, TimerSet* set, Duration after = {});
  void SetDeadline(Connection& c, TimerSet* set, Clock::time_point deadline);
  void ExpireTimers(Clock::time_point now);
  int WaitMillis(Clock::time_point now) const;
  void UpdateInterest(Connection& c);
  void LogAtCapacity(Clock::time_point now);
  void LogAtPeerCapacity(Clock::time_point now, const std::string& peer);

  const Options options_;
  ServingCertificate* const certificate_;
  const Dispatcher dispatch_;
  // A request that has been arriving for this long may be dropped to make
  // room for a new connection.
  const Duration drop_age_;
  // What the bodies of one peer address may hold of the budget in flight.
  const size_t peer_body_share_;

  ssl_ctx_st* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;

  // State of the I/O thread, touched by nothing else while it runs.
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  // Connections closed during one turn of the loop, freed at its end, so
  // that no call down the stack is left with a dangling reference.
  std::vector<std::unique_ptr<Connection>> closed_;
  uint64_t next_id_ = 2;
  // Deadlines by what the connection is doing; within one set the earliest
  // deadline is also the connection that has been at it for longest.
  TimerSet idle_, reading_, writing_, lingering_;
  // Connections whose handler runs, by the time their answer is due (with
  // `answer_timeout` only).
  TimerSet handling_;
  // Bodies whose arrival is checked next, by when.
  TimerSet body_checks_;
  // What each peer address holds: open connections, and body bytes of the
  // budget in flight (those of requests in handlers too). An address leaves
  // the table when it holds neither.
  struct PeerState {
    size_t connections = 0;
    size_t body_bytes = 0;
  };
  std::unordered_map<std::string, PeerState> peers_;
  bool stopping_ = false;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;
  Clock::time_point last_cap_log_;
  Clock::time_point last_peer_cap_log_;
  std::vector<char> read_buf_;

  // Body bytes reserved by requests from their head to their answer; added to
  // by the I/O thread, given back by the handler threads.
  std::atomic<size_t> bytes_in_flight_{0};
  // Requests with a large body submitted and not yet released.
  std::atomic<size_t> large_in_flight_{0};

  std::atomic<bool> stop_requested_{false};
  bool stopped_ = false;  // by the owner thread
  struct Completion {
    uint64_t connection;
    // Whose body bytes, and how many, the request held of the budget.
    std::string peer;
    size_t reserved;
    Response response;
  };
  std::mutex completions_mu_;  // guards completions_
  std::vector<Completion> completions_;
  HandlerPool pool_;
  std::jthread io_thread_;
};

}  // namespace sentrel::platform::http
