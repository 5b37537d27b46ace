// Defaulting of a Cluster: the golden result for an empty one, a second run
// that changes nothing, and the cases where a rule holds back.
#include "carried/apis/postgres/cluster_defaults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apis/postgres/keys.h"

namespace sentrel::apis::postgres {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A missing file is
// reported by name and then yields an empty string.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_POSTGRES_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Both monitoring sources are non-empty, so the default entries are wanted in each list. The
// plugin list has a blank item and a repeated name on purpose, to exercise the reading of that
// list.
configuration::Data Config() {
  configuration::Data config = configuration::NewDefaultConfig();
  config.monitoring_queries_configmap = "operator-queries";
  config.monitoring_queries_secret = "operator-queries";
  config.include_plugins = "backup.example, , audit.example,backup.example";
  return config;
}

Cluster Named(const std::string& name) {
  Cluster c;
  c.metadata.name = name;
  c.metadata.namespace_ = "ns";
  return c;
}

// The golden file fixes the full encoded result, so a new or changed default shows up as a text
// difference. The two-space indent and the final newline are part of the comparison.
TEST(ClusterDefaultsTest, EmptyClusterMatchesGoldenAndIsAFixedPoint) {
  Cluster c = Named("pg");
  Default(Context::Background(), c, Config());
  const std::string golden = ReadTestdata("cluster_defaulted.golden.json");
  EXPECT_EQ(json::Encode(c).dump(2) + "\n", golden);

  Cluster again = c;
  Default(Context::Background(), again, Config());
  EXPECT_EQ(again, c);
  // SetDefaults agrees as well, because the parameters now in the spec came from the generation
  // and none is a user's override of a fixed one.
  SetDefaults(Context::Background(), again, Config());
  EXPECT_EQ(again, c);
}

// With the fixed-parameter flag, user values of fixed parameters survive
// Default and are dropped by SetDefaults; other user values stay with both.
TEST(ClusterDefaultsTest, FixedParametersFollowTheEntryPoint) {
  for (bool keep : {true, false}) {
    Cluster c = Named("pg");
    // One fixed parameter and one ordinary parameter: only port may depend on the entry point,
    // while work_mem must survive both.
    c.spec.postgresql.parameters = {{"port", "6000"}, {"work_mem", "64MB"}};
    if (keep)
      Default(Context::Background(), c, Config());
    else
      SetDefaults(Context::Background(), c, Config());
    const auto& p = c.spec.postgresql.parameters;
    EXPECT_EQ(p.count("port"), keep ? 1u : 0u);
    EXPECT_EQ(p.at("work_mem"), "64MB");
    // Not given by the user, so finding it proves that the parameters were really generated in
    // both rounds.
    EXPECT_EQ(p.at("archive_mode"), "on");
  }
}

TEST(ClusterDefaultsTest, UnreadableImageLeavesParameters) {
  Cluster c = Named("pg");
  c.spec.image_name = "postgresql";  // tag "latest"
  c.spec.postgresql.parameters = {{"port", "6000"}};
  Default(Context::Background(), c, Config());
  // Equality on the whole map shows that the step was skipped entirely: port was not dropped and
  // no generated parameter such as archive_mode was added.
  EXPECT_EQ(c.spec.postgresql.parameters, (std::map<std::string, std::string>{{"port", "6000"}}));
}

TEST(ClusterDefaultsTest, BootstrapDatabase) {
  const std::string defaulter = OperatorKey("databaseDefaulter");
  {
    Cluster c = Named("pg");
    // The annotation holds back the database, and the owner stays empty with it because it is
    // copied from there. The encoding does not depend on the annotation.
    c.metadata.annotations[defaulter] = "disabled";
    Default(Context::Background(), c, Config());
    EXPECT_EQ(c.spec.bootstrap->initdb->database, "");
    EXPECT_EQ(c.spec.bootstrap->initdb->owner, "");
    EXPECT_EQ(c.spec.bootstrap->initdb->encoding, "UTF8");
  }
  {
    Cluster c = Named("pg");
    // The capital letter makes this a different value, so the default database is still filled in.
    c.metadata.annotations[defaulter] = "Disabled";
    Default(Context::Background(), c, Config());
    EXPECT_EQ(c.spec.bootstrap->initdb->database, "app");
  }
  {
    Cluster c = Named("pg");
    // Each emplace returns the new inner object, so the chain builds bootstrap, initdb and import
    // in one statement.
    c.spec.bootstrap.emplace().initdb.emplace().import.emplace().type = "monolith";
    Default(Context::Background(), c, Config());
    EXPECT_EQ(c.spec.bootstrap->initdb->database, "");
  }
  {
    Cluster c = Named("pg");
    c.spec.bootstrap.emplace().recovery.emplace();
    Default(Context::Background(), c, Config());
    EXPECT_EQ(c.spec.bootstrap->recovery->database, "app");
    EXPECT_EQ(c.spec.bootstrap->recovery->owner, "app");
    // An existing recovery section must not gain an initdb section beside it.
    EXPECT_FALSE(c.spec.bootstrap->initdb.has_value());
  }
  {
    Cluster c = Named("pg");
    // One value travels through two steps: the database "shop" becomes the bootstrap owner, and
    // that owner then becomes the owner of the tablespace that has none. The second tablespace
    // already names "keeper" and keeps it.
    c.spec.bootstrap.emplace().pg_basebackup.emplace().database = "shop";
    c.spec.tablespaces.emplace_back().name = "fast";
    c.spec.tablespaces.emplace_back().owner.name = "keeper";
    Default(Context::Background(), c, Config());
    EXPECT_EQ(c.spec.bootstrap->pg_basebackup->owner, "shop");
    EXPECT_EQ(c.spec.tablespaces[0].owner.name, "shop");
    EXPECT_EQ(c.spec.tablespaces[1].owner.name, "keeper");
  }
}

TEST(ClusterDefaultsTest, MonitoringQueries) {
  {
    Cluster c = Named("pg");
    // The configuration does name both sources, so only this switch can be what keeps the list
    // empty.
    c.spec.monitoring.emplace().disable_default_queries = true;
    Default(Context::Background(), c, Config());
    EXPECT_TRUE(c.spec.monitoring->custom_queries_config_map.empty());
  }
  {
    // Without sources in the configuration an empty record is still made.
    Cluster absent = Named("pg");
    configuration::Data none = Config();
    none.monitoring_queries_configmap.clear();
    none.monitoring_queries_secret.clear();
    Default(Context::Background(), absent, none);
    ASSERT_TRUE(absent.spec.monitoring.has_value());
    EXPECT_EQ(json::Encode(*absent.spec.monitoring).dump(), "{}");
  }
  {
    // A user entry with the default name keeps the default one out.
    Cluster c = Named("pg");
    auto& m = c.spec.monitoring.emplace();
    // Same name as the default but another key, which shows that the name alone decides. The size
    // of 2 proves that nothing was added.
    m.custom_queries_config_map.push_back({{"postgresql-operator-default-monitoring"}, "custom"});
    m.custom_queries_config_map.push_back({{"mine"}, "queries"});
    Default(Context::Background(), c, Config());
    ASSERT_EQ(c.spec.monitoring->custom_queries_config_map.size(), 2u);
    EXPECT_EQ(c.spec.monitoring->custom_queries_config_map[0].key, "custom");
    // The Secret list had no such entry, so it still receives its default.
    ASSERT_EQ(c.spec.monitoring->custom_queries_secret.size(), 1u);
  }
}

// Each value is tried twice: directly on the reader, which either returns settings or throws, and
// then through Default, which must never let that error out.
TEST(ClusterDefaultsTest, LivenessPingerAnnotation) {
  const std::string key = AlphaOperatorKey("livenessPinger");
  struct Case {
    const char* value;
    // False means the reader throws, and the expected values are then those of the built-in check.
    // The first row is the one that ends with enabled false, which the built-in check could not
    // produce.
    bool used;
    bool enabled;
    int64_t request, connection;
  } cases[] = {
      {R"({"enabled":false})", true, false, 1000, 1000},
      {R"({"ENABLED":true,"requestTimeout":200,"connectiontimeout":300,"other":1})", true, true,
       200, 300},
      {"{}", false, true, 1000, 1000},
      {"null", false, true, 1000, 1000},
      {"[]", false, true, 1000, 1000},
      {R"({"enabled":"yes"})", false, true, 1000, 1000},
      {R"({"enabled":true,"requestTimeout":1.5})", false, true, 1000, 1000},
      {"not json", false, true, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::map<std::string, std::string> annotations{{key, c.value}};
    if (c.used) {
      auto r = NewLivenessPingerConfigFromAnnotations(annotations);
      ASSERT_TRUE(r.has_value());
    } else {
      EXPECT_THROW(NewLivenessPingerConfigFromAnnotations(annotations), Error);
    }
    Cluster cluster = Named("pg");
    cluster.metadata.annotations = annotations;
    Default(Context::Background(), cluster, Config());
    const auto& check = cluster.spec.probes->liveness->isolation_check;
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->enabled, c.enabled);
    EXPECT_EQ(check->request_timeout, c.request);
    EXPECT_EQ(check->connection_timeout, c.connection);
  }
  // No annotation is not an error: the result is simply empty.
  EXPECT_FALSE(NewLivenessPingerConfigFromAnnotations({}).has_value());
  // The table above already requires "{}" to throw; this block looks at the wording, which has no
  // unmarshalling prefix because the JSON itself was readable.
  try {
    NewLivenessPingerConfigFromAnnotations({{key, "{}"}});
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "pinger config is missing the enabled field");
  }
  try {
    NewLivenessPingerConfigFromAnnotations({{key, "[1]"}});
  } catch (const Error& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("while unmarshalling pinger config: ", 0), 0u);
  }
  // Deeply nested or oversized values are refused before they are built.
  std::string deep =
      R"({"enabled":true,"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // The value is otherwise acceptable: enabled is set and the unknown key x would be ignored. Only
  // the nesting, 100 arrays inside the object, can be the cause of the error.
  EXPECT_THROW(NewLivenessPingerConfigFromAnnotations({{key, deep}}), Error);
  std::string big = R"({"enabled":true,"x":")" + std::string(300 * 1024, 'a') + "\"}";
  // The text under x alone is 300 * 1024 = 307200 characters long, in a value that would be
  // accepted if it were shorter.
  EXPECT_THROW(NewLivenessPingerConfigFromAnnotations({{key, big}}), Error);
}

