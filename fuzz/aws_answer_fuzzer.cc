// libFuzzer entry point of the aws_answer target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzAwsAnswer(data, size);
}
