// libFuzzer entry point of the otlp_receiver target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzOtlpReceiver(data, size);
}
