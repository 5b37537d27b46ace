// What the front counts of a client's frames (the streams it opens, before
// its acknowledgement and in all, and those it resets), over a table of
// openings, each read whole, a byte at a time and in pieces of 7 bytes: the
// verdict and the counts do not depend on where the reads split the frames.
#include "platform/grpcserver/frame_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sentrel::platform::grpcserver {
namespace {

using Verdict = FrameWatch::Verdict;

// The constants in frame_watch.cc are local to that file, so the test has its own. kPriority is
// for frames that must open no stream.
constexpr uint8_t kHeaders = 1, kPriority = 2, kRst = 3, kSettings = 4, kPushPromise = 5,
                  kContinuation = 9;
// END_STREAM and ACK share the value 1; the frame type decides which one is meant.
constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;

// Builds a frame as it travels: 3 bytes of length, type, flags and 4 bytes of stream id, high
// bytes first, then the payload. A length of 40000 is written as 00 9C 40. All 32 bits of `stream`
// are kept, so a case can set the reserved bit.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, size_t length = 0) {
  std::string f = {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                   static_cast<char>(length),       static_cast<char>(type),
                   static_cast<char>(flags),        static_cast<char>(stream >> 24),
                   static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                   static_cast<char>(stream)};
  // The filler's value does not matter, since the watch skips payloads by their length.
  return f + std::string(length, '\x83');
}
// A request complete in one frame of 12 bytes: the header block ends here, so no CONTINUATION is
// expected.
std::string Open(uint32_t stream) { return Frame(kHeaders, kEndHeaders | kEndStream, stream, 3); }
// Client streams have odd ids, so they go up by 2: Opens(5, 50) opens 5 to 103.
std::string Opens(uint32_t first, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += Open(first + 2 * static_cast<uint32_t>(i));
  return out;
}
// The 24 preface bytes match the client cursor's initial skip. The SETTINGS frame after them has
// no ACK flag, so it acknowledges nothing.
const std::string kPreface =
    std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(kSettings, 0, 0);
// No payload and stream 0, the form Check demands of an acknowledgement.
const std::string kAckFrame = Frame(kSettings, kAck, 0);
// The server's opening: its SETTINGS (one setting) and a WINDOW_UPDATE.
const std::string kServerOpening = Frame(kSettings, 0, 0, 6) + Frame(8, 0, 0, 4);

// One connection's script and the results expected at its end. The rooms default to 1000, more
// than any case opens or resets, so an address's budget matters only where a case lowers it.
struct Case {
  const char* name;
  // What the client sends before the server's opening is seen, and after.
  std::string before, after;
  // What the address has left: before acknowledgement, of its budgets.
  uint32_t peer_room = 1000, stream_room = 1000, reset_room = 1000;
  // The first verdict other than kGoOn ends the feeding, so the counts below are those at that
  // point.
  Verdict verdict = Verdict::kGoOn;
  uint32_t streams = 0;  // before acknowledgement
  // The highest id that opened a stream; a refused stream leaves it unchanged.
  uint32_t last = 0;
  // Stays false if the ACK came before the server's opening, or had a payload or a stream id.
  bool acknowledged = false;
  // Streams opened in all, and resets of them; -1: as `streams`, none.
  int opened = -1, resets = 0;
};

