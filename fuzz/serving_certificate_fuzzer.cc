// libFuzzer entry point of the serving_certificate target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzServingCertificate(data, size);
}
