// libFuzzer entry point of the oracle_dsn target.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sentrel::fuzz::FuzzOracleDsn(data, size);
}
