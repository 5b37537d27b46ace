/*
 * Checks four pieces: merging parameter sets, the common configuration step, the building of the
 * preload set and the splitting of an evaluated preload list. Most tests are tables whose rows
 * pair an input with the expected outcome, and a loop runs the function under test on each row.
 * One helper builds the locations in memory with just the image metadata filled in. The tests
 * share no state: each builds its own configuration, and those that look at logging hold a
 * LogCapture around the calls.
 */
#include "carried/archapi/common_postgres_configuration.h"

#include <gtest/gtest.h>

#include "carried/archapi/postgres_config.h"
#include "link/capabilities/dispatch_location.h"
#include "testing/log_capture.h"

namespace sentrel::archapi::pgspec {
namespace {

using postgresconfig::Data;
using postgresconfig::Merge;

// Gives a location whose image metadata is present even when no extensions are passed. The test
// without image metadata uses a default-constructed PGLocationData instead.
link::capabilities::PGLocationData PgConfigLocation(
    const std::string& flavor, const std::vector<std::string>& extensions = {}) {
  link::capabilities::PGLocationData data;
  // The metadata starts out absent, so it has to be created before the flavour and the extensions
  // can be written through it.
  data.pg_image_metadata.emplace();
  data.pg_image_metadata->set_flavor(flavor);
  for (const std::string& name : extensions) {
    // Appends an empty entry and names it through the returned pointer, so the names land in the
    // order given and nothing removes duplicates.
    data.pg_image_metadata->add_pg_extensions()->set_name(name);
  }
  return data;
}

// Other parameters are replaced by a patch, while the preload list grows. In the last row work_mem
// goes from 4MB through 8MB to 16MB, but the third patch adds y to the second patch's x, giving
// "x,y". In the mixed-case row the two spellings remain separate keys: c is not pulled into the
// patch's list, which is merely sorted to "a,b".
TEST(MergeTest, UnitesOnlyThePreloadListAndKeepsOtherNamesCaseSensitive) {
  struct Case {
    const char* name;
    Data base;
    // Applied in vector order, so for an ordinary parameter the last patch that names it wins.
    std::vector<Data> patches;
    Data want;
  } cases[] = {
      {"other names are case-sensitive; an untouched list keeps its text",
       {{"a", "1"}, {"shared_preload_libraries", "x, y"}},
       {{{"A", "2"}}},
       {{"a", "1"}, {"A", "2"}, {"shared_preload_libraries", "x, y"}}},
      {"lists are united, trimmed and sorted",
       {{"shared_preload_libraries", "pg_stat_statements, pgaudit"}},
       {{{"shared_preload_libraries", "pgaudit,auto_explain"}}},
       {{"shared_preload_libraries", "auto_explain,pg_stat_statements,pgaudit"}}},
      {"a name in another case unites with the value under its own spelling",
       {{"shared_preload_libraries", "c"}},
       {{{"Shared_Preload_Libraries", "b, a"}}},
       {{"shared_preload_libraries", "c"}, {"Shared_Preload_Libraries", "a,b"}}},
      {"a patch's list alone is put in normal form",
       {},
       {{{"shared_preload_libraries", "b, ,a,b,"}}},
       {{"shared_preload_libraries", "a,b"}}},
      {"later patches replace earlier values",
       {{"work_mem", "4MB"}},
       {{{"work_mem", "8MB"}},
        {{"work_mem", "16MB"}, {"shared_preload_libraries", "x"}},
        {{"shared_preload_libraries", "y"}}},
       {{"work_mem", "16MB"}, {"shared_preload_libraries", "x,y"}}},
  };
  for (const Case& c : cases) {
    // Merge is handed copies. Comparing them with the untouched row afterwards shows that it
    // returns a new map and edits neither argument.
    Data base = c.base;
    std::vector<Data> patches = c.patches;
    EXPECT_EQ(Merge(base, patches), c.want) << c.name;
    EXPECT_EQ(base, c.base) << c.name;
    EXPECT_EQ(patches, c.patches) << c.name;
  }
}

// Sets are merged name by name, not as a block: in the second row the preset pgaudit.log stays
// "all" while the missing pgaudit.log_relation is still filled with "on". The QUON default entry
// is one string with commas inside; its last piece is vtl_filter_log, yet entries are compared
// whole, so auditing stays off.
TEST(CommonEnrichPostgresConfigurationTest, FillsWhatIsMissingAndKeepsWhatIsSet) {
  struct Case {
    const char* name;
    std::string flavor;
    apis::postgres::PostgresConfiguration in;
    // Parameters that must hold these values afterwards (others may exist).
    Data has;
    // Parameters that must be absent afterwards.
    std::vector<std::string> lacks;
    // The complete access list, compared exactly. A preset rule must stay alone, without the
    // default rule being appended.
    std::vector<std::string> pg_hba;
    bool quon_audit = false;
  } cases[] = {
      {"postgresql image with pgaudit gets the audit set, the defaults and one access rule",
       "postgresql",
       {.shared_preload_libraries = {"pgaudit"}},
       {{"pgaudit.log", "role, ddl"},
        {"pgaudit.log_relation", "on"},
        {"hot_standby_feedback", "true"},
        {"search_path", "\"$user\", public, vtl_internals"}},
       {"vtl_audit_statement", "pg_stat_statements.max"},
       {"hostssl vtl_admin streaming_replica all cert"}},
      {"values already set win over the sets",
       "postgresql",
       {.parameters = {{"pgaudit.log", "all"},
                       {"hot_standby_feedback", "off"},
                       {"search_path", "public"}},
        .pg_hba = {"host all all 0.0.0.0/0 md5"},
        .shared_preload_libraries = {"pgaudit", "pg_stat_statements"}},
       {{"pgaudit.log", "all"},
        {"pgaudit.log_relation", "on"},
        {"hot_standby_feedback", "off"},
        {"search_path", "public"},
        {"pg_stat_statements.max", "10000"},
        {"pg_stat_statements.track", "all"}},
       {},
       {"host all all 0.0.0.0/0 md5"}},
      {"pgaudit settings only for flavour postgresql",
       "quon",
       {.shared_preload_libraries = {"pgaudit"}},
       {{"hot_standby_feedback", "true"}},
       {"pgaudit.log", "pgaudit.log_relation"},
       {"hostssl vtl_admin streaming_replica all cert"}},
      {"vtl_filter_log as a whole entry turns QUON auditing on",
       "quon",
       {.shared_preload_libraries = {"vtl_filter_log"}},
       {{"vtl_audit_statement", "ddl, error"}, {"vtl_filter_log.redact_password_commands", "true"}},
       {},
       {"hostssl vtl_admin streaming_replica all cert"},
       true},
      {"the QUON default entry merely ends in vtl_filter_log and does not count",
       "quon",
       {.shared_preload_libraries = {std::string(kQUONDefaultPreloadLibrary)}},
       {},
       {"vtl_audit_statement"},
       {"hostssl vtl_admin streaming_replica all cert"}},
      {"the five initdb parameters are removed",
       "postgresql",
       {.parameters = {{"wal_segment_size", "32MB"},
                       {"lc_collate", "C"},
                       {"lc_ctype", "C"},
                       {"server_encoding", "UTF8"},
                       {"data_checksums", "on"},
                       {"work_mem", "4MB"}}},
       {{"work_mem", "4MB"}},
       {"wal_segment_size", "lc_collate", "lc_ctype", "server_encoding", "data_checksums"},
       {"hostssl vtl_admin streaming_replica all cert"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function edits its argument in place, so it works on a copy; c.in is needed unchanged
    // for the preload comparison at the end.
    apis::postgres::PostgresConfiguration config = c.in;
    link::capabilities::PGLocationData location = PgConfigLocation(c.flavor);
    CommonEnrichPostgresConfiguration(&config, &location);
    for (const auto& [name, value] : c.has) {
      auto it = config.parameters.find(name);
      // An assertion rather than an expectation, because the next line would otherwise dereference
      // the end iterator. A failure leaves the test body, so later rows do not run.
      ASSERT_NE(it, config.parameters.end()) << name;
      EXPECT_EQ(it->second, value) << name;
    }
    for (const std::string& name : c.lacks) EXPECT_EQ(config.parameters.count(name), 0u) << name;
    EXPECT_EQ(config.pg_hba, c.pg_hba);
    // An absent quon section counts as auditing off; the left operand also guards the access on
    // the right.
    EXPECT_EQ(config.quon.has_value() && config.quon->audit, c.quon_audit);
    // This step reads the preload libraries to choose the sets but leaves the list alone. Filling
    // it belongs to EnrichSharedPreloadLibraries, which the builders call first.
    EXPECT_EQ(config.shared_preload_libraries, c.in.shared_preload_libraries);
  }
}

// The list names pgaudit, which would bring in audit settings on a postgresql image, so an
// unchanged configuration shows that the missing metadata stops the whole step.
TEST(CommonEnrichPostgresConfigurationTest, ChangesNothingWithoutImageMetadata) {
  apis::postgres::PostgresConfiguration config{.shared_preload_libraries = {"pgaudit"}};
  const apis::postgres::PostgresConfiguration before = config;
  link::capabilities::PGLocationData no_image;
  CommonEnrichPostgresConfiguration(&config, &no_image);
  CommonEnrichPostgresConfiguration(&config, nullptr);
  // Nothing to compare for this call: it passes by returning without following the null
  // configuration.
  CommonEnrichPostgresConfiguration(nullptr, &no_image);
  EXPECT_EQ(config, before);
}

TEST(CommonEnrichPostgresConfigurationTest, LogsAKeptSearchPathAtDebugLevel) {
  testing::LogCapture logs;
  apis::postgres::PostgresConfiguration config{.parameters = {{"search_path", "app"}}};
  link::capabilities::PGLocationData location = PgConfigLocation("postgresql");
  CommonEnrichPostgresConfiguration(&config, &location);
  // The entry must carry the value that was kept, "app", under the field "search_path".
  EXPECT_TRUE(
      logs.Has("search_path already exists in postgres configuration", "search_path", "app"));
  EXPECT_EQ(config.parameters["search_path"], "app");
}

// The result is a sorted set: the doubled auto_explain appears once, and the QUON entry comes
// first because "$" sorts before letters. The image's postgis is not added, since it is not among
// the extensions that need preloading. In the upgrade row both images have pg_tokenizer but the
// source lacks vchord, so vchord alone is held back.
TEST(EnrichSharedPreloadLibrariesTest, BuildsTheSortedSetFromListDefaultAndImage) {
  struct Case {
    const char* name;
    std::optional<link::capabilities::PGLocationData> location;
    std::optional<link::capabilities::PGLocationData> upgrade_source;
    std::vector<std::string> list;
    std::vector<std::string> want;
    bool deferred_vchord = false;
  } cases[] = {
      {"QUON gets its single default entry",
       PgConfigLocation("quon"),
       std::nullopt,
       {"pg_stat_statements"},
       {std::string(kQUONDefaultPreloadLibrary), "pg_stat_statements"}},
      {"no location data: pgaudit",
       std::nullopt,
       std::nullopt,
       {"auto_explain", "auto_explain"},
       {"auto_explain", "pgaudit"}},
      {"image extensions that need preloading are added",
       PgConfigLocation("postgresql", {"vchord", "pg_tokenizer", "postgis"}),
       std::nullopt,
       {},
       {"pg_tokenizer", "pgaudit", "vchord"}},
      {"during an upgrade an extension the source image lacks is deferred",
       PgConfigLocation("postgresql", {"vchord", "pg_tokenizer"}),
       PgConfigLocation("postgresql", {"pg_tokenizer"}),
       {},
       {"pg_tokenizer", "pgaudit"},
       true},
      {"extension names match case and all",
       PgConfigLocation("postgresql", {"VChord"}),
       std::nullopt,
       {},
       {"pgaudit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew per row, so a deferral logged for one row cannot satisfy the check of the next.
    testing::LogCapture logs;
    // Both places that can hold a preload list start with a value that must vanish: "old" in the
    // parameters and "earlier" in the field. The unrelated work_mem must survive.
    apis::postgres::PostgresConfiguration config{
        .parameters = {{"shared_preload_libraries", "old"}, {"work_mem", "1MB"}},
        .shared_preload_libraries = {"earlier"}};
    // An absent optional is passed as a null pointer, which stands for no location data or no
    // upgrade.
    EnrichSharedPreloadLibraries(&config, c.location ? &*c.location : nullptr,
                                 c.upgrade_source ? &*c.upgrade_source : nullptr, c.list);
    EXPECT_EQ(config.shared_preload_libraries, c.want);
    EXPECT_EQ(config.parameters, (Data{{"work_mem", "1MB"}}));
    // Compared with the flag, so rows without a deferral also check that no such line was logged.
    EXPECT_EQ(logs.Has("deferring image-gated preload library until the Postgres image "
                       "transition completes",
                       "extension", "vchord"),
              c.deferred_vchord);
  }
}

// The text " a , ,b,a" splits into four pieces; trimming empties the second, which is dropped, and
// a, b, a remain. The repeated a is harmless to the builders because the later set removes it.
TEST(AdditionalPreloadLibrariesTest, SplitsKeepingOrderAndDuplicates) {
  Data with = {{"shared_preload_libraries", " a , ,b,a"}};
  EXPECT_EQ(AdditionalPreloadLibraries(&with), (std::vector<std::string>{"a", "b", "a"}));
  Data empty_value = {{"shared_preload_libraries", ""}};
  // The right side becomes an optional that holds an empty vector, so a nullopt result would fail
  // here.
  EXPECT_EQ(AdditionalPreloadLibraries(&empty_value), std::vector<std::string>{});
  Data other_case = {{"Shared_Preload_Libraries", "a"}};
  // The lookup is by exact name, whereas Merge also recognises the list under a spelling in
  // another case.
  EXPECT_EQ(AdditionalPreloadLibraries(&other_case), std::nullopt);
  Data none;
  EXPECT_EQ(AdditionalPreloadLibraries(&none), std::nullopt);
  EXPECT_EQ(AdditionalPreloadLibraries(nullptr), std::nullopt);
}

}  // namespace
}  // namespace sentrel::archapi::pgspec
