// The public provisioning and image-library schemas, checked over their
// registered descriptors where a hand-written transcription goes wrong
// silently: counts and import order, zero values that are real states, field
// numbers out of order or with gaps, presence, and the listings' irregular
// paging and sorting fields. The agent's own resources carry
// DrennServerConfig, whose empty form must stay apart from an absent one.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sentr/api/field.pb.h"
#include "sentr/public/v1/image_library.pb.h"
#include "sentr/public/v1/provisioning.pb.h"

namespace sentrel::proto {
namespace {

namespace pb = ::google::protobuf;
namespace v1 = ::sentr::api::v1;

// The paths serve as lookup keys and as expected import names, so they must match the registered
// file names exactly, folders included.
constexpr char kProvisioning[] = "sentr/public/v1/provisioning.proto";
constexpr char kImageLibrary[] = "sentr/public/v1/image_library.proto";

// The pool outlives the tests, so the helpers below return references that nobody has to free.
// They throw on an unknown name, which GoogleTest reports as a failure of the running test.
const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

const pb::FileDescriptor& File(const std::string& name) {
  const pb::FileDescriptor* f = Pool().FindFileByName(name);
  if (f == nullptr) throw std::runtime_error("not registered: " + name);
  return *f;
}

// Adds the package itself, so callers pass "PSRCluster" and not the full name. Enumerations have
// no such helper; their test builds the full name in place.
const pb::Descriptor& Message(const std::string& name) {
  const pb::Descriptor* d = Pool().FindMessageTypeByName("sentr.api.v1." + name);
  if (d == nullptr) throw std::runtime_error("no message " + name);
  return *d;
}

const pb::FieldDescriptor& Field(const std::string& message, const std::string& field) {
  const pb::FieldDescriptor* f = Message(message).FindFieldByName(field);
  if (f == nullptr) throw std::runtime_error("no field " + message + "." + field);
  return *f;
}

// Map entries are counted apart from messages because the compiler makes a nested message for each
// map field. Counted together they would not match the number of messages written in the schema.
struct Counts {
  int messages = 0, map_entries = 0, enums = 0;
};

// Walks a message and everything nested in it. It adds the enumerations declared inside messages
// but cannot see those at file level, so the caller has to put these into the Counts first.
void Count(const pb::Descriptor& m, Counts* c) {
  if (m.options().map_entry()) {
    ++c->map_entries;
  } else {
    ++c->messages;
  }
  c->enums += m.enum_type_count();
  for (int i = 0; i < m.nested_type_count(); ++i) Count(*m.nested_type(i), c);
}

TEST(ProvisioningSchema, ShapesOfBothFiles) {
  // What one file should hold at every depth of nesting. The imports are a vector and not a set
  // because their order is checked: LookUpImageLibraryInFreshProcess reads dependency(5) of both
  // files.
  struct Want {
    const char* file;
    int messages, map_entries, enums, methods;
    bool opt_out;
    std::vector<std::string> imports;
  };
  const std::vector<Want> wants = {
      {kProvisioning,
       141,
       6,
       12,
       28,
       true,
       {"sentr/api/field.proto", "sentr/api/http.proto", "sentr/model/condition.proto",
        "sentr/model/location.proto", "sentr/model/tag.proto", "sentr/public/v1/gucs.proto",
        "google/api/annotations.proto", "google/protobuf/empty.proto",
        "google/protobuf/timestamp.proto", "kvo-api-sentrel-stream/stream.proto"}},
      {kImageLibrary,
       36,
       1,
       11,
       13,
       false,
       {"sentr/api/field.proto", "sentr/api/http.proto", "sentr/model/architecture.proto",
        "sentr/model/pg_extension.proto", "sentr/model/tag.proto",
        "sentr/public/v1/provisioning.proto", "buf/validate/validate.proto",
        "google/api/annotations.proto", "google/protobuf/empty.proto",
        "google/protobuf/timestamp.proto"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    const pb::FileDescriptor& f = File(w.file);
    Counts c;
    // Starts with the enumerations at file level, which Count does not reach. Count then adds the
    // nested ones, so that 12 for the provisioning file is the total of both kinds.
    c.enums = f.enum_type_count();
    for (int i = 0; i < f.message_type_count(); ++i) Count(*f.message_type(i), &c);
    EXPECT_EQ(c.messages, w.messages);
    // The messages were checked on the line before, so this sum pins the map entries: 141 + 6 =
    // 147 for provisioning and 36 + 1 = 37 for the image library.
    EXPECT_EQ(c.messages + c.map_entries, w.messages + w.map_entries);
    EXPECT_EQ(c.enums, w.enums);
    // An ASSERT, because service(0) is read on the next line and again after the loop.
    ASSERT_EQ(f.service_count(), 1);
    EXPECT_EQ(f.service(0)->method_count(), w.methods);
    EXPECT_EQ(f.extension_count(), 0);
    // The two files differ here, so the option must be set in one and left out or false in the
    // other. An absent option reads as its default.
    EXPECT_EQ(f.options().GetExtension(sentr::api::opt_out_enum_validation), w.opt_out);
    std::vector<std::string> imports;
    for (int i = 0; i < f.dependency_count(); ++i) imports.push_back(f.dependency(i)->name());
    EXPECT_EQ(imports, w.imports);
  }
  EXPECT_EQ(File(kProvisioning).service(0)->full_name(), "sentr.api.v1.SentrelProvisioning");
  EXPECT_EQ(File(kImageLibrary).service(0)->full_name(), "sentr.api.v1.ImageLibrary");
  // The run boundaries of the declaration order: the cluster model first,
  // NetworkAccessType fourth, the scheduling settings last.
  const pb::FileDescriptor& p = File(kProvisioning);
  EXPECT_EQ(p.message_type(0)->name(), "ListedCluster");
  EXPECT_EQ(p.enum_type(3)->name(), "NetworkAccessType");
  EXPECT_EQ(p.message_type(p.message_type_count() - 1)->name(), "TolerationItem");
  // Adjacent indexes mean that nothing is declared between the two messages. This fixes their
  // relative place without depending on the number of messages before them.
  EXPECT_EQ(Message("DrennServerConfig").index() + 1, Message("CreateBackupRequest").index());
  EXPECT_EQ(Message("ClusterTemplateRequest").index() + 1,
            Message("ClusterTemplateResponse").index());
}

TEST(ProvisioningSchema, ZeroValuesThatAreRealStates) {
  // The last three rows are ordinary unknown values, listed beside the real states so that neither
  // kind is mistaken for the other. In the rows above them, an unset field reads as a usable
  // value: an unset BackupPhase is pending, for example.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LDAPScheme", "ldap"},
      {"ConnectionStatus", "ConnectionStatusReady"},
      {"BackupMethod", "QUILLAN_CLOUD"},
      {"BackupPhase", "BACKUP_PHASE_PENDING"},
      {"ClusterTemplateStatus", "ClusterTemplateStatusActive"},
      {"TolerationOperator", "TOLERATION_OPERATOR_EQUAL"},
      {"ListLocationsSortParams.SortKey", "DISPLAY_NAME"},
      {"ListLocationsSortParams.SortDir", "ASC"},
      {"NetworkAccessType", "NetworkAccessTypeUnknown"},
      {"ImageRepositoryType", "IMAGE_REPOSITORY_TYPE_UNKNOWN"},
      {"ImageTagsFilter.FilterKey", "UNSPECIFIED"},
  };
  for (const auto& [enumeration, zero] : cases) {
    const pb::EnumDescriptor* e = Pool().FindEnumTypeByName("sentr.api.v1." + enumeration);
    ASSERT_NE(e, nullptr) << enumeration;
    // Checked before the name is read, so a missing zero value is reported with the enumeration's
    // name instead of a null dereference.
    ASSERT_NE(e->FindValueByNumber(0), nullptr) << enumeration;
    EXPECT_EQ(e->FindValueByNumber(0)->name(), zero) << enumeration;
  }
  // A real state at zero is not encoded: the location listing sorted by
  // display name, ascending, is an empty message.
  v1::ListLocationsSortParams sort;
  sort.set_sort_key(v1::ListLocationsSortParams::DISPLAY_NAME);
  EXPECT_EQ(sort.SerializeAsString(), "");
}

// Field numbers in declaration order: out-of-order declarations and the
// unreserved gaps of the published schema.
TEST(ProvisioningSchema, FieldNumbersInDeclarationOrder) {
  // Builds the inclusive run from one number to another without the listed exceptions: range(1,
  // 28, {11}) gives 1 to 10 and 12 to 28, which is 27 numbers. It suits messages declared in
  // numeric order; the others are written out.
  auto range = [](int from, int to, std::vector<int> except = {}) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) {
      if (std::find(except.begin(), except.end(), i) == except.end()) out.push_back(i);
    }
    return out;
  };
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"CreateClusterRequest", {1, 2, 3, 4, 6, 5}},
      {"PatchClusterRequest", {1, 2, 3, 4, 5, 6, 7, 9, 8}},
      {"ListedCluster", {1, 2, 3, 4, 7, 8, 9, 12, 10, 11, 13}},
      {"PatchMVKGroupRequest", {1, 2, 3, 4, 5}},
      {"PGConnectionConfiguration", {2, 3, 4}},
      {"StorageConfigurationItem", {2, 3, 4}},
      {"RestoreRequest", {2, 3, 4}},
      {"PSRClusterRequest", range(1, 28, {11})},
      {"AnalyticalClusterRequest", range(1, 19, {6})},
      {"PSRCluster", range(1, 49, {24})},
      {"MVKDataGroup", range(1, 45, {21})},
      {"AnalyticalCluster", range(1, 40, {14, 17, 18, 19, 20, 21, 22, 23, 24})},
      {"CreateBackupRequest", {1, 2, 3, 5, 6, 7, 8, 9, 10}},
      {"PromotePSRReplicaRequest", {3, 4}},
      {"ListLocationsResponse", {1, 1003, 1004, 1005}},
  };
  for (const auto& [name, numbers] : cases) {
    const pb::Descriptor& m = Message(name);
    std::vector<int> got;
    // field(i) follows the declaration, so {1, 2, 3, 4, 6, 5} means that field 6 is declared
    // before field 5. Sorting the numbers would lose that.
    for (int i = 0; i < m.field_count(); ++i) got.push_back(m.field(i)->number());
    EXPECT_EQ(got, numbers) << name;
    // No gap is reserved, so the compiler would accept a new field that takes a missing number,
    // such as 11 in PSRClusterRequest. This list would then change and the test fail.
    EXPECT_EQ(m.reserved_range_count(), 0) << name;
    EXPECT_EQ(m.reserved_name_count(), 0) << name;
  }
  // The members of a oneof stand together, and what follows it is outside.
  EXPECT_EQ(Field("PatchClusterRequest", "oxu").containing_oneof()->name(), "cluster");
  // real_containing_oneof() is used because containing_oneof() would also report the synthetic
  // one-of of an optional field.
  EXPECT_EQ(Field("PatchClusterRequest", "tags").real_containing_oneof(), nullptr);
  EXPECT_EQ(Field("PatchMVKGroupRequest", "group_name").real_containing_oneof(), nullptr);
  EXPECT_EQ(Field("ListedCluster", "oxu").containing_oneof()->name(), "cluster");
  // A number in a gap is kept as an unknown field.
  v1::PromotePSRReplicaRequest promote;
  // The bytes are field 1 with "x", which this message does not declare, then field 3 with "r1".
  // When written again the known field comes first and the unknown one is appended after it, so
  // the order is reversed but nothing is lost.
  ASSERT_TRUE(promote.ParseFromString(std::string("\x0a\x01x\x1a\x02r1", 7)));
  EXPECT_EQ(promote.replica_pg_id(), "r1");
  EXPECT_EQ(promote.SerializeAsString(), std::string("\x1a\x02r1\x0a\x01x", 7));
}

