// The platform's GUC catalogue (gucs.v1) and provisioning (provisioning.v1)
// APIs, checked over their registered descriptors and by reflection where a
// hand-written transcription goes wrong silently: the method order and
// options, the messages that must repeat others field for field (the public
// GUC messages, the connection details, the two update generations), the
// irregular numbers, presence and one-ofs, the declared field behaviours,
// and the secrets the redacting logger clears. No generated header is
// included: the messages are built from text through the generated pool.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "carried/skeleton/scrub.h"
#include "sentr/api/field.pb.h"

namespace sentrel::proto::platform_provisioning {
namespace {

namespace pb = ::google::protobuf;

constexpr char kGucsFile[] = "kvo-api-gucs/kvo_api_gucs.proto";
constexpr char kProvisioningFile[] = "kvo-api-provisioning/kvo_api_provisioning.proto";

// Throws instead of returning null, so callers can chain straight on, as in
// PlatformFile(kGucsFile).service(0), and an unregistered file fails the running test by name. The
// pool owns the descriptor.
const pb::FileDescriptor& PlatformFile(const std::string& name) {
  const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
  if (f == nullptr) throw std::runtime_error("not registered: " + name);
  return *f;
}

// A message by full name.
const pb::Descriptor& Type(const std::string& name) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (d == nullptr) throw std::runtime_error("no message " + name);
  return *d;
}

const pb::Descriptor& Prov(const std::string& name) { return Type("provisioning.v1." + name); }

// A new message of `type` filled from its text form.
std::unique_ptr<pb::Message> FromText(const std::string& type, const std::string& text) {
  // The generated factory makes messages for descriptors of the generated pool, which is where
  // Type looks. New() hands over a heap object that the caller owns, hence the unique_ptr at once.
  std::unique_ptr<pb::Message> m(
      pb::MessageFactory::generated_factory()->GetPrototype(&Type(type))->New());
  // The parser rejects unknown field names, so a field renamed in the schema throws here instead
  // of dropping out of the test's data. Empty text is valid and gives a message with nothing set.
  if (!pb::TextFormat::ParseFromString(text, m.get())) {
    throw std::runtime_error("bad text for " + type + ": " + text);
  }
  return m;
}

// Keeps declaration order and does not sort, so comparing the result with a list checks the order
// of the fields as well as their numbers.
std::vector<int> Numbers(const pb::Descriptor& m) {
  std::vector<int> out;
  for (int i = 0; i < m.field_count(); ++i) out.push_back(m.field(i)->number());
  return out;
}

// Both ends are included and the numbers in `without` are left out: Range(1, 87, {7}) gives 1 to 6
// and 8 to 87, 86 numbers in all.
std::vector<int> Range(int from, int to, std::set<int> without = {}) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) {
    if (without.count(n) == 0) out.push_back(n);
  }
  return out;
}

// The numbers of the fields declared `optional` (proto3 presence on a field
// outside any declared one-of).
std::vector<int> OptionalNumbers(const pb::Descriptor& m) {
  std::vector<int> out;
  for (int i = 0; i < m.field_count(); ++i) {
    const pb::FieldDescriptor* f = m.field(i);
    // protobuf models a proto3 `optional` field as the only member of a synthetic one-of.
    // containing_oneof() reports that one-of and real_containing_oneof() does not, so the two
    // together pick out these fields: a member of a declared one-of has both, a plain field has
    // neither.
    if (f->containing_oneof() != nullptr && f->real_containing_oneof() == nullptr) {
      out.push_back(f->number());
    }
  }
  return out;
}

// The name of a field's type without its package: gucs.v1.GUC and
// sentr.api.v1.GUC both read "GUC"; scalars read their proto name, maps
// "map<K, V>".
std::string ShortType(const pb::FieldDescriptor& f) {
  // Maps have to be handled first, since a map field is stored as a repeated field of a generated
  // entry message and would otherwise read as "repeated" and the entry's name. Field 0 of the
  // entry is the key and field 1 the value.
  if (f.is_map()) {
    const pb::Descriptor& entry = *f.message_type();
    return "map<" + ShortType(*entry.field(0)) + ", " + ShortType(*entry.field(1)) + ">";
  }
  std::string t;
  if (f.message_type() != nullptr) {
    // The extra 1 skips the dot after the package: sentr.api.v1 has 12 characters, so the name is
    // cut at 13 and sentr.api.v1.GUC leaves GUC. This relies on the type's file having a package;
    // a nested type keeps its outer message's name.
    t = f.message_type()->full_name().substr(f.message_type()->file()->package().size() + 1);
  } else if (f.enum_type() != nullptr) {
    t = f.enum_type()->full_name().substr(f.enum_type()->file()->package().size() + 1);
  } else {
    t = f.type_name();
  }
  return (f.is_repeated() ? "repeated " : "") + t;
}

