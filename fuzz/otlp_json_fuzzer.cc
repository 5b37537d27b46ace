// libFuzzer entry point of the otlp_json target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzOtlpJson(data, size);
}
