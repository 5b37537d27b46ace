// libFuzzer entry point of the admission_review target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzAdmissionReview(data, size);
}
