// The admission checks and the common defaulting of the data-plane kinds.
#include "carried/apis/dataplane/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/error.h"
#include "base/text.h"
#include "carried/skeleton/logger.h"
#include "log/log.h"

namespace sentrel::apis::dataplane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProtect = "labels.cloud.kvo.io/deletion-protect";

// The error text of `fn`, or "" when it does not throw.
template <typename Fn>
std::string ChecksErrorText(Fn fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

Operation Op(std::string name, std::string state = "", bool protect = false,
             std::string ability = "") {
  Operation op;
  op.name = std::move(name);
  op.state = std::move(state);
  op.protect_object_after = protect;
  op.retry_ability = std::move(ability);
  return op;
}

TEST(DataPlaneChecksTest, DeletionProtection) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> annotations;
    std::vector<Operation> operations;
    std::string want;
  } cases[] = {
      {"empty annotations", {}, {Op("create", "completed", true)}, ""},
      {"capital E", {{kProtect, "Enabled"}}, {}, ""},
      {"disabled", {{kProtect, "disabled"}}, {}, ""},
      {"no protecting operation",
       {{kProtect, "enabled"}},
       {Op("create", "completed")},
       "cannot delete the resource as it's being protected"},
      {"protecting operation running",
       {{kProtect, "enabled"}},
       {Op("init", "completed"), Op("create", "running", true)},
       ""},
      {"protecting operation completed",
       {{kProtect, "enabled"}},
       {Op("init"), Op("create \"x\"", "completed", true), Op("late", "", true)},
       R"(cannot delete the resource as its operation "create \"x\"" is being protected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPlane dp;
    dp.metadata.annotations = c.annotations;
    dp.status.operations = c.operations;
    EXPECT_EQ(ChecksErrorText([&] { ValidateProtection(Retriable(dp)); }), c.want);
  }
  Region region;
  region.metadata.annotations[kProtect] = "enabled";
  EXPECT_EQ(ChecksErrorText([&] { ValidateProtection(Retriable(region)); }),
            "cannot delete the resource as it's being protected");
  RegionalResource rr;
  rr.metadata.annotations[kProtect] = "enabled";
  rr.status.operations = {Op("apply", "pending", true)};
  EXPECT_EQ(ChecksErrorText([&] { ValidateProtection(Retriable(rr)); }), "");
  EXPECT_EQ(FindProtectedOperation(Retriable(rr)), &rr.status.operations[0]);
}

