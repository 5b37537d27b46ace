// The volume collector's directory walk (GetDirectorySize) over a tree of
// 100,000 files against `du -sbP` on the same tree, in one run: median wall
// time of each over several warm runs and their ratio. Both sizes are printed
// too (du also counts the directories themselves).
//
//   volume_walk [FILES]    default 100000
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "metrics/onprem/volume_collector.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Du(const std::string& dir) {
  std::string cmd = "du -sbP '" + dir + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  return out.substr(0, out.find('\t'));
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  char tmpl[] = "/tmp/sentrel-volume-walk-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  // 100 directories of 1,000 files in a few nested levels, as a data directory's
  // base/<oid>/ layout has them; file sizes 0 to 8 KiB.
  const int per_dir = 1000;
  std::string payload(8192, 'x');
  for (int i = 0; i < files; ++i) {
    fs::path d = root / fmt::format("base/{}/{}", i / (per_dir * 10), i / per_dir);
    if (i % per_dir == 0) fs::create_directories(d);
    std::ofstream(d / fmt::format("{}", i), std::ios::binary).write(payload.data(), i % 8193);
  }

  const int runs = 7;
  std::vector<double> walk_ms, du_ms;
  uint64_t walked = 0;
  std::string du_size;
  sentrel::metrics::onprem::GetDirectorySize(root.string());  // warm the caches
  Du(root.string());
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    walked = sentrel::metrics::onprem::GetDirectorySize(root.string()).value_or(0);
    auto t1 = Clock::now();
    du_size = Du(root.string());
    auto t2 = Clock::now();
    walk_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    du_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double walk = Median(walk_ms), du = Median(du_ms);
  fmt::print("files: {}\n", files);
  fmt::print("GetDirectorySize: {:.1f} ms (median of {}), {} bytes\n", walk, runs, walked);
  fmt::print("du -sbP:          {:.1f} ms (median of {}), {} bytes\n", du, runs, du_size);
  fmt::print("ratio walk/du:    {:.2f}\n", walk / du);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
