// The server's private API and the platform's event collector, checked over
// their registered descriptors where a hand-written transcription goes wrong
// silently: counts and declaration order, numbers far apart or out of order,
// presence, one-ofs, the one service with default codes and a binding, the
// message rules and validation marks, the secrets marked in this copy, and
// the few forms that only show in bytes or JSON. Messages are built from
// text through the pool, so only the option headers are included.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "buf/validate/validate.pb.h"
#include "google/api/annotations.pb.h"
#include "sentr/api/field.pb.h"
#include "sentr/api/http.pb.h"

namespace sentrel::proto::private_api_schemas {
namespace {

namespace pb = ::google::protobuf;

// The generated pool holds the descriptors of the generated code linked into this binary and lives
// as long as the process. That is why the lookups below can return references, and why tests may
// hold them without owning anything.
const pb::DescriptorPool& PaPool() { return *pb::DescriptorPool::generated_pool(); }

// The lookup helpers throw where the pool answers null. GoogleTest reports an exception that
// leaves a test body as a failure of that test, so a misspelt or unregistered name ends one test
// with a message instead of a null dereference.
const pb::FileDescriptor& PaFile(const std::string& name) {
  const pb::FileDescriptor* f = PaPool().FindFileByName(name);
  if (f == nullptr) throw std::runtime_error("not registered: " + name);
  return *f;
}

// Takes the full name with its package and no leading dot. A nested message is reached through its
// parent's name.
const pb::Descriptor& PaMessage(const std::string& full_name) {
  const pb::Descriptor* d = PaPool().FindMessageTypeByName(full_name);
  if (d == nullptr) throw std::runtime_error("no message " + full_name);
  return *d;
}

// The field is looked up by its name in the schema, such as page_token, not by its JSON name
// pageToken. A missing message is reported by PaMessage before the field is tried.
const pb::FieldDescriptor& PaField(const std::string& message, const std::string& field) {
  const pb::FieldDescriptor* f = PaMessage(message).FindFieldByName(field);
  if (f == nullptr) throw std::runtime_error("no field " + message + "." + field);
  return *f;
}

// An enumeration nested in a message is named through that message, as in ScopedPermission.Type.
const pb::EnumDescriptor& PaEnum(const std::string& full_name) {
  const pb::EnumDescriptor* e = PaPool().FindEnumTypeByName(full_name);
  if (e == nullptr) throw std::runtime_error("no enum " + full_name);
  return *e;
}

// A method's full name is package, service and method, so Account.GetCurrentUser must be passed
// through P() first.
const pb::MethodDescriptor& PaMethod(const std::string& full_name) {
  const pb::MethodDescriptor* m = PaPool().FindMethodByName(full_name);
  if (m == nullptr) throw std::runtime_error("no method " + full_name);
  return *m;
}

// field(i) runs in declaration order, which need not be numeric order. SearchResourcesRequest
// gives 1, 2, 1021, 1001, 1002, and a comparison with this list therefore pins the order as well
// as the numbers.
std::vector<int> PaNumbers(const std::string& message) {
  const pb::Descriptor& m = PaMessage(message);
  std::vector<int> out;
  for (int i = 0; i < m.field_count(); ++i) out.push_back(m.field(i)->number());
  return out;
}

// A message of the generated pool, filled from its text form.
std::unique_ptr<pb::Message> PaNew(const std::string& type, const std::string& text = "") {
  // The factory owns the prototype. New() makes a separate instance that belongs to the caller,
  // hence the unique_ptr. The generated factory serves types of the generated pool, which is where
  // PaMessage looks.
  const pb::Message* prototype =
      pb::MessageFactory::generated_factory()->GetPrototype(&PaMessage(type));
  std::unique_ptr<pb::Message> m(prototype->New());
  if (!pb::TextFormat::ParseFromString(text, m.get())) {
    throw std::runtime_error("bad text for " + type + ": " + text);
  }
  return m;
}

// Sends a message through its wire form into a new message of the same type. Tests use it to see
// what the bytes carry, since a value held in memory may not be encoded at all.
std::unique_ptr<pb::Message> PaReparse(const pb::Message& m) {
  std::unique_ptr<pb::Message> out(m.New());
  if (!out->ParseFromString(m.SerializeAsString())) throw std::runtime_error("no parse");
  return out;
}

// Prints with the default options: names in lower camel case, enumeration values by name, no white
// space, and fields without presence left out at their default. The JSON expectations in the tests
// are exact strings and depend on this.
std::string PaJson(const pb::Message& m) {
  std::string out;
  if (!pb::util::MessageToJsonString(m, &out).ok()) throw std::runtime_error("no JSON");
  return out;
}

// Ends in a dot so that P() can append a name directly.
constexpr char kPrivate[] = "sentr.api.private.";
// Kept apart from kPrivateFiles because the collector has a package of its own, and the checks
// over the private services do not apply to it.
constexpr char kCollector[] = "kvo-event-collector/kvo_event_collector.proto";

// Qualifies a message, enumeration, service or method of the private package:
// "Account.GetCurrentUser" becomes "sentr.api.private.Account.GetCurrentUser".
std::string P(const std::string& name) { return kPrivate + name; }

// Twelve files that declare thirteen services between them, because notification.proto has two. A
// file added here changes the service total expected in
// OnlyAccountDeclaresCodesAndOnlyGetCurrentUserIsBound.
const std::vector<std::string> kPrivateFiles = {
    "sentr/private/account.proto",       "sentr/private/migrations.proto",
    "sentr/private/estate.proto",        "sentr/private/recommendations.proto",
    "sentr/private/metric.proto",        "sentr/private/tag.proto",
    "sentr/private/activity.proto",      "sentr/private/notification.proto",
    "sentr/private/image_library.proto", "sentr/private/mnex_pipeline.proto",
    "sentr/private/dex.proto",           "sentr/private/catalog.proto",
};

TEST(PrivateApiSchemas, FilesDeclareTheirMessagesEnumerationsAndServices) {
  // What one file should declare. The message and enumeration counts cover top-level declarations,
  // so ScopedPermission.Type, nested in its message, adds nothing to an enumeration count.
  struct Want {
    std::string file;
    int messages, enums;
    std::map<std::string, int> methods;  // service -> method count
  };
  // A new message, enumeration or method in one of these files needs its row changed here.
  // metric.proto has 0 messages because its service takes request and response types from another
  // file.
  const std::vector<Want> wants = {
      {"sentr/private/account.proto", 27, 1, {{"Account", 14}}},
      {"sentr/private/migrations.proto", 23, 1, {{"SentrelMigration", 12}}},
      {"sentr/private/estate.proto", 3, 0, {{"Estate", 1}}},
      {"sentr/private/recommendations.proto", 4, 0, {{"Recommendations", 1}}},
      {"sentr/private/metric.proto", 0, 0, {{"Metric", 5}}},
      {"sentr/private/tag.proto", 5, 0, {{"Tag", 3}}},
      {"sentr/private/activity.proto", 3, 0, {{"Activity", 3}}},
      {"sentr/private/notification.proto",
       9,
       0,
       {{"Notification", 2}, {"NotificationPreferencesManager", 2}}},
      {"sentr/private/image_library.proto", 5, 0, {{"ImageLibrary", 2}}},
      {"sentr/private/mnex_pipeline.proto", 3, 0, {{"MNEXPipeline", 1}}},
      {"sentr/private/dex.proto", 5, 2, {{"KvoDexAPI", 2}}},
      {"sentr/private/catalog.proto", 5, 0, {{"Catalog", 3}}},
      {kCollector, 22, 1, {{"EventCollector", 9}}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    const pb::FileDescriptor& f = PaFile(w.file);
    // The syntax matters to the other tests: in proto3 a scalar field without the optional keyword
    // has no presence and is left out of the bytes at its default value.
    EXPECT_EQ(f.syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f.package(), w.file == kCollector ? "event_collector.v1" : "sentr.api.private");
    EXPECT_EQ(f.message_type_count(), w.messages);
    EXPECT_EQ(f.enum_type_count(), w.enums);
    // Collects each service's name with its method count, so one comparison catches a missing,
    // extra or renamed service as well as a wrong count. The order of the services in the file is
    // not compared.
    std::map<std::string, int> methods;
    for (int s = 0; s < f.service_count(); ++s) {
      methods[f.service(s)->name()] = f.service(s)->method_count();
    }
    EXPECT_EQ(methods, w.methods);
  }
}

// Lists the direct imports, not what those files import in turn. A set is returned because their
// order does not matter to the callers.
std::set<std::string> PaImports(const std::string& file) {
  const pb::FileDescriptor& f = PaFile(file);
  std::set<std::string> out;
  for (int i = 0; i < f.dependency_count(); ++i) out.insert(f.dependency(i)->name());
  return out;
}

// The sets are compared whole, so an import that is added fails here just as one that is dropped
// does.
TEST(PrivateApiSchemas, ImportsOfTheFilesThatTakeOtherLibrariesTypes) {
  EXPECT_EQ(PaImports("sentr/private/migrations.proto"),
            (std::set<std::string>{"sentr/model/migration_complexity.proto",
                                   "sentr/model/migrations.proto"}));
  EXPECT_EQ(PaImports("sentr/private/metric.proto"),
            (std::set<std::string>{"kvo-api-yrle-metric/api.proto"}));
  // Only for the sensitive mark this copy adds.
  EXPECT_EQ(PaImports("sentr/private/dex.proto"), (std::set<std::string>{"sentr/api/field.proto"}));
  EXPECT_EQ(PaImports("sentr/private/mnex_pipeline.proto"),
            (std::set<std::string>{"sentr/api/field.proto"}));
}

// The private Account alone declares default codes and one binding, outside
// "/api/v1/"; every other private service is reached over gRPC only.
TEST(PrivateApiSchemas, OnlyAccountDeclaresCodesAndOnlyGetCurrentUserIsBound) {
  // Counted so that the checks in the loop cannot pass by visiting fewer services than expected.
  int services = 0;
  std::vector<std::string> bound;
  for (const std::string& name : kPrivateFiles) {
    const pb::FileDescriptor& f = PaFile(name);
    for (int s = 0; s < f.service_count(); ++s) {
      const pb::ServiceDescriptor& service = *f.service(s);
      ++services;
      // Compares two truth values, so it fails both when Account lacks the default codes and when
      // another service has them.
      EXPECT_EQ(service.options().HasExtension(sentr::api::http_default),
                service.full_name() == P("Account"))
          << service.full_name();
      for (int i = 0; i < service.method_count(); ++i) {
        if (service.method(i)->options().HasExtension(google::api::http)) {
          bound.push_back(service.method(i)->full_name());
        }
      }
    }
  }
  EXPECT_EQ(services, 13);
  // The whole list is compared, so a second method that gains a binding fails here by its name.
  EXPECT_EQ(bound, (std::vector<std::string>{P("Account.GetCurrentUser")}));
  const google::api::HttpRule& rule =
      PaMethod(P("Account.GetCurrentUser")).options().GetExtension(google::api::http);
  // The verb is part of a one-of in HttpRule. If the rule were bound with another verb, get()
  // would return an empty string and this would fail, so the line pins both the GET and its path.
  EXPECT_EQ(rule.get(), "/api/currentUser");
  EXPECT_EQ(rule.body(), "");
  const auto& defaults =
      PaPool().FindServiceByName(P("Account"))->options().GetExtension(sentr::api::http_default);
  // Gathered in the order of declaration, so the expected list checks order and completeness
  // together. Each entry must be a bare code without a response type of its own.
  std::vector<uint32_t> codes;
  for (const auto& e : defaults.error_codes()) {
    codes.push_back(e.code());
    EXPECT_FALSE(e.has_response_type());
  }
  EXPECT_EQ(codes, (std::vector<uint32_t>{401, 500, 503, 504}));
  const pb::FileDescriptor& collector = PaFile(kCollector);
  // The collector declares a single service, checked in the first test, so service(0) is
  // EventCollector.
  EXPECT_FALSE(collector.service(0)->options().HasExtension(sentr::api::http_default));
}

// The list is written by hand. A new field that holds a secret is not discovered by this test and
// has to be added here to be checked.
TEST(PrivateApiSchemas, SecretsAreMarkedSensitive) {
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"VerifyAPIKeyRequest", "api_key"},
      {"CheckAuthorizationRequest", "api_key"},
      {"GetCurrentAESKeyResponse", "aes_key"},
      {"GetLangflowSecretKeyResponse", "secret_key"},
      {"ConnectorInfo", "config"},
  };
  for (const auto& [message, field] : secrets) {
    // GetExtension returns the option's default when the option is not set, so no HasExtension
    // check is needed before it.
    EXPECT_TRUE(PaField(P(message), field).options().GetExtension(sentr::api::sensitive))
        << message << "." << field;
  }
  // The credential's other member is an id, not a secret.
  EXPECT_FALSE(PaField(P("CheckAuthorizationRequest"), "user_id")
                   .options()
                   .GetExtension(sentr::api::sensitive));
}

// Pins numbers by position and by name, then the spelling of an enumeration whose value names
// reach JSON clients unchanged.
TEST(PrivateApiSchemas, AccountNumbersAndTheLowerCaseScopeType) {
  // The number jumps from 1 to 7. Closing the gap would still compile, but peers using the
  // published numbers would no longer find the field.
  EXPECT_EQ(PaNumbers(P("GetUserPermissionsResponse")), (std::vector<int>{1, 7}));
  EXPECT_EQ(PaNumbers(P("ListProjectsRequest")), (std::vector<int>{1, 2, 3}));
  // The number list above cannot show two fields that have changed places: 1, 2, 3 would still
  // match. Fixing page_token at 2 by name closes that gap.
  EXPECT_EQ(PaField(P("ListProjectsRequest"), "page_token").number(), 2);
  EXPECT_EQ(PaField(P("ListProjectsResponse"), "next_page_token").number(), 2);
  EXPECT_EQ(PaField(P("ListProjectsRequest"), "page_size").type(),
            pb::FieldDescriptor::TYPE_UINT32);

  const pb::EnumDescriptor& type = PaEnum(P("ScopedPermission.Type"));
  // An ASSERT, because the value(i) calls below need three values to exist.
  ASSERT_EQ(type.value_count(), 3);
  // Value names appear in JSON exactly as declared, so changing these to upper case would change
  // the JSON text, as the expected "type":"organization" shows.
  EXPECT_EQ(type.value(0)->name(), "unknown");
  EXPECT_EQ(type.value(1)->name(), "organization");
  EXPECT_EQ(type.value(2)->name(), "project");
  EXPECT_EQ(PaJson(*PaNew(P("ScopedPermission"), "type: organization scope: \"o1\"")),
            R"({"type":"organization","scope":"o1"})");
  EXPECT_EQ(PaJson(*PaNew(P("GetUserPermissionsResponse"), "authorized_project_ids: \"p\"")),
            R"({"authorizedProjectIds":["p"]})");
  // Field 7 right after field 1 on the wire: tag 0x3a.
  EXPECT_EQ(
      PaNew(P("GetUserPermissionsResponse"), "authorized_project_ids: \"p\"")->SerializeAsString(),
      std::string("\x3a\x01p", 3));

  // Zero is what an unset field of this type reads as. Values of a top-level enumeration are names
  // in the package itself, which is why a prefix such as VERIFY_ keeps them from clashing with
  // others.
  EXPECT_EQ(PaEnum(P("VerifyAPIKeyResult")).FindValueByNumber(0)->name(), "VERIFY_UNKNOWN");
  EXPECT_EQ(PaEnum(P("VerifyAPIKeyResult")).value_count(), 7);
  EXPECT_EQ(PaEnum(P("CheckAuthorizationResponse.Result")).FindValueByNumber(6)->name(),
            "NOT_FOUND");
}

// Checks presence twice: first from the descriptors, then by sending empty values through the wire
// form.
TEST(PrivateApiSchemas, PresenceOfTheAccountFields) {
  // The fields of each message are listed in declaration order, because the loop below collects
  // them in that order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> present = {
      {"VerifyAPIKeyResponse", {"organization_id", "user_id", "user_name", "user_email", "key_id"}},
      {"CheckAuthorizationResponse", {"key_id"}},
      {"HttpRequestContext", {"body"}},
  };
  for (const auto& [message, fields] : present) {
    const pb::Descriptor& m = PaMessage(P(message));
    std::vector<std::string> with;
    for (int i = 0; i < m.field_count(); ++i) {
      // Message fields and members of a one-of have presence without the optional keyword, so both
      // are filtered out. What remains are scalars declared optional. For those
      // real_containing_oneof() is null, since the one-of that the compiler makes for them is
      // synthetic.
      if (m.field(i)->has_presence() && m.field(i)->real_containing_oneof() == nullptr &&
          m.field(i)->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        with.push_back(m.field(i)->name());
      }
    }
    // Equality of the whole list also catches a field that has become optional without being
    // listed above.
    EXPECT_EQ(with, fields) << message;
  }
  EXPECT_TRUE(PaField(P("VerifyAPIKeyResponse"), "organization_id").options().deprecated());