// Presence decides whether a reader can tell an unset field from one at its zero value. The table
// pins it per field, and the end of the test shows the effect on the bytes.
TEST(ProvisioningSchema, Presence) {
  struct Case {
    const char* message;
    const char* field;
    bool presence;
  };
  // Several rows form contrasts: backup_method has presence in CreateBackupRequest and PSRCluster
  // but not in ListedBackup, so the same name cannot be handled alike everywhere.
  const std::vector<Case> cases = {
      {"CreateBackupRequest", "backup_method", true},
      {"ListedBackup", "backup_method", false},
      {"PSRCluster", "backup_method", true},
      {"PSRCluster", "network_access_type", false},
      {"TransparentDataEncryption", "passphrase", true},
      {"ListClustersRequest", "deleted_clusters", true},
      {"ListClusterGUCsResponse", "mvk_cluster_id", false},
      {"ListManagedStorageLocationsRequest", "q", false},
      {"PatchPSRClusterRequest", "instances", true},
      {"PatchClusterRequest", "password", true},
      {"ListImageTagsRequest", "is_vtl_official_release", true},
      {"ListPGImagesRequest", "version", true},
      {"ListPGImagesRequest", "architecture", true},
      {"ListPGImagesRequest", "page_size", false},
      {"UpdateImageRepositoryRequest", "readme", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Field(c.message, c.field).has_presence(), c.presence) << c.message << "." << c.field;
  }
  // The location listings' sort_params is a plain message field: no
  // synthetic oneof, unlike the sorting fields of other listings.
  for (const char* m : {"ListLocationsRequest", "ListAllLocationsRequest"}) {
    const pb::FieldDescriptor& f = Field(m, "sort_params");
    EXPECT_EQ(f.number(), 1020) << m;
    // has_optional_keyword() is the telling check here. A message field has presence with or
    // without the keyword, so has_presence() would give true in both cases.
    EXPECT_FALSE(f.has_optional_keyword()) << m;
    EXPECT_EQ(f.containing_oneof(), nullptr) << m;
  }
  // On the wire: QUILLAN_CLOUD (0) is sent when it has presence only.
  v1::CreateBackupRequest create;
  create.set_backup_method(v1::QUILLAN_CLOUD);
  // 0x30 is the tag of field 6 as a varint (6 * 8 + 0 = 48), followed by the value 0. The same
  // value set on ListedBackup below produces no bytes.
  EXPECT_EQ(create.SerializeAsString(), std::string("\x30\x00", 2));
  v1::ListedBackup listed;
  listed.set_backup_method(v1::QUILLAN_CLOUD);
  EXPECT_EQ(listed.SerializeAsString(), "");
}

