/*
 * Runs the initdb enrichers, the machine's byte figures and the analytics memory settings against
 * tables of inputs. The enricher test sends the same parameters into both operators' records and
 * reads them back through InitDBFieldsOf, so one set of checks covers both. Log checks rely on the
 * exact fallback message, and the quantity tests also cover texts the parser refuses.
 */
#include "carried/archapi/gucs.h"

#include <gtest/gtest.h>

#include "carried/archapi/analytics.h"
#include "platform/kube/meta/quantity.h"
#include "testing/log_capture.h"

namespace sentrel::archapi::gucs {
namespace {

// Must match the format string in LogInitDBFallback together with the default WAL segment size; a
// change to either has to be repeated here.
constexpr const char* kInitDBFallbackMessage64 =
    "invalid parameter provided, falling back to value: 64";
constexpr const char* kInitDBFallbackMessageFalse =
    "invalid parameter provided, falling back to value: false";

TEST(InitDBEnrichersTest, MoveTheParametersIntoEitherOperatorsRecord) {
  struct Case {
    const char* name;
    // Nullopt is passed as a null pointer, a different path from a map that merely lacks the five
    // names.
    std::optional<Parameters> gucs;
    bool data_checksums;
    std::string encoding;
    std::string locale_c_type;
    std::string locale_collate;
    int64_t wal_segment_size;
    // The parameter whose fallback is logged, if any.
    const char* logged = nullptr;
  } cases[] = {
      {"absent parameters give every default", std::nullopt, false, "UTF8", "C", "C", 64},
      {"none of the five", Parameters{{"work_mem", "4MB"}}, false, "UTF8", "C", "C", 64},
      {"values are taken; an empty one stays empty",
       Parameters{{"data_checksums", "T"},
                  {"server_encoding", "LATIN1"},
                  {"lc_ctype", ""},
                  {"lc_collate", "en_US.UTF-8"},
                  {"wal_segment_size", "32MB"}},
       true, "LATIN1", "", "en_US.UTF-8", 32},
      {"a number without unit", Parameters{{"wal_segment_size", "128"}}, false, "UTF8", "C", "C",
       128},
      {"the unit alone falls back", Parameters{{"wal_segment_size", "MB"}}, false, "UTF8", "C", "C",
       64, "wal_segment_size"},
      {"another unit falls back", Parameters{{"wal_segment_size", "1GB"}}, false, "UTF8", "C", "C",
       64, "wal_segment_size"},
      {"the unit is case-sensitive", Parameters{{"wal_segment_size", "16mb"}}, false, "UTF8", "C",
       "C", 64, "wal_segment_size"},
      {"'on' is no boolean here", Parameters{{"data_checksums", "on"}}, false, "UTF8", "C", "C", 64,
       "data_checksums"},
      {"false spelled out", Parameters{{"data_checksums", "False"}}, false, "UTF8", "C", "C", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parameters* gucs = c.gucs ? &*c.gucs : nullptr;
    testing::LogCapture logs;
    // Starts from values that are not the defaults, so rows without parameters show that true is
    // overwritten with false and 16 with 64.
    apis::postgres::BootstrapInitDB tqs{.data_checksums = true, .wal_segment_size = 16};
    apis::mvk::InitDBOptions mvk;
    EnrichInitDBParameters(tqs, gucs, DefaultInitDBGUCEnrichers());
    EnrichInitDBParameters(mvk, gucs, DefaultInitDBGUCEnrichers());
    // The loop copies the views, but their pointers still lead to the two records filled above.
    for (const InitDBFields& f : {InitDBFieldsOf(tqs), InitDBFieldsOf(mvk)}) {
      // Has to hold before the next line reads through the optional.
      ASSERT_TRUE(f.data_checksums->has_value());
      EXPECT_EQ(**f.data_checksums, c.data_checksums);
      EXPECT_EQ(*f.encoding, c.encoding);
      EXPECT_EQ(*f.locale_c_type, c.locale_c_type);
      EXPECT_EQ(*f.locale_collate, c.locale_collate);
      EXPECT_EQ(*f.wal_segment_size, c.wal_segment_size);
    }
    if (c.logged == nullptr) {
      EXPECT_EQ(logs.Count(kInitDBFallbackMessage64) + logs.Count(kInitDBFallbackMessageFalse), 0);
    } else {
      // Wrapping in std::string compares the text; two bare character pointers would be compared
      // by address.
      const char* message = std::string(c.logged) == "wal_segment_size"
                                ? kInitDBFallbackMessage64
                                : kInitDBFallbackMessageFalse;
      // Once per record, with the value given and the parse error.
      ASSERT_EQ(logs.Count(message), 2);
      // Rows that expect a log entry have parameters, so the map is there to read. The logged
      // value is the original one, such as "1GB".
      EXPECT_EQ(logs.Values(message, c.logged)[0], c.gucs->at(c.logged));
      EXPECT_FALSE(logs.Values(message, "error")[0].empty());
      EXPECT_EQ(logs.Entries()[0].value("level", ""), "error");
    }
  }
}

// Binary and decimal suffixes differ: "2Ki" is 2 * 1024 = 2048, while "100k" is 100 * 1000 =
// 100000. Hardware that states just a CPU figure has empty memory text and gives 0, like absent
// hardware.
TEST(MachineSettingsTest, ConvertToMapGivesWholeBytes) {
  struct Case {
    std::optional<apis::agent::HardwareRequirements> hardware;
    std::string size;
    Parameters want;
  } cases[] = {
      {apis::agent::HardwareRequirements{.memory = "2Ki"},
       "100k",
       {{"ram", "2048B"}, {"disk_size", "100000B"}}},
      {std::nullopt, "", {{"ram", "0B"}, {"disk_size", "0B"}}},
      {apis::agent::HardwareRequirements{.cpu = "2"},
       "1.5Ki",
       {{"ram", "0B"}, {"disk_size", "1536B"}}},
      // Half a byte counts as one.
      {apis::agent::HardwareRequirements{.memory = "500m"},
       "1Gi",
       {{"ram", "1B"}, {"disk_size", "1073741824B"}}},
  };
  for (const Case& c : cases) {
    MachineSettings machine(c.hardware, apis::postgres::StorageConfiguration{.size = c.size});
    EXPECT_EQ(machine.ConvertToMap(), c.want) << c.size;
  }
  // Construction stores the texts without parsing them, so the error appears first when a figure
  // is calculated.
  MachineSettings plenty(apis::agent::HardwareRequirements{.memory = "plenty"}, {});
  EXPECT_THROW(plenty.CalculateRAM(), platform::kube::meta::QuantityParseError);
  EXPECT_THROW(plenty.ConvertToMap(), platform::kube::meta::QuantityParseError);
  // Without hardware the memory is 0 and nothing is parsed for it, so the exception must come from
  // the disk size, whose inner space is refused.
  MachineSettings bad_disk(std::nullopt, apis::postgres::StorageConfiguration{.size = "10 Gi"});
  EXPECT_THROW(bad_disk.ConvertToMap(), platform::kube::meta::QuantityParseError);
}

// Bytes are rounded up to whole megabytes of 1000000, and four fifths of that is cut to an
// integer. "4Gi" is 4294967296 bytes, so 4295 MB and 4295 * 4 / 5 = 3436; "1" becomes 1 MB and
// then 0. Zero memory is a case of its own and gives 1024.
TEST(AnalyticsConfigurationTest, MemoryLimitIsFourFifthsOfTheMegabytes) {
  struct Case {
    const char* memory;
    const char* want;
  } cases[] = {
      {"0", "1024"},    {"4Gi", "3436"},  // 4295 MB after rounding up
      {"1000M", "800"}, {"1", "0"},       // one byte is one megabyte after rounding up
      {"1.5G", "1200"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(analytics::MaxMemoryMB(platform::kube::meta::Quantity::Parse(c.memory)), c.want)
        << c.memory;
  }
}

// Both variants get the same limit, 1000 * 4 / 5 = 800. Whole maps are compared, so a parameter of
// one variant turning up in the other would fail.
TEST(AnalyticsConfigurationTest, EachVariantSetsItsOwnParameters) {
  const platform::kube::meta::Quantity ram = platform::kube::meta::Quantity::Parse("1000M");
  EXPECT_EQ(analytics::GetLakehouseAnalyticsConfiguration(ram).frov_env,
            (std::map<std::string, std::string>{
                {"frov.autostart_marrowind_max_memory_mb", "800"},
                // 64 GiB counted in megabytes.
                {"frov.autostart_marrowind_object_store_cache_capacity_mb", "65536"}}));
  EXPECT_EQ(
      analytics::GetMVKAnalyticsConfiguration(ram).frov_env,
      (std::map<std::string, std::string>{{"frov.autostart_marrowind_max_memory_mb", "800"},
                                          {"frov.autostart_marrowind_tmp_dir", "marrowind-temp"}}));
}

}  // namespace
}  // namespace sentrel::archapi::gucs