// The test allows 5 streams before the acknowledgement, so ids 1 to 9 fit and stream 11 is
// refused, leaving `last` at 9. With a late acknowledgement, the 5 streams before it and the 20
// after it make 25 opened, the last being 11 + 2 * 19 = 49, while `streams` stays at 5.
std::vector<Case> Cases() {
  // Among the resets after stream 5 is opened, 7 is too high and 2 and 0 are not odd, while 3 and
  // 5 count: an odd id below the last one counts even without HEADERS of its own. With a reset
  // budget of 2 the third reset ends the reading, so the Open(9) behind it is not seen. In the
  // endless header block, stream 3 is counted at its HEADERS, before the CONTINUATION brings the
  // block to 80000 bytes and breaks the bound.
  return {
      {.name = "streams within the limit",
       .before = kPreface + Opens(1, 4),
       .streams = 4,
       .last = 7},
      {.name = "the stream past the limit",
       .before = kPreface + Opens(1, 5) + Open(11),
       .verdict = Verdict::kTooManyStreams,
       .streams = 5,
       .last = 9},
      {.name = "past the address's room",
       .before = kPreface + Opens(1, 3),
       .peer_room = 2,
       .verdict = Verdict::kPeerTooManyStreams,
       .streams = 2,
       .last = 3},
      {.name = "after the acknowledgement gRPC's limit holds",
       .before = kPreface + Opens(1, 2),
       .after = kAckFrame + Opens(5, 50),
       .streams = 2,
       .last = 103,
       .acknowledged = true,
       .opened = 52},
      {.name = "a late acknowledgement stops the count",
       .before = kPreface,
       .after = Opens(1, 5) + kAckFrame + Opens(11, 20),
       .streams = 5,
       .last = 49,
       .acknowledged = true,
       .opened = 25},
      {.name = "an acknowledgement before the server's settings acknowledges nothing",
       .before = kPreface + kAckFrame + Opens(1, 5),
       .after = Open(11),
       .verdict = Verdict::kTooManyStreams,
       .streams = 5,
       .last = 9},
      {.name = "an acknowledgement with a payload or on a stream is none",
       .before = kPreface,
       .after = Frame(kSettings, kAck, 0, 6) + Frame(kSettings, kAck, 1) + Opens(1, 6),
       .verdict = Verdict::kTooManyStreams,
       .streams = 5,
       .last = 9},
      {.name = "headers on a stream already opened, lower or even open none",
       .before = kPreface + Open(9) + Open(9) + Open(3) + Open(4) + Open(2) + Opens(11, 4),
       .streams = 5,
       .last = 17},
      {.name = "trailers of an open stream",
       .before = kPreface + Frame(kHeaders, kEndHeaders, 1, 3) + Frame(kHeaders, kEndHeaders, 1, 3),
       .streams = 1,
       .last = 1},
      {.name = "priority frames open no stream",
       .before = kPreface + Frame(kPriority, 0, 1, 5) + Frame(kPriority, 0, 3, 5) +
                 Frame(kPriority, 0, 5, 5) + Frame(kPriority, 0, 7, 5) + Frame(kPriority, 0, 9, 5) +
                 Frame(kPriority, 0, 11, 5) + Open(13),
       .streams = 1,
       .last = 13},
      {.name = "rapid reset after the acknowledgement",
       .before = kPreface,
       .after = kAckFrame + Open(1) + Frame(kRst, 0, 1, 4) + Open(3) + Frame(kRst, 0, 3, 4) +
                Open(5) + Frame(kRst, 0, 5, 4),
       .last = 5,
       .acknowledged = true,
       .opened = 3,
       .resets = 3},
      {.name = "resets of stream 0, even ids or ids above the last opened count none",
       .before = kPreface + Open(5),
       .after = kAckFrame + Frame(kRst, 0, 7, 4) + Frame(kRst, 0, 2, 4) + Frame(kRst, 0, 0, 4) +
                Frame(kRst, 0, 3, 4) + Frame(kRst, 0, 5, 4),
       .streams = 1,
       .last = 5,
       .acknowledged = true,
       .resets = 2},
      {.name = "the reset past the address's budget",
       .before = kPreface,
       .after = kAckFrame + Opens(1, 4) + Frame(kRst, 0, 1, 4) + Frame(kRst, 0, 3, 4) +
                Frame(kRst, 0, 5, 4) + Open(9),
       .reset_room = 2,
       .verdict = Verdict::kPeerResetsTooFast,
       .last = 7,
       .acknowledged = true,
       .opened = 4,
       .resets = 2},
      {.name = "the stream past the address's budget, acknowledged",
       .before = kPreface,
       .after = kAckFrame + Opens(1, 40),
       .stream_room = 30,
       .verdict = Verdict::kPeerStreamsTooFast,
       .last = 59,
       .acknowledged = true,
       .opened = 30},
      {.name = "the stream past the address's budget, before acknowledgement",
       .before = kPreface + Opens(1, 4),
       .stream_room = 3,
       .verdict = Verdict::kPeerStreamsTooFast,
       .streams = 3,
       .last = 5},
      {.name = "headers on a stream already opened take none of the budget",
       .before = kPreface,
       .after = kAckFrame + Open(1) + Open(1) + Frame(kHeaders, kEndHeaders, 1, 3) + Open(3),
       .stream_room = 2,
       .last = 3,
       .acknowledged = true,
       .opened = 2},
      {.name = "resets free no room",
       .before = kPreface + Open(1) + Frame(kRst, 0, 1, 4) + Open(3) + Frame(kRst, 0, 3, 4) +
                 Opens(5, 3) + Open(11),
       .verdict = Verdict::kTooManyStreams,
       .streams = 5,
       .last = 9,
       .resets = 2},
      {.name = "a stream is opened by its HEADERS, whatever CONTINUATION follows",
       .before = kPreface + Frame(kHeaders, 0, 1, 3) + Frame(kContinuation, 0, 1, 3) +
                 Frame(kContinuation, kEndHeaders, 1, 3) + Frame(kHeaders, 0, 3, 3) +
                 Frame(kContinuation, kEndHeaders, 3, 3),
       .streams = 2,
       .last = 3},
      {.name = "the reserved bit of the stream id is not part of it",
       .before = kPreface + Open(0x80000001u) + Open(1),
       .streams = 1,
       .last = 1},
      {.name = "push promises open no stream",
       .before = kPreface + Frame(kPushPromise, kEndHeaders, 1, 4) + Opens(1, 5),
       .streams = 5,
       .last = 9},
      {.name = "a header block without end past its bound",
       .before =
           kPreface + Open(1) + Frame(kHeaders, 0, 3, 40000) + Frame(kContinuation, 0, 3, 40000),
       .verdict = Verdict::kHeaderBlockTooLarge,
       .streams = 2,
       .last = 3},
      {.name = "long header blocks that end",
       .before = kPreface + Frame(kHeaders, 0, 1, 40000) +
                 Frame(kContinuation, kEndHeaders, 1, 40000) +
                 Frame(kHeaders, kEndHeaders, 3, 60000),
       .streams = 2,
       .last = 3},
      {.name = "large frames of other kinds are passed over",
       .before = kPreface + Frame(0, 0, 1, 100000) + Opens(1, 5),
       .streams = 5,
       .last = 9},
  };
}

