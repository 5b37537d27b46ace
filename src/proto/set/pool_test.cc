// Conventions that hold across the whole public schema set, checked over the
// registered descriptors rather than file by file: a schema transcribed by
// hand breaks them silently (a secret left unmarked reaches the logs, a
// binding names a field that does not exist, a file compiles for speed it
// never needs).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "google/api/annotations.pb.h"
#include "proto/accounts_proto_files.h"
#include "proto/ai_applications_proto_files.h"
#include "proto/browsing_proto_files.h"
#include "proto/dataplane_proto_files.h"
#include "proto/metrics_migration_proto_files.h"
#include "proto/platform_provisioning_proto_files.h"
#include "proto/private_api_proto_files.h"
#include "proto/provisioning_proto_files.h"
#include "proto/public_base_proto_files.h"
#include "proto/published_proto_files.h"
#include "proto/set/protoset.h"
#include "sentr/api/field.pb.h"
#include "sentr/api/http.pb.h"

namespace sentrel::proto::set {
namespace {

namespace pb = ::google::protobuf;

const pb::FileDescriptor& File(std::string_view name) {
  const pb::FileDescriptor* f =
      pb::DescriptorPool::generated_pool()->FindFileByName(std::string(name));
  if (f == nullptr) throw std::runtime_error("not registered: " + std::string(name));
  return *f;
}

void CollectFields(const pb::Descriptor& m, std::vector<const pb::FieldDescriptor*>* out) {
  for (int i = 0; i < m.field_count(); ++i) out->push_back(m.field(i));
  for (int i = 0; i < m.nested_type_count(); ++i) CollectFields(*m.nested_type(i), out);
}

std::vector<const pb::FieldDescriptor*> Fields(const pb::FileDescriptor& file) {
  std::vector<const pb::FieldDescriptor*> out;
  for (int i = 0; i < file.message_type_count(); ++i) CollectFields(*file.message_type(i), &out);
  return out;
}

// The files this schema set adds, whose generated code only has to exist:
// compiled for size. (buf/validate/validate.proto declares option types and
// is compiled for speed: see OptionTypesHaveGeneratedParsers.)
std::vector<std::string_view> CarriedFiles() {
  std::vector<std::string_view> files(proto::kPublicBaseProtoFiles.begin(),
                                      proto::kPublicBaseProtoFiles.end());
  files.insert(files.end(), proto::kProvisioningProtoFiles.begin(),
               proto::kProvisioningProtoFiles.end());
  files.insert(files.end(), proto::kBrowsingProtoFiles.begin(), proto::kBrowsingProtoFiles.end());
  files.insert(files.end(), proto::kAccountsProtoFiles.begin(), proto::kAccountsProtoFiles.end());
  files.insert(files.end(), proto::kAiApplicationsProtoFiles.begin(),
               proto::kAiApplicationsProtoFiles.end());
  files.insert(files.end(), proto::kPlatformProvisioningProtoFiles.begin(),
               proto::kPlatformProvisioningProtoFiles.end());
  files.insert(files.end(), proto::kMetricsMigrationProtoFiles.begin(),
               proto::kMetricsMigrationProtoFiles.end());
  files.insert(files.end(), proto::kPrivateApiProtoFiles.begin(),
               proto::kPrivateApiProtoFiles.end());
  files.insert(files.end(), proto::kDataplaneProtoFiles.begin(), proto::kDataplaneProtoFiles.end());
  return files;
}

// First, and without building a descriptor: the pool parses a file's options
// while it builds that file's descriptor, under its lock. An option whose
// type is compiled for size parses by reflection, which asks the pool for the
// type's descriptor and deadlocks the first lookup of any file that sets it.
TEST(ProtoSet, OptionTypesHaveGeneratedParsers) {
  pb::DescriptorDatabase* db = pb::DescriptorPool::internal_generated_database();
  int option_types = 0;
  for (std::string_view name : AllFiles()) {
    pb::FileDescriptorProto file;
    ASSERT_TRUE(db->FindFileByName(std::string(name), &file)) << name;
    for (const auto& ext : file.extension()) {
      if (ext.extendee().rfind(".google.protobuf.", 0) != 0 ||
          ext.extendee().find("Options") == std::string::npos ||
          ext.type() != pb::FieldDescriptorProto::TYPE_MESSAGE) {
        continue;
      }
      pb::FileDescriptorProto type_file;
      ASSERT_TRUE(db->FindFileContainingSymbol(ext.type_name().substr(1), &type_file))
          << ext.type_name();
      EXPECT_NE(type_file.options().optimize_for(), pb::FileOptions::CODE_SIZE)
          << name << ": option " << ext.name() << " has type " << ext.type_name() << " of "
          << type_file.name() << ", compiled for size";
      ++option_types;
    }
  }
  EXPECT_GE(option_types, 5);  // sentr.api's, buf.validate's and google.api.http at least
}

TEST(ProtoSet, EveryFileIsRegistered) {
  EXPECT_NO_THROW(CheckRegistered());
  // The published imports too, and every public file belongs to the whole set.
  for (std::string_view f : proto::kPublishedProtoFiles) {
    EXPECT_NE(std::find(AllFiles().begin(), AllFiles().end(), f), AllFiles().end()) << f;
  }
  for (std::string_view f : PublicApiFiles()) {
    EXPECT_NE(std::find(AllFiles().begin(), AllFiles().end(), f), AllFiles().end()) << f;
  }
}

// Every schema file under proto/ belongs to the set that the start-up check
// covers, except those of other protocols, which their own libraries compile
// and register.
const std::map<std::string, std::string> kOutsideTheSet = {
    {"opentelemetry/", "the telemetry export protocol of the collector layer (src/platform)"},
    {"grpc/", "the server reflection protocol of the gRPC server layer (src/platform/grpcserver)"},
    {"spiffe/", "the workload API that the SPIFFE client library speaks (src/link/spiffe)"},
    {"sentrel/testing/",
     "a test schema of the redacting logger's own tests (src/carried/skeleton)"},
};

TEST(ProtoSet, EverySchemaFileUnderProtoIsInTheSet) {
  const std::filesystem::path root = SENTREL_PROTO_DIR;
  std::string missing;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".proto") continue;
    const std::string name = entry.path().lexically_relative(root).generic_string();
    if (std::any_of(kOutsideTheSet.begin(), kOutsideTheSet.end(),
                    [&](const auto& dir) { return name.rfind(dir.first, 0) == 0; })) {
      continue;
    }
    ++files;
    if (std::find(AllFiles().begin(), AllFiles().end(), name) == AllFiles().end()) {
      missing += " " + name;
    }
  }
  EXPECT_EQ(missing, "") << "files not in the schema set";
  EXPECT_GT(files, 70);
}

