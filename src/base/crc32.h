// CRC-32 (IEEE 802.3, zlib's) of a byte string, for names and paths derived
// from their inputs.
#pragma once

#include <cstdint>
#include <string_view>

namespace sentrel {

// The checksum of `bytes`, continuing `crc` (the checksum of what came
// before; 0 to start).
uint32_t Crc32(std::string_view bytes, uint32_t crc = 0);

}  // namespace sentrel