// The whole of `bytes` in pieces of `piece` bytes (0: one piece).
std::vector<std::string> Split(const std::string& bytes, size_t piece) {
  // A step of 0 would keep the loop below from advancing.
  if (piece == 0) return {bytes};
  std::vector<std::string> out;
  // The last piece may be shorter, as substr stops at the end of the string.
  for (size_t i = 0; i < bytes.size(); i += piece) out.push_back(bytes.substr(i, piece));
  return out;
}

// A view without a copy: the string must outlive the use of the span.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(FrameWatchTest, CountsStreamsAndResetsWhereverTheReadsSplitTheFrames) {
  for (const Case& c : Cases()) {
    // Pieces of 1 byte split every header and payload at each possible place; pieces of 7 are
    // shorter than the 9-byte header, so each header spans at least two reads.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      // A new watch for each piece size, since its cursors and counts last as long as a
      // connection. The limit of 5 keeps the scripts short.
      FrameWatch watch({.max_header_block_bytes = 64 << 10, .max_streams_before_ack = 5});
      Verdict verdict = Verdict::kGoOn;
      // Lives across both feeds, in the way an address's budget outlasts a single read.
      FrameWatch::Room room{
          .before_ack = c.peer_room, .streams = c.stream_room, .resets = c.reset_room};
      auto feed = [&](const std::string& bytes) {
        for (const std::string& p : Split(bytes, piece)) {
          // After a refusal the connection is over, so the remaining pieces, and later the whole
          // of `after`, are not fed.
          if (verdict != Verdict::kGoOn) return;
          const uint32_t had = watch.streams_before_ack();
          const uint64_t opened = watch.streams(), resets = watch.resets();
          // FromClient takes the room by value, so its own deductions are lost on return. The
          // growth of the counters is subtracted here instead; otherwise a room of 2 would start
          // afresh with each piece and split reads would never reach kPeerTooManyStreams.
          verdict = watch.FromClient(Bytes(p), room);
          room.before_ack -= watch.streams_before_ack() - had;
          room.streams -= static_cast<uint32_t>(watch.streams() - opened);
          room.resets -= static_cast<uint32_t>(watch.resets() - resets);
        }
      };
      feed(c.before);
      // Comes between the two feeds because an acknowledgement counts only after the server's
      // SETTINGS have been seen: the same ACK frame is ignored in `before` and accepted in
      // `after`.
      for (const std::string& p : Split(kServerOpening, piece)) watch.FromServer(Bytes(p));
      feed(c.after);
      EXPECT_EQ(verdict, c.verdict);
      EXPECT_EQ(watch.streams_before_ack(), c.streams);
      EXPECT_EQ(watch.last_stream(), c.last);
      EXPECT_EQ(watch.acknowledged(), c.acknowledged);
      // A negative `opened` stands for a case where no stream is opened after the acknowledgement,
      // so the total equals the count before it.
      EXPECT_EQ(watch.streams(), c.opened < 0 ? c.streams : static_cast<uint32_t>(c.opened));
      EXPECT_EQ(watch.resets(), static_cast<uint64_t>(c.resets));
    }
  }
}

// Feeds the server's side byte by byte and checks the size of the unfinished frame after each one.
TEST(FrameWatchTest, KnowsWhereTheServersLastWholeFrameEnds) {
  FrameWatch watch({});
  // Frames of 9 + 6 = 15 and 9 + 10 = 19 bytes, 34 together. The server sends no preface, so the
  // first byte already belongs to a header.
  const std::string frames = Frame(kSettings, 0, 0, 6) + Frame(kHeaders, kEndHeaders, 1, 10);
  size_t read = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // The temporary string lives until the end of the statement, long enough for the span made
    // from it.
    watch.FromServer(Bytes(frames.substr(i, 1)));
    ++read;
    // The bytes in frames already complete: after 14 bytes none are, so 14 are partial; after 15
    // the count is back to 0; after 20 it is 5.
    const size_t whole = read < 15 ? 0 : read < 34 ? 15 : 34;
    EXPECT_EQ(watch.server_partial(), read - whole) << "after " << read << " bytes";
  }
  EXPECT_EQ(watch.server_partial(), 0u);
}

}  // namespace
}  // namespace sentrel::platform::grpcserver