TEST(ProtoSet, CarriedFilesAreCompiledForSize) {
  for (std::string_view name : CarriedFiles()) {
    EXPECT_EQ(File(name).options().optimize_for(), pb::FileOptions::CODE_SIZE) << name;
  }
}

// Words that make a field name read as a secret.
const std::vector<std::string> kSecretWords = {"password", "passphrase", "secret",     "token",
                                               "api_key",  "access_key", "credential", "creds",
                                               "pgpass",   "pguri",      "aes_key"};

// Fields whose names read as a secret but carry none, each with its reason.
const std::map<std::string, std::string> kNotSecrets = {
    {"sentrel.v1.ListEstateUsageRequest.page_token",
     "a page token: the server's opaque cursor into a listing"},
    {"sentrel.v1.ListEstateUsageResponse.next_page_token",
     "a page token: the server's opaque cursor into a listing"},
    {"provisioning.v1.ListAllActiveClustersRequest.page_token",
     "a page token: the server's opaque cursor into a listing"},
    {"provisioning.v1.ListAllActiveClustersResponse.next_page_token",
     "a page token: the server's opaque cursor into a listing"},
    {"sentr.api.v1.Conversation.next_page_token",
     "a page token: the server's opaque cursor into a listing"},
    {"sentr.api.v1.LoadConversationRequest.page_token",
     "a page token: the server's opaque cursor into a listing"},
    {"sentr.api.v1.RestoreConfiguration.s3_credentials",
     "references to secrets (a secret's name and key), not their values"},
    {"sentr.api.v1.S3RestoreCredentials.access_key_id",
     "a reference to a secret (its name and key), not its value"},
    {"sentr.api.v1.S3RestoreCredentials.secret_access_key",
     "a reference to a secret (its name and key), not its value"},
    {"sentr.api.v1.CredentialNameValidation.credential_name_valid",
     "whether a credential's name is free, not the credential"},
    {"sentr.api.private.ListProjectsRequest.page_token",
     "a page token: the server's opaque cursor into a listing"},
    {"sentr.api.private.ListProjectsResponse.next_page_token",
     "a page token: the server's opaque cursor into a listing"},
    {"sentr.api.private.ListUsersMatchingNotificationPreferencesRequest.page_token",
     "a page token: the server's opaque cursor into a listing"},
    {"sentr.api.private.ListUsersMatchingNotificationPreferencesResponse.next_page_token",
     "a page token: the server's opaque cursor into a listing"},
    {"sentr.api.private.ListUsersMatchingNotificationPreferencesResponse.prev_page_token",
     "a page token: the server's opaque cursor into a listing"},
    {"dp_provisioner.v1.BootstrapCustomerResourcesRequest.credentials",
     "a service principal's credentials, whose client_secret is marked inside"},
};

