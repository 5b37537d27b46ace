// libFuzzer entry point of the vector_index target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzVectorIndex(data, size);
}
