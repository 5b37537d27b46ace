#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "testing/temp_dir.h"

namespace sentrel {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLimit = 1024;

// Opens the FIFO for writing and closes it again, so that a reader blocked
// in open or read goes on (to an empty read): a reader that waits there
// shows up as a wrong result instead of a test that never ends.
class FifoRelease {
 public:
  explicit FifoRelease(fs::path fifo)
      : thread_([fifo = std::move(fifo)](std::stop_token stop) {
          for (int i = 0; i < 100 && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          if (stop.stop_requested()) return;
          int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }) {}

 private:
  std::jthread thread_;
};

TEST(ReadFileWithinTest, ReadsSmallRegularFilesAndRefusesTheRest) {
  testing::TempDir dir("file-test");
  fs::path regular = dir.Write("regular", "text\n");
  fs::path full = dir.Write("full", std::string(kLimit, 'x'));
  fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path big = dir.Write("big", "x");
  fs::resize_file(big, kLimit + 1);
  fs::path link = dir.path() / "link";
  fs::create_symlink(regular, link);
  // A projected volume: the name is a link to a link into a data directory.
  fs::create_directory(dir.path() / "..data_1");
  dir.Write("..data_1/token", "abc");
  fs::create_directory_symlink("..data_1", dir.path() / "..data");
  fs::create_symlink("..data/token", dir.path() / "token");
  fs::path zero_link = dir.path() / "zero";
  fs::create_symlink("/dev/zero", zero_link);
  fs::create_directory(dir.path() / "dir");

  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> text;  // nullopt: refused
    std::string error = "";
  } cases[] = {
      {"regular file", regular.string(), "text\n"},
      {"regular file at the limit", full.string(), std::string(kLimit, 'x')},
      {"link to a regular file", link.string(), "text\n"},
      {"projected volume file", (dir.path() / "token").string(), "abc"},
      {"FIFO without a writer", fifo.string(), std::nullopt,
       "read " + fifo.string() + ": is a FIFO, not a regular file"},
      {"/dev/zero", "/dev/zero", std::nullopt,
       "read /dev/zero: is a character device, not a regular file"},
      {"link to /dev/zero", zero_link.string(), std::nullopt,
       "read " + zero_link.string() + ": is a character device, not a regular file"},
      {"directory", (dir.path() / "dir").string(), std::nullopt,
       "read " + (dir.path() / "dir").string() + ": is a directory"},
      {"file over the limit", big.string(), std::nullopt,
       "read " + big.string() + ": larger than the limit of 1024 bytes"},
      {"missing file", (dir.path() / "missing").string(), std::nullopt,
       "open " + (dir.path() / "missing").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FifoRelease> release;
    if (c.path == fifo.string()) release.emplace(fifo);
    if (c.text) {
      EXPECT_EQ(ReadFileWithin(c.path, kLimit), *c.text);
      continue;
    }
    try {
      std::string text = ReadFileWithin(c.path, kLimit);
      ADD_FAILURE() << "read " << text.size() << " bytes";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// Callers to whom a missing file is no failure tell it from a refused one.
TEST(ReadFileWithinTest, OnlyAFailedOpenIsAFileOpenError) {
  testing::TempDir dir("file-test");
  try {
    ReadFileWithin((dir.path() / "missing").string(), kLimit);
    ADD_FAILURE() << "read";
  } catch (const FileOpenError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  try {
    ReadFileWithin(dir.str(), kLimit);
    ADD_FAILURE() << "read";
  } catch (const Error& e) {
    EXPECT_EQ(dynamic_cast<const FileOpenError*>(&e), nullptr) << e.what();
  }
}

}  // namespace
}  // namespace sentrel