// Number, name and type of every field in declaration order.
std::vector<std::string> Shape(const pb::Descriptor& m, std::set<int> without = {}) {
  std::vector<std::string> out;
  for (int i = 0; i < m.field_count(); ++i) {
    const pb::FieldDescriptor& f = *m.field(i);
    if (without.count(f.number()) != 0) continue;
    // One string per field, such as "2 page_size int32", lets two messages be compared as plain
    // vectors. Options and presence are not part of it, so tests that care about these check them
    // separately.
    out.push_back(std::to_string(f.number()) + " " + f.name() + " " + ShortType(f));
  }
  return out;
}

std::vector<std::string> MethodNames(const pb::ServiceDescriptor& s) {
  std::vector<std::string> out;
  for (int i = 0; i < s.method_count(); ++i) out.push_back(s.method(i)->name());
  return out;
}

// The options set on a descriptor's options message, by field or extension
// name, with their text values.
std::map<std::string, std::string> SetOptions(const pb::Message& options) {
  std::map<std::string, std::string> out;
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields reports only the fields that are set, extensions included, so an empty map means
  // that the descriptor carries no known option.
  options.GetReflection()->ListFields(options, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    std::string value;
    // Index -1 is the form for a singular field; a repeated option would need a real index. Enum
    // values print by name and flags as true or false, which is how the expected maps write them.
    pb::TextFormat::PrintFieldValueToString(options, f, -1, &value);
    out[f->full_name()] = value;
  }
  // An option whose extension is not linked into the test is kept as an unknown field and would be
  // missing from the map without notice, so it counts as a failure. EXPECT is needed because a
  // fatal ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(options.GetReflection()->GetUnknownFields(options).field_count(), 0);
  return out;
}

TEST(PlatformProvisioningSchema, FilesImportsAndCounts) {
  const pb::FileDescriptor& gucs = PlatformFile(kGucsFile);
  EXPECT_EQ(gucs.package(), "gucs.v1");
  EXPECT_EQ(gucs.dependency_count(), 0);
  EXPECT_EQ(gucs.service_count(), 1);
  EXPECT_EQ(gucs.enum_type_count(), 0);

  const pb::FileDescriptor& prov = PlatformFile(kProvisioningFile);
  EXPECT_EQ(prov.package(), "provisioning.v1");
  std::vector<std::string> imports;
  for (int i = 0; i < prov.dependency_count(); ++i) imports.push_back(prov.dependency(i)->name());
  EXPECT_EQ(imports, (std::vector<std::string>{
                         "sentr/api/field.proto", "google/protobuf/empty.proto",
                         "google/protobuf/timestamp.proto", "google/protobuf/wrappers.proto",
                         kGucsFile, "kvo-tag/kvo_tag.proto"}));
  // Only top-level messages are counted; the entry messages generated for map fields are nested
  // and do not add to the number. Adding or removing a message means changing it here.
  EXPECT_EQ(prov.message_type_count(), 136);
  EXPECT_EQ(prov.service_count(), 1);
  ASSERT_EQ(prov.enum_type_count(), 1);
  const pb::EnumDescriptor& status = *prov.enum_type(0);
  EXPECT_EQ(status.name(), "CustomerKeyStatus");
  EXPECT_EQ(status.value_count(), 4);
  EXPECT_EQ(status.FindValueByNumber(0)->name(), "CUSTOMER_KEY_STATUS_UNSPECIFIED");
  // The one enumeration stands at the top: no message nests a type of its
  // own beyond the entries of its maps.
  for (int i = 0; i < prov.message_type_count(); ++i) {
    const pb::Descriptor& m = *prov.message_type(i);
    EXPECT_EQ(m.enum_type_count(), 0) << m.name();
    for (int j = 0; j < m.nested_type_count(); ++j) {
      EXPECT_TRUE(m.nested_type(j)->options().map_entry()) << m.nested_type(j)->full_name();
    }
  }
}