// Every field of the patch messages but the addressing fields and the lists
// has presence, so that a patch tells an absent setting from a zero one.
TEST(ProvisioningSchema, PatchSettingsHavePresence) {
  const pb::FileDescriptor& f = File(kProvisioning);
  // Counted so that the loop cannot pass by finding nothing, for example after the messages were
  // renamed.
  int patches = 0;
  for (int i = 0; i < f.message_type_count(); ++i) {
    const pb::Descriptor& m = *f.message_type(i);
    // rfind with position 0 can match at the start only, so this keeps names that begin with
    // "Patch". A name that has the word further in is skipped.
    if (m.name().rfind("Patch", 0) != 0) continue;
    ++patches;
    for (int j = 0; j < m.field_count(); ++j) {
      const pb::FieldDescriptor& field = *m.field(j);
      // Repeated fields cannot have presence. An empty list and an absent one are the same on the
      // wire, which is why the lists are outside the rule.
      if (field.is_repeated()) continue;
      const std::string& n = field.name();
      // These ids say which object to patch and are not settings, so they are exempt. A new
      // addressing field under another name would need to be added here.
      if (n == "cluster_id" || n == "project_id" || n == "location_id") continue;
      EXPECT_TRUE(field.has_presence()) << field.full_name();
    }
  }
  EXPECT_EQ(patches, 10);
  v1::PatchPSRClusterRequest patch;
  patch.set_instances(0);
  // 0x08 is field 1 as a varint, and the 0 after it is sent because instances has presence. A
  // patch to zero instances therefore differs from a patch that leaves the number alone, in bytes
  // and in JSON.
  EXPECT_EQ(patch.SerializeAsString(), std::string("\x08\x00", 2));
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(patch, &json).ok());
  EXPECT_EQ(json, R"({"instances":0})");
}

