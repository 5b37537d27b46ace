// A front for a plaintext gRPC port that bounds the HTTP/2 header blocks
// its clients send, before gRPC reads them, and the connections it admits.
// gRPC 1.51 buffers a header block that never ends (a HEADERS frame without
// END_HEADERS, then CONTINUATION frames without end) and parses it again
// from the start with each frame: one connection holds a CPU and grows
// without bound, and no setting of gRPC stops it; nor does gRPC bound the
// connections it takes. The front owns the listening socket, accepts the
// connections and hands each to the gRPC server through a socket pair,
// copying the bytes both ways on one event loop for all of them; it follows
// the frame headers both ways (frame_watch.h) and closes a connection whose
// header block passes `max_header_block_bytes`.
//
// Nor does gRPC hold a client to the stream limit it advertises before the
// client has acknowledged its SETTINGS, and it keeps every stream opened:
// a client that never acknowledges them, opening streams as fast as it can,
// takes gigabytes in seconds, and a CPU for a minute after it has gone. So
// the front counts the streams each client opens before its
// acknowledgement. Past `max_streams_before_ack` (the limit the server
// advertises), or past `max_streams_before_ack_per_peer` across the
// connections of one address, the connection's gRPC side is closed at once
// (gRPC cancels its streams) and the client gets what gRPC wrote to it up
// to its last whole frame, then GOAWAY (ENHANCE_YOUR_CALM), then the close.
// A connection's streams leave its address's count when it acknowledges;
// once it has closed unacknowledged, `streams_held_after_close` later: gRPC
// still works on the calls of a closed connection, and a client that closed
// and opened connections again at once would have it hold ever more.
// Clients of gRPC wait for the server's SETTINGS and acknowledge them
// before they open a stream, so the bounds cut none of theirs.
//
// Once acknowledged, gRPC holds a client to its stream limit only for the
// streams open at once: a client that resets each stream as soon as it has
// opened it (rapid reset), or that opens streams ending at once, has it
// start call after call, and gRPC holds the work of each a while after the
// stream has ended (it was seen to take a gigabyte in seconds, and hold it,
// on the runner port). So each address has two budgets, token buckets: of
// the streams its connections open, and of the streams they reset (a
// client's RST_STREAM on a stream it opened). A connection that opens or
// resets a stream past what its address's budget has left is ended as
// above. The buckets are the address's, not a connection's, and are kept
// after its connections close until they are full again: connecting again
// does not refill them.
//
// A connection lives while both sides do. Once either side has ended (gRPC
// closed its end: a GOAWAY, its keep-alive given up on a silent client; or
// the client sent its FIN, reset or failed), what the front holds for the
// other side is written and the connection is closed, within `linger` at
// the latest; a side that is gone ends it at once. What it costs: a copy of
// every byte through one thread, and three descriptors a connection instead
// of one.
//
// Connections are admitted by the rule of the HTTP servers (see
// platform/http/connection_caps.h): past `max_connections`, or past
// `max_connections_per_peer` from one address, a new connection is closed as
// soon as it is accepted, and the ones open are kept (a gRPC client retries
// with backoff). Either cap is lowered to what a quarter of the process's
// descriptor limit allows (three a connection), so that whatever the
// front's clients hold, the probe port and the agent's own work keep their
// descriptors.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "base/event_loop.h"

namespace grpc {
class Server;
}

namespace sentrel::platform::grpcserver {

class Http2Front {
 public:
  struct Options {
    // Encoded: the decoded limit of the server (16 KiB) with room to spare.
    size_t max_header_block_bytes = 64 << 10;
    // Bytes held a direction a connection; reading stops while it is full.
    size_t buffer_bytes = 64 << 10;
    // Open connections, and those of one peer address.
    size_t max_connections = 256;
    size_t max_connections_per_peer = 64;
    // Once one side has ended, how long the other has to take what is held
    // for it.
    std::chrono::milliseconds linger{5000};
    // Streams a client may open before it has acknowledged the server's
    // SETTINGS: the server's own stream limit.
    uint32_t max_streams_before_ack = 100;
    // Streams the connections of one address may have opened so, together,
    // counted as above. gRPC holds some 20 KiB for each (measured on one
    // that is never answered), so about 20 MiB for an address.
    uint32_t max_streams_before_ack_per_peer = 1024;
    std::chrono::milliseconds streams_held_after_close{5000};
    // The budgets of one address: a burst of so many streams opened, and
    // of so many reset, refilled at so many a second. Ordinary clients of
    // one address open a few hundred calls a second at most (32 exporters
    // in parallel, each sending a few a second, or a burst of them at
    // once), and cancel a call at its deadline or when they shut down: a
    // few at a time, or the ones they have open at once. A flood past the
    // budgets is held to a few thousand streams a second, which gRPC ends
    // as fast as they come.
    uint32_t stream_burst_per_peer = 4096;
    uint32_t streams_per_second_per_peer = 2048;
    uint32_t reset_burst_per_peer = 1024;
    uint32_t resets_per_second_per_peer = 512;
  };