TEST(ClusterDefaultsTest, FailoverQuorumAnnotation) {
  const std::string key = AlphaOperatorKey("failoverQuorum");
  // The start value is the opposite of the wanted one wherever the text is readable, so a pass
  // proves that the annotation was applied. For "yes" both are true, which shows that unreadable
  // text leaves the field alone.
  struct Case {
    const char* value;
    bool start;
    bool want;
  } cases[] = {
      {"F", true, false},
      {"true", false, true},
      {"yes", true, true},
      {"TRUE", false, true},
  };
  for (const auto& c : cases) {
    Cluster cluster = Named("pg");
    cluster.metadata.annotations[key] = c.value;
    cluster.spec.postgresql.synchronous.emplace().failover_quorum = c.start;
    Default(Context::Background(), cluster, Config());
    EXPECT_EQ(cluster.spec.postgresql.synchronous->failover_quorum, c.want) << c.value;
    // The synchronous section was created without a durability, so this default is filled whatever
    // the annotation says.
    EXPECT_EQ(cluster.spec.postgresql.synchronous->data_durability, "required");
  }
  Cluster no_sync = Named("pg");
  // The annotation is readable but there is no synchronous section to hold it, and defaulting must
  // not create one.
  no_sync.metadata.annotations[key] = "true";
  Default(Context::Background(), no_sync, Config());
  EXPECT_FALSE(no_sync.spec.postgresql.synchronous.has_value());
}

TEST(ClusterDefaultsTest, QUONImageTakesTheRedwoodDefault) {
  Cluster c = Named("pg");
  // The image is set in the status and not in the spec, and that alone is enough for the redwood
  // rule to apply.
  c.status.image = "registry.example/vtl-postgres-advanced:17";
  configuration::Data config = Config();
  // False is chosen because it can be told apart from an unset optional, which is what the plain
  // cluster must keep.
  config.enable_redwood_by_default = false;
  Default(Context::Background(), c, config);
  EXPECT_EQ(c.spec.bootstrap->initdb->redwood, false);
  Cluster plain = Named("pg");
  Default(Context::Background(), plain, config);
  EXPECT_FALSE(plain.spec.bootstrap->initdb->redwood.has_value());
}

}  // namespace
}  // namespace sentrel::apis::postgres