TEST(PlatformProvisioningSchema, GucMethodsInOrderWithoutOptions) {
  const pb::ServiceDescriptor& s = *PlatformFile(kGucsFile).service(0);
  EXPECT_EQ(s.full_name(), "gucs.v1.GUCs");
  EXPECT_EQ(
      MethodNames(s),
      (std::vector<std::string>{
          "ListGUCs", "ListGUCsForCreateCluster", "CreateGUCTemplate", "EditGUCTemplate",
          "GetGUCTemplatesByOrgID", "GetGUCTemplateByID", "DeleteGUCTemplateByID",
          "EvaluateGUCTemplate", "EvaluateGUCs", "EvaluateGUCList", "ListPgTypes", "ListPgVersions",
          "ListPgReleases", "ListGlobalGUCTemplates", "ListUseCases",
          "GetGlobalGUCTemplateByAttributes", "GetGlobalGUCTemplateByID", "ListVTLSubTypes"}));
  EXPECT_TRUE(SetOptions(s.options()).empty());
  for (int i = 0; i < s.method_count(); ++i) {
    const pb::MethodDescriptor& m = *s.method(i);
    EXPECT_FALSE(m.client_streaming() || m.server_streaming()) << m.name();
    // A pool holds one descriptor per file, so comparing addresses is enough to show that both
    // messages are declared next to the service.
    EXPECT_EQ(m.input_type()->file(), s.file()) << m.name();
    EXPECT_EQ(m.output_type()->file(), s.file()) << m.name();
    // Starts empty, so a method other than the deprecated one must have no options; comparing
    // whole maps also rejects an extra option on EvaluateGUCs itself.
    std::map<std::string, std::string> want;
    if (m.name() == "EvaluateGUCs") want["google.protobuf.MethodOptions.deprecated"] = "true";
    EXPECT_EQ(SetOptions(m.options()), want) << m.name();
  }
  // The deprecated evaluation keeps its messages, marked too; nothing else
  // in the file carries an option.
  for (int i = 0; i < s.file()->message_type_count(); ++i) {
    const pb::Descriptor& m = *s.file()->message_type(i);
    const bool deprecated = m.name() == "EvaluateGUCsRequest" || m.name() == "EvaluateGUCsResponse";
    EXPECT_EQ(m.options().deprecated(), deprecated) << m.name();
    for (int j = 0; j < m.field_count(); ++j) {
      EXPECT_TRUE(SetOptions(m.field(j)->options()).empty()) << m.field(j)->full_name();
      // Singular message fields track presence by nature, so they are let through. A scalar or
      // enum field with presence would have to be `optional` or a one-of member, and the check
      // allows neither in this file.
      EXPECT_FALSE(m.field(j)->has_presence() && !m.field(j)->message_type())
          << m.field(j)->full_name() << " tracks presence";
    }
  }
}

