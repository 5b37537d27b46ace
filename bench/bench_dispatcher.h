// The dispatcher as the runner benchmarks run it: the tests' served
// dispatcher with the benchmarks' access key (kBenchAccessKey).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testing/runner/served_dispatcher.h"

namespace sentrel::bench {

inline constexpr const char* kBenchAccessKey = "bench-key";

class BenchDispatcher : public testing::ServedDispatcher {
 public:
  // `name` prefixes the message printed when the dispatcher does not connect.
  explicit BenchDispatcher(const char* name) : ServedDispatcher({.access_key = kBenchAccessKey}) {
    if (!connected()) std::fprintf(stderr, "%s: the dispatcher did not connect\n", name);
  }
};

// The comma-separated steps in the environment variable `name`, else
// "10,100,300".
inline std::vector<size_t> StepsFrom(const char* name) {
  const char* v = std::getenv(name);
  std::stringstream in(v != nullptr && *v != '\0' ? v : "10,100,300");
  std::vector<size_t> out;
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoul(item));
  return out;
}

}  // namespace sentrel::bench