  // Set to the empty text or bytes: encoded, and read back as present.
  const std::vector<std::pair<std::string, std::string>> empties = {
      {"VerifyAPIKeyResponse", "key_id"},
      {"VerifyAPIKeyResponse", "user_id"},
      {"CheckAuthorizationResponse", "key_id"},
      {"HttpRequestContext", "body"},
  };
  for (const auto& [message, field] : empties) {
    SCOPED_TRACE(message + "." + field);
    // Naming the field in the text form marks it as present even though its value is empty.
    auto set = PaNew(P(message), field + ": \"\"");
    auto back = PaReparse(*set);
    const pb::FieldDescriptor* f = &PaField(P(message), field);
    EXPECT_TRUE(back->GetReflection()->HasField(*back, f));
    // The control case: the same message with nothing set must come back without the field,
    // otherwise HasField above would prove nothing.
    auto unset = PaReparse(*PaNew(P(message)));
    EXPECT_FALSE(unset->GetReflection()->HasField(*unset, f));
    // One byte of tag and one byte of length 0. A one-byte tag also means that the field's number
    // is 15 or less; from 16 on the tag takes two bytes and the size would be 3.
    EXPECT_EQ(set->SerializeAsString().size(), 2u);
  }
}

// A request names who is asking in one group and what is asked for in the other. The test covers
// the declaration, decoding, setting a second member, and a group left empty.
TEST(PrivateApiSchemas, CheckAuthorizationHoldsOneCredentialAndOneContext) {
  const pb::Descriptor& m = PaMessage(P("CheckAuthorizationRequest"));
  // Real one-ofs come before synthetic ones in a descriptor, so with a count of 2 the indexes 0
  // and 1 used below both refer to declared groups.
  ASSERT_EQ(m.real_oneof_decl_count(), 2);
  EXPECT_EQ(m.oneof_decl(0)->name(), "credential");
  EXPECT_EQ(m.oneof_decl(1)->name(), "authorization_context");
  EXPECT_EQ(PaField(P("CheckAuthorizationRequest"), "user_id").containing_oneof(), m.oneof_decl(0));
  EXPECT_EQ(PaField(P("CheckAuthorizationRequest"), "http_request").containing_oneof(),
            m.oneof_decl(1));

  // Decoding keeps the last member of a group that the bytes set.
  const std::string bytes =
      PaNew(P("CheckAuthorizationRequest"), "api_key: \"k\"")->SerializeAsString() +
      PaNew(P("CheckAuthorizationRequest"), "user_id: \"u\" http_request { method: \"GET\" }")
          ->SerializeAsString();
  // Two encodings joined end to end decode as one merged message. api_key is read first, then
  // user_id from the second part takes its place in the credential group, while http_request fills
  // the other group.
  auto back = PaNew(P("CheckAuthorizationRequest"));
  ASSERT_TRUE(back->ParseFromString(bytes));
  const pb::Reflection& r = *back->GetReflection();
  EXPECT_EQ(r.GetOneofFieldDescriptor(*back, m.oneof_decl(0))->name(), "user_id");
  EXPECT_FALSE(r.HasField(*back, m.FindFieldByName("api_key")));
  EXPECT_EQ(r.GetOneofFieldDescriptor(*back, m.oneof_decl(1))->name(), "http_request");

  // Setting the other member clears the first.
  auto set = PaNew(P("CheckAuthorizationRequest"), "api_key: \"k\"");
  // Goes through reflection because no generated class of the private API is included here.
  set->GetReflection()->SetString(set.get(), m.FindFieldByName("user_id"), "u");
  EXPECT_FALSE(set->GetReflection()->HasField(*set, m.FindFieldByName("api_key")));
  // Tag 0x12 is field 2 with a length (2 * 8 + 2 = 18), followed by length 1 and "u". Nothing of
  // api_key is left in the bytes.
  EXPECT_EQ(set->SerializeAsString(), std::string("\x12\x01u", 3));

  // An empty message still selects its one-of: permission is encoded with length 0 and is found
  // again after decoding. The credential group has no member set, which reflection reports as a
  // null descriptor.
  auto none = PaReparse(*PaNew(P("CheckAuthorizationRequest"), "permission {}"));
  EXPECT_EQ(none->GetReflection()->GetOneofFieldDescriptor(*none, m.oneof_decl(0)), nullptr);
  EXPECT_EQ(none->GetReflection()->GetOneofFieldDescriptor(*none, m.oneof_decl(1))->name(),
            "permission");
}