// The notification credentials name a channel (credential_id), tell whether
// credentials exist, or wrap one channel's credentials, whose secret members
// are marked themselves (marking the wrapper would clear the host and user
// name with them).
const std::vector<std::string> kNotificationCredentialFields = {
    "GetProjectCredentialsForNotificationSystemRequest.credential_id",
    "DeleteProjectCredentialsForNotificationSystemRequest.credential_id",
    "ToggleProjectCredentialsForNotificationSystemRequest.credential_id",
    "GetCredentialsForNotificationSystemRequest.credential_id",
    "DeleteCredentialsForNotificationSystemRequest.credential_id",
    "ToggleCredentialsForNotificationSystemRequest.credential_id",
    "ExistingEnabledCredentials.credential_id",
    "ExistingEnabledCredentials.credentials_exist",
    "PatchProjectCredentialsForNotificationSystemRequest.webhook_credentials",
    "PatchProjectCredentialsForNotificationSystemRequest.email_credentials",
    "PatchProjectCredentialsForNotificationSystemRequest.pagerduty_credentials",
    "PatchCredentialsForNotificationSystemRequest.webhook_credentials",
    "PatchCredentialsForNotificationSystemRequest.email_credentials",
    "PatchCredentialsForNotificationSystemRequest.pagerduty_credentials",
};

// The account schema's fields named after access keys that hold no key text:
// identifiers, the request for a first key (its name and lifetime), the key
// policies, and the created key whose text (AccessKey.access_key) is marked.
const std::vector<std::string> kAccessKeyFields = {
    "AccessKey.access_key_id",
    "AccessKeyDetails.access_key_id",
    "DeleteCurrentUserAccessKeyRequest.access_key_id",
    "DeleteMachineUserAccessKeyRequest.access_key_id",
    "CreateMachineUserRequest.access_key",
    "CreateMachineUserResponse.MachineUserResp.access_key",
    "AuthenticationPolicy.access_key",
    "UpdateAuthenticationPolicyRequest.access_key",
};

std::map<std::string, std::string> NotSecrets() {
  std::map<std::string, std::string> all = kNotSecrets;
  for (const std::string& f : kNotificationCredentialFields) {
    all.emplace("sentr.api.v1." + f,
                "a channel name, a flag, or credentials whose secrets are marked inside");
  }
  for (const std::string& f : kAccessKeyFields) {
    all.emplace("sentr.api.v1." + f,
                "an access key's id, request or policy, or a key whose text is marked inside");
  }
  return all;
}