TEST(PlatformProvisioningSchema, ProvisioningMethodsInOrderWithTheirOptions) {
  const pb::ServiceDescriptor& s = *PlatformFile(kProvisioningFile).service(0);
  EXPECT_EQ(s.full_name(), "provisioning.v1.Provisioning");
  // The eight groups of the service, in declaration order.
  const std::vector<std::vector<std::string>> groups = {
      {"ListClusterPhasesV2", "CreateClusterV2", "PatchClusterV2", "ListClusterV2", "GetClusterV2",
       "GetDeletedClusterV2", "ListDeletedClustersV2"},
      {"GetClusterConnectionInfoV2", "ListClusterGUCsV2", "ListClusterByK8SIDsV2",
       "ListClusterByOrgIDV2", "GetClusterByPgIdV2", "GetPrivateEndpointSvcNamesV2"},
      {"ListDBaaSClusters", "ExtendDBaaSClusterExpiration", "CreateCluster", "DeleteCluster",
       "UpdateCluster", "UpdateClusterV2"},
      {"ListCluster", "ListDeletedClusters", "GetCluster", "GetClusterByPgId",
       "ListAllActiveClusters", "GetDeletedCluster", "ListClusterPhases",
       "GetClusterConnectionInfo"},
      {"ListClusterProfiles", "ListProfileTypes", "ListAllProviders", "ListProviders",
       "ListRegions", "ListInstanceTypes", "ListVolumeTypes", "ListVolumeProperties",
       "GetClusterKpis", "ListClusterEstates"},
      {"GetPgClusterId", "GetK8Gids", "RegisterCustomerK8SCluster", "UnregisterCustomerK8SCluster",
       "GetPgClusterIds", "ListClusterGUCs", "DeletePgClusterFromCpDb",
       "DeletePgClusterFromCpDbByK8Id", "CordonK8SClusters", "UncordonK8SClusters",
       "ListCordonK8SClusters"},
      {"ListClusterArchitectureTypes", "GetConnectedReplicas", "GetConnectedReplicasV2",
       "GetPgClusterCountByOrg", "PausePgCluster", "ResumePgCluster", "ListPausedPgClusters",
       "DeleteAllClustersForOrgAndProj"},
      {"AddCustomerKey", "DeleteCustomerKey", "ListCustomerKeys", "GetCustomerKey",
       "ListExpiredSnapshotBackups", "RemoveSnapshotBackup"},
  };
  std::vector<std::string> order;
  for (const auto& g : groups) order.insert(order.end(), g.begin(), g.end());
  // 7 + 6 + 6 + 8 + 10 + 11 + 8 + 6 = 62. Counting first separates a slip in the table above from
  // a difference in the schema.
  ASSERT_EQ(order.size(), 62u);
  EXPECT_EQ(MethodNames(s), order);

  EXPECT_TRUE(SetOptions(s.options()).empty()) << "no default error codes";
  const std::string tag = "tag.v1.tag_action",
                    deprecated = "google.protobuf.MethodOptions.deprecated";
  // Only methods with options are listed; one that is not listed must have none. No method here is
  // both tagged and deprecated.
  const std::map<std::string, std::map<std::string, std::string>> options = {
      {"CreateClusterV2", {{tag, "SET"}}},
      {"PatchClusterV2", {{tag, "SET"}}},
      {"DeleteCluster", {{tag, "SET"}}},
      {"ListClusterV2", {{tag, "GET"}}},
      {"GetClusterV2", {{tag, "GET"}}},
      {"GetDeletedClusterV2", {{tag, "GET"}}},
      {"ListDeletedClustersV2", {{tag, "GET"}}},
      {"ListClusterByK8SIDsV2", {{tag, "GET"}}},
      {"ListClusterByOrgIDV2", {{tag, "GET"}}},
      {"GetClusterByPgIdV2", {{tag, "GET"}}},
      {"GetConnectedReplicasV2", {{tag, "GET"}}},
      {"ListDBaaSClusters", {{deprecated, "true"}}},
      {"ExtendDBaaSClusterExpiration", {{deprecated, "true"}}},
      {"ListRegions", {{deprecated, "true"}}},
  };
  for (int i = 0; i < s.method_count(); ++i) {
    const pb::MethodDescriptor& m = *s.method(i);
    SCOPED_TRACE(m.name());
    EXPECT_FALSE(m.client_streaming() || m.server_streaming());
    for (const pb::Descriptor* io : {m.input_type(), m.output_type()}) {
      EXPECT_TRUE(io->file() == s.file() || io->full_name() == "google.protobuf.Empty")
          << io->full_name();
    }
    const auto want = options.find(m.name());
    const std::map<std::string, std::string> none;
    EXPECT_EQ(SetOptions(m.options()), want == options.end() ? none : want->second);
  }
}