// Compares the rules as text; the expressions are not evaluated here. For a resource type of 7 the
// membership test is true, its negation false, and the rule yields true without a project. For a
// type outside the list, the project id must not be empty.
TEST(PrivateApiSchemas, TagRequestsCarryTheProjectRule) {
  struct Want {
    std::string message, text;
  };
  // The messages are part of what a caller reads on a refusal, and they differ: one request names
  // its field project_id, the other two prj_id.
  const std::vector<Want> wants = {
      {"SetResourceTagsRequest", "project_id is required"},
      {"ListResourceTagsRequest", "prj_id is required"},
      {"SearchResourcesRequest", "prj_id is required for project-scoped resource types"},
  };
  // The search rule alone asks has(this.prj_id) first. That goes with the presence of prj_id in
  // that request, which the next test pins.
  const std::map<std::string, std::string> expressions = {
      {"SetResourceTagsRequest",
       "!(this.resource_type in [7, 8, 10, 11]) ? this.project_id != '' : true"},
      {"ListResourceTagsRequest",
       "!(this.resource_type in [7, 8, 10, 11]) ? this.prj_id != '' : true"},
      {"SearchResourcesRequest",
       "!(this.resource_type in [7, 8, 10, 11]) ? (has(this.prj_id) && this.prj_id != '') : "
       "true"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.message);
    const auto& rules = PaMessage(P(w.message)).options().GetExtension(buf::validate::message);
    // GetExtension gives an empty default when a message has no rules, so this ASSERT has to come
    // before cel(0) is read.
    ASSERT_EQ(rules.cel_size(), 1);
    EXPECT_EQ(rules.cel(0).id(), "check_project_id");
    EXPECT_EQ(rules.cel(0).message(), w.text);
    EXPECT_EQ(rules.cel(0).expression(), expressions.at(w.message));
  }
  // The four numbers are the types that are not project-scoped.
  const pb::EnumDescriptor& types = PaEnum("sentr.model.TaggedResourceType");
  // The expressions hold bare numbers. If the shared model renumbered its types, the rules would
  // still compile but exempt other types, so the names behind the numbers are fixed here.
  EXPECT_EQ(types.FindValueByNumber(7)->name(), "imageRepository");
  EXPECT_EQ(types.FindValueByNumber(8)->name(), "imageTag");
  EXPECT_EQ(types.FindValueByNumber(10)->name(), "aiModel");
  EXPECT_EQ(types.FindValueByNumber(11)->name(), "modelServerCluster");
}