bool ReadsAsSecret(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](const std::string& w) { return lower.find(w) != std::string::npos; });
}

TEST(ProtoSet, SecretsAreMarkedSensitive) {
  const std::map<std::string, std::string> not_secrets = NotSecrets();
  std::set<std::string> allowed_seen;
  for (std::string_view name : PublicApiFiles()) {
    for (const pb::FieldDescriptor* f : Fields(File(name))) {
      if (!ReadsAsSecret(f->name())) continue;
      if (not_secrets.count(f->full_name()) != 0) {
        allowed_seen.insert(f->full_name());
        EXPECT_FALSE(f->options().GetExtension(sentr::api::sensitive)) << f->full_name();
        continue;
      }
      EXPECT_TRUE(f->options().GetExtension(sentr::api::sensitive))
          << f->full_name() << " reads as a secret: mark it (sentr.api.sensitive) = true or "
          << "allow it here with its reason";
    }
  }
  // A stale allow-list entry would hide a renamed secret.
  for (const auto& [field, reason] : not_secrets) {
    EXPECT_EQ(allowed_seen.count(field), 1u) << field << " is allowed but not in the set";
  }
}

TEST(ProtoSet, SecretWordsMatchTheFieldsTheyShould) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"password", true},       {"db_password", true},       {"client_secret", true},
      {"page_token", true},     {"aws_access_key_id", true}, {"credentials", true},
      {"pgpass_file", true},    {"aes_key", true},           {"project_id", false},
      {"tokenizer_name", true}, {"description", false},      {"key", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(ReadsAsSecret(name), secret) << name;
}

struct Binding {
  std::string verb, path, body;
};

std::optional<Binding> HttpBinding(const pb::MethodDescriptor& m) {
  if (!m.options().HasExtension(google::api::http)) return std::nullopt;
  const google::api::HttpRule& r = m.options().GetExtension(google::api::http);
  switch (r.pattern_case()) {
    case google::api::HttpRule::kGet:
      return Binding{"GET", r.get(), r.body()};
    case google::api::HttpRule::kPut:
      return Binding{"PUT", r.put(), r.body()};
    case google::api::HttpRule::kPost:
      return Binding{"POST", r.post(), r.body()};
    case google::api::HttpRule::kDelete:
      return Binding{"DELETE", r.delete_(), r.body()};
    case google::api::HttpRule::kPatch:
      return Binding{"PATCH", r.patch(), r.body()};
    case google::api::HttpRule::kCustom:
      return Binding{r.custom().kind(), r.custom().path(), r.body()};
    case google::api::HttpRule::PATTERN_NOT_SET:
      return Binding{"", "", r.body()};
  }
  return std::nullopt;
}

