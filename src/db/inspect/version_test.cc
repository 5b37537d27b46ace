#include "db/inspect/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sentrel::db::inspect {
namespace {

TEST(BannerTest, SemVerAndFlavor) {
  struct Case {
    std::string banner, semver;
    std::string_view flavor;
  };
  const Case cases[] = {
      {"PostgreSQL 16.2 on x86_64-pc-linux-gnu, compiled by gcc (Debian 12.2.0-14) 12.2.0, 64-bit",
       "16.2", kFlavorPostgres},
      {"PostgreSQL 9.6.24 on x86_64-pc-linux-gnu", "9.6.24", kFlavorPostgres},
      {"PostgreSQL 16beta1 on aarch64-unknown-linux-gnu", "16", kFlavorPostgres},
      {"PostgreSQL 16.1 (Vantorel Quon Server 16.1.0) on x86_64", "16.1", kFlavorQuon},
      {"PostgreSQL 15.4 on x86_64, VTL Postgres Korrin Server 15.4.1", "15.4", kFlavorKorrin},
      // The flavour must be named on the banner's first line.
      {"PostgreSQL 15.4 on x86_64\nVTL Postgres Korrin Server", "15.4", kFlavorPostgres},
      {"Korbanet 15.2 Vantorel Quon Server", "unknown", kFlavorPostgres},
      {"PostgreSQL beta", "unknown", kFlavorPostgres},
      {"PostgreSQL  16.2", "unknown", kFlavorPostgres},
      {"", "unknown", kFlavorPostgres},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SemVer(c.banner), c.semver) << c.banner;
    EXPECT_EQ(Flavor(c.banner), c.flavor) << c.banner;
  }
}

TEST(PgVersionTest, ParseStringAndVariants) {
  struct Case {
    std::string text;
    PgVersion parsed;
    std::string string;
    std::vector<std::string> variants;
  };
  const Case cases[] = {
      {"16", {16, {}, {}, ""}, "16", {"16"}},
      {"16-bookworm", {16, {}, {}, "bookworm"}, "16-bookworm", {"16", "16-bookworm"}},
      {"16.2-3", {16, 2, {}, "3"}, "16.2-3", {"16", "16.2", "16.2-3"}},
      {"16.2.3-rc1", {16, 2, 3, "rc1"}, "16.2.3-rc1", {"16", "16.2", "16.2.3", "16.2.3-rc1"}},
      {"016.02", {16, 2, {}, ""}, "16.2", {"16", "16.2"}},
      {"16.2.1.5", {16, 2, 1, ""}, "16.2.1", {"16", "16.2", "16.2.1"}},
      {"16beta2", {16, {}, {}, ""}, "16", {"16"}},
      {"16.2-a-b\nnext line", {16, 2, {}, "a-b"}, "16.2-a-b", {"16", "16.2", "16.2-a-b"}},
      {"16.", {16, {}, {}, ""}, "16", {"16"}},
  };
  for (const auto& c : cases) {
    PgVersion v = ParsePostgresVersion(c.text);
    EXPECT_EQ(v, c.parsed) << c.text;
    EXPECT_EQ(String(v), c.string) << c.text;
    EXPECT_EQ(GetVersionVariants(v), c.variants) << c.text;
  }
  EXPECT_EQ(String(std::nullopt), "");
  EXPECT_TRUE(GetVersionVariants(std::nullopt).empty());
  // A patch without a minor is not printed.
  EXPECT_EQ(String(PgVersion{16, {}, 3, "x"}), "16-x");
}

TEST(PgVersionTest, ParseErrorsNameTheText) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"v16.2", "invalid version format: v16.2"},
      {"", "invalid version format: "},
      {"1234567890123456789012345", "invalid major version: 1234567890123456789012345"},
      {"16.99999999999999999999", "invalid minor version: 99999999999999999999"},
      {"16.1.99999999999999999999-x", "invalid patch version: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    try {
      ParsePostgresVersion(c.text);
      ADD_FAILURE() << c.text << " parsed";
    } catch (const PgVersionError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(PgVersionTest, FromImage) {
  const std::pair<std::string, std::string> cases[] = {
      {"ghcr.io/vtl/postgres:16.2-3", "16.2-3"},
      {"ghcr.io/vtl/postgres:16.2@sha256:0123456789abcdef", "16.2"},
      {"registry.local:5000/postgres:15.4", "15.4"},
      {"registry.local:5000/postgres", ""},
      {"postgres", ""},
      {"postgres@sha256:0123456789abcdef", ""},
      {"postgres:latest", ""},
      {"postgres:16", "16"},
  };
  for (const auto& [ref, version] : cases) EXPECT_EQ(FromImage(ref), version) << ref;
}

TEST(ExtensionVersionTest, PartsAndCompare) {
  ExtensionVersion v = NewVersion(" 1.2beta3 . x7 ..9");
  EXPECT_EQ(v.fullversion, " 1.2beta3 . x7 ..9");
  EXPECT_EQ(v.str_components, (std::vector<std::string>{"1", "2beta3", "x7", "", "9"}));
  EXPECT_EQ(v.int_components, (std::vector<int64_t>{1, 2, 7, 0, 9}));
  EXPECT_EQ(NewVersion("1.2beta3").int_components, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(NewVersion("v7.2.0").int_components, (std::vector<int64_t>{7, 2, 0}));
  EXPECT_EQ(NewVersion("7..1").int_components, (std::vector<int64_t>{7, 0, 1}));
  EXPECT_EQ(NewVersion("7..1").str_components, (std::vector<std::string>{"7", "", "1"}));
  EXPECT_EQ(NewVersion(" 3 . 4 ").str_components, (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(NewVersion("99999999999999999999.1").int_components, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(NewVersion("").fullversion, "0.0.0");

  struct Case {
    std::string a, b;
    int result;
  };
  const Case cases[] = {
      {"7.1.0", "7.2.0", 1}, {"7.2.0", "7.1.0", -1}, {"1.10", "1.9", -1},  {"1.9", "1.10", 1},
      {"7.2", "7.2.1", 0},   {"", "0.0.0", 0},       {"0.8.0", "0.10", 1},
  };
  for (const auto& c : cases) {
    ExtensionVersion a = NewVersion(c.a), b = NewVersion(c.b);
    EXPECT_EQ(a.Compare(&b), c.result) << c.a << " vs " << c.b;
  }
  ExtensionVersion zero = NewVersion("0.0.0"), one = NewVersion("1");
  EXPECT_EQ(Compare(nullptr, &zero), 0);
  EXPECT_EQ(Compare(nullptr, &one), 1);
  EXPECT_EQ(one.Compare(nullptr), -1);
}

}  // namespace
}  // namespace sentrel::db::inspect