// The public GUC messages repeat the catalogue's of the same names with the
// same numbers, names and types; the public listing adds include_all.
TEST(PlatformProvisioningSchema, PublicGucMessagesRepeatTheCatalogue) {
  const pb::FileDescriptor& pub = PlatformFile("sentr/public/v1/gucs.proto");
  ASSERT_EQ(pub.message_type_count(), 12);
  // The loop goes over the public side, so the catalogue may hold further messages, but each
  // public one needs a counterpart: Type throws when there is none.
  for (int i = 0; i < pub.message_type_count(); ++i) {
    const pb::Descriptor& p = *pub.message_type(i);
    SCOPED_TRACE(p.name());
    const pb::Descriptor& c = Type("gucs.v1." + p.name());
    if (p.name() == "ListGUCsRequest") {
      const pb::FieldDescriptor* extra = p.FindFieldByNumber(7);
      ASSERT_NE(extra, nullptr);
      EXPECT_EQ(extra->name(), "include_all");
      EXPECT_EQ(extra->type(), pb::FieldDescriptor::TYPE_BOOL);
      // Leaving 7 out on the public side alone also proves that the catalogue's request has no
      // field 7, as its shape would then have an entry too many.
      EXPECT_EQ(Shape(p, {7}), Shape(c));
    } else {
      EXPECT_EQ(Shape(p), Shape(c));
    }
    EXPECT_EQ(p.nested_type_count(), c.nested_type_count());  // map entries
  }

  // A catalogue listing request reads as the public one without include_all,
  // and encodes back to the same bytes.
  auto catalogue = FromText("gucs.v1.ListGUCsRequest",
                            R"(pg_flavor: "psr" pg_version: "16" include_readonly: true
                               for_edit: true extensions: "pg_stat_statements"
                               extensions: "postgis" vtl_sub_type: "std")");
  const std::string bytes = catalogue->SerializeAsString();
  auto public_request = FromText("sentr.api.v1.ListGUCsRequest", "");
  ASSERT_TRUE(public_request->ParseFromString(bytes));
  const pb::Reflection& r = *public_request->GetReflection();
  // Unknown fields are kept on parsing and written back out, so the byte comparison below could
  // pass even if the public type did not know a field. This check rules that out.
  EXPECT_EQ(r.GetUnknownFields(*public_request).field_count(), 0);
  // The bytes hold no field 7, so the flag reads as its default, and as it was never set it is not
  // written back; that is what allows the two encodings to be equal.
  EXPECT_FALSE(
      r.GetBool(*public_request, public_request->GetDescriptor()->FindFieldByName("include_all")));
  EXPECT_EQ(r.GetString(*public_request,
                        public_request->GetDescriptor()->FindFieldByName("vtl_sub_type")),
            "std");
  EXPECT_EQ(public_request->SerializeAsString(), bytes);
}

TEST(PlatformProvisioningSchema, ConnectionDetailsAreTheResponsesFirstSevenFields) {
  const pb::Descriptor& details = Prov("PgConnectionDetails");
  const pb::Descriptor& response = Prov("GetClusterConnectionResponse");
  ASSERT_EQ(details.field_count(), 7);
  std::vector<std::string> first;
  for (int i = 0; i < 7; ++i) {
    // Takes fields by position, not by number; the number is part of the text built here, so a gap
    // or a reordering still shows. The text has the same form as an entry of Shape, against which
    // it is compared.
    const pb::FieldDescriptor& f = *response.field(i);
    first.push_back(std::to_string(f.number()) + " " + f.name() + " " + ShortType(f));
    // The text leaves options out, so a field marked sensitive on one side only would pass the
    // comparison of shapes; this catches it.
    EXPECT_EQ(f.options().GetExtension(sentr::api::sensitive),
              details.field(i)->options().GetExtension(sentr::api::sensitive))
        << f.name();
  }
  EXPECT_EQ(Shape(details), first);
  EXPECT_EQ(response.FindFieldByName("read_write_pooler")->message_type(), &details);
  EXPECT_EQ(response.FindFieldByName("read_only_pooler")->message_type(), &details);
}

// The second update generation: wrapped flags at 8 and 9, version inserted
// at 39, the following fields one higher up to azurefile, image_name at 51,
// the rest two higher.
TEST(PlatformProvisioningSchema, SecondUpdateGenerationRenumbersTheFirst) {
  const pb::Descriptor& v1 = Prov("UpdateClusterRequest");
  const pb::Descriptor& v2 = Prov("UpdateClusterRequestV2");
  // Each first-generation name is looked up in the second below, so a difference of two leaves
  // exactly the two new fields, version and image_name.
  ASSERT_EQ(v2.field_count(), v1.field_count() + 2);
  EXPECT_EQ(v1.FindFieldByName("azurefile")->number(), 49);
  for (int i = 0; i < v1.field_count(); ++i) {
    const pb::FieldDescriptor& a = *v1.field(i);
    SCOPED_TRACE(a.name());
    const pb::FieldDescriptor* b = v2.FindFieldByName(a.name());
    ASSERT_NE(b, nullptr);
    // Worked through: 38 stays 38, 39 becomes 40, 49 becomes 50 and 50 becomes 52, so no old field
    // lands on 39 or 51, which the new fields take.
    const int shift = a.number() < 39 ? 0 : a.number() <= 49 ? 1 : 2;
    EXPECT_EQ(b->number(), a.number() + shift);
    // The wrapped flags are messages, so they gain presence where the plain bool had none;
    // elsewhere presence must be unchanged.
    EXPECT_EQ(b->has_presence(), a.has_presence() || a.number() == 8 || a.number() == 9);
    EXPECT_EQ(b->options().deprecated(), a.options().deprecated());
    EXPECT_EQ(b->options().GetExtension(sentr::api::sensitive),
              a.options().GetExtension(sentr::api::sensitive));
    if (a.number() == 8 || a.number() == 9) {
      EXPECT_EQ(a.type(), pb::FieldDescriptor::TYPE_BOOL);
      EXPECT_EQ(b->message_type()->full_name(), "google.protobuf.BoolValue");
    } else {
      EXPECT_EQ(ShortType(*b), ShortType(a));
    }
  }
  EXPECT_EQ(ShortType(*v2.FindFieldByNumber(39)), "string");
  EXPECT_EQ(v2.FindFieldByNumber(39)->name(), "version");
  EXPECT_EQ(v2.FindFieldByNumber(51)->name(), "image_name");
  EXPECT_TRUE(v2.FindFieldByNumber(51)->is_map());
  // Declaration order follows the numbers in both.
  for (const pb::Descriptor* m : {&v1, &v2}) {
    // Numbers keeps declaration order, so a sorted result means that each field stands at its
    // numeric place and was not appended at the end.
    const std::vector<int> n = Numbers(*m);
    EXPECT_TRUE(std::is_sorted(n.begin(), n.end())) << m->name();
  }
  // An absent wrapped flag differs on the wire from one that holds false.
  auto absent = FromText("provisioning.v1.UpdateClusterRequestV2", R"(pg_id: "p")");
  // An empty BoolValue holds false. It still writes its tag and a zero length, whereas an unset
  // field writes nothing, so a reader can tell false from not given.
  auto held =
      FromText("provisioning.v1.UpdateClusterRequestV2", R"(pg_id: "p" private_networking {})");
  EXPECT_NE(absent->SerializeAsString(), held->SerializeAsString());
}