// The variables of a path template: "{name}" or "{name=pattern}".
std::vector<std::string> PathVariables(const std::string& path) {
  static const std::regex var(R"(\{([^}=]+)(=[^}]*)?\})");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(path.begin(), path.end(), var); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(ProtoSet, HttpBindingsAreUnderApiAndNameRequestFields) {
  int bindings = 0;
  for (std::string_view name : PublicApiFiles()) {
    const pb::FileDescriptor& file = File(name);
    for (int s = 0; s < file.service_count(); ++s) {
      for (int i = 0; i < file.service(s)->method_count(); ++i) {
        const pb::MethodDescriptor& m = *file.service(s)->method(i);
        auto b = HttpBinding(m);
        if (!b) continue;
        ++bindings;
        SCOPED_TRACE(m.full_name() + " " + b->verb + " " + b->path);
        EXPECT_EQ(b->path.rfind("/api/", 0), 0u) << "path outside /api/";
        const pb::Descriptor& request = *m.input_type();
        for (const std::string& v : PathVariables(b->path)) {
          EXPECT_NE(request.FindFieldByName(v), nullptr)
              << "{" << v << "} is no top-level field of " << request.full_name();
        }
        if (b->verb == "GET" || b->verb == "DELETE") {
          EXPECT_EQ(b->body, "") << "a " << b->verb << " binding carries a body";
        } else if (!b->body.empty() && b->body != "*") {
          EXPECT_NE(request.FindFieldByName(b->body), nullptr) << "body names no field";
        }
      }
    }
  }
  EXPECT_GT(bindings, 0);
}

// The schema files of the public API services (one service each), whose
// every method is published over HTTP: provisioning and the image library,
// and the services of the agent's own resources (tasks, maintenance windows,
// applications, AI pipelines, automations, knowledge bases), the AI-model,
// flow-proxy, conversation and migration-applications services. The estate,
// GUC and migration files of the same package are not among them.
std::vector<std::string_view> PublicServiceFiles() {
  std::vector<std::string_view> files(proto::kProvisioningProtoFiles.begin(),
                                      proto::kProvisioningProtoFiles.end());
  // Accounts, activity, tags, usage and identity providers.
  files.insert(files.end(), proto::kAccountsProtoFiles.begin(), proto::kAccountsProtoFiles.end());
  files.insert(files.end(), proto::kAiApplicationsProtoFiles.begin(),
               proto::kAiApplicationsProtoFiles.end());
  // The public metric, alert, diagnostic and data-migration services (not the
  // platform files of the same library, which are plain gRPC).
  for (std::string_view f : proto::kMetricsMigrationProtoFiles) {
    if (f.rfind("sentr/public/", 0) == 0) files.push_back(f);
  }
  return files;
}

// Every method of a public service is bound, and a binding whose verb sends
// a body says which (an unbound method, or a POST without body, publishes
// nothing for the request).
TEST(ProtoSet, EveryPublicMethodIsBoundWithABodyWhereTheVerbSendsOne) {
  int methods = 0;
  for (std::string_view name : PublicServiceFiles()) {
    const pb::FileDescriptor& file = File(name);
    EXPECT_EQ(file.service_count(), 1) << name;
    for (int s = 0; s < file.service_count(); ++s) {
      for (int i = 0; i < file.service(s)->method_count(); ++i) {
        const pb::MethodDescriptor& m = *file.service(s)->method(i);
        ++methods;
        auto b = HttpBinding(m);
        ASSERT_TRUE(b.has_value()) << m.full_name() << " has no HTTP binding";
        if (b->verb == "POST" || b->verb == "PUT" || b->verb == "PATCH") {
          EXPECT_NE(b->body, "") << m.full_name() << " " << b->verb << " without body";
        }
      }
    }
  }
  EXPECT_GE(methods, 28 + 13 + 6 + 5 + 19 + 7 + 7 + 5 + /* accounts */ 39 + 8 + 6 + 6 + 7 +
                         /* metrics, alerts, diagnostics, data migration */ 7 + 2 + 4 + 22);
}

// Methods of the browsing files left without an HTTP binding, and the
// bindings that send no body although their verb could: each binds every
// request field in its path.
const std::set<std::string> kUnboundBrowsingMethods = {"sentr.api.v1.Catalog.ReadCatalog"};
const std::set<std::string> kBoundWithoutBody = {
    "sentr.api.v1.Recommendations.PatchEstateRecommendationsStatus",
    "sentr.api.v1.Recommendations.PatchRecommendationsStatus",
    "sentr.api.v1.NotificationCredentials.ToggleProjectCredentialsForNotificationSystem",
    "sentr.api.v1.NotificationCredentials.ToggleCredentialsForNotificationSystem",
    "sentr.api.v1.NotificationCredentials.MarkUserNotification",
    "sentr.api.v1.NotificationCredentials.MarkAllUserNotificationsAsRead",
};

TEST(ProtoSet, BrowsingMethodsAreBoundWithABodyWhereTheVerbSendsOne) {
  int methods = 0, without_body = 0, services = 0;
  for (std::string_view name : proto::kBrowsingProtoFiles) {
    const pb::FileDescriptor& file = File(name);
    for (int s = 0; s < file.service_count(); ++s) {
      ++services;
      EXPECT_TRUE(file.service(s)->options().HasExtension(sentr::api::http_default))
          << file.service(s)->full_name();
      for (int i = 0; i < file.service(s)->method_count(); ++i) {
        const pb::MethodDescriptor& m = *file.service(s)->method(i);
        ++methods;
        auto b = HttpBinding(m);
        if (kUnboundBrowsingMethods.count(m.full_name()) != 0) {
          EXPECT_FALSE(b.has_value()) << m.full_name();
          continue;
        }
        ASSERT_TRUE(b.has_value()) << m.full_name() << " has no HTTP binding";
        SCOPED_TRACE(m.full_name() + " " + b->verb + " " + b->path);
        if (b->verb == "GET" || b->verb == "DELETE") {
          EXPECT_EQ(b->body, "");
        } else if (kBoundWithoutBody.count(m.full_name()) != 0) {
          ++without_body;
          EXPECT_EQ(b->body, "");
          const std::vector<std::string> vars = PathVariables(b->path);
          const pb::Descriptor& request = *m.input_type();
          for (int f = 0; f < request.field_count(); ++f) {
            EXPECT_NE(std::find(vars.begin(), vars.end(), request.field(f)->name()), vars.end())
                << request.field(f)->name() << " is neither in the path nor in a body";
          }
        } else {
          EXPECT_EQ(b->body, "*");
        }
      }
    }
  }
  EXPECT_EQ(services, 7);
  EXPECT_EQ(methods, 25 + 4 + 6 + 1 + 11 + 18);
  EXPECT_EQ(without_body, static_cast<int>(kBoundWithoutBody.size()));
}

// A path variable names one singular scalar field (a list or a message has no
// path form); enumerations, flags and numbers bind by their text.
TEST(ProtoSet, PathVariablesBindSingularScalars) {
  for (std::string_view name : PublicApiFiles()) {
    const pb::FileDescriptor& file = File(name);
    for (int s = 0; s < file.service_count(); ++s) {
      for (int i = 0; i < file.service(s)->method_count(); ++i) {
        const pb::MethodDescriptor& m = *file.service(s)->method(i);
        auto b = HttpBinding(m);
        if (!b) continue;
        for (const std::string& v : PathVariables(b->path)) {
          const pb::FieldDescriptor* f = m.input_type()->FindFieldByName(v);
          if (f == nullptr) continue;  // HttpBindingsAreUnderApiAndNameRequestFields says so
          EXPECT_FALSE(f->is_repeated()) << m.full_name() << " {" << v << "}";
          EXPECT_NE(f->cpp_type(), pb::FieldDescriptor::CPPTYPE_MESSAGE)
              << m.full_name() << " {" << v << "}";
        }
      }
    }
  }
  struct Want {
    std::string method, variable;
    pb::FieldDescriptor::Type type;
  };
  const std::vector<Want> wants = {
      {"sentr.api.v1.ClusterReport.DownloadClusterReport", "format",
       pb::FieldDescriptor::TYPE_ENUM},
      {"sentr.api.v1.Recommendations.PatchEstateRecommendationsStatus", "status",
       pb::FieldDescriptor::TYPE_ENUM},
      {"sentr.api.v1.Recommendations.PatchEstateRecommendationsStatus", "recommendation_id",
       pb::FieldDescriptor::TYPE_UINT64},
      {"sentr.api.v1.Recommendations.PatchRecommendationsStatus", "status",
       pb::FieldDescriptor::TYPE_ENUM},
      {"sentr.api.v1.Recommendations.PatchRecommendationsStatus", "rec_id",
       pb::FieldDescriptor::TYPE_UINT64},
      {"sentr.api.v1.NotificationCredentials.ToggleProjectCredentialsForNotificationSystem",
       "enabled", pb::FieldDescriptor::TYPE_BOOL},
      {"sentr.api.v1.NotificationCredentials.ToggleCredentialsForNotificationSystem", "enabled",
       pb::FieldDescriptor::TYPE_BOOL},
      {"sentr.api.v1.NotificationCredentials.GetCredentialsForNotificationSystem", "credential_id",
       pb::FieldDescriptor::TYPE_ENUM},
      {"sentr.api.v1.NotificationCredentials.MarkUserNotification", "read",
       pb::FieldDescriptor::TYPE_BOOL},
      {"sentr.api.v1.IdpManagement.GetIdpInitConfiguration", "protocol",
       pb::FieldDescriptor::TYPE_ENUM},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.method + " {" + w.variable + "}");
    const pb::MethodDescriptor* m =
        pb::DescriptorPool::generated_pool()->FindMethodByName(w.method);
    ASSERT_NE(m, nullptr);
    auto b = HttpBinding(*m);
    ASSERT_TRUE(b.has_value());
    const std::vector<std::string> vars = PathVariables(b->path);
    EXPECT_NE(std::find(vars.begin(), vars.end(), w.variable), vars.end());
    const pb::FieldDescriptor* f = m->input_type()->FindFieldByName(w.variable);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type(), w.type);
  }
}

