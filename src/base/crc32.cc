/*
 * Computes the checksum with zlib's crc32, passing the caller's running value as the seed.
 */
#include "base/crc32.h"

#include <zlib.h>

namespace sentrel {

uint32_t Crc32(std::string_view bytes, uint32_t crc) {
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace sentrel
