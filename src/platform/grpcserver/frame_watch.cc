/*
 * Follows frame headers in both directions of a connection and applies the bounds to the client's
 * side. A Cursor per direction carries a half-read header or payload from one read to the next,
 * and payloads are skipped unread. FromClient passes each completed header to Check, whose view of
 * an acknowledgement depends on FromServer having seen the server's SETTINGS first.
 */
#include "platform/grpcserver/frame_watch.h"

#include <algorithm>

namespace sentrel::platform::grpcserver {
namespace {

constexpr uint8_t kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPushPromise = 0x5,
                  kContinuation = 0x9;
constexpr uint8_t kAck = 0x1, kEndHeaders = 0x4;

}  // namespace

bool FrameWatch::Cursor::Next(std::span<const uint8_t> data, size_t& at, Header& out) {
  while (at < data.size()) {
    // Payload bytes, or the client's 24-byte preface, are passed in bulk; `skip` may outlast this
    // read and go on in the next.
    if (skip > 0) {
      const size_t take = std::min(data.size() - at, skip);
      skip -= take;
      at += take;
      // The end of a payload (or of the preface) is the end of a frame.
      partial = skip == 0 ? 0 : partial + take;
      continue;
    }
    header[have++] = data[at++];
    partial = have;
    if (have < 9) continue;
    have = 0;
    out.length = uint32_t{header[0]} << 16 | uint32_t{header[1]} << 8 | header[2];
    out.type = header[3];
    out.flags = header[4];
    // The top bit of the stream id is reserved and must not affect comparisons.
    out.stream = (uint32_t{header[5]} << 24 | uint32_t{header[6]} << 16 | uint32_t{header[7]} << 8 |
                  header[8]) &
                 0x7fffffff;
    skip = out.length;
    // A frame without payload is whole once its header is; otherwise the 9 header bytes count
    // towards it.
    partial = skip == 0 ? 0 : 9;
    return true;
  }
  return false;
}

FrameWatch::Verdict FrameWatch::FromClient(std::span<const uint8_t> data, Room room) {
  Header h{};
  for (size_t at = 0; client_.Next(data, at, h);) {
    Verdict verdict = Verdict::kGoOn;
    if (!Check(h, room, verdict)) return verdict;
  }
  return Verdict::kGoOn;
}

bool FrameWatch::Check(const Header& h, Room& room, Verdict& verdict) {
  const bool block = h.type == kHeaders || h.type == kPushPromise || h.type == kContinuation;
  if (h.type == kHeaders || h.type == kPushPromise) {
    block_bytes_ = h.length;
  } else if (h.type == kContinuation) {
    block_bytes_ += h.length;
  }
  // Only a block still open is refused: 40000 and 40000 bytes without END_HEADERS pass 65536,
  // while a block ended by its frame does not fail here.
  if (block && (h.flags & kEndHeaders) == 0 && block_bytes_ > limits_.max_header_block_bytes) {
    verdict = Verdict::kHeaderBlockTooLarge;
    return false;
  }
  if (block && (h.flags & kEndHeaders) != 0) block_bytes_ = 0;

  if (h.type == kSettings && (h.flags & kAck) != 0 && h.stream == 0 && h.length == 0 &&
      server_settings_seen_) {
    acknowledged_ = true;
  }
  if (h.type == kHeaders && (h.stream & 1) != 0 && h.stream > last_stream_) {
    // The bounds are tested before any count changes, so a refused stream is neither counted nor
    // taken from the room.
    if (!acknowledged_) {
      if (streams_before_ack_ >= limits_.max_streams_before_ack) {
        verdict = Verdict::kTooManyStreams;
        return false;
      }
      if (room.before_ack == 0) {
        verdict = Verdict::kPeerTooManyStreams;
        return false;
      }
    }
    if (room.streams == 0) {
      verdict = Verdict::kPeerStreamsTooFast;
      return false;
    }
    if (!acknowledged_) {
      --room.before_ack;
      ++streams_before_ack_;
    }
    --room.streams;
    ++streams_;
    last_stream_ = h.stream;
  }
  // A reset of a stream the client has not opened is gRPC's to refuse.
  if (h.type == kRstStream && (h.stream & 1) != 0 && h.stream <= last_stream_) {
    if (room.resets == 0) {
      verdict = Verdict::kPeerResetsTooFast;
      return false;
    }
    --room.resets;
    ++resets_;
  }
  return true;
}

void FrameWatch::FromServer(std::span<const uint8_t> data) {
  Header h{};
  for (size_t at = 0; server_.Next(data, at, h);) {
    if (h.type == kSettings && (h.flags & kAck) == 0) server_settings_seen_ = true;
  }
}

}  // namespace sentrel::platform::grpcserver