// Public services without default error codes, by full name.
const std::set<std::string> kWithoutDefaults = {"sentr.api.v1.AppProvisioning",
                                                "sentr.api.v1.IdpManagement",
                                                "sentr.api.v1.MigrationApplicationsService"};

TEST(ProtoSet, PublicServicesDeclareDefaultErrorCodes) {
  std::set<std::string> without;
  for (std::string_view name : PublicServiceFiles()) {
    const pb::FileDescriptor& file = File(name);
    for (int s = 0; s < file.service_count(); ++s) {
      const pb::ServiceDescriptor& service = *file.service(s);
      if (!service.options().HasExtension(sentr::api::http_default)) {
        without.insert(service.full_name());
      }
    }
  }
  EXPECT_EQ(without, kWithoutDefaults);
}

TEST(ProtoSet, PathVariablesAreRead) {
  EXPECT_EQ(PathVariables("/api/v1/projects/{project_id}/estate/{resource_id}/schema"),
            (std::vector<std::string>{"project_id", "resource_id"}));
  EXPECT_EQ(PathVariables("/api/v1/{name=projects/*}"), (std::vector<std::string>{"name"}));
  EXPECT_TRUE(PathVariables("/api/v1/estate").empty());
}

std::vector<uint32_t> ErrorCodes(const pb::ServiceDescriptor& s) {
  std::vector<uint32_t> codes;
  for (const auto& e : s.options().GetExtension(sentr::api::http_default).error_codes()) {
    codes.push_back(e.code());
  }
  return codes;
}

