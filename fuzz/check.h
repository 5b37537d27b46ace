// Helpers of the fuzz targets: the input as text, and checks of properties
// that abort the process (a finding for libFuzzer, a failure for the replay
// test) with a message naming the property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace sentrel::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace sentrel::fuzz

// Aborts unless `cond` holds; `what` says which property broke.
#define SENTREL_FUZZ_CHECK(cond, what)                                   \
  do {                                                                   \
    if (!(cond)) ::sentrel::fuzz::CheckFailed(__FILE__, __LINE__, what); \
  } while (false)
