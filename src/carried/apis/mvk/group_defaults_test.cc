// The defaults of an MVK group: a golden defaulted group, idempotence (also
// across a decode whose stored term orders its keys differently), the
// anti-affinity term beside a term that differs only by an explicit empty
// list, the join methods, parameters and image, and the migration of the
// deprecated fields.
#include "carried/apis/mvk/group_defaults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "apis/shared_scheme.h"
#include "config/domains.h"

namespace sentrel::apis::mvk {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// Uses EXPECT because the ASSERT macros return without a value and do not fit a function that
// returns a string. A file that cannot be opened is reported by name, and the text is then empty.
std::string DefaultsTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_MVK_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GoogleTest builds a new fixture for each test, so the scheme and the configuration are not
// shared between them.
class MvkGroupDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddSharedKinds(scheme_);
    // Passed to Default explicitly, so that the expected image does not depend on the process-wide
    // configuration that the default argument would read.
    config_.mvk_image_name = "registry.example/mvk:18.1";
  }

  // The instance count stays 0, so Default makes both join methods "logical"; a case that wants to
  // see them untouched has to set another count.
  MVKGroup Demo() const {
    MVKGroup g;
    g.type_meta = {"MVKGroup", std::string(config::kDistributedOperatorGroup) + "/v1beta1"};
    g.metadata.name = "demo";
    g.metadata.namespace_ = "db";
    return g;
  }
  Json Encoded(const MVKGroup& g) const { return scheme_.ToJson(g); }
  MVKGroup Decoded(const Json& j) const { return scheme_.DecodeAs<MVKGroup>(j); }
  // Returns a reference into the group and creates the key if it is missing, so a test can assign
  // the whole list through it.
  static Json& Preferred(MVKGroup& g) {
    return g.spec.tqs.base.affinity
        .additional_pod_anti_affinity["preferredDuringSchedulingIgnoredDuringExecution"];
  }

  meta::Scheme scheme_;
  configuration::Data config_;
};

TEST_F(MvkGroupDefaultsTest, EmptyGroupMatchesGoldenAndDefaultingAgainChangesNothing) {
  MVKGroup g = Demo();
  Default(g, config_);
  // Compared as parsed JSON, so the golden file's white space and key order do not matter.
  EXPECT_EQ(Encoded(g), Json::parse(DefaultsTestdata("defaulted_group.golden.json")));

  // A copy taken before the second run, because Default works in place and would otherwise leave
  // nothing to compare with.
  const MVKGroup once = g;
  Default(g, config_);
  EXPECT_EQ(g, once);
  // Also after the trip through JSON that an admission review makes.
  MVKGroup decoded = Decoded(Encoded(once));
  Default(decoded, config_);
  EXPECT_EQ(Encoded(decoded), Encoded(once));
}

TEST_F(MvkGroupDefaultsTest, StoredTermWithKeysInAnotherOrderIsTheDefaultTerm) {
  Json j = Encoded(Demo());
  // In JSON the affinity sits directly under "tqs", although the C++ member is
  // `tqs.base.affinity`: the base fields are written at the same level as the others.
  j["spec"]["tqs"]["affinity"]["additionalPodAntiAffinity"] = Json::parse(R"({
      "requiredDuringSchedulingIgnoredDuringExecution": [{"topologyKey": "zone"}],
      "preferredDuringSchedulingIgnoredDuringExecution": [{
        "podAffinityTerm": {
          "topologyKey": "kubernetes.io/hostname",
          "labelSelector": {"matchExpressions": [
            {"values": ["demo"], "operator": "In", "key": "mvk.kvo.io/group"}]}},
        "weight": 100}]})");
  MVKGroup g = Decoded(j);
  const Json before = g.spec.tqs.base.affinity.additional_pod_anti_affinity;
  Default(g, config_);
  // Compares the whole object, so the test fails if a second term is added and also if the
  // required list beside it is lost.
  EXPECT_EQ(g.spec.tqs.base.affinity.additional_pod_anti_affinity, before);
}

