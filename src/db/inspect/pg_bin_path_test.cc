#include "db/inspect/pg_bin_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace sentrel::db::inspect {
namespace {

class PgBinPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sentrel-pgbin-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Tool(const std::string& name, mode_t mode) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), mode);
  }
  std::string Error(const std::string& path) {
    try {
      ValidatePgBinPath(path);
    } catch (const PgBinPathError& e) {
      return e.what();
    }
    return "";
  }
  std::string dir_;
};

TEST_F(PgBinPathTest, ChecksTheClientToolsDirectory) {
  EXPECT_EQ(Error(""), "");
  EXPECT_EQ(Error("usr/lib/postgresql/15/bin"),
            "pg_bin_path must be an absolute path: usr/lib/postgresql/15/bin");
  Tool("pg_dump", 0755);
  EXPECT_EQ(Error(dir_), "binary not found at configured pg_bin_path: " + dir_ + "/pg_dumpall");
  std::filesystem::create_directory(dir_ + "/pg_dumpall");
  EXPECT_EQ(Error(dir_), "configured pg_bin_path resolves to a directory, not a binary: " + dir_ +
                             "/pg_dumpall");
  std::filesystem::remove(dir_ + "/pg_dumpall");
  Tool("pg_dumpall", 0644);
  EXPECT_EQ(Error(dir_),
            "configured pg_bin_path binary is not executable: " + dir_ + "/pg_dumpall");
  chmod((dir_ + "/pg_dumpall").c_str(), 0750);
  EXPECT_EQ(Error(dir_), "");
  EXPECT_EQ(Error(dir_ + "/"), "");
  chmod((dir_ + "/pg_dump").c_str(), 0600);
  EXPECT_EQ(Error(dir_), "configured pg_bin_path binary is not executable: " + dir_ + "/pg_dump");
}

}  // namespace
}  // namespace sentrel::db::inspect
