// libFuzzer entry point of the refused_size target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzRefusedSize(data, size);
}
