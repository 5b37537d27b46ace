// Fuzz targets of the stream client's reading of a peer's status text.
#include <fmt/format.h>

#include <string>

#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "link/stream/recent_writes.h"

namespace sentrel::fuzz {

int FuzzRefusedSize(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  std::optional<link::stream::RefusedSize> refused = link::stream::ParseRefusedSize(text);
  if (!refused) return 0;
  // What it read is what such a text says, in either server's spelling.
  for (const char* vs : {"vs", "vs."}) {
    auto again = link::stream::ParseRefusedSize(fmt::format(
        "Received message larger than max ({} {} {})", refused->bytes, vs, refused->limit));
    SENTREL_FUZZ_CHECK(again.has_value(), "a refusal's own text parses");
    SENTREL_FUZZ_CHECK(again->bytes == refused->bytes && again->limit == refused->limit,
                       "a refusal's own text parses to itself");
  }
  // The record finds a write of the size the text names, its ids clipped.
  link::stream::RecentWrites writes;
  writes.Add({.message_id = std::string(text), .bytes = refused->bytes});
  auto found = writes.Find(refused->bytes);
  SENTREL_FUZZ_CHECK(found.has_value(), "the write of the refused size is found");
  SENTREL_FUZZ_CHECK(found->message_id.size() <= link::stream::RecentWrites::kMaxIdBytes,
                     "a kept id is clipped");
  SENTREL_FUZZ_CHECK(writes.held_bytes() <= link::stream::RecentWrites::kMaxBytes,
                     "the record keeps within its bytes");
  return 0;
}

}  // namespace sentrel::fuzz