// Covers the tag listings: numbers in declaration order, which project fields can be told apart
// from unset, and how page indexes of 0 travel.
TEST(PrivateApiSchemas, TagPagingSearchTextAndProjectPresence) {
  EXPECT_EQ(PaNumbers(P("SearchResourcesRequest")), (std::vector<int>{1, 2, 1021, 1001, 1002}));
  EXPECT_EQ(PaNumbers(P("ListResourceTagsRequest")), (std::vector<int>{1, 2, 3, 1001, 1002}));
  // The same field name behaves differently in the two requests: a search can tell an absent
  // prj_id from an empty one, a listing of tags cannot.
  EXPECT_TRUE(PaField(P("SearchResourcesRequest"), "prj_id").has_presence());
  EXPECT_FALSE(PaField(P("ListResourceTagsRequest"), "prj_id").has_presence());
  EXPECT_FALSE(PaField(P("SetResourceTagsRequest"), "project_id").has_presence());
  EXPECT_TRUE(PaField(P("SearchResourcesRequest"), "q")
                  .options()
                  .GetExtension(sentr::api::field_behavior)
                  .required());
  for (const std::string response : {"ListResourceTagsResponse", "SearchResourcesResponse"}) {
    SCOPED_TRACE(response);
    EXPECT_EQ(PaNumbers(P(response)), (std::vector<int>{1, 1003, 1004, 1005}));
    // A next page 0 is a next page; a total of 0 is not encoded.
    auto m = PaReparse(*PaNew(P(response), "next_page_index: 0 total_items: 0"));
    EXPECT_TRUE(m->GetReflection()->HasField(*m, &PaField(P(response), "next_page_index")));
    EXPECT_FALSE(m->GetReflection()->HasField(*m, &PaField(P(response), "prev_page_index")));
    // The tag d8 3e is the varint 8024, which is 1003 * 8 with wire type 0, so the three bytes are
    // field 1003 with value 0. total_items was set to 0 in the text but adds no bytes, since it
    // has no presence.
    EXPECT_EQ(m->SerializeAsString(), std::string("\xd8\x3e\x00", 3));
  }
}

