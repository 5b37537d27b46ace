// Fuzz target of the plaintext gRPC front's reading of the frames a client
// sends (platform/grpcserver/frame_watch.h).
#include <algorithm>
#include <span>

#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "platform/grpcserver/frame_watch.h"

namespace sentrel::fuzz {

namespace gs = platform::grpcserver;

namespace {

// Runs the input through a FrameWatch as a client's bytes twice, in the largest reads possible and
// in small pieces, and aborts unless both runs give equal Outcomes. Watch drives one run, checks
// the room after each read and hands back the final state. A fresh FrameWatch then takes the same
// bytes as the server's.
struct Outcome {
  gs::FrameWatch::Verdict verdict = gs::FrameWatch::Verdict::kGoOn;
  // `streams` counts only those opened before acknowledgement; `opened` below counts them all.
  uint32_t streams = 0, last = 0;
  uint64_t opened = 0, resets = 0;
  bool acknowledged = false;
};

// `client` read in pieces of `piece` bytes (0: whole), the server's opening
// seen once `at` bytes of it are read.
Outcome Watch(std::span<const uint8_t> client, size_t piece, size_t at, gs::FrameWatch::Room room) {
  static constexpr uint8_t kOpening[] = {0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0x10, 0};
  gs::FrameWatch watch({.max_header_block_bytes = 256, .max_streams_before_ack = 8});
  Outcome o;
  bool opened = false;
  // `i` may reach the size for one more pass, so that an opening due after the last byte is still
  // delivered. A verdict other than kGoOn leaves the rest unread.
  for (size_t i = 0; i <= client.size() && o.verdict == gs::FrameWatch::Verdict::kGoOn;) {
    if (!opened && i >= at) {
      watch.FromServer(kOpening);
      opened = true;
    }
    if (i == client.size()) break;
    const size_t end = piece == 0 ? client.size() : std::min(client.size(), i + piece);
    // A read stops at `at`, so the opening falls on the same byte whatever the piece: 40 bytes
    // with piece 16 and `at` 20 are read as 0-16, 16-20, 20-36 and 36-40.
    const size_t next_end = opened || at <= i ? end : std::min(end, at);
    const uint32_t had = watch.streams_before_ack();
    // From here to the end of the pass `opened` is a stream count and hides the flag of that name.
    const uint64_t opened = watch.streams(), resets = watch.resets();
    o.verdict = watch.FromClient(client.subspan(i, next_end - i), room);
    SENTREL_FUZZ_CHECK(watch.streams_before_ack() - had <= room.before_ack,
                       "opens no more than its room before acknowledgement");
    SENTREL_FUZZ_CHECK(watch.streams() - opened <= room.streams, "opens no more than its room");
    SENTREL_FUZZ_CHECK(watch.resets() - resets <= room.resets, "resets no more than its room");
    SENTREL_FUZZ_CHECK(watch.streams_before_ack() <= watch.streams(),
                       "a stream before acknowledgement is a stream");
    // The room is for the whole run, so each read leaves less for the next. The checks above keep
    // these subtractions from wrapping below zero.
    room.before_ack -= watch.streams_before_ack() - had;
    room.streams -= static_cast<uint32_t>(watch.streams() - opened);
    room.resets -= static_cast<uint32_t>(watch.resets() - resets);
    i = next_end;
  }
  o.streams = watch.streams_before_ack();
  o.last = watch.last_stream();
  o.acknowledged = watch.acknowledged();
  o.opened = watch.streams();
  o.resets = watch.resets();
  SENTREL_FUZZ_CHECK(o.streams <= 8, "no more streams before acknowledgement than the limit");
  SENTREL_FUZZ_CHECK(o.streams == 0 || o.last % 2 == 1, "streams are opened on odd ids");
  return o;
}

}  // namespace

int FuzzHttp2Frames(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t piece = data[0] % 17;
  // Rooms of 0 to 11 each; a low bit set leaves one unbounded.
  const gs::FrameWatch::Room room{.before_ack = data[1] % 12u,
                                  .streams = (data[3] & 1) != 0 ? ~0u : data[3] / 2u % 12u,
                                  .resets = (data[3] & 2) != 0 ? ~0u : data[3] / 4u % 12u};
  const std::span<const uint8_t> client(data + 4, size - 4);
  // A data[2] of 5 puts the opening after 20 bytes, or at the end of a shorter client.
  const size_t at = std::min<size_t>(client.size(), size_t{data[2]} * 4);
  // Where the reads split the bytes changes nothing.
  const Outcome whole = Watch(client, 0, at, room);
  // Piece 0 would only repeat the whole read, so it becomes single bytes.
  const Outcome split = Watch(client, piece == 0 ? 1 : piece, at, room);
  SENTREL_FUZZ_CHECK(whole.verdict == split.verdict, "the same verdict however split");
  SENTREL_FUZZ_CHECK(whole.streams == split.streams, "the same streams however split");
  SENTREL_FUZZ_CHECK(whole.last == split.last, "the same last stream however split");
  SENTREL_FUZZ_CHECK(whole.acknowledged == split.acknowledged, "acknowledged however split");
  SENTREL_FUZZ_CHECK(whole.opened == split.opened, "the same streams opened however split");
  SENTREL_FUZZ_CHECK(whole.resets == split.resets, "the same resets however split");

  // The same bytes as the server's: the unfinished frame lies within them.
  gs::FrameWatch server({});
  size_t read = 0;
  // The step is never 0: for piece 0 it is the client's size, and an empty client does not enter
  // the loop.
  for (size_t i = 0; i < client.size(); i += piece == 0 ? client.size() : piece) {
    const size_t n = std::min(client.size() - i, piece == 0 ? client.size() : piece);
    server.FromServer(client.subspan(i, n));
    read += n;
    SENTREL_FUZZ_CHECK(server.server_partial() <= read, "the unfinished frame was read");
  }
  return 0;
}

}  // namespace sentrel::fuzz