TEST(ProvisioningSchema, ListingFields) {
  // This listing spells the word out, while other listings have prev_page_index. The JSON name
  // follows the field name, so both spellings are visible to clients.
  const pb::FieldDescriptor& previous = Field("ListLocationsResponse", "previous_page_index");
  EXPECT_EQ(previous.number(), 1004);
  EXPECT_EQ(previous.json_name(), "previousPageIndex");
  EXPECT_EQ(Message("ListLocationsResponse").FindFieldByName("prev_page_index"), nullptr);

  // The conditions maps are keyed by int32, the cluster's by wrapper
  // conditions and the bodies' by resource conditions.
  const std::vector<std::pair<std::string, std::string>> maps = {
      {"ListedCluster", "sentr.model.ClusterWrapperCondition"},
      {"PSRCluster", "sentr.model.ClusterResourceCondition"},
      {"PSRReplicaCluster", "sentr.model.ClusterResourceCondition"},
      {"MVKDataGroup", "sentr.model.ClusterResourceCondition"},
      {"MVKWitnessGroup", "sentr.model.ClusterResourceCondition"},
      {"AnalyticalCluster", "sentr.model.ClusterResourceCondition"},
  };
  for (const auto& [message, value] : maps) {
    const pb::FieldDescriptor& f = Field(message, "conditions");
    // An ASSERT, because the key and value types read below exist for a map field's entry message
    // only.
    ASSERT_TRUE(f.is_map()) << message;
    EXPECT_EQ(f.message_type()->map_key()->type(), pb::FieldDescriptor::TYPE_INT32) << message;
    EXPECT_EQ(f.message_type()->map_value()->message_type()->full_name(), value) << message;
  }

  // The image library's listings: sort_params at its own number, plain
  // page_size 1011 and page_index 1012.
  const std::vector<std::pair<std::string, int>> listings = {
      {"ListImageRepositoriesRequest", 2},
      {"ListImageTagsRequest", 3},
      {"ListImageRepositoryRulesRequest", 1},
      {"ListPGImagesRequest", 1013},
  };
  for (const auto& [message, sort] : listings) {
    // The sorting field has no common number: it is 2, 3, 1 and 1013 in these four requests, while
    // the paging fields keep 1011 and 1012 in all of them.
    EXPECT_EQ(Field(message, "sort_params").number(), sort) << message;
    EXPECT_TRUE(Field(message, "sort_params").has_optional_keyword()) << message;
    EXPECT_EQ(Field(message, "page_size").number(), 1011) << message;
    EXPECT_EQ(Field(message, "page_index").number(), 1012) << message;
    EXPECT_FALSE(Field(message, "page_size").has_presence()) << message;
    EXPECT_FALSE(Field(message, "page_index").has_presence()) << message;
  }
  // Zero paging values are dropped from the bytes, so the receiver sees the same request whether
  // the caller set 0 or nothing.
  v1::ListPGImagesRequest request;
  request.set_page_size(0);
  request.set_page_index(0);
  EXPECT_EQ(request.SerializeAsString(), "");
}