// The irregular numbers, presence and one-ofs of the provisioning messages.
TEST(PlatformProvisioningSchema, IrregularNumbersPresenceAndOneofs) {
  EXPECT_EQ(Numbers(Prov("GetClusterRequest")), (std::vector<int>{1, 4, 5}));
  EXPECT_EQ(Numbers(Prov("ListClusterResponseParams")), Range(1, 87, {7}));
  EXPECT_EQ(Numbers(Prov("CreateClusterParameters")), Range(1, 74));

  // A message and the numbers of its `optional` fields in declaration order. Giving a field
  // `optional` or taking it away changes whether its default value is encoded, and needs a
  // matching change in the table.
  struct Want {
    std::string message;
    std::vector<int> optional;
  };
  const std::vector<Want> wants = {
      {"CreateClusterParameters", {57, 58, 61, 64, 67, 68, 69, 70, 71, 72, 73, 74}},
      {"ListClusterResponseParams", {75, 80, 82, 84, 85, 86}},
      {"CustomizableMaintenanceWindow", {2, 3}},
      {"VolumeSnapshotBackupEvent", {4, 5, 6, 7, 8, 9}},
      {"ListAllActiveClustersRequest", {1}},
      {"SnapshotBackup", {3}},
      {"ListExpiredSnapshotBackupsRequest", {3}},
      {"CreateClusterRequest", {4}},
  };
  for (const Want& w : wants) EXPECT_EQ(OptionalNumbers(Prov(w.message)), w.optional) << w.message;

  // Token paging at the low numbers, not at 1011 to 1014.
  EXPECT_EQ(Shape(Prov("ListAllActiveClustersRequest")),
            (std::vector<std::string>{"1 cloud_provider_id string", "2 page_size int32",
                                      "3 page_token string"}));
  EXPECT_EQ(Shape(Prov("ListAllActiveClustersResponse")),
            (std::vector<std::string>{"1 clusters repeated GetClusterResponseV2",
                                      "2 next_page_token string"}));
  // Counts as texts, unlike the number of CustomerKeyResult.
  EXPECT_EQ(Shape(Prov("PgClusterKeyInfo")),
            (std::vector<std::string>{"1 key_id string", "2 key_name string",
                                      "3 paused_pg_count string", "4 active_pg_count string"}));
  EXPECT_EQ(Prov("CustomerKeyResult").FindFieldByName("pg_cluster_count")->type(),
            pb::FieldDescriptor::TYPE_UINT32);

  // The one-ofs: a single member for the additional volume, one of three
  // provider keys.
  const std::vector<std::pair<std::string, std::vector<std::string>>> oneofs = {
      {"AdditionalVolumeMetadata", {"volume", "azure"}},
      {"CustomerKey", {"key", "aws", "azure", "gcp"}},
  };
  int real_oneofs = 0;
  const pb::FileDescriptor& prov = PlatformFile(kProvisioningFile);
  for (int i = 0; i < prov.message_type_count(); ++i) {
    // Only declared one-ofs are counted; oneof_decl_count() would add a synthetic one for each
    // `optional` field. The total shows that no message outside the table has a one-of.
    real_oneofs += prov.message_type(i)->real_oneof_decl_count();
  }
  EXPECT_EQ(real_oneofs, static_cast<int>(oneofs.size()));
  for (const auto& [message, names] : oneofs) {
    const pb::Descriptor& m = Prov(message);
    ASSERT_EQ(m.real_oneof_decl_count(), 1) << message;
    // Index 0 is the declared one-of, because protobuf puts synthetic ones after the declared.
    std::vector<std::string> got = {m.oneof_decl(0)->name()};
    for (int i = 0; i < m.oneof_decl(0)->field_count(); ++i) {
      got.push_back(m.oneof_decl(0)->field(i)->name());
    }
    EXPECT_EQ(got, names);
    EXPECT_EQ(m.field_count(), m.oneof_decl(0)->field_count()) << message;
  }
  // Choosing another provider's key drops the one held.
  auto key = FromText("provisioning.v1.CustomerKey", R"(aws { key_role_arn: "r" })");
  const pb::Reflection& r = *key->GetReflection();
  // Asking for the mutable submessage is enough to select it: this creates an empty gcp, makes it
  // the active member and clears aws. The returned pointer is not needed.
  r.MutableMessage(key.get(), Prov("CustomerKey").FindFieldByName("gcp"));
  EXPECT_FALSE(r.HasField(*key, Prov("CustomerKey").FindFieldByName("aws")));
  EXPECT_TRUE(r.HasField(*key, Prov("CustomerKey").FindFieldByName("gcp")));

  // Presence shows on the wire: a window without a start day encodes
  // differently from one that starts on day 0.
  EXPECT_EQ(FromText("provisioning.v1.CustomizableMaintenanceWindow", "")->ByteSizeLong(), 0u);
  // Without presence a 0 would be skipped as the default and the size would be 0; with it the
  // field is written as soon as it is set. The empty image_size below follows the same rule.
  EXPECT_GT(
      FromText("provisioning.v1.CustomizableMaintenanceWindow", "start_day: 0")->ByteSizeLong(),
      0u);
  EXPECT_GT(
      FromText("provisioning.v1.CreateClusterParameters", R"(image_size: "")")->ByteSizeLong(), 0u);
}

