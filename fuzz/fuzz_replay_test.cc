// Replays every seed and every crash regression of the fuzz targets through
// the target functions, so that the normal build keeps them passing: a
// regression that comes back aborts or throws here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace sentrel::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = SENTREL_FUZZ_DIR;

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Replay(const Target& target, const fs::path& file) {
  SCOPED_TRACE(file.string());
  std::string input = ReadFile(file);
  EXPECT_EQ(target.function(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
}

TEST(FuzzReplayTest, EveryTargetHasSeedsAndEveryDirectoryATarget) {
  std::set<std::string> names;
  for (const Target& t : Targets()) {
    names.insert(t.name);
    EXPECT_FALSE(FilesIn(kFuzzDir / "corpus" / t.name).empty()) << t.name << " has no seeds";
  }
  for (const char* kind : {"corpus", "regressions"}) {
    for (const auto& entry : fs::directory_iterator(kFuzzDir / kind)) {
      EXPECT_TRUE(names.contains(entry.path().filename().string()))
          << entry.path() << " belongs to no target";
    }
  }
}

TEST(FuzzReplayTest, SeedsAndRegressionsPass) {
  for (const Target& t : Targets()) {
    for (const char* kind : {"corpus", "regressions"}) {
      for (const fs::path& file : FilesIn(kFuzzDir / kind / t.name)) Replay(t, file);
    }
  }
}

// Inputs libFuzzer makes often and that are no files: nothing, one byte.
TEST(FuzzReplayTest, TinyInputsPass) {
  for (const Target& t : Targets()) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.function(nullptr, 0), 0);
    for (uint8_t byte : {uint8_t{0}, uint8_t{'j'}, uint8_t{'\n'}, uint8_t{0xff}}) {
      EXPECT_EQ(t.function(&byte, 1), 0);
    }
  }
}

}  // namespace
}  // namespace sentrel::fuzz