// ImageRepository repeats fields 1 to 7 of ListedImageRepository.
TEST(ImageLibrarySchema, RepositoryRepeatsTheListedFields) {
  const pb::Descriptor& listed = Message("ListedImageRepository");
  const pb::Descriptor& full = Message("ImageRepository");
  // Fixes the number of fields to compare. A field added to the listed form has to be considered
  // for ImageRepository too, and this line stops the test until that is done.
  ASSERT_EQ(listed.field_count(), 7);
  for (int i = 0; i < listed.field_count(); ++i) {
    const pb::FieldDescriptor& a = *listed.field(i);
    // Searches by number, since that is what the wire format goes by; the name and type are then
    // compared on the field found.
    const pb::FieldDescriptor* b = full.FindFieldByNumber(a.number());
    ASSERT_NE(b, nullptr) << a.name();
    EXPECT_EQ(b->name(), a.name());
    EXPECT_EQ(b->type(), a.type()) << a.name();
    EXPECT_EQ(b->is_repeated(), a.is_repeated()) << a.name();
    // The field type alone says just "message". The descriptors are compared as well, so that both
    // sides refer to the same message and not to two similar ones.
    if (a.message_type() != nullptr) {
      EXPECT_EQ(b->message_type(), a.message_type()) << a.name();
    }
    if (a.enum_type() != nullptr) {
      EXPECT_EQ(b->enum_type(), a.enum_type()) << a.name();
    }
  }
  // Encodes the full form and decodes it as the listed one. The shared name and type are read
  // back, while the cluster, which the listed form does not declare, ends up among the unknown
  // fields.
  v1::ImageRepository repository;
  repository.set_name("postgresql");
  repository.set_repository_type(v1::PG);
  repository.add_clusters()->set_cluster_id("c1");
  v1::ListedImageRepository read;
  ASSERT_TRUE(read.ParseFromString(repository.SerializeAsString()));
  EXPECT_EQ(read.name(), "postgresql");
  EXPECT_EQ(read.repository_type(), v1::PG);
  EXPECT_FALSE(read.GetReflection()->GetUnknownFields(read).empty());
}

