// The frame headers of one HTTP/2 connection, followed both ways as its
// bytes pass the plaintext front (http2_front.h) in pieces of any size, and
// the bounds the front holds the client to before gRPC reads what it sent.
//
// The bounds, each of which gRPC 1.51 leaves open:
//  - a header block (HEADERS or PUSH_PROMISE, then CONTINUATION frames up to
//    END_HEADERS) may not pass `max_header_block_bytes` on the wire;
//  - until the client has acknowledged the server's SETTINGS, gRPC holds it
//    to no stream limit at all (it applies the limit it advertised only
//    once acknowledged), and holds every stream it opens: the streams the
//    client opens before its acknowledgement may not pass
//    `max_streams_before_ack`, nor the room its address has left (the
//    front's share across the address's connections);
//  - the streams the client opens, and those it resets (RST_STREAM on a
//    stream it opened), may not pass what its address's budgets have left
//    (the front's token buckets, http2_front.h), acknowledged or not:
//    gRPC holds the work of each stream a while after it has ended, more
//    for one reset at once, and a client that opens and resets streams
//    without end is held to no concurrent-stream limit.
// A stream is opened by a HEADERS frame on a client stream (odd id) above
// every one opened before, as gRPC takes it: HEADERS on a lower or an even
// id opens none (gRPC skips or refuses it), nor does PRIORITY. An
// acknowledgement counts only once the server's SETTINGS have been seen on
// their way to the client: one sent before them acknowledges nothing gRPC
// has sent, and gRPC could take it as acknowledging settings it has yet to
// write. From the acknowledgement on, streams are not counted against
// `max_streams_before_ack`: gRPC's own limit holds.
//
// Not thread-safe: one connection's, on the front's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sentrel::platform::grpcserver {

class FrameWatch {
 public:
  struct Limits {
    size_t max_header_block_bytes = 64 << 10;
    uint32_t max_streams_before_ack = 100;
  };
  enum class Verdict {
    kGoOn,
    kHeaderBlockTooLarge,
    // Past `max_streams_before_ack`.
    kTooManyStreams,
    // Past the room the client's address had left.
    kPeerTooManyStreams,
    // Past what the address's budget of new streams had left.
    kPeerStreamsTooFast,
    // Past what the address's budget of resets had left.
    kPeerResetsTooFast,
  };
  // What the client's address has left, for the bytes read next.
  struct Room {
    // Streams it may open before its acknowledgement.
    uint32_t before_ack = 0;
    // Streams it may open, and streams it may reset.
    uint32_t streams = 0;
    uint32_t resets = 0;
  };

  explicit FrameWatch(Limits limits) : limits_(limits) {}

  // Follows `data`, the next bytes the client sent (from its preface on),
  // within what its address has left (`room`). Stops at the header of the
  // first frame that breaks a bound, and returns its verdict: that frame
  // and what follows are not read, nor counted (the connection ends).
  Verdict FromClient(std::span<const uint8_t> data, Room room);
  // Follows `data`, the next bytes the server wrote.
  void FromServer(std::span<const uint8_t> data);

  bool acknowledged() const { return acknowledged_; }
  // Streams opened before the acknowledgement (all so far, until then).
  uint32_t streams_before_ack() const { return streams_before_ack_; }
  // Streams opened, and client resets of streams it opened, in all.
  uint64_t streams() const { return streams_; }
  uint64_t resets() const { return resets_; }
  // The highest stream the client has opened; 0 for none.
  uint32_t last_stream() const { return last_stream_; }
  // Bytes read of the server's frame that is not yet whole (its header and
  // payload so far); 0 between frames.
  size_t server_partial() const { return server_.partial; }

 private:
  struct Header {
    uint32_t length;
    uint8_t type, flags;
    uint32_t stream;
  };
  // Where a direction is: the bytes to pass (a preface, a payload), the
  // header being read, and how much of the current frame is read.
  struct Cursor {
    size_t skip = 0;
    uint8_t header[9] = {};
    size_t have = 0;
    size_t partial = 0;
    // Reads `data` from `at` to the end of the next frame header, if it
    // completes there: true with `out` set, `at` past it.
    bool Next(std::span<const uint8_t> data, size_t& at, Header& out);
  };

  // The client's frame `h`; false with `verdict` set when it breaks a
  // bound. `room`: what is left of the address's, less this read's.
  bool Check(const Header& h, Room& room, Verdict& verdict);

  const Limits limits_;
  Cursor client_{.skip = 24};  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
  Cursor server_;
  size_t block_bytes_ = 0;  // of the open header block
  bool server_settings_seen_ = false;
  bool acknowledged_ = false;
  uint32_t streams_before_ack_ = 0;
  uint32_t last_stream_ = 0;
  uint64_t streams_ = 0;
  uint64_t resets_ = 0;
};

}  // namespace sentrel::platform::grpcserver
