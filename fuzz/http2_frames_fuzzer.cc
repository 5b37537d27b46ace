// libFuzzer entry point of the http2_frames target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzHttp2Frames(data, size);
}
