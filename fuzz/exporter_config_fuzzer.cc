// libFuzzer entry point of the exporter_config target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzExporterConfig(data, size);
}
