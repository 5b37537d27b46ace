// The public account schemas (accounts, activity, tags, usage, identity
// providers), checked over their registered descriptors where a hand-written
// transcription goes wrong silently: the counts and imports of each file, the
// declaration order that fixes index paths, numbers that leave the listing
// conventions, presence, sort enumerations whose zero is a real key, the
// one-ofs of the identity-provider records, every validation rule with its
// exact text, the streamed downloads, and the wire bytes that only show
// these differences on the wire.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "buf/validate/validate.pb.h"
#include "proto/accounts_proto_files.h"
#include "proto/descriptor_file.h"
#include "proto/enum_text.h"
#include "sentr/api/field.pb.h"
#include "sentr/public/v1/account.pb.h"
#include "sentr/public/v1/activity.pb.h"
#include "sentr/public/v1/idp.pb.h"
#include "sentr/public/v1/tag.pb.h"
#include "sentr/public/v1/usages.pb.h"

namespace sentrel::proto::public_accounts {
namespace {

namespace pb = ::google::protobuf;
namespace v1 = ::sentr::api::v1;

// These paths are the names the files are registered under in the descriptor pool, as import
// statements spell them. The lookup compares the whole string, so a changed directory makes
// AccountsFile throw.
constexpr char kAccount[] = "sentr/public/v1/account.proto";
constexpr char kActivity[] = "sentr/public/v1/activity.proto";
constexpr char kTag[] = "sentr/public/v1/tag.proto";
constexpr char kUsages[] = "sentr/public/v1/usages.proto";
constexpr char kIdp[] = "sentr/public/v1/idp.proto";

// The generated pool holds the schemas compiled into the binary. Options read from it can be
// queried with the generated extension identifiers, such as buf::validate::field, without parsing
// them again.
const pb::DescriptorPool& AccountsPool() { return *pb::DescriptorPool::generated_pool(); }

// Throws instead of asserting because gtest's ASSERT macros need a function returning void, and
// this one returns a reference. The exception ends the calling test as a failure, so callers use
// the result without a null check. Msg, Fld and En follow the same scheme.
const pb::FileDescriptor& AccountsFile(const std::string& name) {
  const pb::FileDescriptor* f = AccountsPool().FindFileByName(name);
  if (f == nullptr) throw std::runtime_error("not registered: " + name);
  return *f;
}

// A message by its name in sentr.api.v1.
const pb::Descriptor& Msg(const std::string& name) {
  // The name is appended to the package as it stands, so a nested message is reached by its dotted
  // path: "CreateMachineUserResponse.MachineUserResp" is looked up as
  // "sentr.api.v1.CreateMachineUserResponse.MachineUserResp".
  const pb::Descriptor* d = AccountsPool().FindMessageTypeByName("sentr.api.v1." + name);
  if (d == nullptr) throw std::runtime_error("no message " + name);
  return *d;
}

// Looks the field up by its schema name, such as "page_index"; the JSON spelling "pageIndex" would
// not be found. A missing message throws in Msg first, so the error text tells which of the two
// names was wrong.
const pb::FieldDescriptor& Fld(const std::string& message, const std::string& field) {
  const pb::FieldDescriptor* f = Msg(message).FindFieldByName(field);
  if (f == nullptr) throw std::runtime_error("no field " + message + "." + field);
  return *f;
}

// Takes nested enumerations by dotted path as Msg does, for example
// "UserRequestSortParams.SortKey"; file-level ones need only their own name.
const pb::EnumDescriptor& En(const std::string& name) {
  const pb::EnumDescriptor* e = AccountsPool().FindEnumTypeByName("sentr.api.v1." + name);
  if (e == nullptr) throw std::runtime_error("no enum " + name);
  return *e;
}

// Every message of a file, nested ones included, map entries left out.
void EachMessage(const pb::Descriptor& m, const std::function<void(const pb::Descriptor&)>& fn) {
  // A map field makes the compiler add a nested entry message that nobody declared. Without this
  // return those entries would raise the message counts and be visited as if they were part of the
  // schema.
  if (m.options().map_entry()) return;
  fn(m);
  // The parent is visited before its nested messages, and both follow declaration order.
  // SensitiveFields compares an ordered list built through this walk, so another visiting order
  // would change its result.
  for (int i = 0; i < m.nested_type_count(); ++i) EachMessage(*m.nested_type(i), fn);
}

// Starts the recursion from the top-level messages of one file. Imported messages are not reached,
// so a type such as sentr.model.Tag is never counted or checked here.
void EachMessage(const pb::FileDescriptor& f,
                 const std::function<void(const pb::Descriptor&)>& fn) {
  for (int i = 0; i < f.message_type_count(); ++i) EachMessage(*f.message_type(i), fn);
}

// Pairs come out in declaration order, not sorted by number, so comparing the vectors pins both.
// In the user listings previous_page_index (11004) stands before total_items (1005), and swapping
// the two declarations would fail although the wire format stayed the same.
std::vector<std::pair<std::string, int>> FieldNumbers(const pb::Descriptor& m) {
  std::vector<std::pair<std::string, int>> out;
  for (int i = 0; i < m.field_count(); ++i)
    out.emplace_back(m.field(i)->name(), m.field(i)->number());
  return out;
}

TEST(PublicAccounts, FilesCountsImportsAndServices) {
  // One expected row per file. The message and enumeration counts include nested declarations, and
  // the imports are compared as a vector, so their order in the file matters as well as their
  // names.
  struct Want {
    std::string file, service;
    int messages, enums, methods, streaming;
    bool opt_out;
    std::vector<std::string> imports;
  };
  const std::string field = "sentr/api/field.proto", http = "sentr/api/http.proto",
                    tag = "sentr/model/tag.proto", validate = "buf/validate/validate.proto",
                    annotations = "google/api/annotations.proto",
                    httpbody = "google/api/httpbody.proto", empty = "google/protobuf/empty.proto",
                    timestamp = "google/protobuf/timestamp.proto";
  // The rows must agree with one another: the identity-provider file does not import
  // sentr/api/http.proto, which matches the check below that its service has no http_default
  // option.
  const std::vector<Want> wants = {
      {kAccount,
       "Account",
       87,
       7,
       39,
       0,
       true,
       {field, http, tag, validate, annotations, empty, timestamp}},
      {kActivity,
       "Activity",
       17,
       2,
       8,
       2,
       true,
       {field, http, "sentr/model/activity.proto", validate, annotations, httpbody, timestamp}},
      {kTag, "Tag", 11, 0, 6, 0, false, {http, tag, validate, annotations, empty}},
      {kUsages,
       "Usage",
       15,
       2,
       6,
       2,
       false,
       {http, tag, validate, annotations, httpbody, timestamp}},
      {kIdp, "IdpManagement", 28, 3, 7, 0, false, {field, validate, annotations, empty, timestamp}},
  };
  // Ties the table to the list of registered files: a file added to kAccountsProtoFiles without a
  // row here stops the test at once, before the loop could pass without looking at it.
  ASSERT_EQ(kAccountsProtoFiles.size(), wants.size());
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    const pb::FileDescriptor& f = AccountsFile(w.file);
    EXPECT_EQ(f.package(), "sentr.api.v1");
    EXPECT_EQ(f.syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f.options().optimize_for(), pb::FileOptions::CODE_SIZE);
    std::vector<std::string> imports;
    for (int i = 0; i < f.dependency_count(); ++i) imports.push_back(f.dependency(i)->name());
    EXPECT_EQ(imports, w.imports);
    // Starts from the file-level enumerations; the walk below adds those declared inside messages.
    // For the account file that is 1 for RoleMatchKey plus 2 in each of its three sort-parameter
    // messages, which gives 7.
    int messages = 0, enums = f.enum_type_count();
    EachMessage(f, [&](const pb::Descriptor& m) {
      ++messages;
      enums += m.enum_type_count();
    });
    EXPECT_EQ(messages, w.messages);
    EXPECT_EQ(enums, w.enums);
    EXPECT_EQ(f.extension_count(), 0);
    ASSERT_EQ(f.service_count(), 1);
    const pb::ServiceDescriptor& s = *f.service(0);
    EXPECT_EQ(s.full_name(), "sentr.api.v1." + w.service);
    EXPECT_EQ(s.method_count(), w.methods);
    // HasExtension asks only whether the option is set on the service, not what it holds.
    EXPECT_EQ(s.options().HasExtension(sentr::api::http_default), w.service != "IdpManagement");
    // The value and the presence of the option are both checked. An explicit false would read the
    // same as an absent option through GetExtension, and only the HasExtension check on the next
    // line tells them apart.
    EXPECT_EQ(f.options().GetExtension(sentr::api::opt_out_enum_validation), w.opt_out);
    EXPECT_EQ(f.options().HasExtension(sentr::api::opt_out_enum_validation), w.opt_out);
    // The downloads stream HttpBody pieces; no other method streams or answers one.
    int streaming = 0;
    for (int i = 0; i < s.method_count(); ++i) {
      const pb::MethodDescriptor& m = *s.method(i);
      EXPECT_FALSE(m.client_streaming()) << m.full_name();
      EXPECT_FALSE(m.options().HasExtension(sentr::api::http)) << m.full_name();
      EXPECT_FALSE(m.options().GetExtension(sentr::api::x_hidden)) << m.full_name();
      // The equality works in both directions: a streaming method must answer HttpBody, and a
      // method answering HttpBody must stream. Either one without the other fails.
      EXPECT_EQ(m.server_streaming(), m.output_type()->full_name() == "google.api.HttpBody")
          << m.full_name();
      streaming += m.server_streaming() ? 1 : 0;
    }
    EXPECT_EQ(streaming, w.streaming);
  }
  std::vector<std::string> streamed;
  // Only these two files have a non-zero streaming count in the table, so two names from each make
  // up the whole list. The counts alone would not notice the streaming mark moving to another
  // method.
  for (const char* name : {kActivity, kUsages}) {
    const pb::ServiceDescriptor& s = *AccountsFile(name).service(0);
    for (int i = 0; i < s.method_count(); ++i) {
      if (s.method(i)->server_streaming()) streamed.push_back(s.method(i)->name());
    }
  }
  EXPECT_EQ(streamed,
            (std::vector<std::string>{"GetOrganizationActivitiesLog", "GetProjectActivitiesLog",
                                      "GetOrganizationUsages", "GetProjectUsages"}));
}

// The account service's method order, which both halves of its file share,
// and the bindings with the request each takes.
TEST(PublicAccounts, AccountMethodOrder) {
  // The method's position is what is fixed here: inserting one in the middle shifts the index of
  // those after it, and the comparison of the whole vector shows where the order first departs.
  const pb::ServiceDescriptor& s = *AccountsFile(kAccount).service(0);
  std::vector<std::string> methods;
  for (int i = 0; i < s.method_count(); ++i) methods.push_back(s.method(i)->name());
  EXPECT_EQ(methods, (std::vector<std::string>{"UpdateOrganization",
                                               "CreateProject",
                                               "GetProject",
                                               "ListProjects",
                                               "UpdateProject",
                                               "DeleteProject",
                                               "GetNextProjectFunName",
                                               "GetOrganizationUser",
                                               "ListOrganizationUsers",
                                               "GetProjectUser",
                                               "ListProjectUsers",
                                               "ListProjectRoleUsers",
                                               "ListOrganizationRoleUsers",
                                               "DeleteUser",
                                               "ListOrganizationUserRoles",
                                               "UpdateOrganizationUserRoles",
                                               "ListProjectUserRoles",
                                               "UpdateProjectUserRoles",
                                               "GetOrganizationRole",
                                               "ListOrganizationRoles",
                                               "GetProjectRole",
                                               "ListProjectRoles",
                                               "ListRolePermissions",
                                               "ListOrganizationRolePermissions",
                                               "CreateMachineUser",
                                               "CreateCurrentUserAccessKey",
                                               "DeleteCurrentUserAccessKey",
                                               "ListCurrentUserAccessKeys",
                                               "CreateMachineUserAccessKey",
                                               "DeleteMachineUserAccessKey",
                                               "ListMachineUserAccessKeys",
                                               "GetAuthenticationPolicy",
                                               "UpdateAuthenticationPolicy",
                                               "UpdateOrganizationSettings",
                                               "GetOrganizationSettings",
                                               "ListRoleMappingRules",
                                               "SetRoleMappingRules",
                                               "ListProjectRoleMappingRules",
                                               "SetProjectRoleMappingRules"}));
  // The methods that take the empty message.
  std::vector<int> empty_requests;
  // Positions are counted from 1 to read like the list above: 7 is GetNextProjectFunName, 28
  // ListCurrentUserAccessKeys, 32 GetAuthenticationPolicy, 35 GetOrganizationSettings and 36
  // ListRoleMappingRules. Inserting a method before one of these moves its number here too.
  for (int i = 0; i < s.method_count(); ++i) {
    if (s.method(i)->input_type()->full_name() == "google.protobuf.Empty") {
      empty_requests.push_back(i + 1);
    }
  }
  EXPECT_EQ(empty_requests, (std::vector<int>{7, 28, 32, 35, 36}));
  // The file's message order: AccessKey opens the second half at 51.
  const pb::FileDescriptor& f = AccountsFile(kAccount);
  // Counts top-level messages only, which is why it is 84 while the first test expects 87 for the
  // same file: the other 3 are nested. The indexes below are zero-based, so message_type(50) is
  // the 51st message.
  ASSERT_EQ(f.message_type_count(), 84);
  EXPECT_EQ(f.message_type(0)->name(), "Role");
  EXPECT_EQ(f.message_type(7)->name(), "RolesRequestSortParams");
  EXPECT_EQ(f.message_type(27)->name(), "GetNextProjectFunNameResponse");
  EXPECT_EQ(f.message_type(41)->name(), "ListProjectRequestSortParams");
  EXPECT_EQ(f.message_type(49)->name(), "UpdateProjectUserRolesResponse");
  EXPECT_EQ(f.message_type(50)->name(), "AccessKey");
  EXPECT_EQ(f.message_type(74)->name(), "GetOrganizationSettingsResponse");
  EXPECT_EQ(f.message_type(83)->name(), "ListProjectRoleMappingRulesResponse");
  ASSERT_EQ(f.enum_type_count(), 1);
  EXPECT_EQ(f.enum_type(0)->name(), "RoleMatchKey");
}

TEST(PublicAccounts, IndexPaths) {
  // A path lists zero-based positions from the file inwards. {13, 0} means the first message
  // nested in the fourteenth top-level message, so a message inserted earlier in the file changes
  // the path without touching the message itself.
  const std::vector<std::pair<std::string, std::vector<int>>> messages = {
      {"ListProjectActivitiesRequest", {3}},
      {"ListOrganizationActivitiesProjectsResponse.Project", {13, 0}},
      {"GetNextProjectFunNameResponse.NextName", {27, 0}},
      {"CreateMachineUserResponse.MachineUserResp", {62, 0}},
  };
  for (const auto& [name, path] : messages) EXPECT_EQ(IndexPath(Msg(name)), path) << name;
  // For an enumeration the last number counts among the enumerations of its parent, not among the
  // nested messages. {6, 1} is the second enumeration in message 6, while a file-level one has a
  // single number: {1} for IdpStatus, the second in its file.
  const std::vector<std::pair<std::string, std::vector<int>>> enums = {
      {"ListActivitiesRequestSortParams.SortDir", {6, 0}},
      {"ListActivitiesRequestSortParams.SortKey", {6, 1}},
      {"IdpStatus", {1}},
      {"UserRequestSortParams.SortKey", {30, 1}},
      {"RoleMatchKey", {0}},
  };
  for (const auto& [name, path] : enums) EXPECT_EQ(IndexPath(En(name)), path) << name;

  // The file's descriptor bytes carry the default JSON names.
  pb::FileDescriptorProto activity;
  // Reads the serialized descriptor back as a message instead of asking the pool.
  // FileDescriptor::CopyTo leaves json_name out unless CopyJsonNameTo is called as well, so the
  // JSON name check below would find an empty string if the bytes were built without it.
  ASSERT_TRUE(activity.ParseFromString(SerializedFile(AccountsFile(kActivity))));
  // Top-level messages only; the seventeenth in the count of the first test is the nested
  // ListOrganizationActivitiesResponse.Project. These sizes are asserted because the indexed
  // accesses that follow rely on them.
  ASSERT_EQ(activity.message_type_size(), 16);
  const pb::DescriptorProto& response = activity.message_type(2);
  ASSERT_EQ(response.name(), "ListOrganizationActivitiesResponse");
  ASSERT_EQ(response.field_size(), 5);
  EXPECT_EQ(response.field(3).name(), "previous_page_index");
  EXPECT_EQ(response.field(3).json_name(), "previousPageIndex");
}

// Field numbers and declaration order that leave the conventions, and the
// messages whose twins differ from them.
TEST(PublicAccounts, IrregularNumbers) {
  using Fields = std::vector<std::pair<std::string, int>>;
  // Shared by the listings that carry both prev_page_index (1004) and previous_page_index (11004).
  // They are two separate fields, and ListProjectsResponse further down has only the first.
  const Fields user_listing = {{"data", 1},
                               {"next_page_index", 1003},
                               {"prev_page_index", 1004},
                               {"previous_page_index", 11004},
                               {"total_items", 1005}};
  // The organization filters skip 3 and 4, so their numbers do not line up with the project
  // filters below: 7 is cluster_ids here and pg_types there. Numbers cannot be carried over from
  // one request to its twin.
  const Fields org_filters = {
      {"start_time", 1},    {"end_time", 2},         {"project_ids", 5},
      {"project_names", 6}, {"cluster_ids", 7},      {"cluster_names", 8},
      {"cluster_types", 9}, {"pg_types", 10},        {"mvk_data_group_counts", 11},
      {"tag_names", 12},    {"cluster_arch_ids", 13}};
  const Fields project_filters = {{"start_time", 1},    {"end_time", 2},
                                  {"project_id", 3},    {"cluster_ids", 4},
                                  {"cluster_names", 5}, {"cluster_types", 6},
                                  {"pg_types", 7},      {"mvk_data_group_counts", 8},
                                  {"tag_names", 9},     {"cluster_arch_ids", 10}};
  const Fields listing = {
      {"page_index", 1001}, {"page_size", 1002}, {"sort_params", 1020}, {"q", 1021}};
  // Takes the first list by value, so the shared filter lists stay unchanged between rows. The
  // order of the arguments matters because the comparison is positional: filters are declared
  // before the paging fields.
  auto join = [](Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Gaps in a row are deliberate parts of the expectation. UpdateProjectRequest goes from 2 to 4
  // and CreateMachineUserRequest from 1 to 3, and closing such a gap would make the bytes of
  // existing clients read as other fields.
  const std::vector<std::pair<std::string, Fields>> wants = {
      {"DeleteProjectRequest", {{"project_id", 2}}},
      {"UpdateProjectRequest", {{"project_id", 1}, {"project_name", 2}, {"tags", 4}}},
      {"CreateMachineUserRequest", {{"name", 1}, {"email", 3}, {"type", 4}, {"access_key", 5}}},
      {"ListOrganizationUsersResponse", user_listing},
      {"ListProjectUsersResponse", user_listing},
      {"ListProjectRoleUsersResponse", user_listing},
      {"ListOrganizationRoleUsersResponse", user_listing},
      {"ListOrganizationActivitiesResponse", user_listing},
      {"ListTagsResponse", user_listing},
      {"ListProjectsResponse",
       {{"data", 1}, {"next_page_index", 1003}, {"prev_page_index", 1004}, {"total_items", 1005}}},
      {"ListOrganizationRolesRequest", listing},
      {"ListTagsRequest", {{"page_index", 1001}, {"page_size", 1002}, {"q", 1021}}},
      {"GetOrganizationAggrClusterUsageRequest", join(org_filters, listing)},
      {"GetOrganizationUsagesRequest", join(org_filters, {{"q", 1021}})},
      {"GetProjectAggrClusterUsageRequest", join(project_filters, listing)},
      {"GetProjectUsagesRequest", join(project_filters, {{"q", 1021}})},
      {"GetOrganizationActivitiesLogRequest",
       {{"start_time", 1},
        {"end_time", 2},
        {"project_ids", 3},
        {"user", 4},
        {"resource", 5},
        {"session_id", 6},
        {"q", 1021}}},
      {"GetOrganizationAggrClusterUsageResponse",
       {{"start_time", 1},
        {"end_time", 2},
        {"data", 3},
        {"totals", 4},
        {"next_page_index", 1003},
        {"prev_page_index", 1004},
        {"previous_page_index", 11004},
        {"total_items", 1005}}},
      // The response forms of the settings leave the secret out and close up.
      {"OidcSettings",
       {{"issuer", 1},
        {"client_id", 2},
        {"client_secret", 3},
        {"use_user_info_endpoint", 4},
        {"groups_key", 5},
        {"use_custom_root_ca", 6},
        {"custom_root_ca", 7}}},
      {"OidcSettingsResponse",
       {{"issuer", 1},
        {"client_id", 2},
        {"use_user_info_endpoint", 3},
        {"groups_key", 4},
        {"use_custom_root_ca", 5},
        {"custom_root_ca", 6}}},
      {"LdapSettingsResponse",
       {{"host", 1},
        {"port", 2},
        {"scheme", 3},
        {"use_custom_root_ca", 4},
        {"custom_root_ca", 5},
        {"bind_dn", 6},
        {"user_search", 7},
        {"group_search", 8}}},
      {"CreateIdpRequest",
       {{"general", 1},
        {"saml_settings", 2},
        {"oidc_settings", 3},
        {"ldap_settings", 4},
        {"dex_connector_id", 5}}},
      {"ListIdpsResponse", {{"data", 1}, {"total_count", 2}}},
  };
  for (const auto& [name, fields] : wants) EXPECT_EQ(FieldNumbers(Msg(name)), fields) << name;
  // The organization response is pinned number by number in the table above, so equality with it
  // pins the project response as well.
  EXPECT_EQ(FieldNumbers(Msg("GetProjectAggrClusterUsageResponse")),
            FieldNumbers(Msg("GetOrganizationAggrClusterUsageResponse")));
  // The request form holds the searches one number higher than LdapSettingsResponse, where they
  // are 7 and 8. Number 8 is thus the user search in one form and the group search in the other;
  // IdpRecords shows what that does to real bytes.
  EXPECT_EQ(Fld("LdapSettings", "user_search").number(), 8);
  EXPECT_EQ(Fld("LdapSettings", "group_search").number(), 9);

  // Types that differ from their neighbours'.
  EXPECT_EQ(Fld("ClusterUsage", "uptime_hours").type(), pb::FieldDescriptor::TYPE_FLOAT);
  for (const std::string f :
       {"disk_io", "vcpu_hours_used", "vcpu_hours_allocated", "memory_hours_used",
        "memory_hours_allocated", "disk_hours_used", "disk_hours_allocated"}) {
    EXPECT_EQ(Fld("ClusterUsage", f).type(), pb::FieldDescriptor::TYPE_DOUBLE) << f;
  }
  EXPECT_EQ(Fld("ClusterUsage", "mvk_data_group_count").type(), pb::FieldDescriptor::TYPE_UINT64);
  EXPECT_EQ(Fld("Totals", "clusters").type(), pb::FieldDescriptor::TYPE_INT64);
  EXPECT_EQ(Fld("ListIdpsResponse", "total_count").type(), pb::FieldDescriptor::TYPE_INT32);
  // Unsigned here but signed in the policy below. Both travel as varints and small positive values
  // give the same bytes, so a mixed-up type would show only in the descriptor or with values
  // outside the common range.
  EXPECT_EQ(Fld("CreateCurrentUserAccessKeyRequest", "expiration_period").type(),
            pb::FieldDescriptor::TYPE_UINT32);
  EXPECT_EQ(Fld("AccessKeyPolicy", "max_expiration_period").type(),
            pb::FieldDescriptor::TYPE_INT32);
  // The usage listing names its direction field sort_direction and uses file-level enumerations,
  // where the other sort-parameter messages have sort_dir and nested ones. The null check below
  // makes sure the usual name was not added beside it.
  EXPECT_EQ(Fld("ClusterUsageSortParams", "sort_direction").enum_type()->full_name(),
            "sentr.api.v1.ClusterUsageSortDir");
  EXPECT_EQ(Fld("ClusterUsageSortParams", "sort_key").enum_type()->full_name(),
            "sentr.api.v1.ClusterUsageSortKey");
  EXPECT_EQ(Msg("ClusterUsageSortParams").FindFieldByName("sort_dir"), nullptr);
  // Three different tag messages are in use: a project is read with Tag, updated with LinkedTag
  // and the tag listing answers EnrichedTag. All three checks compare full names, since the field
  // names alone would not show a swap.
  EXPECT_EQ(Fld("Project", "tags").message_type()->full_name(), "sentr.model.Tag");
  EXPECT_EQ(Fld("UpdateProjectRequest", "tags").message_type()->full_name(),
            "sentr.model.LinkedTag");
  EXPECT_EQ(Fld("ListTagsResponse", "data").message_type()->full_name(), "sentr.model.EnrichedTag");
}

TEST(PublicAccounts, EnumerationValues) {
  using Values = std::vector<std::pair<std::string, int>>;
  // ASC is number 0 in these four messages, so a direction left unset reads as ascending and
  // cannot be told from an explicit ASC. ClusterUsageSortDir differs: there 0 is unspecified and
  // ASC is 1.
  const Values asc_first = {{"ASC", 0}, {"DESC", 1}};
  // The table has 14 rows, which matches the enumeration counts of the first test: 7 for accounts,
  // 2 for activity, none for tags, 2 for usage and 3 for identity providers. A new enumeration
  // should therefore get a row here along with a higher count there.
  const std::vector<std::pair<std::string, Values>> wants = {
      {"RolesRequestSortParams.SortDir", asc_first},
      {"RolesRequestSortParams.SortKey", {{"role_name", 0}}},
      {"UserRequestSortParams.SortDir", asc_first},
      {"UserRequestSortParams.SortKey", {{"full_name", 0}, {"email", 1}}},
      {"ListProjectRequestSortParams.SortDir", asc_first},
      {"ListProjectRequestSortParams.SortKey", {{"NAME", 0}}},
      {"ListActivitiesRequestSortParams.SortDir", asc_first},
      {"ListActivitiesRequestSortParams.SortKey", {{"CREATE_TIME", 0}}},
      {"RoleMatchKey",
       {{"ROLE_MATCH_KEY_UNSPECIFIED", 0},
        {"ROLE_MATCH_KEY_IDP_ID_EQ", 1},
        {"ROLE_MATCH_KEY_IDP_GROUP_CONTAINS", 2}}},
      {"ClusterUsageSortKey",
       {{"CLUSTER_USAGE_SORT_KEY_UNSPECIFIED", 0},
        {"CLUSTER_NAME", 1},
        {"PROJECT_NAME", 2},
        {"CLUSTER_TYPE", 3},
        {"PG_TYPE", 4},
        {"DISK_IO", 5},
        {"DISK_HOURS", 6},
        {"VCPU_HOURS", 7},
        {"MEMORY_HOURS", 8},
        {"UPTIME", 9}}},
      {"ClusterUsageSortDir", {{"CLUSTER_USAGE_SORT_DIR_UNSPECIFIED", 0}, {"ASC", 1}, {"DESC", 2}}},
      {"IdpProtocol", {{"UNKNOWN_IDP_PROTOCOL", 0}, {"OIDC", 1}, {"SAML", 2}, {"LDAP", 3}}},
      {"IdpStatus",
       {{"UNKNOWN_IDP_STATUS", 0},
        {"ACTIVE", 1},
        {"MIGRATION_FAILED", 2},
        {"WARNING", 3},
        {"EXPIRED", 4}}},
      {"NameIDFormat",
       {{"UNSPECIFIED", 0},
        {"EMAIL_ADDRESS", 1},
        {"PERSISTENT", 2},
        {"TRANSIENT", 3},
        {"X509_SUBJECT_NAME", 4}}},
  };
  for (const auto& [name, values] : wants) {
    const pb::EnumDescriptor& e = En(name);
    // Values are collected in declaration order, so the names, the numbers and their order are
    // compared in one step.
    Values got;
    for (int i = 0; i < e.value_count(); ++i)
      got.emplace_back(e.value(i)->name(), e.value(i)->number());
    EXPECT_EQ(got, values) << name;
    EXPECT_FALSE(e.options().HasExtension(sentr::api::enum_opt_out_validation)) << name;
  }
  // Each sort-parameter message declares its direction first.
  for (const std::string m : {"RolesRequestSortParams", "UserRequestSortParams",
                              "ListProjectRequestSortParams", "ListActivitiesRequestSortParams"}) {
    ASSERT_EQ(Msg(m).enum_type_count(), 2) << m;
    EXPECT_EQ(Msg(m).enum_type(0)->name(), "SortDir") << m;
    // The fields run the other way round from the enumerations: sort_key is field 1 although
    // SortDir is declared first. Aligning the two would alter either the index paths or the wire
    // numbers.
    EXPECT_EQ(FieldNumbers(Msg(m)),
              (std::vector<std::pair<std::string, int>>{{"sort_key", 1}, {"sort_dir", 2}}))
        << m;
  }
}

// Which fields track presence where their neighbours do not, or the reverse.
TEST(PublicAccounts, Presence) {
  // For a proto3 scalar, presence means the field is declared optional: a zero or empty value that
  // was set is sent and can be told from one never set. Dropping the keyword keeps number and
  // type, so only a check like this or the bytes show it.
  const std::vector<std::pair<std::string, std::string>> with = {
      {"ListOrganizationUsersRequest", "idp"},
      {"ListOrganizationUsersRequest", "q"},
      {"ListOrganizationUsersRequest", "page_index"},
      {"ListProjectUsersRequest", "idp_name"},
      {"ListProjectActivitiesRequest", "q"},
      {"ListOrganizationActivitiesRequest", "q"},
      {"ListOrganizationActivitiesRequest", "include_action_payload"},
      {"CreateProjectCustomEventRequest", "cluster_id"},
      {"UpdateTagRequest", "tag_name"},
      {"UpdateTagRequest", "color"},
      {"CreateTagRequest", "color"},
      {"ListTagsRequest", "q"},
      {"GetOrganizationUsagesRequest", "q"},
      {"GetProjectUsagesRequest", "q"},
      {"AccessKeyQuotaUpdate", "machine_user"},
      {"AccessKeyPolicyUpdate", "max_expiration_period"},
      {"UpdateAuthenticationPolicyRequest", "max_web_session_duration"},
      {"ListOrganizationUsersResponse", "previous_page_index"},
  };
  for (const auto& [m, f] : with) EXPECT_TRUE(Fld(m, f).has_presence()) << m << "." << f;
  // Several of these have a counterpart above that does track presence.
  // AccessKeyQuota.machine_user reads 0 both when set to 0 and when unset, while
  // AccessKeyQuotaUpdate.machine_user keeps the two apart, so an update can set a quota to zero.
  const std::vector<std::pair<std::string, std::string>> without = {
      {"ListProjectsRequest", "q"},
      {"GetOrganizationActivitiesLogRequest", "q"},
      {"GetProjectActivitiesLogRequest", "q"},
      {"AccessKeyQuota", "machine_user"},
      {"ListOrganizationUsersResponse", "total_items"},
      {"ListIdpsRequest", "protocol_filter"},
      {"CreateIdpRequest", "dex_connector_id"},
  };
  for (const auto& [m, f] : without) EXPECT_FALSE(Fld(m, f).has_presence()) << m << "." << f;

  // A message field is present either way; declared optional, it brings the
  // implied one-of of an optional field into the descriptor.
  const std::vector<std::pair<std::string, bool>> sort_params = {
      {"ListProjectsRequest", false},         {"ListOrganizationActivitiesRequest", false},
      {"ListProjectActivitiesRequest", true}, {"ListOrganizationRolesRequest", true},
      {"ListOrganizationUsersRequest", true}, {"GetProjectAggrClusterUsageRequest", true},
  };
  for (const auto& [m, optional] : sort_params) {
    const pb::FieldDescriptor& f = Fld(m, "sort_params");
    EXPECT_TRUE(f.has_presence()) << m;
    EXPECT_EQ(f.has_optional_keyword(), optional) << m;
    // containing_oneof also returns the synthetic one-of that protobuf creates for a proto3
    // optional field, which is what is wanted here; real_containing_oneof would give null in both
    // cases and the comparison would fail for the optional ones.
    EXPECT_EQ(f.containing_oneof() != nullptr, optional) << m;
  }
  // The same field name with two declarations: optional in the request, plain in the nested
  // response message. Since it is a message field, has_presence would be true for both, so the
  // keyword itself is compared.
  EXPECT_TRUE(Fld("CreateMachineUserRequest", "access_key").has_optional_keyword());
  EXPECT_FALSE(
      Fld("CreateMachineUserResponse.MachineUserResp", "access_key").has_optional_keyword());
}

// The one-ofs of the identity-provider records, and the account file's lack
// of them.
TEST(PublicAccounts, OneOfs) {
  struct Want {
    std::string message, oneof;
    std::vector<std::string> members;
  };
  const std::vector<Want> wants = {
      {"IdpConfig",
       "configuration",
       {"saml_configuration", "oidc_configuration", "ldap_configuration"}},
      {"Idp", "settings", {"saml_settings", "oidc_settings", "ldap_settings"}},
      {"CreateIdpRequest", "settings", {"saml_settings", "oidc_settings", "ldap_settings"}},
      {"UpdateIdpRequest", "settings", {"saml_settings", "oidc_settings", "ldap_settings"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.message);
    const pb::Descriptor& m = Msg(w.message);
    // Counts only one-ofs written in the schema; those implied by optional fields are left out.
    // Synthetic one-ofs are placed after the real ones, so index 0 on the next line is the
    // declared one.
    ASSERT_EQ(m.real_oneof_decl_count(), 1);
    const pb::OneofDescriptor& o = *m.oneof_decl(0);
    EXPECT_EQ(o.name(), w.oneof);
    std::vector<std::string> members;
    for (int i = 0; i < o.field_count(); ++i) members.push_back(o.field(i)->name());
    EXPECT_EQ(members, w.members);
  }
  // The record that is read back holds the response form, which has no client_secret field, while
  // creation takes the full settings. Using one type for both would either expose the secret in
  // answers or make it impossible to send.
  EXPECT_EQ(Fld("Idp", "oidc_settings").message_type()->full_name(),
            "sentr.api.v1.OidcSettingsResponse");
  EXPECT_EQ(Fld("CreateIdpRequest", "oidc_settings").message_type()->full_name(),
            "sentr.api.v1.OidcSettings");
  // Being outside the one-of means a field keeps its value when the choice of settings changes.
  // The null result also shows that neither field is declared optional, as that would give it a
  // synthetic one-of.
  EXPECT_EQ(Fld("Idp", "configuration").containing_oneof(), nullptr);
  EXPECT_EQ(Fld("CreateIdpRequest", "dex_connector_id").containing_oneof(), nullptr);
  // The real count is needed here too: these files have many optional fields, each with a
  // synthetic one-of, so oneof_decl_count would not be 0.
  for (const char* name : {kAccount, kActivity, kTag, kUsages}) {
    EachMessage(AccountsFile(name), [&](const pb::Descriptor& m) {
      EXPECT_EQ(m.real_oneof_decl_count(), 0) << m.full_name();
    });
  }
}

// A field's rules in text form, for the table below.
std::string FieldRulesText(const pb::FieldDescriptor& f) {
  // Single-line mode separates entries with spaces and leaves one at the end, which the loop below
  // removes so that the expected texts need no trailing blank. Entries are printed by field
  // number, not as the schema writes them, hence "lte: 65535 gte: 1" for the port.
  std::string text;
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(f.options().GetExtension(buf::validate::field), &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Like FieldRulesText, but for rules that belong to a whole message. GetExtension on a message
// without such rules returns an empty default and so an empty text, which is why the caller asks
// HasExtension first.
std::string MessageRulesText(const pb::Descriptor& m) {
  std::string text;
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(m.options().GetExtension(buf::validate::message), &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Every validation rule of the five files beyond a bare [required], with its
// exact text, and every message rule; a rule added, lost or misspelt shows.
TEST(PublicAccounts, EveryValidationRule) {
  // Text format escapes quotes and backslashes inside strings. The raw literals keep the backslash
  // in \' and the doubled one in \\w because the printed text really contains them; the unescaped
  // expressions are compared separately further down.
  const std::string allowed_chars =
      R"rule(cel { id: "project_name.allowed_chars" message: "must only contain alphanumeric characters, spaces, underscores, or hyphens" expression: "this.matches(\'^[a-zA-Z0-9 _-]+$\')" } required: true)rule";
  // Builds the pair of rules for a URL field, with the field name as prefix of both ids. The
  // second rule lets an empty string pass, so "" breaks only the required rule and gives one
  // error, while a non-empty text that is no URI breaks only the second.
  auto url_rules = [](const std::string& field) {
    return R"rule(cel { id: ")rule" + field +
           R"rule(.required" message: "field is required" expression: "this.size() > 0" } cel { id: ")rule" +
           field +
           R"rule(.invalid_url" message: "invalid field" expression: "this.size() == 0 || this.isUri()" })rule";
  };
  // Keys are message and field names without the package. The limits are inclusive: for the port 1
  // and 65535 pass while 0 and 65536 do not, and the project_id pattern wants "prj_" followed by
  // exactly 16 word characters, 20 in all.
  const std::map<std::string, std::string> field_rules = {
      {"CreateProjectRequest.project_name", allowed_chars},
      {"UpdateProjectRequest.project_name", allowed_chars},
      {"CreateProjectCustomEventRequest.cluster_id", "string { min_len: 1 }"},
      {"ClusterUsageSortParams.sort_key", "enum { defined_only: true }"},
      {"ClusterUsageSortParams.sort_direction", "enum { defined_only: true }"},
      {"GetProjectAggrClusterUsageRequest.project_id",
       R"rule(string { pattern: "^prj_\\w{16}$" } required: true)rule"},
      {"IdpGeneralInfo.name", "string { min_len: 1 max_len: 64 }"},
      {"IdpGeneralInfo.description", "string { max_len: 300 }"},
      {"SamlSettings.single_sign_on_url", url_rules("single_sign_on_url")},
      {"OidcSettings.issuer", url_rules("issuer")},
      {"LdapSettings.host", "string { min_len: 1 hostname: true }"},
      {"LdapSettings.port", "int32 { lte: 65535 gte: 1 }"},
      {"LdapSettings.scheme", R"rule(string { in: "ldap" in: "ldaps" })rule"},
  };
  // Rules that need more than one field. The interval rule returns a string, where empty means
  // valid, so it carries no separate message; equal start and end times fail it because the
  // comparison is strict. The custom CA rules pass at once while use_custom_root_ca is false.
  const std::map<std::string, std::string> message_rules = {
      {"UpdateAuthenticationPolicyRequest",
       R"rule(cel { id: "at_least_one_field_required" message: "at least one field must be provided" expression: "has(this.access_key) || has(this.max_machine_user_quota) || has(this.max_web_session_duration)" })rule"},
      {"GetProjectAggrClusterUsageRequest",
       R"rule(cel { id: "check_time_interval" expression: "this.end_time > this.start_time? \'\': \'end_time must be later than start_time\'" })rule"},
      {"OidcSettings",
       R"rule(cel { id: "custom_ca_required" message: "custom_root_ca must be provided if use_custom_root_ca is true" expression: "!this.use_custom_root_ca || this.custom_root_ca.size() > 0" } cel { id: "ca_only_for_https" message: "use_custom_root_ca is only valid when the issuer uses https" expression: "!this.use_custom_root_ca || this.issuer.startsWith(\'https://\')" })rule"},
      {"LdapSettings",
       R"rule(cel { id: "ca_only_for_ldaps" message: "field can only be true if scheme is \'ldaps\'" expression: "!this.use_custom_root_ca || this.scheme == \'ldaps\'" } cel { id: "custom_ca_required" message: "field must be provided if use_custom_root_ca is true" expression: "!this.use_custom_root_ca || this.custom_root_ca.size() > 0" })rule"},
  };
  std::map<std::string, std::string> got_fields, got_messages;
  int required = 0;
  for (std::string_view name : kAccountsProtoFiles) {
    EachMessage(AccountsFile(std::string(name)), [&](const pb::Descriptor& m) {
      // Cuts the package by length without checking it; the first test verifies that the five
      // files are all in sentr.api.v1. Nested messages keep their dotted path, so two with the
      // same short name cannot overwrite each other.
      const std::string short_name = m.full_name().substr(std::string("sentr.api.v1.").size());
      if (m.options().HasExtension(buf::validate::message)) {
        got_messages[short_name] = MessageRulesText(m);
      }
      for (int i = 0; i < m.field_count(); ++i) {
        const pb::FieldDescriptor& f = *m.field(i);
        if (!f.options().HasExtension(buf::validate::field)) continue;
        const std::string text = FieldRulesText(f);
        // Only the exact bare form is counted. Anything else is recorded, so a required field with
        // a further rule, an explicit "required: false" or an empty rule set ends up in the map
        // and has to match the table.
        if (text == "required: true") {
          ++required;
        } else {
          got_fields[short_name + "." + f.name()] = text;
        }
      }
    });
  }
  // Comparing whole maps catches a rule nobody listed as well as a missing or altered one; looking
  // up the expected keys one by one would miss the extra ones.
  EXPECT_EQ(got_fields, field_rules);
  EXPECT_EQ(got_messages, message_rules);
  // The quoted texts as they stand, unescaped.
  const buf::validate::Rule& interval = Msg("GetProjectAggrClusterUsageRequest")
                                            .options()
                                            .GetExtension(buf::validate::message)
                                            .cel(0);
  // The rule must leave its message unset because its expression supplies the text of the error
  // itself.
  EXPECT_FALSE(interval.has_message());
  EXPECT_EQ(interval.expression(),
            "this.end_time > this.start_time? '': 'end_time must be later than start_time'");
  EXPECT_EQ(Fld("GetProjectAggrClusterUsageRequest", "project_id")
                .options()
                .GetExtension(buf::validate::field)
                .string()
                .pattern(),
            R"(^prj_\w{16}$)");
  EXPECT_EQ(Fld("UpdateProjectRequest", "project_name")
                .options()
                .GetExtension(buf::validate::field)
                .cel(0)
                .expression(),
            "this.matches('^[a-zA-Z0-9 _-]+$')");
  // A lower bound only, which shows that the walk reached the fields. Bare required marks are not
  // in the map, so the notable ones, and the fields that lack one, are checked by name below.
  EXPECT_GT(required, 150);

  // [required] against [marked required] and no option at all.
  auto required_rule = [](const std::string& m, const std::string& f) {
    return Fld(m, f).options().GetExtension(buf::validate::field).required();
  };
  // Reads the separate field_behavior annotation, which is not part of the validation rules. A
  // field can carry this mark and still have no buf.validate rule, as role_ids does below.
  auto marked = [](const std::string& m, const std::string& f) {
    return Fld(m, f).options().GetExtension(sentr::api::field_behavior).required();
  };
  EXPECT_TRUE(required_rule("ListOrganizationUsersResponse", "total_items"));
  EXPECT_FALSE(
      Fld("ListProjectsResponse", "total_items").options().HasExtension(buf::validate::field));
  EXPECT_FALSE(Fld("ListRolePermissionsResponse", "total_items")
                   .options()
                   .HasExtension(buf::validate::field));
  for (const std::string m :
       {"UpdateOrganizationUserRolesRequest", "UpdateProjectUserRolesRequest"}) {
    EXPECT_TRUE(marked(m, "role_ids")) << m;
    EXPECT_FALSE(Fld(m, "role_ids").options().HasExtension(buf::validate::field)) << m;
  }
  EXPECT_TRUE(required_rule("RoleMatchCondition", "key"));
  EXPECT_TRUE(required_rule("IdpGeneralInfo", "protocol"));
  EXPECT_TRUE(required_rule("InvalidateIdpSessionsRequest", "idp_id"));
  // The get and delete requests carry no rule on idp_id, unlike InvalidateIdpSessionsRequest
  // above, although the three fields share a name. Copying one request from another would blur
  // that difference.
  for (const std::string m : {"GetIdpRequest", "DeleteIdpRequest"}) {
    EXPECT_FALSE(Fld(m, "idp_id").options().HasExtension(buf::validate::field)) << m;
  }
  EXPECT_FALSE(Fld("ListIdpsResponse", "data").options().HasExtension(buf::validate::field));
  EXPECT_FALSE(
      Fld("SetRoleMappingRulesRequest", "rules").options().HasExtension(buf::validate::field));
  EXPECT_FALSE(
      Fld("GetOrganizationSettingsResponse", "data").options().HasExtension(buf::validate::field));
}

// The secrets these files carry, and nothing else marked.
TEST(PublicAccounts, SensitiveFields) {
  // Collects in the order of kAccountsProtoFiles and, within a file, in declaration order.
  // Reordering that list so that the identity-provider file came first would fail the comparison
  // even with the same three fields marked.
  std::vector<std::string> marked;
  for (std::string_view name : kAccountsProtoFiles) {
    EachMessage(AccountsFile(std::string(name)), [&](const pb::Descriptor& m) {
      for (int i = 0; i < m.field_count(); ++i) {
        if (m.field(i)->options().GetExtension(sentr::api::sensitive)) {
          marked.push_back(m.name() + "." + m.field(i)->name());
        }
      }
    });
  }
  EXPECT_EQ(marked, (std::vector<std::string>{"AccessKey.access_key", "OidcSettings.client_secret",
                                              "LdapSettings.bind_password"}));
  // The marks stand beside the fields' rules.
  EXPECT_TRUE(
      Fld("OidcSettings", "client_secret").options().GetExtension(buf::validate::field).required());
  EXPECT_TRUE(
      Fld("AccessKey", "access_key").options().GetExtension(buf::validate::field).required());
  // The response forms have no field for either secret.
  EXPECT_EQ(Msg("OidcSettingsResponse").FindFieldByName("client_secret"), nullptr);
  EXPECT_EQ(Msg("LdapSettingsResponse").FindFieldByName("bind_password"), nullptr);
}

// Takes unsigned char because constants above 0x7F, such as 0xC8, do not fit a signed char in a
// braced list. Building from a pair of iterators keeps zero bytes, which most expected values
// below contain and a plain C string would cut at.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Uses the default print options: names in lowerCamelCase, and fields without presence left out at
// their default. EXPECT is used because ASSERT cannot return from a function that yields a string.
std::string Json(const pb::Message& m) {
  std::string out;
  EXPECT_TRUE(pb::util::MessageToJsonString(m, &out).ok());
  return out;
}

// Differences that only show in bytes and JSON.
TEST(PublicAccounts, WireForms) {
  // page_index present with 0 is encoded; unset it is not.
  v1::ListOrganizationRolesRequest roles;
  EXPECT_EQ(roles.ByteSizeLong(), 0u);
  EXPECT_EQ(Json(roles), "{}");
  roles.set_page_index(0);
  // The key is the field number shifted left by 3 plus the wire type: 1001 * 8 + 0 = 8008. As a
  // varint its low 7 bits are 72, with the continuation bit 0xC8, and the rest is 62, or 0x3E; the
  // last byte is the value 0.
  EXPECT_EQ(roles.SerializeAsString(), Bytes({0xC8, 0x3E, 0x00}));
  EXPECT_EQ(Json(roles), R"({"pageIndex":0})");
  v1::ListOrganizationRolesRequest roles_back;
  ASSERT_TRUE(roles_back.ParseFromString(roles.SerializeAsString()));
  EXPECT_TRUE(roles_back.has_page_index());
  EXPECT_FALSE(roles_back.has_page_size() || roles_back.has_sort_params() || roles_back.has_q());

  // A sort-parameter message at its zeros is empty, yet present as a field.
  v1::RolesRequestSortParams zero_sort;
  EXPECT_EQ(zero_sort.sort_key(), v1::RolesRequestSortParams::role_name);
  EXPECT_EQ(zero_sort.ByteSizeLong(), 0u);
  v1::ListOrganizationRolesRequest sorted;
  // Calling the mutable accessor is enough to create the submessage, with nothing set in it. The
  // bytes are the key for field 1020 with wire type 2, 1020 * 8 + 2 = 8162, encoded as E2 3F,
  // followed by length 0.
  sorted.mutable_sort_params();
  EXPECT_EQ(sorted.SerializeAsString(), Bytes({0xE2, 0x3F, 0x00}));

  // previous_page_index beside prev_page_index, with a three-byte key.
  v1::ListOrganizationUsersResponse users;
  users.set_previous_page_index(3);
  // 11004 * 8 = 88032 needs three groups of 7 bits, from the lowest 0x60, 0x2F and 0x05. With
  // continuation bits on the first two they become E0 AF 05, and 03 is the value.
  EXPECT_EQ(users.SerializeAsString(), Bytes({0xE0, 0xAF, 0x05, 0x03}));
  EXPECT_FALSE(users.has_prev_page_index());
  EXPECT_EQ(Json(users), R"({"previousPageIndex":3})");
  EXPECT_EQ(Fld("ListOrganizationUsersResponse", "previous_page_index").json_name(),
            "previousPageIndex");
  // With both fields set to different values, the round trip shows that neither is an alias of the
  // other: 2 and 3 come back in their own places.
  users.set_prev_page_index(2);
  v1::ListOrganizationUsersResponse users_back;
  ASSERT_TRUE(users_back.ParseFromString(users.SerializeAsString()));
  EXPECT_EQ(users_back.prev_page_index(), 2u);
  EXPECT_EQ(users_back.previous_page_index(), 3u);

  // An empty q set explicitly: kept by a list request, dropped by an export.
  v1::ListProjectActivitiesRequest list;
  list.set_q("");
  // EA 3F is the key of field 1021 with wire type 2, 1021 * 8 + 2 = 8170, and 00 the length of the
  // empty string.
  EXPECT_EQ(list.SerializeAsString(), Bytes({0xEA, 0x3F, 0x00}));
  v1::GetProjectActivitiesLogRequest export_log;
  export_log.set_q("");
  EXPECT_EQ(export_log.ByteSizeLong(), 0u);
  // Being a list request is not what keeps an empty q: here the field has no presence, so it is
  // dropped as in the export.
  v1::ListProjectsRequest projects;
  projects.set_q("");
  EXPECT_EQ(projects.ByteSizeLong(), 0u);

  // UpdateTagRequest tells an empty colour from an absent one.
  v1::UpdateTagRequest update;
  EXPECT_EQ(update.ByteSizeLong(), 0u);
  update.set_color("");
  // 0x1A is field 3 with wire type 2 (3 * 8 + 2 = 26), and 00 the empty length. After parsing,
  // has_color is true and has_tag_name false, so a receiver can tell a cleared colour from an
  // untouched name.
  EXPECT_EQ(update.SerializeAsString(), Bytes({0x1A, 0x00}));
  v1::UpdateTagRequest update_back;
  ASSERT_TRUE(update_back.ParseFromString(update.SerializeAsString()));
  EXPECT_TRUE(update_back.has_color());
  EXPECT_FALSE(update_back.has_tag_name());

  // DeleteProjectRequest keeps its id at 2; one sent at 1 stays unknown.
  v1::DeleteProjectRequest del;
  // 0x0A is field 1 with wire type 2, then length 1 and the letter. The message has no field 1, so
  // parsing succeeds, project_id stays empty and the bytes are kept as an unknown field, which
  // serialization writes out again.
  const std::string at_one = Bytes({0x0A, 0x01, 'p'});
  ASSERT_TRUE(del.ParseFromString(at_one));
  EXPECT_EQ(del.project_id(), "");
  EXPECT_EQ(del.GetReflection()->GetUnknownFields(del).field_count(), 1);
  EXPECT_EQ(del.SerializeAsString(), at_one);
  // Clear also discards unknown fields. Without it the next serialization would still carry the
  // three bytes sent at number 1 beside the new field 2.
  del.Clear();
  del.set_project_id("p");
  EXPECT_EQ(del.SerializeAsString(), Bytes({0x12, 0x01, 'p'}));

  // The policy update names what it changes, zeros and empty records too.
  v1::UpdateAuthenticationPolicyRequest policy;
  policy.set_max_web_session_duration(0);
  // 0x18 is field 3 as a varint. Because the field tracks presence, a duration of 0 is sent and
  // satisfies the rule that at least one field must be provided.
  EXPECT_EQ(policy.SerializeAsString(), Bytes({0x18, 0x00}));
  // Resets the duration so that the next bytes hold the access_key record alone: 0x0A for field 1
  // with wire type 2, and length 0.
  policy.Clear();
  policy.mutable_access_key();
  EXPECT_EQ(policy.SerializeAsString(), Bytes({0x0A, 0x00}));
  v1::AccessKeyQuotaUpdate quota_update;
  quota_update.set_machine_user(0);
  EXPECT_EQ(quota_update.SerializeAsString(), Bytes({0x08, 0x00}));
  v1::AccessKeyQuota quota;
  // The same assignment as on the update record, but without presence a zero is the default and
  // takes no bytes.
  quota.set_machine_user(0);
  EXPECT_EQ(quota.ByteSizeLong(), 0u);

  // Open enumerations: an undeclared number survives a round trip.
  v1::UserRequestSortParams user_sort;
  // Two varint fields: 08 07 sets sort_key to 7 and 10 05 sets sort_dir to 5, while only 0 and 1
  // are declared for both. Proto3 stores such numbers in the field itself, so code that switches
  // over these values needs a branch for others.
  ASSERT_TRUE(user_sort.ParseFromString(Bytes({0x08, 0x07, 0x10, 0x05})));
  EXPECT_EQ(static_cast<int>(user_sort.sort_key()), 7);
  EXPECT_EQ(static_cast<int>(user_sort.sort_dir()), 5);
  EXPECT_EQ(user_sort.SerializeAsString(), Bytes({0x08, 0x07, 0x10, 0x05}));
  v1::RoleMatchCondition condition;
  ASSERT_TRUE(condition.ParseFromString(Bytes({0x08, 0x09})));
  EXPECT_EQ(static_cast<int>(condition.key()), 9);

  // Without the optional first key, the machine user request has no field 5.
  v1::CreateMachineUserRequest machine;
  machine.set_name("ci");
  machine.set_type("service");
  EXPECT_EQ(Json(machine), R"({"name":"ci","type":"service"})");
  // Creating the empty record is visible to the receiver as "accessKey":{}, so code that merely
  // wants to look at the field should use the const accessor and not this one.
  machine.mutable_access_key();
  EXPECT_EQ(Json(machine), R"({"name":"ci","type":"service","accessKey":{}})");

  // Usage counts are 64-bit, written as decimal strings in JSON.
  v1::ClusterUsage usage;
  // JSON numbers are commonly read as doubles, which are exact only up to 2^53, so the protobuf
  // JSON mapping quotes 64-bit integers. The float stays a bare number; 1.5 has an exact binary
  // form, so its printed text does not depend on rounding.
  usage.set_mvk_data_group_count(3);
  usage.set_uptime_hours(1.5f);
  EXPECT_EQ(Json(usage), R"({"mvkDataGroupCount":"3","uptimeHours":1.5})");
  v1::Totals totals;
  totals.set_clusters(-1);
  EXPECT_EQ(Json(totals), R"({"clusters":"-1"})");
}

// The identity-provider records: the request form of a setting does not read
// as its response form, and the one-ofs hold one member.
TEST(PublicAccounts, IdpRecords) {
  v1::OidcSettings request_form;
  request_form.set_issuer("https://idp.example");
  request_form.set_client_secret("s3cret");
  request_form.set_use_user_info_endpoint(true);
  request_form.set_groups_key("groups");
  v1::OidcSettingsResponse response_form;
  // Parsing succeeds although the forms disagree, since a known number with the wrong wire type is
  // treated as an unknown field and not as an error. Only the issuer, number 1 in both, arrives in
  // its place.
  ASSERT_TRUE(response_form.ParseFromString(request_form.SerializeAsString()));
  EXPECT_EQ(response_form.issuer(), "https://idp.example");
  EXPECT_FALSE(response_form.use_user_info_endpoint());  // 3 is the secret's number there
  EXPECT_EQ(response_form.groups_key(), "");             // 4 is a flag there
  // The three are the secret, a string where a flag is expected at 3; the flag, a varint where a
  // string is expected at 4; and groups_key, a string where a flag is expected at 5.
  EXPECT_EQ(response_form.GetReflection()->GetUnknownFields(response_form).field_count(), 3);

  v1::LdapSettings ldap;
  ldap.mutable_user_search()->set_base_dn("dc=example");
  v1::LdapSettingsResponse ldap_response;
  // Unlike the mix-up above, this one leaves no unknown field to notice: both sides expect a
  // message at number 8, so the user search silently becomes the group search.
  ASSERT_TRUE(ldap_response.ParseFromString(ldap.SerializeAsString()));
  EXPECT_FALSE(ldap_response.has_user_search());  // 8 is the group search there
  EXPECT_EQ(ldap_response.group_search().base_dn(), "dc=example");

  v1::CreateIdpRequest create;
  create.set_dex_connector_id("conn-1");
  create.mutable_saml_settings()->set_single_sign_on_url("https://sso.example");
  // Touching a second member of the one-of clears the first, so the SAML URL set just before is
  // gone. Reading the cleared member below is still allowed and gives an empty default message.
  create.mutable_oidc_settings()->set_client_id("agent");
  EXPECT_EQ(create.settings_case(), v1::CreateIdpRequest::kOidcSettings);
  EXPECT_FALSE(create.has_saml_settings());
  EXPECT_EQ(create.saml_settings().single_sign_on_url(), "");
  EXPECT_EQ(create.dex_connector_id(), "conn-1");

  v1::Idp idp;
  EXPECT_EQ(idp.settings_case(), v1::Idp::SETTINGS_NOT_SET);
  // Settings and configuration hold independent one-ofs in different messages, so each can be
  // changed without affecting the other.
  idp.mutable_ldap_settings()->set_port(636);
  idp.mutable_configuration()->mutable_saml_configuration();
  // Replaces the SAML configuration created on the line before, because both belong to the one-of
  // inside IdpConfig. After the round trip only the LDAP member exists.
  idp.mutable_configuration()->mutable_ldap_configuration()->set_guidance_text("bind first");
  EXPECT_EQ(idp.configuration().configuration_case(), v1::IdpConfig::kLdapConfiguration);
  v1::Idp idp_back;
  ASSERT_TRUE(idp_back.ParseFromString(idp.SerializeAsString()));
  EXPECT_EQ(idp_back.settings_case(), v1::Idp::kLdapSettings);
  EXPECT_EQ(idp_back.ldap_settings().port(), 636);
  EXPECT_FALSE(idp_back.configuration().has_saml_configuration());

  // An undeclared status number is kept and printed as its digits.
  v1::Idp status;
  // 0x38 is field 7 as a varint (7 * 8 = 56) and 0x0B is 11, a number beyond EXPIRED, the last
  // declared status with 4. EnumText and the JSON printer both fall back to the number, as text in
  // the first and as a bare number in the second.
  ASSERT_TRUE(status.ParseFromString(Bytes({0x38, 0x0B})));
  EXPECT_EQ(static_cast<int>(status.status()), 11);
  EXPECT_EQ(EnumText(status.status()), "11");
  EXPECT_EQ(Json(status), R"({"status":11})");
  EXPECT_EQ(EnumText(v1::EXPIRED), "EXPIRED");
}

}  // namespace
}  // namespace sentrel::proto::public_accounts