// Checks which migration methods stream, which types they share, and the declaration order of the
// work-list messages.
TEST(PrivateApiSchemas, MigrationStreamsAndWorkListOrder) {
  const pb::ServiceDescriptor& s = *PaPool().FindServiceByName(P("SentrelMigration"));
  std::vector<std::string> streams;
  for (int i = 0; i < s.method_count(); ++i) {
    // No migration method takes a stream from the client. The server-streaming ones are gathered
    // by name in declaration order, so turning a method into a stream, or back, changes the list.
    EXPECT_FALSE(s.method(i)->client_streaming()) << s.method(i)->name();
    if (s.method(i)->server_streaming()) streams.push_back(s.method(i)->name());
  }
  EXPECT_EQ(streams,
            (std::vector<std::string>{"GetAssessmentExtractedDDLStream", "GetExtractedSchema",
                                      "GetMigrationApplicationSqlFile"}));
  const pb::MethodDescriptor& once = PaMethod(P("SentrelMigration.GetAssessmentExtractedDDL"));
  const pb::MethodDescriptor& stream =
      PaMethod(P("SentrelMigration.GetAssessmentExtractedDDLStream"));
  // A pool holds one descriptor per type, so equal pointers mean the very same message, not merely
  // one of the same shape.
  EXPECT_EQ(once.input_type(), stream.input_type());
  EXPECT_EQ(once.output_type(), stream.output_type());
  EXPECT_EQ(PaMethod(P("SentrelMigration.AddActiveMigration")).output_type(),
            PaMethod(P("SentrelMigration.RemoveActiveMigration")).output_type());

  // Work-list responses precede their requests; the instance details too.
  const auto index = [](const std::string& name) { return PaMessage(P(name)).index(); };
  EXPECT_EQ(index("GetExtractionsToAssessResponse") + 1, index("GetExtractionsToAssessRequest"));
  EXPECT_EQ(index("GetQueryResultsToAssessResponse") + 1, index("GetQueryResultsToAssessRequest"));
  EXPECT_EQ(index("GetInstanceDetailsResponse") + 1, index("GetInstanceDetailsRequest"));

  // float and double have different wire types, so the precision chosen here is part of the wire
  // format.
  EXPECT_EQ(PaField(P("AssessedIncompatibleFeature"), "average_conversion_hours").type(),
            pb::FieldDescriptor::TYPE_FLOAT);
  EXPECT_EQ(PaField(P("GetExtractionsToAssessRequest"), "limit").type(),
            pb::FieldDescriptor::TYPE_UINT32);
  // Both lists must use one message type. Two look-alike types would encode the same and only show
  // up in code that handles them together.
  EXPECT_EQ(PaField(P("AssessmentDetails"), "compatible_features").message_type(),
            PaField(P("AssessmentDetails"), "incompatible_features").message_type());
  EXPECT_EQ(
      PaField(P("StoreDBAssessmentRequest"), "database_features_used").message_type()->full_name(),
      "sentr.model.OracleDatabaseFeatureUsed");
  EXPECT_EQ(PaField(P("GetAssessmentDBQueryResultsResponse"), "query_results")
                .message_type()
                ->file()
                ->name(),
            "sentr/model/migrations.proto");
  // The prefix is needed because the values of a top-level enumeration share the package's scope
  // with those of its other top-level enumerations.
  EXPECT_EQ(PaEnum(P("ResponseStatus")).FindValueByNumber(0)->name(), "MIG_RESP_UNKNOWN");
}