  // Binds and listens on `host`:`port` (port 0: one the kernel picks);
  // throws sentrel::Error when it cannot, or cannot have its event loop.
  Http2Front(const std::string& host, int port, Options options);
  Http2Front(const std::string& host, int port) : Http2Front(host, port, Options{}) {}
  ~Http2Front();
  Http2Front(const Http2Front&) = delete;
  Http2Front& operator=(const Http2Front&) = delete;

  int port() const { return port_; }
  // The caps in force: the options' within the descriptor limit.
  size_t max_connections() const { return max_connections_; }
  size_t max_connections_per_peer() const { return max_connections_per_peer_; }

  // Hands every connection from now on to `server` (started, with no
  // listening port of its own), until Shutdown.
  void Start(grpc::Server* server);
  // Accepts no more connections and goes on relaying those it has: call it
  // before the server's Shutdown, and Shutdown after. Returns once no more
  // are accepted.
  void StopAccepting();
  // Closes every connection and stops the loop.
  void Shutdown();

  // The client address ("ipv4:127.0.0.1:4242") of the connection that gRPC
  // names `grpc_peer` (its side of the socket pair); `grpc_peer` itself for
  // any other.
  std::string ClientOf(const std::string& grpc_peer) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn;

  // All below run on the loop's thread.
  void Accept();
  void Admit(int client, const sockaddr_storage& address);
  void Pump(Conn& c);
  // Counts `c`'s unacknowledged streams in its address's share.
  void CountStreams(Conn& c, uint32_t streams);
  void UncountStreams(const std::string& peer, uint32_t streams);
  // Ends `c` for the streams it opened or reset past a bound (`why`: the
  // FrameWatch::Verdict, which this header does not see).
  void RefuseStreams(Conn& c, int why);
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
    // Fills it up to `now`; whether it is full.
    bool Refill(Clock::time_point now, uint32_t burst, uint32_t per_second);
  };
  struct Budget {
    Bucket streams, resets;
  };
  // `peer`'s budget, filled up to `now`.
  Budget& BudgetOf(const std::string& peer, Clock::time_point now);
  // Lets go of the budgets of addresses without connections once full.
  void CheckBudgets(Clock::time_point now);
  void Want(Conn& c);
  void Linger(Conn& c);
  void Close(Conn& c);
  void CloseAll();
  void OnTimer();
  void ArmTimer();
  void PauseAccepting();
  // Runs `task` on the loop's thread and waits for it.
  void RunOnLoop(std::function<void()> task);

  const Options options_;
  size_t max_connections_ = 0;
  size_t max_connections_per_peer_ = 0;
  int listen_fd_ = -1;
  int timer_fd_ = -1;
  int port_ = 0;
  grpc::Server* server_ = nullptr;

  // The loop's own.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;  // by id
  uint64_t next_id_ = 1;
  std::unordered_map<std::string, size_t> of_peer_;  // open connections by peer address
  // Streams opened before acknowledgement on connections not acknowledged,
  // by peer address, and those of closed connections until they are let go.
  std::unordered_map<std::string, uint32_t> unacked_streams_of_peer_;
  struct HeldStreams {
    Clock::time_point until;
    std::string peer;
    uint32_t streams;
  };
  std::deque<HeldStreams> held_streams_;  // by `until`
  std::unordered_map<std::string, Budget> budgets_;
  // Addresses whose last connection closed, by when their budget may be
  // let go.
  std::multimap<Clock::time_point, std::string> budget_checks_;
  std::set<std::pair<Clock::time_point, uint64_t>> lingering_;  // by deadline
  uint64_t listen_watch_ = 0;
  uint64_t timer_watch_ = 0;
  bool accepting_ = false;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;
  Clock::time_point last_cap_log_, last_peer_cap_log_, last_fd_log_, last_streams_log_;
  Clock::time_point last_stream_budget_log_, last_reset_budget_log_, last_budget_refusal_log_;

  mutable std::mutex peers_mu_;  // guards peers_
  struct Peer {
    uint64_t conn;        // the connection that set it
    std::string address;  // the client's, with its port
  };
  // gRPC's peer name to the client's. gRPC may close its end, and a new
  // connection take its number, before the old connection is closed here:
  // an entry is erased only by the connection that set it.
  std::map<std::string, Peer> peers_;

  // Declared last: destroyed (its thread joined) before what it uses.
  std::unique_ptr<EventLoop> loop_;
};

}  // namespace sentrel::platform::grpcserver