// The declared field behaviours: required with and without an identifier
// kind, and the one declared not required.
TEST(PlatformProvisioningSchema, FieldBehavioursAndKinds) {
  struct Behaviour {
    bool required;
    std::string kind;
    bool operator==(const Behaviour& o) const { return required == o.required && kind == o.kind; }
  };
  std::map<std::string, Behaviour> got;
  const pb::FileDescriptor& prov = PlatformFile(kProvisioningFile);
  for (int i = 0; i < prov.message_type_count(); ++i) {
    const pb::Descriptor& m = *prov.message_type(i);
    for (int j = 0; j < m.field_count(); ++j) {
      const pb::FieldOptions& o = m.field(j)->options();
      // GetExtension on a field without the option returns a default value, so without this test
      // every field of the file would be entered in the map.
      if (!o.HasExtension(sentr::api::field_behavior)) continue;
      const sentr::api::FieldBehavior& b = o.GetExtension(sentr::api::field_behavior);
      EXPECT_TRUE(b.has_required()) << m.field(j)->full_name();
      EXPECT_FALSE(b.has_sensitive() || b.has_additional_properties()) << m.field(j)->full_name();
      got[m.name() + "." + m.field(j)->name()] = {b.required(), b.type()};
    }
  }
  const std::map<std::string, Behaviour> want = {
      {"CreateClusterRequestV2.org_id", {true, "org"}},
      {"CreateClusterRequestV2.project_id", {true, "prj"}},
      {"CreateClusterRequestV2.name", {true, ""}},
      {"ListClusterByOrgIDRequest.org_id", {true, "org"}},
      {"AddCustomerKeyRequest.org_id", {true, "org"}},
      {"AddCustomerKeyRequest.prj_id", {true, "prj"}},
      {"AddCustomerKeyRequest.cloud_provider_id", {true, ""}},
      {"AddCustomerKeyRequest.region_id", {true, ""}},
      {"AddCustomerKeyRequest.key_name", {true, ""}},
      {"DeleteCustomerKeyRequest.key_id", {true, ""}},
      {"ListCustomerKeyRequest.org_id", {true, "org"}},
      {"ListCustomerKeyRequest.prj_id", {true, "prj"}},
      {"GetCustomerKeyRequest.key_id", {true, ""}},
      {"ListExpiredSnapshotBackupsRequest.provider", {true, ""}},
      {"ListExpiredSnapshotBackupsRequest.region", {true, ""}},
      {"ListExpiredSnapshotBackupsRequest.org_id", {false, "org"}},
      {"RemoveSnapshotBackupRequest.backup_id", {true, "uuid"}},
  };
  // Equal sizes, plus finding every wanted key below, show that no other field declares a
  // behaviour.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [field, b] : want) {
    auto it = got.find(field);
    // Stops before the iterator is used; the two halves are then compared one by one, so a failure
    // tells which differs.
    ASSERT_NE(it, got.end()) << field;
    EXPECT_EQ(it->second.required, b.required) << field;
    EXPECT_EQ(it->second.kind, b.kind) << field;
  }
  // An explicit "not required" is set, not merely absent.
  const auto& explicit_false = Prov("ListExpiredSnapshotBackupsRequest")
                                   .FindFieldByName("org_id")
                                   ->options()
                                   .GetExtension(sentr::api::field_behavior);
  // required() alone reads false in both cases, so has_required() is what tells them apart.
  EXPECT_TRUE(explicit_false.has_required());
  EXPECT_FALSE(explicit_false.required());
}