TEST(ProtoSet, DefaultErrorCodesOfPublicServices) {
  const std::vector<uint32_t> kPublic = {400, 401, 403, 404, 500, 503, 504};
  // Services whose defaults differ from the public ones, by full name.
  const std::map<std::string, std::vector<uint32_t>> kOwnDefaults = {
      {"sentr.api.private.Account", {401, 500, 503, 504}},
  };
  int checked = 0;
  for (std::string_view name : PublicApiFiles()) {
    const pb::FileDescriptor& file = File(name);
    for (int s = 0; s < file.service_count(); ++s) {
      const pb::ServiceDescriptor& service = *file.service(s);
      if (!service.options().HasExtension(sentr::api::http_default)) continue;
      const auto own = kOwnDefaults.find(service.full_name());
      if (own != kOwnDefaults.end()) {
        EXPECT_EQ(ErrorCodes(service), own->second) << service.full_name();
      } else if (file.package() == "sentr.api.v1") {
        EXPECT_EQ(ErrorCodes(service), kPublic) << service.full_name();
      } else {
        continue;
      }
      ++checked;
      const auto& rule = service.options().GetExtension(sentr::api::http_default);
      EXPECT_EQ(rule.ok_codes_size(), 0) << service.full_name();
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace sentrel::proto::set