TEST(DataPlaneChecksTest, RetryRequests) {
  DataPlane dp;
  dp.status.operations = {Op("init"), Op("create"), Op("frozen", "", false, "no"), Op("configure"),
                          Op("finish", "", false, "no")};
  struct Case {
    const char* request;
    std::vector<Operation> operations;
    std::string want;
  } cases[] = {
      {"2024-05-01T10:00:00Z/configure", {Op("configure")}, ""},
      {"/configure", {Op("configure")}, ""},
      {"create",
       {Op("create")},
       "retryFailureAt: 'create' is not in the format of <time>/<operation-name>"},
      {"a/b/c",
       {Op("b")},
       "retryFailureAt: 'a/b/c' is not in the format of <time>/<operation-name>"},
      {"t/unknown", {Op("create")}, "didn't find the operation: 'unknown' in the list to retry at"},
      {"t/frozen",
       {Op("frozen", "", false, "no")},
       "couldn't retry from the op: frozen, the retry ability is: no"},
      {"t/create",
       {Op("create"), Op("frozen", "", false, "no"), Op("later", "", false, "no")},
       "couldn't retry as the op: frozen cannot is not retriable"},
      {"t/create", {Op("frozen", "", false, "no"), Op("create"), Op("later")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    dp.status.operations = c.operations;
    EXPECT_EQ(ChecksErrorText([&] { RetryAbilityCheck(Retriable(dp), c.request); }), c.want);
  }
}

TEST(DataPlaneChecksTest, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
    std::string error;
  } cases[] = {
      {"", "1.29", true, ""},
      {"", "garbage", true, ""},
      {"1.29", "", false, ""},
      {"1.29", "1.30", true, ""},
      {"1.30", "1.29", false, ""},
      {"1.29", "1.29.1", true, ""},
      {"1.29.1", "1.29", false, ""},
      {"1.29", "v1.29", true, ""},  // equal by value
      {"1.29.0", "1.29", true, ""},
      {" v1.29-eks", "1.29", true, ""},
      {"1.9", "1.10", true, ""},
      {"1", "2", false, R"(illegal version string "1")"},
      {"01.2", "1.3", false, R"(illegal zero-prefixed version component "01" in "01.2")"},
      {"1.29", "latest", false, R"(could not parse "latest" as version)"},
      {"1.99999999999999999999", "1.2", false,
       R"(illegal non-numeric version component "99999999999999999999" in "1.99999999999999999999": strconv.ParseUint: parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " <= " + c.b);
    bool got = false;
    EXPECT_EQ(ChecksErrorText([&] { got = GenericVersionEqualLessThan(c.a, c.b); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(DataPlaneChecksTest, UserContextAndFlavour) {
  EXPECT_EQ(
      GetRawUserContext("DBaaS", "org_a", "prj_a"),
      R"({"name":"Vastowl Admin","org_id":"org_a","prj_id":"prj_a","tier":"normal","type":"DBaaS"})");
  EXPECT_EQ(GetRawUserContext("", "org_<a>", ""),
            R"({"name":"Vastowl Admin","org_id":"org_\u003ca\u003e","prj_id":"","tier":"normal"})");
  EXPECT_THROW(GetRawUserContext("", "\xff", ""), Error);

  DataPlane dp;
  EXPECT_EQ(GetProductFlavor(dp), "byoa");
  dp.spec.csp = CSP{.aws = AWS{"Ubuntu"}};
  EXPECT_EQ(GetProductFlavor(dp), "byoa");
  dp.spec.csp->aws->node_image_os = "AmazonLinux";
  EXPECT_EQ(GetProductFlavor(dp), "byoa-amzlnx");
  dp.spec.is_qx_hosted = true;
  EXPECT_EQ(GetProductFlavor(dp), "qol");
  RegionalResource rr;
  EXPECT_EQ(GetProductFlavor(rr), "byoa");
  rr.spec.is_qx_hosted = true;
  EXPECT_EQ(GetProductFlavor(rr), "qol");
}

TEST(DataPlaneChecksTest, SessionIDsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewSessionID();
    ASSERT_EQ(id.rfind("kvosid/", 0), 0u) << id;
    std::string_view body = std::string_view(id).substr(7);
    ASSERT_EQ(body.size(), 20u) << id;
    for (char c : body) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')) << id;
    // 96 bits in 20 characters: the last one carries a single bit.
    EXPECT_TRUE(body.back() == '0' || body.back() == 'g') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The defaulting's log lines, through the shared logger.
class DataPlaneDefaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skeleton::log::ResetForTest();
    skeleton::log::GetWithOpts(skeleton::log::Level::kDebug, sink_, skeleton::log::Format::kJson);
  }
  void TearDown() override { skeleton::log::ResetForTest(); }
  std::shared_ptr<sentrel::log::MemorySink> sink_ = std::make_shared<sentrel::log::MemorySink>();
};

TEST_F(DataPlaneDefaultTest, ProjectIDFromOrganization) {
  const std::pair<const char*, const char*> cases[] = {
      {"org_abc", "prj_abc"},
      {"xorg_abc", "prj_abc"},
      {"org_a_org_b", "prj_a_"},
      {"acme", ""},
      {"", ""},
      {"org_", "prj_"},
  };
  for (const auto& [org, want] : cases) {
    SCOPED_TRACE(org);
    EXPECT_EQ(ProjectIDFromOrganization(org), want);
    Region region;
    region.spec.organization_id = org;
    Default(region);  // never throws, whatever the organisation
    EXPECT_EQ(region.spec.project_id, want);
  }
}

TEST_F(DataPlaneDefaultTest, FillsEmptyFields) {
  DataPlane dp;
  dp.metadata.name = "dp-k8s";
  dp.spec.organization_id = "org_abc";
  dp.status.event_hub_conn.connection_string = "Endpoint=sb://hub/;SharedAccessKey=s3cr3t";
  Default(dp);
  EXPECT_EQ(dp.metadata.annotations.at(kProtect), "enabled");
  EXPECT_EQ(dp.spec.project_id, "prj_abc");
  const AdditionalInfo& info = dp.spec.additional_info;
  EXPECT_EQ(info.origin_ip, "127.0.0.1");
  EXPECT_EQ(DecodeBase64(info.audit_header),
            R"({"name":"Vastowl Admin","role":"Admin","group":"Admin"})");
  ASSERT_EQ(info.request_id.size(), 36u);
  EXPECT_EQ(info.request_id[14], '4');
  EXPECT_EQ(info.request_id[8], '-');
  EXPECT_EQ(info.session_id.size(), 27u);
  EXPECT_EQ(
      DecodeBase64(info.user_context),
      R"({"name":"Vastowl Admin","org_id":"org_abc","prj_id":"prj_abc","tier":"normal","type":"DBMgtaaS"})");

  auto entries = sink_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["msg"], "default");
  EXPECT_EQ(entries[0]["name"], "dp-k8s");
  EXPECT_EQ(entries[0]["logger"], "dataplane-resource");
  for (const auto& line : sink_->Lines()) EXPECT_THAT(line, Not(HasSubstr("s3cr3t")));

  // A second run keeps what is set.
  const DataPlane once = dp;
  Default(dp);
  EXPECT_EQ(dp, once);
}

TEST_F(DataPlaneDefaultTest, KeepsWhatIsSet) {
  DataPlane dp;
  dp.metadata.annotations[kProtect] = "disabled";
  dp.spec.organization_id = "org_abc";
  dp.spec.project_id = "prj_mine";
  dp.spec.multi_tenant = true;
  dp.spec.additional_info = {.request_id = "r",
                             .session_id = "s",
                             .origin_ip = "10.1.1.1",
                             .audit_header = "h",
                             .user_context = "mine"};
  Default(dp);
  EXPECT_EQ(dp.metadata.annotations.at(kProtect), "disabled");
  EXPECT_EQ(dp.spec.project_id, "prj_mine");
  EXPECT_EQ(dp.spec.additional_info.request_id, "r");
  EXPECT_EQ(dp.spec.additional_info.session_id, "s");
  EXPECT_EQ(dp.spec.additional_info.origin_ip, "10.1.1.1");
  EXPECT_EQ(dp.spec.additional_info.audit_header, "h");
  EXPECT_EQ(dp.spec.additional_info.user_context, "mine");

  dp.spec.additional_info.user_context.clear();
  Default(dp);
  EXPECT_EQ(
      DecodeBase64(dp.spec.additional_info.user_context),
      R"({"name":"Vastowl Admin","org_id":"org_abc","prj_id":"prj_mine","tier":"normal","type":"DBaaS"})");
}

TEST_F(DataPlaneDefaultTest, RegionContextIsRecomputed) {
  Region region;
  region.metadata.annotations[kProtect] = "";
  region.spec.organization_id = "org_r";
  region.spec.additional_info.user_context = "supplied";
  Default(region);
  const std::string first = region.spec.additional_info.user_context;
  EXPECT_EQ(DecodeBase64(first),
            R"({"name":"Vastowl Admin","org_id":"org_r","prj_id":"prj_r","tier":"normal"})");
  EXPECT_EQ(region.metadata.annotations.at(kProtect), "enabled");
  region.spec.additional_info.user_context = "other";
  Default(region);
  EXPECT_EQ(region.spec.additional_info.user_context, first);
  EXPECT_EQ(sink_->Entries().back()["logger"], "region-resource");
}

TEST_F(DataPlaneDefaultTest, RegionalResourceGetsNoUserContext) {
  RegionalResource rr;
  rr.spec.organization_id = "org_x";
  Default(rr);
  EXPECT_EQ(rr.spec.project_id, "prj_x");
  EXPECT_TRUE(rr.spec.additional_info.user_context.empty());
  EXPECT_FALSE(rr.spec.additional_info.session_id.empty());
  EXPECT_EQ(sink_->Entries().back()["logger"], "regionalresource-resource");
}

TEST_F(DataPlaneDefaultTest, UnencodableUserContextIsLoggedAndLeft) {
  DataPlane dp;
  dp.spec.organization_id = "org_\xff";
  Default(dp);
  EXPECT_TRUE(dp.spec.additional_info.user_context.empty());
  auto entries = sink_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["msg"], "failed to parse user-context");
  EXPECT_EQ(entries[1]["level"], "error");
}

TEST(DataPlaneChecksTest, ImmutableFieldsInDeclarationOrder) {
  DataPlane old_dp;
  old_dp.spec.organization_id = "org_a";
  old_dp.spec.location = "eastus";
  old_dp.spec.index = 1;
  old_dp.spec.image = "i1";
  DataPlane new_dp = old_dp;
  new_dp.spec.location = "westus";
  new_dp.spec.organization_id = "org_<b>&";
  new_dp.spec.index = 2;
  new_dp.spec.image = "i2";           // not immutable
  new_dp.metadata.labels["x"] = "y";  // metadata never counts
  new_dp.status.state = "updating";   // nor does status
  new_dp.spec.additional_info.request_id = "r";
  auto changes = ValidateImmutableFields(&old_dp, &new_dp);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(
      ImmutableFieldsRefusal(changes),
      R"(failed to update, immutable fields cannot be changed: )"
      R"([{"FieldName":"OrganizationID","Value1":"org_a","Value2":"org_\u003cb\u003e\u0026"},)"
      R"({"FieldName":"Location","Value1":"eastus","Value2":"westus"},)"
      R"({"FieldName":"Index","Value1":"1","Value2":"2"}])");

  Region old_region, new_region;
  new_region.spec.vastowl_id = "q";
  new_region.spec.suspend = true;
  changes = ValidateImmutableFields(&old_region, &new_region);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].field_name, "VastowlID");

  RegionalResource old_rr, new_rr;
  new_rr.spec.cloud_provider = "aws";
  new_rr.spec.project_id = "p";
  changes = ValidateImmutableFields(&old_rr, &new_rr);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].field_name, "CloudProvider");

  AzureDNSZone old_zone, new_zone;
  new_zone.spec.project_id = "p";
  new_zone.spec.zone_name = "z";
  changes = ValidateImmutableFields(&old_zone, &new_zone);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].field_name, "ProjectID");

  EXPECT_TRUE(ValidateImmutableFields(&old_dp, &old_dp).empty());
  EXPECT_EQ(ChecksErrorText([&] { ValidateImmutableFields<DataPlane>(nullptr, &old_dp); }),
            "both old and new should not be nil");
}

}  // namespace
}  // namespace sentrel::apis::dataplane