// What the redacting logger clears: the passwords of a patch and of each of
// its updates, every connection text that holds a password, a Kubernetes
// cluster's credentials; names and addresses stay.
TEST(PlatformProvisioningSchema, RedactionClearsPasswordsAndCredentials) {
  struct Case {
    std::string type, text, scrubbed;
  };
  // The secrets sit at different depths, to show that scrubbing goes all the way down: at the top
  // level, in submessages, in repeated messages, in the values of a map and in the pooler messages
  // inside those values.
  const std::vector<Case> cases = {
      {"provisioning.v1.PatchClusterRequestV2",
       R"(pg_id: "p1" name: "n" password: "top"
          patch_requests { pg_id: "p1" password: "a" name: "x" }
          patch_requests { password: "b" private_networking { value: true } })",
       R"(pg_id: "p1" name: "n"
          patch_requests { pg_id: "p1" name: "x" }
          patch_requests { private_networking { value: true } })"},
      {"provisioning.v1.CreateClusterRequestV2",
       R"(name: "n" password: "top" cluster_params { name: "c" password: "a" })",
       R"(name: "n" cluster_params { name: "c" })"},
      {"provisioning.v1.GetClusterConnectionResponseV2",
       R"(connections { key: "p1" value {
            service_name: "rw" port: "5432" username: "u" password: "pw" pgpass: "h:5432:*:u:pw"
            pguri: "postgres://u:pw@rw/db" ro_port: "5433" ro_pguri: "postgres://u:pw@ro/db"
            ro_service_name: "ro"
            read_write_pooler { service_name: "b" password: "pw" pgpass: "x" pguri: "y" }
            read_only_pooler { username: "u" pguri: "z" } } })",
       R"(connections { key: "p1" value {
            service_name: "rw" port: "5432" username: "u" ro_port: "5433" ro_service_name: "ro"
            read_write_pooler { service_name: "b" } read_only_pooler { username: "u" } } })"},
      {"provisioning.v1.RegisterK8SRequest",
       R"(org_id: "o" k8_id: "k" creds: "kubeconfig with a token" brokers: "b")",
       R"(org_id: "o" k8_id: "k" brokers: "b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto message = FromText(c.type, c.text);
    std::unique_ptr<pb::Message> scrubbed = skeleton::log::Scrubbed(*message);
    auto want = FromText(c.type, c.scrubbed);
    // Comparing bytes means that a cleared field has to be gone, not replaced by a marker text,
    // and that nothing else is lost. The map in the cases has a single entry, which matters
    // because the order of map entries in the encoding is not fixed.
    EXPECT_EQ(scrubbed->SerializeAsString(), want->SerializeAsString())
        << scrubbed->ShortDebugString();
  }
}

}  // namespace
}  // namespace sentrel::proto::platform_provisioning
