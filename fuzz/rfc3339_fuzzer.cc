// libFuzzer entry point of the rfc3339 target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzRfc3339(data, size);
}
