// libFuzzer entry point of the registry_answer target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzRegistryAnswer(data, size);
}