// The private Metric service declares no messages of its own. Its requests and responses must be
// the metric API's types, found by name and by the file that declares them.
TEST(PrivateApiSchemas, MetricTakesTheMetricApiMessages) {
  const pb::ServiceDescriptor& s = *PaPool().FindServiceByName(P("Metric"));
  ASSERT_EQ(s.method_count(), 5);
  for (int i = 0; i < s.method_count(); ++i) {
    const pb::MethodDescriptor& m = *s.method(i);
    SCOPED_TRACE(m.name());
    // The expected type follows from the method's name: ListSeries must take
    // metric.api.v1.ListSeriesRequest and return metric.api.v1.ListSeriesResponse. A new method
    // that breaks this naming fails here.
    EXPECT_EQ(m.input_type()->full_name(), "metric.api.v1." + m.name() + "Request");
    EXPECT_EQ(m.output_type()->full_name(), "metric.api.v1." + m.name() + "Response");
    EXPECT_EQ(m.input_type()->file()->name(), "kvo-api-yrle-metric/api.proto");
    EXPECT_FALSE(m.server_streaming());
  }
  // The two methods the metric service offers too take the very same types.
  const pb::ServiceDescriptor* platform = PaPool().FindServiceByName("metric.v1.Metric");
  ASSERT_NE(platform, nullptr);
  for (const std::string name : {"ListRangeSeries", "ListSeries"}) {
    const pb::MethodDescriptor* theirs = platform->FindMethodByName(name);
    ASSERT_NE(theirs, nullptr) << name;
    // Pointer equality again: both services refer to one descriptor, so a message built for one
    // can be passed to the other without conversion.
    EXPECT_EQ(theirs->input_type(), s.FindMethodByName(name)->input_type());
    EXPECT_EQ(theirs->output_type(), s.FindMethodByName(name)->output_type());
  }
}

// Two messages are named GUC, one private and one public, and the estate's response must use the
// private one. In the byte check, 0x20 is the tag of field 4 as a varint, and only the flag is
// encoded; the empty current_value leaves no trace.
TEST(PrivateApiSchemas, PrivateGucIsItsOwnType) {
  const pb::Descriptor& guc = PaMessage(P("GUC"));
  EXPECT_EQ(guc.field_count(), 4);
  EXPECT_EQ(guc.file()->name(), "sentr/private/estate.proto");
  const pb::Descriptor* public_guc = PaPool().FindMessageTypeByName("sentr.api.v1.GUC");
  ASSERT_NE(public_guc, nullptr);
  // Compares addresses, which differ whenever the types differ, even if their fields were the
  // same.
  EXPECT_NE(&guc, public_guc);
  EXPECT_EQ(PaField(P("GetInstanceDetailsResponse"), "gucs").message_type(), &guc);
  // current_value_set keeps an empty current value apart from none.
  EXPECT_EQ(PaNew(P("GUC"), "current_value: \"\" current_value_set: true")->SerializeAsString(),
            std::string("\x20\x01", 2));
  // A nested enumeration's values are scoped to the enclosing message, so a plain UNKNOWN is
  // possible here without a prefix.
  EXPECT_EQ(PaEnum(P("HealthScoreSortParams.SortDir")).FindValueByNumber(0)->name(), "UNKNOWN");
}

