// The platform's data-plane APIs (dp_provisioner.v1, pgscheduler.v1,
// dp_status_mgr.v1), checked over their registered descriptors where a
// hand-written transcription goes wrong silently: the operator service
// against the customer one, the messages that must share fields, the
// irregular numbers, names, zero values and presence, the field behaviours
// and the secrets the redacting logger clears. No generated header of these
// files is included: messages are built from text through the generated
// pool.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "carried/skeleton/scrub.h"
#include "sentr/api/field.pb.h"

namespace sentrel::proto::dataplane {
namespace {

namespace pb = ::google::protobuf;

// Keys into the generated pool, matched exactly against each file's import path as protoc saw it.
// kProvisionerFile doubles as an expected value below, because the scheduler file imports the
// provisioner one.
constexpr char kProvisionerFile[] = "kvo-api-dp-provisioner/kvo_api_dp_provisioner.proto";
constexpr char kSchedulerFile[] = "kvo-api-pg-scheduler/kvo_api_pg_scheduler.proto";
constexpr char kStatusFile[] = "kvo-api-dp-status-mgr/kvo_api_dp_status_mgr.proto";

// Throws instead of returning null, so a lookup that misses fails the running test with the name
// in the message and callers can chain on the reference. The pool owns the descriptor and keeps it
// for the life of the process; nothing here is freed.
const pb::FileDescriptor& DataplaneFile(const std::string& name) {
  const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
  if (f == nullptr) throw std::runtime_error("not registered: " + name);
  return *f;
}

// Takes the full, case-sensitive name. A nested message is reached through its parent with a dot,
// as in dp_provisioner.v1.ValidateQuotaRequest.PG.
const pb::Descriptor& Msg(const std::string& name) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (d == nullptr) throw std::runtime_error("no message " + name);
  return *d;
}

// Shorthand for the package most checks are about. The pool holds one descriptor per message, so
// the address of the result can be compared with a method's or field's type to prove it is that
// very message.
const pb::Descriptor& Dp(const std::string& name) { return Msg("dp_provisioner.v1." + name); }

// The field is looked up by its name in the .proto file, not by its JSON name: Account_id is
// found, AccountId is not.
const pb::FieldDescriptor& FieldOf(const std::string& message, const std::string& field) {
  const pb::FieldDescriptor* f = Msg(message).FindFieldByName(field);
  if (f == nullptr) throw std::runtime_error("no field " + message + "." + field);
  return *f;
}

const pb::ServiceDescriptor& Service(const std::string& name) {
  const pb::ServiceDescriptor* s = pb::DescriptorPool::generated_pool()->FindServiceByName(name);
  if (s == nullptr) throw std::runtime_error("no service " + name);
  return *s;
}

// Returns a new message owned by the caller; the prototype it is created from stays with the
// factory. Empty text gives a message with no field set, which the tests use to look at defaults
// and as a target for parsing.
std::unique_ptr<pb::Message> MessageFromText(const std::string& type, const std::string& text) {
  std::unique_ptr<pb::Message> m(
      pb::MessageFactory::generated_factory()->GetPrototype(&Msg(type))->New());
  // The text parser rejects a field name the message does not have and a value of the wrong kind,
  // so each text literal in the tests also checks the spelling of the fields it uses.
  if (!pb::TextFormat::ParseFromString(text, m.get())) {
    throw std::runtime_error("bad text for " + type + ": " + text);
  }
  return m;
}

// Numbers come in the order of declaration and are not sorted, so comparing with a literal list
// pins both the numbers and the order in which the fields are written.
std::vector<int> FieldNumbers(const pb::Descriptor& m) {
  std::vector<int> out;
  for (int i = 0; i < m.field_count(); ++i) out.push_back(m.field(i)->number());
  return out;
}

// Fields declared `optional` (presence outside any declared one-of).
std::set<std::string> OptionalFields(const pb::Descriptor& m) {
  std::set<std::string> out;
  for (int i = 0; i < m.field_count(); ++i) {
    const pb::FieldDescriptor* f = m.field(i);
    // A proto3 `optional` field is held in a synthetic one-of of its own, which containing_oneof()
    // returns and real_containing_oneof() hides. A plain field has neither and a member of a
    // declared one-of has both, so just the `optional` ones pass. A singular message field without
    // the keyword is left out although it has presence.
    if (f->containing_oneof() != nullptr && f->real_containing_oneof() == nullptr) {
      out.insert(f->name());
    }
  }
  return out;
}

std::set<std::string> DeprecatedFields(const pb::Descriptor& m) {
  std::set<std::string> out;
  for (int i = 0; i < m.field_count(); ++i) {
    if (m.field(i)->options().deprecated()) out.insert(m.field(i)->name());
  }
  return out;
}

// The options a descriptor sets, by full name, with their text values.
std::map<std::string, std::string> OptionsSet(const pb::Message& options) {
  std::map<std::string, std::string> out;
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields yields the fields that are set, extensions included. A custom option therefore
  // appears under its extension's full name, such as tag.v1.tag_action, beside built-in ones such
  // as google.protobuf.MethodOptions.deprecated.
  options.GetReflection()->ListFields(options, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    std::string value;
    // Index -1 asks for the value of a singular field; a repeated option would need an element
    // index. Enumerations print as their value name and booleans as true or false, which is the
    // form the expected maps use.
    pb::TextFormat::PrintFieldValueToString(options, f, -1, &value);
    out[f->full_name()] = value;
  }
  // An option whose extension is not linked in is kept as an unknown field, which ListFields does
  // not report. Without this check such a method would look as if it had no options. It has to be
  // EXPECT: ASSERT returns without a value and does not compile in a function that returns one.
  EXPECT_EQ(options.GetReflection()->GetUnknownFields(options).field_count(), 0);
  return out;
}

// Counts the message itself and its nested messages at every depth, so a message with two plain
// nested ones gives 3. The entry message protobuf generates for a map field is a nested type too
// and would be counted.
int CountMessages(const pb::Descriptor& m) {
  int n = 1;
  for (int i = 0; i < m.nested_type_count(); ++i) n += CountMessages(*m.nested_type(i));
  return n;
}

// Keeps the order of the import statements, so reordering them in the .proto file changes the
// result.
std::vector<std::string> Imports(const pb::FileDescriptor& f) {
  std::vector<std::string> out;
  for (int i = 0; i < f.dependency_count(); ++i) out.push_back(f.dependency(i)->name());
  return out;
}

TEST(DataplaneSchemas, FilesImportsAndCounts) {
  const pb::FileDescriptor& dp = DataplaneFile(kProvisionerFile);
  EXPECT_EQ(dp.package(), "dp_provisioner.v1");
  EXPECT_EQ(Imports(dp),
            (std::vector<std::string>{
                "sentr/api/field.proto", "google/protobuf/empty.proto",
                "google/protobuf/struct.proto", "google/protobuf/timestamp.proto",
                "kvo-api-provisioning/kvo_api_provisioning.proto", "kvo-tag/kvo_tag.proto"}));
  // `enums` starts with the enumerations declared at file level and stays fixed; `nested_enums`
  // grows in the loop by those declared directly inside a top-level message.
  int messages = 0, nested = 0, enums = dp.enum_type_count(), nested_enums = 0;
  for (int i = 0; i < dp.message_type_count(); ++i) {
    const int n = CountMessages(*dp.message_type(i));
    messages += n;
    // n includes the top-level message, so n - 1 is what lies below it. The totals of 93 messages
    // and 7 nested leave 86 at the top level.
    nested += n - 1;
    nested_enums += dp.message_type(i)->enum_type_count();
  }
  EXPECT_EQ(messages, 93);
  EXPECT_EQ(nested, 7);
  // Ten enumerations in total, one of them nested, leave nine at file level.
  EXPECT_EQ(enums + nested_enums, 10);
  EXPECT_EQ(nested_enums, 1);
  // Must stop the test on a mismatch: the lines after it index services 0 to 2, and an index past
  // the end is not checked by the descriptor API.
  ASSERT_EQ(dp.service_count(), 3);
  EXPECT_EQ(dp.service(0)->name(), "CustomerKubernetesCluster");
  EXPECT_EQ(dp.service(1)->name(), "Ops");
  EXPECT_EQ(dp.service(2)->name(), "Validator");
  EXPECT_EQ(dp.service(0)->method_count(), 49);
  EXPECT_EQ(dp.service(1)->method_count(), 46);
  ASSERT_EQ(dp.service(2)->method_count(), 1);
  EXPECT_EQ(dp.service(2)->method(0)->input_type()->name(), "ValidateAccountRequest");
  // The spelling with a small "a" in the middle is what the descriptor holds, and the comparison
  // is exact.
  EXPECT_EQ(dp.service(2)->method(0)->output_type()->name(), "ValidateaccountResponse");

  const pb::FileDescriptor& sched = DataplaneFile(kSchedulerFile);
  EXPECT_EQ(sched.package(), "pgscheduler.v1");
  EXPECT_EQ(Imports(sched),
            (std::vector<std::string>{"sentr/api/field.proto", "google/protobuf/empty.proto",
                                      kProvisionerFile}));
  std::vector<std::string> order;
  for (int i = 0; i < sched.message_type_count(); ++i)
    order.push_back(sched.message_type(i)->name());
  // Compares the whole list, so an added, removed or moved message fails here, not just a renamed
  // one.
  EXPECT_EQ(order, (std::vector<std::string>{"SchedulePgRequest", "Dataplane", "SchedulePgResponse",
                                             "UnSchedulePgRequest", "RegisterK8SRequest",
                                             "UnRegisterK8SRequest"}));
  ASSERT_EQ(sched.service_count(), 1);
  const pb::ServiceDescriptor& scheduler = *sched.service(0);
  EXPECT_EQ(scheduler.full_name(), "pgscheduler.v1.Scheduler");
  // Each row is the method name, the short name of its request and the full name of its answer.
  // Answers need the full name because three of the four are Empty from google.protobuf, outside
  // this package.
  const std::vector<std::vector<std::string>> methods = {
      {"SchedulePg", "SchedulePgRequest", "pgscheduler.v1.SchedulePgResponse"},
      {"UnSchedulePg", "UnSchedulePgRequest", "google.protobuf.Empty"},
      {"RegisterK8SCluster", "RegisterK8SRequest", "google.protobuf.Empty"},
      {"UnRegisterK8SCluster", "UnRegisterK8SRequest", "google.protobuf.Empty"}};
  // Guards the fixed bound of the loop, which indexes both the service and the table up to 3.
  ASSERT_EQ(scheduler.method_count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(scheduler.method(i)->name(), methods[i][0]);
    EXPECT_EQ(scheduler.method(i)->input_type()->name(), methods[i][1]);
    EXPECT_EQ(scheduler.method(i)->output_type()->full_name(), methods[i][2]);
  }

  const pb::FileDescriptor& status = DataplaneFile(kStatusFile);
  EXPECT_EQ(status.package(), "dp_status_mgr.v1");
  EXPECT_EQ(Imports(status),
            (std::vector<std::string>{"sentr/api/field.proto", "google/protobuf/duration.proto"}));
  ASSERT_EQ(status.service_count(), 2);
  EXPECT_EQ(status.service(0)->name(), "DataplaneStatusMgr");
  EXPECT_EQ(status.service(1)->name(), "SpireRegistrationTokenMgr");
  // Every method of the token service answers with the same record, whatever its request. The
  // number of methods is not pinned here.
  for (int i = 0; i < status.service(1)->method_count(); ++i) {
    EXPECT_EQ(status.service(1)->method(i)->output_type()->name(), "SpireRegistrationJsonWebToken");
  }
}

// Ops is the customer service less three methods, in the same order with the
// same messages and no options; the customer service's options are exactly
// the region methods' tag actions and TailLogs' deprecation.
TEST(DataplaneSchemas, OpsRepeatsTheCustomerServiceLessThree) {
  const pb::ServiceDescriptor& ckc = Service("dp_provisioner.v1.CustomerKubernetesCluster");
  const pb::ServiceDescriptor& ops = Service("dp_provisioner.v1.Ops");
  // Adding a method to the customer service means adding it to Ops at the same place or naming it
  // here; otherwise the counts below differ.
  const std::set<std::string> not_in_ops = {"TailLogs", "GenerateGCPObjectStorageIdentity",
                                            "RevokeGCPObjectStorageIdentity"};
  std::vector<const pb::MethodDescriptor*> expected;
  // Filters in declaration order, so expected[i] is the partner of Ops method i: 49 methods less 3
  // give 46. The index shifts after each gap: customer method 10 is Ops method 9, customer method
  // 43 is Ops method 40, and the last, 48, is 45.
  for (int i = 0; i < ckc.method_count(); ++i) {
    if (not_in_ops.count(ckc.method(i)->name()) == 0) expected.push_back(ckc.method(i));
  }
  // The sizes have to match before the loop, which indexes `expected` by the Ops method number.
  ASSERT_EQ(static_cast<int>(expected.size()), ops.method_count());
  for (int i = 0; i < ops.method_count(); ++i) {
    const pb::MethodDescriptor& o = *ops.method(i);
    SCOPED_TRACE(o.name());
    EXPECT_EQ(o.name(), expected[i]->name());
    // Compares descriptor addresses, which is a check for the same message type and not merely one
    // with equal fields. A copy of a request declared for Ops alone would fail.
    EXPECT_EQ(o.input_type(), expected[i]->input_type());
    EXPECT_EQ(o.output_type(), expected[i]->output_type());
    // Ops is entirely unary; the one streaming customer method, TailLogs, is among those it leaves
    // out.
    EXPECT_FALSE(o.client_streaming() || o.server_streaming());
    EXPECT_TRUE(OptionsSet(o.options()).empty());
  }

  // The declared order of the customer service, spot-checked at its ends
  // and around the methods Ops leaves out.
  EXPECT_EQ(ckc.method(0)->name(), "GetPrivateLinkService");
  EXPECT_EQ(ckc.method(9)->name(), "TailLogs");
  EXPECT_EQ(ckc.method(41)->name(), "GenerateGCPObjectStorageIdentity");
  EXPECT_EQ(ckc.method(42)->name(), "RevokeGCPObjectStorageIdentity");
  EXPECT_EQ(ckc.method(48)->name(), "ListQOLAccount");

  const std::string tag = "tag.v1.tag_action";
  // Maps a method to the exact set of options it may carry. A method absent from the map must
  // carry none, so putting an option on any other method requires an entry here.
  const std::map<std::string, std::map<std::string, std::string>> options = {
      {"ActivateRegion", {{tag, "SET"}}},
      {"DeactivateRegion", {{tag, "SET"}}},
      {"GetRegion", {{tag, "GET"}}},
      {"GetRegionByID", {{tag, "GET"}}},
      {"ListRegions", {{tag, "GET"}}},
      {"TailLogs", {{"google.protobuf.MethodOptions.deprecated", "true"}}},
  };
  for (int i = 0; i < ckc.method_count(); ++i) {
    const pb::MethodDescriptor& m = *ckc.method(i);
    SCOPED_TRACE(m.name());
    const auto want = options.find(m.name());
    const std::map<std::string, std::string> none;
    EXPECT_EQ(OptionsSet(m.options()), want == options.end() ? none : want->second);
    EXPECT_FALSE(m.client_streaming());
    // Requires server streaming on TailLogs as well as forbidding it elsewhere.
    EXPECT_EQ(m.server_streaming(), m.name() == "TailLogs");
    // Requests and answers must be declared in the provisioner file itself or be Empty. Messages
    // from the imported provisioning and tag files may appear as field types but not as a whole
    // request or answer.
    for (const pb::Descriptor* io : {m.input_type(), m.output_type()}) {
      EXPECT_TRUE(io->file() == ckc.file() || io->full_name() == "google.protobuf.Empty")
          << io->full_name();
    }
  }

  const pb::MethodDescriptor* quota = ckc.FindMethodByName("ValidateQuota");
  const pb::MethodDescriptor* multi = ckc.FindMethodByName("ValidateQuotaForMultiTenant");
  // Checks both lookups before they are dereferenced; FindMethodByName returns null for a name the
  // service lacks.
  ASSERT_TRUE(quota != nullptr && multi != nullptr);
  EXPECT_EQ(quota->input_type(), multi->input_type());
  EXPECT_EQ(quota->output_type(), multi->output_type());
  // The three object listings share one request and one answer.
  for (const char* name : {"ListRegionObjects", "ListRRObjects", "ListDPObjects"}) {
    EXPECT_EQ(ckc.FindMethodByName(name)->input_type(), &Dp("ListObjectsRequest")) << name;
    EXPECT_EQ(ckc.FindMethodByName(name)->output_type(), &Dp("ListObjectsResponse")) << name;
  }
}

// Fields that must agree across messages or name other packages' types.
TEST(DataplaneSchemas, SharedFieldsAndForeignTypes) {
  const pb::Descriptor& record = Msg("dp_status_mgr.v1.SpireRegistrationJsonWebToken");
  const pb::Descriptor& create = Msg("dp_status_mgr.v1.CreateSpireRegistrationJsonWebTokenRequest");
  ASSERT_EQ(record.field_count(), 6);
  ASSERT_EQ(create.field_count(), 6);
  // The stored record and the request that creates it agree from number 2 on, in name and in
  // string type. Number 1 is where they part: the record has its token there, the request a
  // duration. With six fields in each, numbers 1 to 6 are the whole message.
  for (int n = 2; n <= 6; ++n) {
    const pb::FieldDescriptor* a = record.FindFieldByNumber(n);
    const pb::FieldDescriptor* b = create.FindFieldByNumber(n);
    // The message names the number because a missing field has no name to report.
    ASSERT_TRUE(a != nullptr && b != nullptr) << n;
    EXPECT_EQ(a->name(), b->name());
    EXPECT_EQ(a->type(), pb::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(b->type(), pb::FieldDescriptor::TYPE_STRING);
  }
  EXPECT_EQ(record.FindFieldByNumber(1)->name(), "token");
  EXPECT_EQ(create.FindFieldByNumber(1)->message_type()->full_name(), "google.protobuf.Duration");

  // Both storage fields use one message type, so the type alone does not tell them apart; the map
  // pins each by field name.
  const std::map<std::string, std::string> quota = {
      {"cluster_storage_parameters", "provisioning.v1.ClusterStorageParameters"},
      {"wal_storage_parameters", "provisioning.v1.ClusterStorageParameters"},
      {"cluster_architecture", "provisioning.v1.ClusterArchitecture"},
  };
  for (const auto& [field, type] : quota) {
    EXPECT_EQ(FieldOf("dp_provisioner.v1.ValidateQuotaRequest", field).message_type()->full_name(),
              type);
  }
  // The scheduler takes the provisioner's own Account by import, so a change to that message also
  // changes what RegisterK8SCluster accepts.
  EXPECT_EQ(FieldOf("pgscheduler.v1.RegisterK8SRequest", "account").message_type(), &Dp("Account"));
  EXPECT_EQ(FieldOf("dp_provisioner.v1.Region", "tags").message_type()->full_name(),
            "tag.v1.TagLink");
  EXPECT_EQ(FieldOf("dp_provisioner.v1.ListObjectsResponse", "objs").message_type()->full_name(),
            "google.protobuf.Struct");
}

// The zero value of each enumeration, where it is not the usual
// *_UNSPECIFIED: what an unset field reads as.
TEST(DataplaneSchemas, ZeroValues) {
  struct Case {
    std::string message, field, zero;
  };
  // Some zero values are ordinary choices: an unset cluster type reads as DBAAS, an unset quota
  // status as PASS and an unset endpoint as PUBLIC. Code that reads just the value cannot tell
  // these from a deliberate setting, so reordering or renumbering such an enumeration changes the
  // meaning of empty messages.
  const std::vector<Case> cases = {
      {"dp_provisioner.v1.Cluster", "type", "DBAAS"},
      {"dp_provisioner.v1.RegionalResource", "type", "DBAAS"},
      {"dp_provisioner.v1.Cluster", "action_type", "UNSPECIFIED_ACTION_TYPE"},
      {"dp_provisioner.v1.Cluster", "action_result", "UNSPECIFIED_ACTION_STATE"},
      {"dp_provisioner.v1.ValidateQuotaResponse", "status", "PASS"},
      {"dp_provisioner.v1.ValidateQuotaRequest.PG", "endpoint", "PUBLIC"},
      {"dp_provisioner.v1.BootstrapCustomerResourcesResponse", "code", "ERR_UNKNOWN"},
      {"dp_provisioner.v1.BootstrapCustomerResourcesResponseError", "resourceType", "UNKNOWN"},
      {"dp_provisioner.v1.Region", "status", "REGION_UNSPECIFIED"},
      {"dp_status_mgr.v1.GenerateTokenRequest", "target", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + "." + c.field);
    auto m = MessageFromText(c.message, "");
    // On a field that is not set, GetEnum returns the default value's descriptor. It aborts the
    // process if the field is not a singular enumeration, so a new row must name one.
    EXPECT_EQ(m->GetReflection()->GetEnum(*m, &FieldOf(c.message, c.field))->name(), c.zero);
  }
  EXPECT_EQ(Dp("BootstrapCustomerResourcesResponseError")
                .FindEnumTypeByName("ResourceType")
                ->FindValueByNumber(1)
                ->name(),
            "ResourceGroup");
  const pb::EnumDescriptor* code = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(
      "dp_provisioner.v1.BootstrapCustomerResourcesResponseCode");
  ASSERT_NE(code, nullptr);
  // Success is 1 because 0 is ERR_UNKNOWN: an empty bootstrap answer does not read as a success.
  EXPECT_EQ(code->FindValueByName("SUCCESS")->number(), 1);
  const pb::EnumDescriptor* requested =
      pb::DescriptorPool::generated_pool()->FindEnumTypeByName("dp_provisioner.v1.RequestedAction");
  ASSERT_NE(requested, nullptr);
  EXPECT_EQ(requested->value_count(), 3);
}

// Numbers, presence and deprecation of the irregular messages.
TEST(DataplaneSchemas, IrregularNumbersPresenceAndDeprecation) {
  struct Case {
    std::string message;
    std::vector<int> numbers;
    std::set<std::string> optional, deprecated;
  };
  // Message names are short, since Dp adds the package. An empty set claims that no field is
  // optional or deprecated; it does not skip the check. RegionalResource has no number 15, and the
  // two GCP identity requests begin at 3, so counting fields would give wrong numbers for them.
  const std::vector<Case> cases = {
      {"Account", {1, 2, 3, 4}, {"azure", "aws", "gcp", "default"}, {}},
      {"PlanK8SClustersRequest", {1, 2, 3, 4}, {}, {"scope"}},
      {"UpdateK8SClustersRequest", {1, 2, 3, 4, 5, 6}, {"kube_versions"}, {"scope"}},
      {"ListK8SClusterRequest", {1, 2, 3, 4, 5, 6, 7, 8}, {}, {"project_id"}},
      {"ListDeletedK8SClusterRequest", {1, 2, 3, 4, 5, 6, 7}, {}, {"project_id"}},
      {"ListRegionalResourcesRequest", {1, 2, 3, 4, 5, 6, 7, 8}, {}, {"project_id"}},
      {"ListMultiTenantRegionalResourcesRequest", {1, 2, 3, 4, 5, 6}, {}, {"project_id"}},
      {"Region", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {}, {"ultradisk_azs"}},
      {"RegionalResource",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20},
       {},
       {}},
      {"ActivateRegionRequest", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {"account", "node_image_os"}, {}},
      {"SetSreCustomAnnotationRequest", {1, 2}, {"comment"}, {}},
      {"RegionList", {1, 2, 3, 4, 5}, {"csp_account_id"}, {}},
      {"GetAWSInfoRequest", {1, 2, 3}, {"Account_id"}, {}},
      {"ValidateAccountRequest", {1, 2, 3, 4, 5, 6}, {"tenant"}, {}},
      {"SkuStatus", {1, 2, 3, 4, 5, 6}, {}, {"sku_restrictions"}},
      {"GenerateAzureObjectStorageIdentityRequest",
       {1, 2, 3, 4, 5},
       {"source_pg", "is_mvk_group"},
       {"primary_pg", "replica_pg"}},
      {"RevokeAzureObjectStorageIdentityRequest",
       {1, 2, 3, 4},
       {"source_pg"},
       {"primary_pg", "replica_pg"}},
      {"GenerateAWSObjectStorageRoleRequest",
       {1, 2, 3, 4, 5, 6},
       {"source_pg", "tde_key_arn", "is_mvk_group"},
       {"primary_pg", "replica_pg"}},
      {"RevokeAWSObjectStorageRoleRequest",
       {1, 2, 3, 4},
       {"source_pg"},
       {"primary_pg", "replica_pg"}},
      {"GenerateGCPObjectStorageIdentityRequest", {3, 4, 5}, {"source_pg", "is_MVK_Group"}, {}},
      {"RevokeGCPObjectStorageIdentityRequest", {3, 4}, {"source_pg"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const pb::Descriptor& m = Dp(c.message);
    // All three comparisons are exact, so a new field in one of these messages needs its number
    // added to the row, and its name too if it is optional or deprecated.
    EXPECT_EQ(FieldNumbers(m), c.numbers);
    EXPECT_EQ(OptionalFields(m), c.optional);
    EXPECT_EQ(DeprecatedFields(m), c.deprecated);
  }

  // Account's members are not a one-of; RegionalResource's are.
  EXPECT_EQ(Dp("Account").real_oneof_decl_count(), 0);
  const pb::Descriptor& rr = Dp("RegionalResource");
  ASSERT_EQ(rr.real_oneof_decl_count(), 1);
  // Index 0 is the declared one-of: protobuf lists synthetic ones after the real ones, and the
  // table above shows this message has no `optional` field to create any.
  const pb::OneofDescriptor& resource = *rr.oneof_decl(0);
  EXPECT_EQ(resource.name(), "resource");
  ASSERT_EQ(resource.field_count(), 3);
  // The members take numbers 16 to 18, right after the gap at 15.
  EXPECT_EQ(resource.field(0)->number(), 16);
  EXPECT_EQ(resource.field(2)->number(), 18);
  // The Azure names at both levels.
  const pb::Descriptor& azure = *rr.FindNestedTypeByName("Azure");
  for (const char* name : {"regional_kv_aks_name", "regional_sa_name", "regional_rg_name",
                           "regional_logger_name", "regional_kv_pg_name"}) {
    // A name at the outer level and the same name inside Azure are separate fields; setting one
    // leaves the other unset.
    EXPECT_NE(rr.FindFieldByName(name), nullptr) << name;
    EXPECT_NE(azure.FindFieldByName(name), nullptr) << name;
  }
  EXPECT_EQ(Dp("Capabilities").FindFieldByNumber(1)->name(), "ultradisk_azs");

  EXPECT_TRUE(FieldOf("dp_provisioner.v1.ListRegionalResourcesRequest", "org_id").is_repeated());
  // Here an empty csp_account_id cannot be told from an absent one, unlike the field of the same
  // name in RegionList, which the table lists as optional.
  EXPECT_FALSE(
      FieldOf("dp_provisioner.v1.ListRegionalResourcesRequest", "csp_account_id").has_presence());
  // These names are pinned letter for letter. The binary form carries just the numbers, but text
  // and JSON use the names, so respelling one breaks those forms while binary traffic goes on
  // working.
  EXPECT_EQ(Dp("DeleteK8SClusterRequest").FindFieldByNumber(1)->name(), "k8s_identifier");
  EXPECT_EQ(Dp("ListRegionalResourceTimelineRequest").FindFieldByNumber(2)->name(),
            "cloud_provoider");
  EXPECT_EQ(Dp("ListObjectsRequest").FindFieldByNumber(2)->name(), "prj_ids");

  const pb::Descriptor& rs = Dp("ResourceStatus");
  // `gap` is signed and its neighbours are not. Both types travel as plain varints, so a mix-up
  // still decodes: a gap of -1 read as uint64 becomes 18446744073709551615.
  EXPECT_EQ(rs.FindFieldByName("gap")->type(), pb::FieldDescriptor::TYPE_INT64);
  for (const char* name : {"limit", "used", "available"}) {
    EXPECT_EQ(rs.FindFieldByName(name)->type(), pb::FieldDescriptor::TYPE_UINT64) << name;
  }
  EXPECT_EQ(FieldOf("pgscheduler.v1.Dataplane", "pg_clusters").type(),
            pb::FieldDescriptor::TYPE_UINT64);
  const pb::FieldDescriptor& account = FieldOf("pgscheduler.v1.RegisterK8SRequest", "account");
  EXPECT_TRUE(account.has_presence());
  // Presence here comes from being a message field, not from `optional`, which would put it in a
  // synthetic one-of. In ActivateRegionRequest the account field does carry the keyword.
  EXPECT_EQ(account.containing_oneof(), nullptr);

  // Contract spellings and their JSON names.
  const std::map<std::string, std::string> json = {
      {"dp_provisioner.v1.GetAWSInfoRequest.Account_id", "AccountId"},
      {"dp_provisioner.v1.GenerateGCPObjectStorageIdentityRequest.is_MVK_Group", "isMVKGroup"},
      {"dp_provisioner.v1.BootstrapCustomerResourcesResponseError.resourceType", "resourceType"},
      {"dp_provisioner.v1.UnregisterAWSRequest.account_id", "accountId"},
  };
  // The derived JSON name drops each underscore and capitalises the letter after it, leaving other
  // letters alone. Account_id thus becomes AccountId while account_id becomes accountId, so the
  // two AWS requests use different JSON keys for names that differ in one capital.
  for (const auto& [name, want] : json) {
    const pb::FieldDescriptor* f = pb::DescriptorPool::generated_pool()->FindFieldByName(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->json_name(), want) << name;
  }
}

// Presence on the wire: an empty member or message differs from an absent
// one, a one-of keeps one member, deprecated fields still travel, and an
// unlisted enumeration number survives a round trip.
TEST(DataplaneSchemas, WireForms) {
  auto none = MessageFromText("dp_provisioner.v1.Account", "");
  auto empty_azure = MessageFromText("dp_provisioner.v1.Account", "azure {}");
  auto not_default = MessageFromText("dp_provisioner.v1.Account", "default: false");
  EXPECT_EQ(none->ByteSizeLong(), 0u);
  // 0x0a is field 1 with a length-delimited value (1 << 3 | 2) and 0x00 its length. The explicit
  // size of 2 is needed because the literal holds a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(empty_azure->SerializeAsString(), std::string("\x0a\x00", 2));
  // 0x20 is field 4 as a varint (4 << 3 | 0), followed by false. The false is written because the
  // field is optional; without presence it would be dropped and the message would be empty like
  // `none`.
  EXPECT_EQ(not_default->SerializeAsString(), std::string("\x20\x00", 2));
  auto several = MessageFromText("dp_provisioner.v1.Account",
                                 R"(azure { tenant_id: "t" } aws { account_id: "a" })");
  // Two members set together both remain, which a one-of would not allow.
  EXPECT_TRUE(several->GetReflection()->HasField(*several, Dp("Account").FindFieldByName("azure")));
  EXPECT_TRUE(several->GetReflection()->HasField(*several, Dp("Account").FindFieldByName("aws")));

  // Merging an AWS record into an Azure one leaves only the AWS member.
  auto rr = MessageFromText("dp_provisioner.v1.RegionalResource",
                            R"(region: "r" azure { regional_sa_name: "sa" })");
  // The merge sets a different member of the `resource` one-of, which clears azure together with
  // the storage name inside it. Fields outside the one-of, such as region, are merged as usual.
  rr->MergeFrom(*MessageFromText("dp_provisioner.v1.RegionalResource", R"(aws { vpc_name: "v" })"));
  const pb::Reflection& r = *rr->GetReflection();
  EXPECT_FALSE(r.HasField(*rr, Dp("RegionalResource").FindFieldByName("azure")));
  EXPECT_TRUE(r.HasField(*rr, Dp("RegionalResource").FindFieldByName("aws")));

  auto old = MessageFromText("dp_provisioner.v1.GenerateAzureObjectStorageIdentityRequest",
                             R"(primary_pg { pg_id: "p" } replica_pg { pg_id: "r" })");
  auto back = MessageFromText("dp_provisioner.v1.GenerateAzureObjectStorageIdentityRequest", "");
  // Goes through the wire and back, then compares the printed forms, so a deprecated field lost on
  // either side would show as a difference.
  ASSERT_TRUE(back->ParseFromString(old->SerializeAsString()));
  EXPECT_EQ(back->ShortDebugString(), old->ShortDebugString());

  auto reg = MessageFromText("pgscheduler.v1.RegisterK8SRequest", "");
  auto reg_empty = MessageFromText("pgscheduler.v1.RegisterK8SRequest", "account {}");
  EXPECT_NE(reg->SerializeAsString(), reg_empty->SerializeAsString());
  auto ttl =
      MessageFromText("dp_status_mgr.v1.CreateSpireRegistrationJsonWebTokenRequest", "ttl {}");
  // Field 1 again with length 0: a ttl that is present but zero, distinct from a request that has
  // no ttl at all.
  EXPECT_EQ(ttl->SerializeAsString(), std::string("\x0a\x00", 2));

  // Status 7 is not listed: it survives decoding and encoding.
  auto unknown = MessageFromText("dp_provisioner.v1.ValidateQuotaResponse", "");
  // 0x08 is field 1 as a varint and 0x07 its value. Proto3 enumerations are open, so the number is
  // kept as it came and is not replaced by the zero value, PASS.
  ASSERT_TRUE(unknown->ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(unknown->SerializeAsString(), std::string("\x08\x07", 2));
}

// The scheduler's field behaviours: required exactly where marked, nothing
// else in the behaviour.
TEST(DataplaneSchemas, SchedulerRequiredFields) {
  // An empty set means no field of that message may be marked. The account of RegisterK8SRequest
  // is not listed, so it must stay unmarked.
  const std::map<std::string, std::set<std::string>> required = {
      {"SchedulePgRequest", {"provider", "region", "organization_id", "project_id"}},
      {"Dataplane", {}},
      {"SchedulePgResponse", {}},
      {"UnSchedulePgRequest", {"k8s_cluster_id"}},
      {"RegisterK8SRequest",
       {"provider", "region", "organization_id", "project_id", "k8s_cluster_id"}},
      {"UnRegisterK8SRequest", {"k8s_cluster_id"}},
  };
  for (const auto& [name, want] : required) {
    const pb::Descriptor& m = Msg("pgscheduler.v1." + name);
    std::set<std::string> got;
    for (int i = 0; i < m.field_count(); ++i) {
      const pb::FieldOptions& o = m.field(i)->options();
      // Skips fields without the extension; GetExtension would return a default instance for them
      // and the next check would fail.
      if (!o.HasExtension(sentr::api::field_behavior)) continue;
      const sentr::api::FieldBehavior& b = o.GetExtension(sentr::api::field_behavior);
      EXPECT_TRUE(b.required()) << m.field(i)->full_name();
      // A behaviour that also sets a type or a sensitivity fails here, so these fields can carry
      // the required mark alone.
      EXPECT_FALSE(b.has_type() || b.has_sensitive()) << m.field(i)->full_name();
      got.insert(m.field(i)->name());
    }
    EXPECT_EQ(got, want) << name;
  }
}

// The secrets of the three files are marked, and the redacting logger
// clears them and nothing beside.
TEST(DataplaneSchemas, SecretsAreMarkedAndScrubbed) {
  std::set<std::string> marked;
  for (const char* file : {kProvisionerFile, kSchedulerFile, kStatusFile}) {
    const pb::FileDescriptor& f = DataplaneFile(file);
    // A work list of messages still to visit. Nested messages are pushed as their parent is taken
    // off, so any depth is covered; the order does not matter because the names go into a set.
    std::vector<const pb::Descriptor*> todo;
    for (int i = 0; i < f.message_type_count(); ++i) todo.push_back(f.message_type(i));
    while (!todo.empty()) {
      const pb::Descriptor* m = todo.back();
      todo.pop_back();
      for (int i = 0; i < m->nested_type_count(); ++i) todo.push_back(m->nested_type(i));
      for (int i = 0; i < m->field_count(); ++i) {
        // Reads the standalone `sensitive` extension, not the member of that name inside the field
        // behaviour. A field without it yields the default and is passed over.
        if (m->field(i)->options().GetExtension(sentr::api::sensitive)) {
          marked.insert(m->field(i)->full_name());
        }
      }
    }
  }
  // The match is exact both ways: a mark that goes missing fails, and so does a new one until it
  // is listed. No field of the scheduler file is expected to be marked.
  EXPECT_EQ(marked, (std::set<std::string>{
                        "dp_provisioner.v1.AzureCredentials.client_secret",
                        "dp_provisioner.v1.BootstrapGCPRequest.credentials",
                        "dp_status_mgr.v1.GenerateTokenResponse.token",
                        "dp_status_mgr.v1.SpireRegistrationJsonWebToken.token",
                        "dp_status_mgr.v1.ValidateSpireRegistrationJsonWebTokenRequest.token",
                    }));

  struct Case {
    std::string type, text, scrubbed;
  };
  // The first case needs the scrubber to go down into a nested message, removing client_secret but
  // keeping client_id and tenant_id beside it. In the GCP request the credentials are one string
  // of JSON, so the whole value goes. The last message holds nothing but its token and ends up
  // empty.
  const std::vector<Case> cases = {
      {"dp_provisioner.v1.BootstrapCustomerResourcesRequest",
       R"(credentials { client_id: "c" client_secret: "s3cret" tenant_id: "t" } location: "l")",
       R"(credentials { client_id: "c" tenant_id: "t" } location: "l")"},
      {"dp_provisioner.v1.BootstrapGCPRequest",
       R"(organization_id: "o" service_account: "sa" credentials: "{\"private_key\": \"k\"}")",
       R"(organization_id: "o" service_account: "sa")"},
      {"dp_status_mgr.v1.SpireRegistrationJsonWebToken",
       R"(token: "eyJ.x.y" organization_id: "o" resource_uuid: "u")",
       R"(organization_id: "o" resource_uuid: "u")"},
      {"dp_status_mgr.v1.GenerateTokenResponse", R"(token: "bearer")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto message = MessageFromText(c.type, c.text);
    std::unique_ptr<pb::Message> scrubbed = skeleton::log::Scrubbed(*message);
    auto want = MessageFromText(c.type, c.scrubbed);
    // Compares serialized bytes, so the secret has to be cleared: a mask such as "***" left in its
    // place would add bytes and fail. The printed form in the failure message is that of the
    // scrubbed copy, not of the input.
    EXPECT_EQ(scrubbed->SerializeAsString(), want->SerializeAsString())
        << scrubbed->ShortDebugString();
  }
}

}  // namespace
}  // namespace sentrel::proto::dataplane