TEST_F(MvkGroupDefaultsTest, TermsThatDifferGetTheDefaultTermBeside) {
  // Written out by hand, not taken from Default, so that the encoding of the added term is checked
  // too.
  const Json default_term = Json::parse(R"({"weight": 100, "podAffinityTerm": {
      "labelSelector": {"matchExpressions": [
        {"key": "mvk.kvo.io/group", "operator": "In", "values": ["demo"]}]},
      "topologyKey": "kubernetes.io/hostname"}})");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  // Each row changes one thing in a copy of the default term. The last replaces it by an object
  // whose weight is text, which cannot be decoded and must still be kept in the list.
  const Case cases[] = {
      {"explicit empty namespaces",
       [](Json& t) { t["podAffinityTerm"]["namespaces"] = Json::array(); }},
      {"explicit empty match labels",
       [](Json& t) { t["podAffinityTerm"]["labelSelector"]["matchLabels"] = Json::object(); }},
      {"another weight", [](Json& t) { t["weight"] = 50; }},
      {"another group",
       [](Json& t) {
         t["podAffinityTerm"]["labelSelector"]["matchExpressions"][0]["values"] = {"other"};
       }},
      {"not a term", [](Json& t) { t = Json::parse(R"({"weight": "heavy"})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json stored = default_term;
    c.change(stored);
    MVKGroup g = Demo();
    Preferred(g) = Json::array({stored});
    Default(g, config_);
    // The stored term stays first and unchanged, and the default one is appended after it.
    EXPECT_EQ(Preferred(g), Json::array({stored, default_term}));
    Default(g, config_);
    // The second run finds the term added by the first, so the list stays at two and does not grow
    // to three.
    EXPECT_EQ(Preferred(g).size(), 2u);
  }
  // A null or absent namespace list is the absent one.
  Json with_null = default_term;
  // A null decodes to an unset list, just like a missing key, so this term equals the default one
  // and nothing is added. An empty list, as in the first row above, does not.
  with_null["podAffinityTerm"]["namespaces"] = nullptr;
  MVKGroup g = Demo();
  Preferred(g) = Json::array({with_null});
  Default(g, config_);
  EXPECT_EQ(Preferred(g).size(), 1u);
}

TEST_F(MvkGroupDefaultsTest, AntiAffinityThatIsNoObjectIsLeftAlone) {
  MVKGroup g = Demo();
  // The two nodes stop at different checks: here the whole value is no object, while the witness
  // has an object whose preferred list is a string.
  g.spec.tqs.base.affinity.additional_pod_anti_affinity = "not an object";
  g.spec.witness = TqsBaseConfiguration{};
  g.spec.witness->affinity.additional_pod_anti_affinity =
      Json::parse(R"({"preferredDuringSchedulingIgnoredDuringExecution": "not a list"})");
  const MVKGroup before = g;
  Default(g, config_);
  // Only the affinities are compared, since other parts of the group, such as the names and the
  // image, do get their defaults.
  EXPECT_EQ(g.spec.tqs.base.affinity, before.spec.tqs.base.affinity);
  EXPECT_EQ(g.spec.witness->affinity, before.spec.witness->affinity);
}

TEST_F(MvkGroupDefaultsTest, NamesJoinsParametersAndImage) {
  // `setup` shapes the group before Default runs and `check` looks at the result, so a row can
  // test just the fields it is about.
  struct Case {
    const char* name;
    std::function<void(MVKGroup&)> setup;
    std::function<void(const MVKGroup&)> check;
  };
  const Case cases[] = {
      {"database and owner default to app", [](MVKGroup& g) { g.spec.instances = 2; },
       [](const MVKGroup& g) {
         EXPECT_EQ(g.spec.mvk.database_name, "app");
         EXPECT_EQ(g.spec.mvk.owner_name, "app");
         // With 2 instances and no created parent no rule applies, and both methods stay empty
         // instead of getting some general default.
         EXPECT_EQ(g.spec.mvk.group_join_method, "");
         EXPECT_EQ(g.spec.tqs.join_method, "");
       }},
      {"the owner follows the database", [](MVKGroup& g) { g.spec.mvk.database_name = "sales"; },
       [](const MVKGroup& g) { EXPECT_EQ(g.spec.mvk.owner_name, "sales"); }},
      {"witness-only groups join logically",
       [](MVKGroup& g) {
         g.spec.witness_instances = 1;
         g.spec.mvk.group_join_method = "physical";
         g.spec.tqs.join_method = "physical";
       },
       [](const MVKGroup& g) {
         // Both were given as "physical", so this shows that the value is replaced and not merely
         // filled in.
         EXPECT_EQ(g.spec.mvk.group_join_method, "logical");
         EXPECT_EQ(g.spec.tqs.join_method, "logical");
       }},
      {"a negative count is not 0",
       [](MVKGroup& g) {
         g.spec.instances = -1;
         g.spec.tqs.join_method = "physical";
       },
       [](const MVKGroup& g) { EXPECT_EQ(g.spec.tqs.join_method, "physical"); }},
      {"a created parent joins logically",
       [](MVKGroup& g) {
         g.spec.instances = 3;
         g.spec.mvk.parent_group.create = true;
         g.spec.mvk.group_join_method = "physical";
         g.spec.tqs.join_method = "physical";
       },
       [](const MVKGroup& g) {
         EXPECT_EQ(g.spec.mvk.group_join_method, "logical");
         // A created parent concerns the group's join alone; with 3 instances the node method
         // keeps what was given.
         EXPECT_EQ(g.spec.tqs.join_method, "physical");
       }},
      {"worker processes: given values stay, the witness gets its own",
       [](MVKGroup& g) {
         g.spec.tqs.base.postgresql.parameters = {{"max_worker_processes", "8"}};
         g.spec.witness = TqsBaseConfiguration{};
         // The key is present with an empty value, which counts as given and must not become "32".
         g.spec.witness->postgresql.parameters = {{"max_worker_processes", ""},
                                                  {"work_mem", "4MB"}};
       },
       [](const MVKGroup& g) {
         EXPECT_EQ(g.spec.tqs.base.postgresql.parameters,
                   (std::map<std::string, std::string>{{"max_worker_processes", "8"}}));
         EXPECT_EQ(g.spec.witness->postgresql.parameters,
                   (std::map<std::string, std::string>{{"max_worker_processes", ""},
                                                       {"work_mem", "4MB"}}));
         // The term depends on the group's name and not on the node configuration, so data nodes
         // and witness end up with equal ones.
         EXPECT_EQ(g.spec.witness->affinity.additional_pod_anti_affinity,
                   g.spec.tqs.base.affinity.additional_pod_anti_affinity);
       }},
      {"the status image comes before the configuration's",
       [](MVKGroup& g) { g.status.image.mvk = "registry.example/mvk:status"; },
       [](const MVKGroup& g) { EXPECT_EQ(g.spec.image_name, "registry.example/mvk:status"); }},
      {"an image catalog keeps the image empty",
       [](MVKGroup& g) { g.spec.image_catalog_ref = ImageCatalogRef{}; },
       [](const MVKGroup& g) { EXPECT_EQ(g.spec.image_name, ""); }},
      {"a given image stays", [](MVKGroup& g) { g.spec.image_name = "registry.example/mvk:mine"; },
       [](const MVKGroup& g) { EXPECT_EQ(g.spec.image_name, "registry.example/mvk:mine"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MVKGroup g = Demo();
    c.setup(g);
    Default(g, config_);
    c.check(g);
  }
}

ScheduledBackupSpec DefaultsSchedule(std::string method, std::string schedule) {
  ScheduledBackupSpec s;
  s.method = std::move(method);
  s.schedule = std::move(schedule);
  return s;
}

// Checks the deprecated fields twice: as values after Default and as keys missing from the encoded
// group.
TEST_F(MvkGroupDefaultsTest, DeprecatedFieldsMigrated) {
  struct Case {
    const char* name;
    std::vector<ScheduledBackupSpec> schedulers;
    std::vector<ScheduledBackupSpec> want;
  };
  const ScheduledBackupSpec cron = DefaultsSchedule("volumeSnapshot", "@daily");
  // The cron is "volumeSnapshot"/"@daily". Against a scheduler of the same method it is dropped
  // and "@hourly" stays; against "plugin" it is appended at the end; against an empty list it
  // becomes the sole entry.
  const Case cases[] = {
      {"a scheduler of the cron's method",
       {DefaultsSchedule("volumeSnapshot", "@hourly")},
       {DefaultsSchedule("volumeSnapshot", "@hourly")}},
      {"a scheduler of another method",
       {DefaultsSchedule("plugin", "@hourly")},
       {DefaultsSchedule("plugin", "@hourly"), cron}},
      {"no schedulers", {}, {cron}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MVKGroup g = Demo();
    // The proxy fields get real values first, since their absence afterwards would prove nothing
    // if they had been unset all along.
    g.spec.proxy_instances = 2;
    g.spec.mvk_proxy = MVKProxyConfiguration{.image_name = "registry.example/proxy:1"};
    g.spec.mvk.proxy_settings = MVKProxySettings{.max_client_conn = 100};
    g.spec.backup = Backup{};
    g.spec.backup->cron = cron;
    g.spec.backup->schedulers = c.schedulers;
    Default(g, config_);
    EXPECT_EQ(g.spec.backup->schedulers, c.want);
    EXPECT_EQ(g.spec.backup->cron, std::nullopt);

    // Looks at the JSON because a count reset to 0 has to disappear from the stored form, not be
    // written as "proxyInstances": 0.
    const Json spec = Encoded(g)["spec"];
    EXPECT_FALSE(spec.contains("proxyInstances"));
    EXPECT_FALSE(spec.contains("mvkProxy"));
    EXPECT_FALSE(spec["mvk"].contains("proxySettings"));
    EXPECT_FALSE(spec["backup"].contains("cron"));
  }
  // Two empty methods are the same method.
  MVKGroup g = Demo();
  g.spec.backup = Backup{};
  // Methods are compared as plain strings, so an unset one equals another unset one: "@weekly"
  // stays and "@daily" is not added.
  g.spec.backup->cron = DefaultsSchedule("", "@daily");
  g.spec.backup->schedulers = {DefaultsSchedule("", "@weekly")};
  Default(g, config_);
  EXPECT_EQ(g.spec.backup->schedulers, std::vector{DefaultsSchedule("", "@weekly")});
}

}  // namespace
}  // namespace sentrel::apis::mvk