// These listings page in two ways: by token for users and by index for pipelines. Their numbers
// and their presence follow different patterns, so each is pinned separately.
TEST(PrivateApiSchemas, PagingOfTheNotificationAndPipelineListings) {
  EXPECT_EQ(PaNumbers(P("ListUsersMatchingNotificationPreferencesRequest")),
            (std::vector<int>{1, 2, 3, 1011, 1012}));
  EXPECT_EQ(PaNumbers(P("ListUsersMatchingNotificationPreferencesResponse")),
            (std::vector<int>{1, 1013, 1014}));
  const std::string response = P("ListUsersMatchingNotificationPreferencesResponse");
  // The two tokens are not alike: an empty next_page_token cannot be told from an unset one, while
  // prev_page_token has presence.
  EXPECT_FALSE(PaField(response, "next_page_token").has_presence());
  auto m = PaReparse(*PaNew(response, "next_page_token: \"\" prev_page_token: \"\""));
  EXPECT_TRUE(m->GetReflection()->HasField(*m, &PaField(response, "prev_page_token")));
  // Both tokens were set to empty text, yet one field is encoded. The tag b2 3f is the varint
  // 8114, or 1014 * 8 + 2, which is prev_page_token with length 0; field 1013 is left out.
  EXPECT_EQ(m->SerializeAsString(), std::string("\xb2\x3f\x00", 3));

  EXPECT_EQ(PaNumbers(P("ListPipelinesWithModelIDRequest")), (std::vector<int>{1, 1001, 1002}));
  EXPECT_EQ(PaNumbers(P("ListPipelinesWithModelIDResponse")),
            (std::vector<int>{1, 1001, 1002, 1003}));
  // Here next_page_index is 1001, whereas the tag listings encode theirs as 1003. Copying the
  // numbers from one listing to the other would give a schema that compiles and decodes wrongly.
  EXPECT_EQ(PaField(P("ListPipelinesWithModelIDResponse"), "next_page_index").number(), 1001);
  EXPECT_TRUE(PaField(P("ListPipelinesWithModelIDResponse"), "next_page_index").has_presence());
  EXPECT_TRUE(PaField(P("ListPipelinesWithModelIDResponse"), "prev_page_index").has_presence());
  EXPECT_FALSE(PaField(P("ListPipelinesWithModelIDResponse"), "total_items").has_presence());
  EXPECT_EQ(PaField(P("ListPipelinesWithModelIDResponse"), "total_items").number(), 1003);

  // Profile data and image URLs are maps of text to text.
  for (const auto& [message, field] : std::vector<std::pair<std::string, std::string>>{
           {"UserProfile", "profile_data"}, {"ImageTag", "urls"}}) {
    const pb::FieldDescriptor& f = PaField(P(message), field);
    // An ASSERT, because map_key() and map_value() have a meaning for the entry type of a map
    // field only.
    ASSERT_TRUE(f.is_map()) << field;
    EXPECT_EQ(f.message_type()->map_key()->type(), pb::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(f.message_type()->map_value()->type(), pb::FieldDescriptor::TYPE_STRING);
  }
}

// Covers the naming habit of the dex service and the validation marks of the catalog, then
// confirms that the dex requests carry no such marks.
TEST(PrivateApiSchemas, DexNamesAndCatalogValidation) {
  const pb::ServiceDescriptor& dex = *PaPool().FindServiceByName(P("KvoDexAPI"));
  for (int i = 0; i < dex.method_count(); ++i) {
    // Short names are built from the method: ListConnectors takes ListConnectorsReq and returns
    // ListConnectorsResp, unlike the Request and Response endings of the metric types.
    EXPECT_EQ(dex.method(i)->input_type()->name(), dex.method(i)->name() + "Req");
    EXPECT_EQ(dex.method(i)->output_type()->name(), dex.method(i)->name() + "Resp");
  }
  EXPECT_EQ(PaField(P("ListConnectorsResp"), "total_count").type(),
            pb::FieldDescriptor::TYPE_INT32);

  // True when the field carries validation rules and they mark it as required. A field with other
  // rules but no required mark gives false, the same as a field without rules.
  const auto rule = [](const std::string& message, const std::string& field) {
    const pb::FieldOptions& o = PaField(P(message), field).options();
    return o.HasExtension(buf::validate::field) && o.GetExtension(buf::validate::field).required();
  };
  const std::vector<std::pair<std::string, std::string>> required = {
      {"IsAuthorizedRequest", "user_id"},
      {"IsAuthorizedRequest", "action"},
      {"IsAuthorizedRequest", "object"},
      {"CreateIcebergObjectRequest", "creator_id"},
      {"CreateIcebergObjectRequest", "object"},
      {"CreateIcebergObjectRequest", "parent"},
      {"IcebergObject", "id"},
      {"IcebergObject", "type"},
      {"DeleteIcebergObjectRequest", "object"},
  };
  for (const auto& [message, field] : required) EXPECT_TRUE(rule(message, field)) << field;
  // The control case: if the lambda answered true for every field, this line would fail.
  EXPECT_FALSE(rule("IcebergObject", "project_id"));
  const pb::FieldDescriptor& parent = PaField(P("CreateIcebergObjectRequest"), "parent");
  // An optional scalar or message sits in a synthetic one-of that containing_oneof() reports and
  // real_containing_oneof() hides. The pair of checks shows that parent has the keyword, which
  // has_presence() could not show if parent is a message field.
  EXPECT_NE(parent.containing_oneof(), nullptr);  // declared optional
  EXPECT_EQ(parent.real_containing_oneof(), nullptr);
  // is_authorized has no presence, so false takes no bytes. On the wire a refusal and an untouched
  // response are the same, and a reader gets false from both.
  EXPECT_EQ(PaNew(P("IsAuthorizedResponse"), "is_authorized: false")->ByteSizeLong(), 0u);
  for (const std::string m : {"GetConnectorReq", "ListConnectorsReq"}) {
    const pb::Descriptor& d = PaMessage(P(m));
    // Looks for rules on the message and on each of its fields, since either place could hold
    // them.
    EXPECT_FALSE(d.options().HasExtension(buf::validate::message)) << m;
    for (int i = 0; i < d.field_count(); ++i) {
      EXPECT_FALSE(d.field(i)->options().HasExtension(buf::validate::field)) << m;
    }
  }
}

// Compares the collector's enumerations with the shared model's, sends a number the enumeration
// does not know through the wire form, and lists exactly which methods are deprecated.
TEST(PrivateApiSchemas, EventCollectorEnumerationsAndDeprecatedMethods) {
  const pb::EnumDescriptor& action = PaEnum("event_collector.v1.Action.ActionType");
  // Thirteen values with the last one numbered 12. The count together with the last name and
  // number shows a value that was added at the end or dropped.
  EXPECT_EQ(action.value_count(), 13);
  EXPECT_EQ(action.value(action.value_count() - 1)->name(), "RESUMED");
  EXPECT_EQ(action.value(action.value_count() - 1)->number(), 12);
  EXPECT_EQ(action.FindValueByName("CUSTOM"), nullptr);
  // The shared model's action has CUSTOM 13 more.
  EXPECT_EQ(PaEnum("sentr.model.ActivityAction.ActionType").FindValueByNumber(13)->name(),
            "CUSTOM");
  const pb::EnumDescriptor& order = PaEnum("event_collector.v1.Order");
  // ASC is zero, so a field of this type that was not set reads as ascending.
  EXPECT_EQ(order.FindValueByNumber(0)->name(), "ASC");
  EXPECT_EQ(order.FindValueByNumber(1)->name(), "DESC");

  // A type number the enumeration lacks survives decoding and re-encoding.
  auto a = PaNew("event_collector.v1.Action", "type: 13");
  auto back = PaReparse(*a);
  // GetEnumValue reads the plain number. 13 has no name in this enumeration, and proto3 keeps such
  // a value in the field itself. It is the number CUSTOM has in the shared model, so an action
  // sent with that number is not lost.
  EXPECT_EQ(
      back->GetReflection()->GetEnumValue(*back, &PaField("event_collector.v1.Action", "type")),
      13);
  EXPECT_EQ(back->SerializeAsString(), a->SerializeAsString());

  const pb::ServiceDescriptor& s = *PaPool().FindServiceByName("event_collector.v1.EventCollector");
  // Keyed by method name, with the short names of the request and response types. The comparison
  // below covers the whole map, so deprecating another method, or lifting a deprecation, fails.
  std::map<std::string, std::pair<std::string, std::string>> deprecated;
  for (int i = 0; i < s.method_count(); ++i) {
    const pb::MethodDescriptor& m = *s.method(i);
    EXPECT_FALSE(m.options().HasExtension(google::api::http)) << m.name();
    if (m.options().deprecated()) {
      deprecated[m.name()] = {m.input_type()->name(), m.output_type()->name()};
    }
  }
  EXPECT_EQ(deprecated, (std::map<std::string, std::pair<std::string, std::string>>{
                            {"AddEvent", {"Event", "Empty"}},
                            {"GetEvents", {"Search", "Events"}},
                            {"ListMetadata", {"ListMetadataRequest", "ListMetadataResponse"}}}));
  // Index 6 is the seventh of the nine methods; the map above is sorted by name and would not show
  // a change of position.
  EXPECT_EQ(s.method(6)->name(), "AddEvent");
  EXPECT_TRUE(PaField("event_collector.v1.Metadata", "names").options().deprecated());
  // No field tracks presence outside messages.
  const pb::FileDescriptor& f = PaFile(kCollector);
  for (int i = 0; i < f.message_type_count(); ++i) {
    const pb::Descriptor& m = *f.message_type(i);
    for (int j = 0; j < m.field_count(); ++j) {
      // Message fields have presence in any case and are skipped. A scalar that gains the optional
      // keyword, or moves into a one-of, would have presence and fail the next check. Messages
      // nested inside others are not visited.
      if (m.field(j)->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      EXPECT_FALSE(m.field(j)->has_presence()) << m.field(j)->full_name();
    }
  }
}

}  // namespace
}  // namespace sentrel::proto::private_api_schemas
