// libFuzzer entry point of the label_selector target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzLabelSelector(data, size);
}