// ListedImageTag and ImageTag number the same attributes differently.
TEST(ImageLibrarySchema, TagMessagesDoNotShareNumbers) {
  v1::ListedImageTag listed;
  listed.set_sha("sha256:0f3a");
  listed.set_name("16.4-1");
  listed.set_compressed_size("120 MB");
  v1::ImageTag tag;
  // Parsing succeeds although the types do not match, because sha and name are both strings and
  // the two messages have their numbers swapped. The digest arrives as the name and the name as
  // the digest, so one message must be converted field by field and not through its bytes.
  ASSERT_TRUE(tag.ParseFromString(listed.SerializeAsString()));
  EXPECT_EQ(tag.name(), "sha256:0f3a");
  EXPECT_EQ(tag.sha(), "16.4-1");
  // compressed_size (a string) does not fit is_vtl_official_release (a bool).
  EXPECT_FALSE(tag.is_vtl_official_release());
  // A string is sent with a length, a bool as a varint. When the wire type does not fit the
  // declared field, the parser keeps the data as an unknown field and leaves the bool at false.
  EXPECT_FALSE(tag.GetReflection()->GetUnknownFields(tag).empty());
}

TEST(ProvisioningSchema, EmptyDrennServerConfigIsPresent) {
  v1::PSRCluster cluster;
  EXPECT_EQ(cluster.SerializeAsString(), "");
  // Calling the mutable accessor is enough to make the message field present, even though nothing
  // is set inside it. Code that only wants to look at the configuration should use the const
  // accessor, which leaves the message unchanged.
  cluster.mutable_drenn_server_config();
  // Field 42, length 0.
  const std::string wire = cluster.SerializeAsString();
  // The tag d2 02 is the varint 338, which is 42 * 8 + 2. The last byte is the length.
  EXPECT_EQ(wire, std::string("\xd2\x02\x00", 3));
  v1::PSRCluster read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_TRUE(read.has_drenn_server_config());
  EXPECT_EQ(read.drenn_server_config().image(), "");
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(read, &json).ok());
  EXPECT_EQ(json, R"({"drennServerConfig":{}})");
  v1::PSRCluster from_json;
  // JSON keeps the distinction as well: a missing key leaves the field absent, while the empty
  // object printed above stands for a configuration that is present and empty.
  ASSERT_TRUE(pb::util::JsonStringToMessage("{}", &from_json).ok());
  EXPECT_FALSE(from_json.has_drenn_server_config());

  // Every drenn_server_config of both files is an optional DrennServerConfig.
  int fields = 0;
  for (const char* name : {kProvisioning, kImageLibrary}) {
    const pb::FileDescriptor& f = File(name);
    // Looks through the top-level messages of each file, so the total checked at the end does not
    // include a field in a nested message.
    for (int i = 0; i < f.message_type_count(); ++i) {
      const pb::FieldDescriptor* d = f.message_type(i)->FindFieldByName("drenn_server_config");
      if (d == nullptr) continue;
      ++fields;
      EXPECT_TRUE(d->has_optional_keyword()) << d->full_name();
      // The generated class and the pool share one descriptor, so this compares the type itself
      // and not its name.
      EXPECT_EQ(d->message_type(), v1::DrennServerConfig::descriptor()) << d->full_name();
    }
  }
  EXPECT_EQ(fields, 15);
}

// In a fresh process nothing has built the schema's descriptors. The first
// lookup of the image library reaches provisioning.proto through its import,
// and provisioning.proto reaches gucs.proto (the generated pool builds an
// import when it is first reached); a later lookup by name finds the same
// descriptors, built once.
void LookUpImageLibraryInFreshProcess() {
  // Each failure ends the process with its own code: 2 a file already built, 3 the library not
  // found, 4 a wrong provisioning import, 5 a wrong gucs import, 6 another cluster type, 7 a later
  // lookup that finds a different descriptor. The code reported by the test tells which step
  // failed.
  const pb::DescriptorPool& pool = Pool();
  const char* gucs = "sentr/public/v1/gucs.proto";
  for (const char* f : {gucs, kProvisioning, kImageLibrary}) {
    // InternalIsFileLoaded asks whether a file has been built without building it. FindFileByName
    // would build it and so spoil the condition being checked.
    if (pool.InternalIsFileLoaded(f)) {
      std::fprintf(stderr, "%s was built before the lookup\n", f);
      std::exit(2);
    }
  }
  const pb::FileDescriptor* library = pool.FindFileByName(kImageLibrary);
  if (library == nullptr) std::exit(3);
  // Index 5 is the place of provisioning.proto in the library's import list, and likewise that of
  // gucs.proto in provisioning's. ShapesOfBothFiles pins both lists; if the imports are reordered,
  // these indexes must follow.
  const pb::FileDescriptor* provisioning = library->dependency(5);
  if (provisioning->name() != kProvisioning || !pool.InternalIsFileLoaded(kProvisioning)) {
    std::exit(4);
  }
  const pb::FileDescriptor* base = provisioning->dependency(5);
  if (base->name() != gucs || !pool.InternalIsFileLoaded(gucs)) std::exit(5);
  // The image tag's clusters are the provisioning file's ListedCluster.
  const pb::Descriptor* tag = library->FindMessageTypeByName("ImageTag");
  // Compares pointers, so the tag must refer to the descriptor that belongs to the imported file
  // and not to a second copy of the message.
  if (tag->FindFieldByName("clusters")->message_type() !=
      provisioning->FindMessageTypeByName("ListedCluster")) {
    std::exit(6);
  }
  // Looking the files up by name after they were reached as imports must return the same objects,
  // or pointer comparisons of types would fail depending on the order of lookups.
  if (pool.FindFileByName(kProvisioning) != provisioning || pool.FindFileByName(gucs) != base) {
    std::exit(7);
  }
  // The function has to end the process itself. EXPECT_EXIT counts a statement that simply returns
  // as a failure.
  std::exit(0);
}

TEST(ImageLibrarySchema, LookupBuildsProvisioningAndGucsFirst) {
  // In this style the death test starts the test binary again and runs just this test in the
  // child. A plain fork would inherit the descriptors that earlier tests had already built, and
  // the child would exit with code 2.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LookUpImageLibraryInFreshProcess(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sentrel::proto
