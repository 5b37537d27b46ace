// The storage-location API of the cloud service (cloud-service group,
// version v1): buckets, storage accounts and containers, and the identities
// and policies that reach them, for organisations, projects, tenants and
// workloads on AWS, Azure and GCP.
//
// The JSON keys and presence rules below are protocol with the server, which
// sends objects of these kinds for applying: they are decoded through the
// shared scheme (undeclared keys dropped, a value of the wrong JSON type
// fails the object) and written back from the records.
//
// Beside each field table, `kFieldInfo` gives every field's declared name
// and immutable mark, index for index; the update comparison walks it
// (immutable.h). Records are plain values: a copy is a deep copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/storagelocation/raw_json.h"
#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::storagelocation {

// The version half of the pair that GroupVersion() returns. Being inline constexpr, it is one
// object shared by the whole program, whichever sources include the header.
inline constexpr char kVersion[] = "v1";

// The cloud-service group and v1.
platform::kube::meta::GroupVersion GroupVersion();

// Registers the eleven kinds and their list kinds; throws platform::kube::meta::SchemeError
// when one is registered already.
void AddToScheme(platform::kube::meta::Scheme& scheme);

// One field's declared name and immutable mark.
struct FieldInfo {
  // Points at a string literal in the tables below, so it stays valid for the life of the program
  // and needs no owner. Compare it by its characters, since equal literals need not share an
  // address.
  const char* name;
  // The default lets a table entry leave the mark out: {"RoleARN"} gives immutable = false, while
  // {"Region", true} gives true. A new field is therefore changeable on update unless its entry
  // says otherwise.
  bool immutable = false;
};

using Tags = std::map<std::string, std::string>;

// ---- shared records ---------------------------------------------------------

struct AWSCSPInfo {
  // Each field of this record has kOmitEmpty, so a default record is written as an empty object,
  // and a string set to "" reads back the same as one that was never set.
  std::string role_arn;
  std::string external_id;
  std::string aws_auth_type;
  std::string aws_endpoint_url_sts;
  std::string aws_endpoint_url_s3;
  std::string aws_region;
  std::string aws_web_identity_token_file;
  std::string aws_ca_bundle_file;
  // A plain bool with kOmitEmpty: false is left out when writing, and a missing key decodes to
  // false, so the two cases cannot be told apart once decoded.
  bool use_path_stype = false;
  std::string s3_provider;

  // The defaulted comparison goes member by member and takes in a new member by itself. The tables
  // below do not: a member without a kFields entry would still be compared but would be lost on a
  // JSON round trip. Static tables play no part in comparing or copying.
  bool operator==(const AWSCSPInfo&) const = default;
  // Maps each JSON key to a pointer to member. The table has to stand after the members it names,
  // because a static initialiser inside a class sees just what is declared above it.
  static constexpr auto kFields = json::Fields{
      json::Field{"roleARN", &AWSCSPInfo::role_arn, json::kOmitEmpty},
      json::Field{"externalID", &AWSCSPInfo::external_id, json::kOmitEmpty},
      json::Field{"awsAuthType", &AWSCSPInfo::aws_auth_type, json::kOmitEmpty},
      json::Field{"awsEndpointURLSTS", &AWSCSPInfo::aws_endpoint_url_sts, json::kOmitEmpty},
      json::Field{"awsEndpointURLS3", &AWSCSPInfo::aws_endpoint_url_s3, json::kOmitEmpty},
      json::Field{"awsRegion", &AWSCSPInfo::aws_region, json::kOmitEmpty},
      json::Field{"awsWebIdentityTokenFile", &AWSCSPInfo::aws_web_identity_token_file,
                  json::kOmitEmpty},
      json::Field{"awsCaBundleFile", &AWSCSPInfo::aws_ca_bundle_file, json::kOmitEmpty},
      json::Field{"usePathStyle", &AWSCSPInfo::use_path_stype, json::kOmitEmpty},
      json::Field{"s3Provider", &AWSCSPInfo::s3_provider, json::kOmitEmpty},
  };
  // Pairs with kFields by position alone: index 5 is awsRegion there and AWSRegion here. Inserting
  // or moving an entry in one table without the other would attach names and marks to the wrong
  // fields, and the compiler would not notice.
  static constexpr FieldInfo kFieldInfo[] = {
      {"RoleARN"},
      {"ExternalID"},
      {"AWSAuthType"},
      {"AWSEndpointURLSTS"},
      {"AWSEndpointURLS3"},
      {"AWSRegion"},
      {"AWSWebIdentityTokenFile"},
      {"AWSCaBundleFile"},
      {"UsePathStype"},
      {"S3Provider"},
  };
};

// A name and namespace pair that points at another object. Both keys lack kOmitEmpty, so an empty
// namespace is written as "" and not dropped.
struct ObjectReference {
  std::string name;
  // The trailing underscore is there because namespace is a C++ keyword; the JSON key stays plain
  // "namespace".
  std::string namespace_;

  bool operator==(const ObjectReference&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ObjectReference::name},
      json::Field{"namespace", &ObjectReference::namespace_},
  };
  // Neither half is marked, so a reference may be pointed at another object unless the field that
  // holds it carries a mark.
  static constexpr FieldInfo kFieldInfo[] = {{"Name"}, {"Namespace"}};
};

// Picks one entry of a referenced object: ref says which object, key says which entry in it.
struct SecretKeySelector {
  ObjectReference ref;
  std::string key;

  bool operator==(const SecretKeySelector&) const = default;
  // The inline field has no key of its own, so the reference's keys lie beside "key". For example
  // {"name":"creds","namespace":"ops","key":"password"} decodes to ref.name = "creds",
  // ref.namespace_ = "ops" and key = "password". A field added here must not reuse "name" or
  // "namespace", or the two would collide in the flat object.
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SecretKeySelector::ref, json::kInline},
      json::Field{"key", &SecretKeySelector::key},
  };
  // The inlined reference still takes one slot here, as it does in kFields, so the two tables stay
  // aligned at two entries each.
  static constexpr FieldInfo kFieldInfo[] = {{"ObjectReference"}, {"Key"}};
};

// The three identifiers are written even when empty, while the two secret references are left out
// when unset. The record holds references to the client secret, not the secret itself.
struct AzureCredentials {
  std::string subscription_id;
  std::string tenant_id;
  std::string client_id;
  std::optional<SecretKeySelector> client_secret_key_ref;
  // An optional string keeps two states apart in memory: unset, and set to "". The comparison
  // treats them as different, so clear the field with reset() and not by assigning an empty
  // string.
  std::optional<std::string> client_secret_azure_key_vault_key_ref;

  bool operator==(const AzureCredentials&) const = default;
  // Keys end in a capital "ID". Undeclared keys are dropped, so a manifest that spells one of them
  // differently loads without an error and leaves that identifier empty.
  static constexpr auto kFields = json::Fields{
      json::Field{"subscriptionID", &AzureCredentials::subscription_id},
      json::Field{"tenantID", &AzureCredentials::tenant_id},
      json::Field{"clientID", &AzureCredentials::client_id},
      json::Field{"clientSecretKeyRef", &AzureCredentials::client_secret_key_ref, json::kOmitEmpty},
      json::Field{"clientSecretAzureKeyVaultKeyRef",
                  &AzureCredentials::client_secret_azure_key_vault_key_ref, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {
      {"SubscriptionID"},
      {"TenantID"},
      {"ClientID"},
      {"ClientSecretKeyRef"},
      {"ClientSecretAzureKeyVaultKeyRef"},
  };
};

// Wraps the credentials one level down, so a subscription is found at
// azureCSPInfo.creds.subscriptionID in a spec that holds this record under "azureCSPInfo".
struct AzureCSPInfo {
  AzureCredentials creds;

  bool operator==(const AzureCSPInfo&) const = default;
  // "creds" has no kOmitEmpty: an unused record is still written with a creds object holding three
  // empty identifiers.
  static constexpr auto kFields = json::Fields{json::Field{"creds", &AzureCSPInfo::creds}};
  static constexpr FieldInfo kFieldInfo[] = {{"Creds"}};
};

// Has a single optional reference, so an unused record is written as an empty object, unlike its
// Azure counterpart.
struct GCPCSPInfo {
  std::optional<SecretKeySelector> credentials_json_key_secret_ref;

  bool operator==(const GCPCSPInfo&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"credentialsJSONKeySecretRef", &GCPCSPInfo::credentials_json_key_secret_ref,
                  json::kOmitEmpty},
  };
  // The name differs from the JSON key in its first letter. Text meant for users of the JSON
  // should take the key from kFields and not this name.
  static constexpr FieldInfo kFieldInfo[] = {{"CredentialsJSONKeySecretRef"}};
};

// ---- the frame of every kind ------------------------------------------------

// A kind: type information inline, metadata, spec and status.
#define SENTREL_STORAGELOCATION_KIND(Kind)                                \
  struct Kind {                                                           \
    platform::kube::meta::TypeMeta type_meta;                             \
    platform::kube::meta::ObjectMeta metadata;                            \
    Kind##Spec spec;                                                      \
    Kind##Status status;                                                  \
                                                                          \
    bool operator==(const Kind&) const = default;                         \
    static constexpr auto kFields = json::Fields{                         \
        json::Field{"", &Kind::type_meta, json::kInline},                 \
        json::Field{"metadata", &Kind::metadata, json::kOmitEmpty},       \
        json::Field{"spec", &Kind::spec, json::kOmitEmpty},               \
        json::Field{"status", &Kind::status, json::kOmitEmpty},           \
    };                                                                    \
    static constexpr FieldInfo kFieldInfo[] = {                           \
        {"TypeMeta"}, {"ObjectMeta"}, {"Spec"}, {"Status"}};              \
    KIND_OPERATIONS_##Kind                                                \
  };                                                                      \
  struct Kind##List {                                                     \
    platform::kube::meta::TypeMeta type_meta;                             \
    platform::kube::meta::ListMeta metadata;                              \
    std::optional<std::vector<Kind>> items;                               \
                                                                          \
    bool operator==(const Kind##List&) const = default;                   \
    static constexpr auto kFields = json::Fields{                         \
        json::Field{"", &Kind##List::type_meta, json::kInline},           \
        json::Field{"metadata", &Kind##List::metadata, json::kOmitEmpty}, \
        json::Field{"items", &Kind##List::items},                         \
    };                                                                    \
  };                                                                      \
  SENTREL_DECLARE_KIND_CODEC(Kind);                                       \
  SENTREL_DECLARE_KIND_CODEC(Kind##List)

// ---- StorageLocation and Tenant ---------------------------------------------

struct StorageLocationSpec {
  // The three identifiers here are omitted when empty, so a location can be described without one
  // of them. TenantSpec makes the opposite choice for its organisation and project and writes them
  // always.
  std::string organization_id;
  std::string project_id;
  std::string tenant_id;
  // The records for the three clouds are plain members, not optionals, so they exist whatever csp
  // says. Code has to choose by csp and cannot treat the presence of a record as a sign that its
  // cloud is in use.
  AWSCSPInfo aws_csp_info;
  AzureCSPInfo azure_csp_info;
  GCPCSPInfo gcp_csp_info;
  std::string region;
  // Written even when false, because its entry has no kOmitEmpty. A reader of the JSON thus sees
  // an explicit "managed": false, though after decoding a missing key gives the same value.
  bool managed = false;
  std::string prefix;
  std::string bucket_name;
  // The key is "flavor" here and "flavour" in WorkloadSpec. Copying a value between manifests
  // needs the matching spelling, as the other one would be dropped as undeclared.
  std::string flavor;
  std::string csp;
  bool reserved_by_vastowl = false;

  bool operator==(const StorageLocationSpec&) const = default;
  // For an AWS location the output still holds "azureCSPInfo" with three empty identifiers under
  // creds, and "gcpCSPInfo" as an empty object, since neither key has kOmitEmpty. Adding the flag
  // would change what the server receives.
  static constexpr auto kFields = json::Fields{
      json::Field{"organizationID", &StorageLocationSpec::organization_id, json::kOmitEmpty},
      json::Field{"projectID", &StorageLocationSpec::project_id, json::kOmitEmpty},
      json::Field{"tenantID", &StorageLocationSpec::tenant_id, json::kOmitEmpty},
      json::Field{"awsCSPInfo", &StorageLocationSpec::aws_csp_info},
      json::Field{"azureCSPInfo", &StorageLocationSpec::azure_csp_info},
      json::Field{"gcpCSPInfo", &StorageLocationSpec::gcp_csp_info},
      json::Field{"region", &StorageLocationSpec::region, json::kOmitEmpty},
      json::Field{"managed", &StorageLocationSpec::managed},
      json::Field{"prefix", &StorageLocationSpec::prefix},
      json::Field{"bucketName", &StorageLocationSpec::bucket_name},
      json::Field{"flavor", &StorageLocationSpec::flavor},
      json::Field{"csp", &StorageLocationSpec::csp},
      json::Field{"reservedByVastowl", &StorageLocationSpec::reserved_by_vastowl},
  };
  // No entry is marked, so the update comparison has no field of this spec itself to hold fixed,
  // not even region or bucketName. The order follows kFields, read row by row.
  static constexpr FieldInfo kFieldInfo[] = {
      {"OrganizationID"}, {"ProjectID"}, {"TenantID"},          {"AWSCSPInfo"}, {"AzureCSPInfo"},
      {"GCPCSPInfo"},     {"Region"},    {"Managed"},           {"Prefix"},     {"BucketName"},
      {"Flavor"},         {"CSP"},       {"ReservedByVastowl"},
  };
};

// Keeps separate fields for each cloud: one reference for AWS, three names for Azure and one
// reference for GCP. An empty string means nothing has been recorded, and it is then left out of
// the JSON.
struct StorageLocationStatus {
  std::string awss3_bucket_ref;
  // By Kubernetes convention this is the metadata generation that the status describes.
  // Generations start at 1 there, so the default 0, which is also the value dropped on writing,
  // can stand for "none yet".
  int64_t observed_generation = 0;
  std::string azure_storage_account_name;
  std::string azure_storage_account_container_name;
  // The Azure result takes three parts, account, container and a prefix within the container,
  // where the AWS and GCP results are one string each.
  std::string azure_storage_account_prefix_inside_container;
  std::string gcp_bucket_ref;

  bool operator==(const StorageLocationStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"awss3BucketRef", &StorageLocationStatus::awss3_bucket_ref, json::kOmitEmpty},
      json::Field{"observedGeneration", &StorageLocationStatus::observed_generation,
                  json::kOmitEmpty},
      json::Field{"azureStorageAccountName", &StorageLocationStatus::azure_storage_account_name,
                  json::kOmitEmpty},
      json::Field{"azureStorageAccountContainerName",
                  &StorageLocationStatus::azure_storage_account_container_name, json::kOmitEmpty},
      json::Field{"azureStorageAccountPrefixInsideContainer",
                  &StorageLocationStatus::azure_storage_account_prefix_inside_container,
                  json::kOmitEmpty},
      json::Field{"gcpBucketRef", &StorageLocationStatus::gcp_bucket_ref, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {
      {"AWSS3BucketRef"},
      {"ObservedGeneration"},
      {"AzureStorageAccountName"},
      {"AzureStorageAccountContainerName"},
      {"AzureStorageAccountPrefixInsideContainer"},
      {"GCPBucketRef"},
  };
};

#define KIND_OPERATIONS_StorageLocation
// Produces both StorageLocation and StorageLocationList. The frame pastes names together, so
// StorageLocationSpec, StorageLocationStatus and KIND_OPERATIONS_StorageLocation must exist first;
// without the last, even when it is empty, its bare name would be left in the struct and fail to
// compile. The comparison made for a kind covers metadata and status too, so compare spec alone to
// see whether the wanted state changed.
SENTREL_STORAGELOCATION_KIND(StorageLocation);

// Settings that apply to tenants on AWS alone. The record is plain and its key in TenantSpec is
// always written, so a tenant without an account ID carries "awsOptions" as an empty object.
struct AWSOptions {
  std::string tenant_account_id;

  bool operator==(const AWSOptions&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"tenantAccountID", &AWSOptions::tenant_account_id, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"TenantAccountID"}};
};

// Carries AWS and Azure records but none for GCP. As in StorageLocationSpec, both are present
// whatever csp says.
struct TenantSpec {
  std::string organization_id;
  std::string project_id;
  std::string csp;
  std::string region;
  AWSCSPInfo aws_csp_info;
  AWSOptions aws_options;
  // Omitted when false and also marked immutable. If the stored object has true and an update
  // leaves the key out, the update decodes to false, which is a change to an immutable field even
  // though the sender never mentioned it.
  bool use_shared_storage = false;
  // Follows the same rule as the flag above: an update that leaves out a uuid that was set decodes
  // to "" and so differs from the stored value.
  std::string uuid;
  AzureCSPInfo azure_csp_info;

  bool operator==(const TenantSpec&) const = default;
  // "awsCSPInfo", "awsOptions" and "azureCSPInfo" are the three entries whose fields stay
  // changeable; the other six are marked immutable in the table below.
  static constexpr auto kFields = json::Fields{
      json::Field{"organizationID", &TenantSpec::organization_id},
      json::Field{"projectID", &TenantSpec::project_id},
      json::Field{"csp", &TenantSpec::csp},
      json::Field{"region", &TenantSpec::region},
      json::Field{"awsCSPInfo", &TenantSpec::aws_csp_info},
      json::Field{"awsOptions", &TenantSpec::aws_options},
      json::Field{"useSharedStorage", &TenantSpec::use_shared_storage, json::kOmitEmpty},
      json::Field{"uuid", &TenantSpec::uuid, json::kOmitEmpty},
      json::Field{"azureCSPInfo", &TenantSpec::azure_csp_info},
  };
  // Identity and placement are fixed, while the access records and the AWS options may change, so
  // credentials can be replaced without creating the tenant anew. Keep the mark with its name when
  // reordering.
  static constexpr FieldInfo kFieldInfo[] = {
      {"OrganizationID", true},   {"ProjectID", true}, {"CSP", true},
      {"Region", true},           {"AWSCSPInfo"},      {"AWSOptions"},
      {"UseSharedStorage", true}, {"UUID", true},      {"AzureCSPInfo"},
  };
};

// Results recorded for the tenant. Each field is dropped when empty, so a fresh status is written
// as an empty object.
struct TenantStatus {
  // A free string: the type lists no allowed values, so code that switches on it needs a branch
  // for unknown text and one for "".
  std::string phase;
  int64_t observed_generation = 0;
  std::string backup_object_storage_name;
  std::string logs_object_storage_name;
  // One field serves both an IAM role and a service account, so its reader needs the tenant's csp
  // to know which kind of name it holds.
  std::string role_or_service_account_name;
  std::string policy_name;
  std::string resource_group_name;

  bool operator==(const TenantStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"phase", &TenantStatus::phase, json::kOmitEmpty},
      json::Field{"observedGeneration", &TenantStatus::observed_generation, json::kOmitEmpty},
      json::Field{"backupObjectStorageName", &TenantStatus::backup_object_storage_name,
                  json::kOmitEmpty},
      json::Field{"logsObjectStorageName", &TenantStatus::logs_object_storage_name,
                  json::kOmitEmpty},
      json::Field{"roleOrServiceAccountName", &TenantStatus::role_or_service_account_name,
                  json::kOmitEmpty},
      json::Field{"policyName", &TenantStatus::policy_name, json::kOmitEmpty},
      json::Field{"resourceGroupName", &TenantStatus::resource_group_name, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {
      {"Phase"},
      {"ObservedGeneration"},
      {"BackupObjectStorageName"},
      {"LogsObjectStorageName"},
      {"RoleOrServiceAccountName"},
      {"PolicyName"},
      {"ResourceGroupName"},
  };
};

#define KIND_OPERATIONS_Tenant                                                                    \
  /* The cloud resource name for one storage type of the tenant. */                               \
  std::string GenerateName(const std::string& storage_type, const std::string& account_id) const; \
  /* The labels of the tenant's cloud resources of one storage type. */                           \
  std::map<std::string, std::string> GenerateLabels(const std::string& storage_type) const;
// Expands the two declarations above into the struct, so the operations macro has to be defined
// before this line.
SENTREL_STORAGELOCATION_KIND(Tenant);

// ---- AWS --------------------------------------------------------------------

struct PolicyStatement {
  // One statement of an IAM policy, used by both permission and trust policies through
  // PolicyDocument.
  std::string effect;
  // Optional around a vector, so a missing list and an empty one stay distinct: nullopt does not
  // compare equal to an engaged empty vector. Check that it is set before iterating.
  std::optional<std::vector<std::string>> action;
  // Each principal type maps to one string. A JSON array as the value has the wrong type and fails
  // the whole object when decoding.
  std::map<std::string, std::string> principal;
  // Holds a single resource string. Several resources need several statements, because an array
  // under "resource" does not decode into this field.
  std::string resource;
  // Two levels, operator and then condition key. {"Bool":{"aws:SecureTransport":"false"}} decodes
  // so that the entry "Bool" holds a map with "aws:SecureTransport" = "false". The inner map is
  // optional, so test it before dereferencing. Values are strings: an unquoted false would fail
  // the object.
  std::map<std::string, std::optional<std::map<std::string, std::string>>> condition;
  std::string sid;

  bool operator==(const PolicyStatement&) const = default;
  // "effect" and "action" have no kOmitEmpty and so are always written; the other four disappear
  // when empty.
  static constexpr auto kFields = json::Fields{
      json::Field{"effect", &PolicyStatement::effect},
      json::Field{"action", &PolicyStatement::action},
      json::Field{"principal", &PolicyStatement::principal, json::kOmitEmpty},
      json::Field{"resource", &PolicyStatement::resource, json::kOmitEmpty},
      json::Field{"condition", &PolicyStatement::condition, json::kOmitEmpty},
      json::Field{"sid", &PolicyStatement::sid, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"Effect"},   {"Action"},    {"Principal"},
                                             {"Resource"}, {"Condition"}, {"Sid"}};
};

// The statements are a plain vector that is omitted when empty, so no statements and a missing key
// mean the same here, unlike the action list inside a statement.
struct PolicyDocument {
  std::string version;
  // Order counts in the comparison: two documents with the same statements in a different order
  // are unequal.
  std::vector<PolicyStatement> statement;

  bool operator==(const PolicyDocument&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"version", &PolicyDocument::version, json::kOmitEmpty},
      json::Field{"statement", &PolicyDocument::statement, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"Version"}, {"Statement"}};
};

// Also nested in WorkloadSpec as the values of aws_iam_policies, so a field added here appears in
// the JSON of both kinds.
struct AWSIAMPolicySpec {
  AWSCSPInfo csp_info;
  PolicyDocument policy_document;

  bool operator==(const AWSIAMPolicySpec&) const = default;
  // The access record sits under "cspInfo" here, but under "awsCSPInfo" in the storage location,
  // tenant, workload and identity provider specs. Using the longer key here raises no error; it is
  // dropped and the record stays empty.
  static constexpr auto kFields = json::Fields{
      json::Field{"cspInfo", &AWSIAMPolicySpec::csp_info},
      json::Field{"policyDocument", &AWSIAMPolicySpec::policy_document},
  };
  // No mark is set, so both the access record and the document may be edited on an existing
  // policy.
  static constexpr FieldInfo kFieldInfo[] = {{"CSPInfo"}, {"PolicyDocument"}};
};

// Records the policy's ARN and its default version as text; neither is parsed or checked by the
// type. Empty values are left out.
struct AWSIAMPolicyStatus {
  std::string policy_arn;
  std::string default_version;
  int64_t observed_generation = 0;

  bool operator==(const AWSIAMPolicyStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"policyARN", &AWSIAMPolicyStatus::policy_arn, json::kOmitEmpty},
      json::Field{"defaultVersion", &AWSIAMPolicyStatus::default_version, json::kOmitEmpty},
      json::Field{"observedGeneration", &AWSIAMPolicyStatus::observed_generation, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {
      {"PolicyARN"}, {"DefaultVersion"}, {"ObservedGeneration"}};
};

#define KIND_OPERATIONS_AWSIAMPolicy
// The operations macro is empty, so the kind has just the common frame and its comparison.
SENTREL_STORAGELOCATION_KIND(AWSIAMPolicy);

// Has the same shape as a policy spec, except that its document is the trust policy, which in IAM
// says who may assume the role. WorkloadSpec embeds this record as an optional.
struct AWSIAMRoleSpec {
  AWSCSPInfo csp_info;
  PolicyDocument trust_policy;

  bool operator==(const AWSIAMRoleSpec&) const = default;
  // Both keys are always written, so a default role spec still shows an empty "cspInfo" and an
  // empty "trustPolicy" object.
  static constexpr auto kFields = json::Fields{
      json::Field{"cspInfo", &AWSIAMRoleSpec::csp_info},
      json::Field{"trustPolicy", &AWSIAMRoleSpec::trust_policy},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"CSPInfo"}, {"TrustPolicy"}};
};

// Keeps name and ARN apart so that a reader need not cut the name out of the ARN.
struct AWSIAMRoleStatus {
  std::string role_name;
  std::string role_arn;
  int64_t observed_generation = 0;

  bool operator==(const AWSIAMRoleStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"roleName", &AWSIAMRoleStatus::role_name, json::kOmitEmpty},
      json::Field{"roleARN", &AWSIAMRoleStatus::role_arn, json::kOmitEmpty},
      json::Field{"observedGeneration", &AWSIAMRoleStatus::observed_generation, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"RoleName"}, {"RoleARN"}, {"ObservedGeneration"}};
};

#define KIND_OPERATIONS_AWSIAMRole
// A role made on its own has this kind; a role described inside a workload has just the spec, with
// no metadata or status of its own.
SENTREL_STORAGELOCATION_KIND(AWSIAMRole);

struct AWSOIDCProviderConfigurations {
  std::string url;
  // Has the same two states as a policy statement's action list: unset differs from empty, and the
  // key has no kOmitEmpty. The thumbprint list below is a plain vector and makes no such
  // distinction.
  std::optional<std::vector<std::string>> audiences;
  std::vector<std::string> thumbprint_list;

  bool operator==(const AWSOIDCProviderConfigurations&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"url", &AWSOIDCProviderConfigurations::url},
      json::Field{"audiences", &AWSOIDCProviderConfigurations::audiences},
      json::Field{"thumbprintList", &AWSOIDCProviderConfigurations::thumbprint_list,
                  json::kOmitEmpty},
  };
  // The mark sits on the URL alone, inside the nested record, so audiences and thumbprints carry
  // none.
  static constexpr FieldInfo kFieldInfo[] = {{"URL", true}, {"Audiences"}, {"ThumbprintList"}};
};

// type is a free string, while the record has settings for OIDC alone. oidc is a plain member, so
// it is present whatever type says.
struct AWSIdentityProviderSpec {
  std::string type;
  AWSOIDCProviderConfigurations oidc;
  AWSCSPInfo aws_csp_info;

  bool operator==(const AWSIdentityProviderSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &AWSIdentityProviderSpec::type},
      json::Field{"oidc", &AWSIdentityProviderSpec::oidc},
      json::Field{"awsCSPInfo", &AWSIdentityProviderSpec::aws_csp_info},
  };
  // OIDC is left unmarked on purpose of its contents: marking it would also fix the audiences and
  // thumbprints, whereas now the URL is fixed by its own mark one level down.
  static constexpr FieldInfo kFieldInfo[] = {{"Type", true}, {"OIDC"}, {"AWSCSPInfo"}};
};

// The field order differs from the other AWS statuses, with the generation first, and kFieldInfo
// follows that order.
struct AWSIdentityProviderStatus {
  int64_t observed_generation = 0;
  std::string arn;

  bool operator==(const AWSIdentityProviderStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"observedGeneration", &AWSIdentityProviderStatus::observed_generation,
                  json::kOmitEmpty},
      json::Field{"arn", &AWSIdentityProviderStatus::arn, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"ObservedGeneration"}, {"ARN"}};
};

#define KIND_OPERATIONS_AWSIdentityProvider
// Both levels of immutable marks, on type here and on the URL in the nested record, belong to the
// one spec that this kind carries.
SENTREL_STORAGELOCATION_KIND(AWSIdentityProvider);

// The spec has no bucket name; the name is recorded in the status.
struct AWSS3BucketSpec {
  AWSCSPInfo csp_info;
  std::string region;
  bool managed = false;
  // Kept as raw JSON and not as a PolicyDocument, so the policy is not limited to the fields and
  // value types that PolicyStatement declares. Unset means the bucket has no policy in its spec.
  std::optional<RawJson> policy;
  // A sorted map, so iteration and comparison do not depend on the order of insertion: setting b=2
  // and then a=1 gives the same value as a=1 and then b=2.
  Tags tags;

  bool operator==(const AWSS3BucketSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cspInfo", &AWSS3BucketSpec::csp_info},
      json::Field{"region", &AWSS3BucketSpec::region},
      json::Field{"managed", &AWSS3BucketSpec::managed},
      json::Field{"policy", &AWSS3BucketSpec::policy, json::kOmitEmpty},
      json::Field{"tags", &AWSS3BucketSpec::tags, json::kOmitEmpty},
  };
  // Region and Managed are fixed once set, while access, policy and tags can change. A changed
  // managed flag therefore needs a new object, unlike on an Azure storage account.
  static constexpr FieldInfo kFieldInfo[] = {
      {"CSPInfo"}, {"Region", true}, {"Managed", true}, {"Policy"}, {"Tags"}};
};

// The two hashes live in the status, so they leave a comparison of specs alone but do count when
// whole objects are compared.
struct AWSS3BucketStatus {
  std::string bucket_name;
  int64_t observed_generation = 0;
  // Text, as GetPolicyHash() returns. A bucket without a policy still has a hash there, that of no
  // bytes, so an empty string here is not the mark of an absent policy.
  std::string policy_hash;
  std::string tags_hash;

  bool operator==(const AWSS3BucketStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"bucketName", &AWSS3BucketStatus::bucket_name, json::kOmitEmpty},
      json::Field{"observedGeneration", &AWSS3BucketStatus::observed_generation, json::kOmitEmpty},
      json::Field{"policyHash", &AWSS3BucketStatus::policy_hash, json::kOmitEmpty},
      json::Field{"tagHash", &AWSS3BucketStatus::tags_hash, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {
      {"BucketName"}, {"ObservedGeneration"}, {"PolicyHash"}, {"TagsHash"}};
};

// One storage-location statement of a bucket policy.
struct AWSS3PrincipalMap {
  // A struct with one string, so a statement made from it names one AWS principal. It has no
  // kFields table and thus cannot be decoded through one like the records above.
  std::string aws;
  bool operator==(const AWSS3PrincipalMap&) const = default;
};
struct AWSS3BucketPolicyStatement2StorageLocation {
  // The text by which RemoveStatementForStorageLocation() is told which statement to take out, so
  // it needs to be distinct within a policy.
  std::string sid;
  std::string effect;
  // The elements are JSON values and not strings, so check an element's type before reading it as
  // text. The comparison is ordered, as for other vectors.
  std::vector<json::Json> action;
  AWSS3PrincipalMap principal;
  std::vector<json::Json> resource;
  bool operator==(const AWSS3BucketPolicyStatement2StorageLocation&) const = default;
};

// Default() and the append, overwrite and remove operations edit the policy in place and return
// nothing, so read the statements back to see the outcome. Take the policy hash after such edits,
// because it covers the raw bytes: even a change of spacing, {"a":1} against {"a": 1}, gives
// different input. The getters are const and leave the bucket unchanged.
#define KIND_OPERATIONS_AWSS3Bucket                                                                \
  /* The hash of the raw policy bytes (an absent policy hashes as no bytes). */                    \
  std::string GetPolicyHash() const;                                                               \
  /* The hash of the tags, whatever the order they were set in. */                                 \
  std::string GetTagsHash() const;                                                                 \
  /* Completes the policy with the statements that refuse plain transport and,                     \
     outside appliance mode, TLS before 1.2. Never fails: problems are logged. */                  \
  void Default();                                                                                  \
  /* The storage-location statements of the policy, in order. */                                   \
  std::vector<AWSS3BucketPolicyStatement2StorageLocation> GetStatementsForStorageLocation() const; \
  void AppendNewStatementForStorageLocation(                                                       \
      const AWSS3BucketPolicyStatement2StorageLocation& statement);                                \
  void OverwriteStatementForStorageLocation(                                                       \
      const AWSS3BucketPolicyStatement2StorageLocation& statement);                                \
  void RemoveStatementForStorageLocation(const std::string& sid);
SENTREL_STORAGELOCATION_KIND(AWSS3Bucket);

// Seven strings, each dropped when empty. WorkloadSpec holds the record as an optional, so a
// workload without it differs in memory from one whose record is wholly empty.
struct SpireConfiguration {
  std::string k8s_id;
  std::string namespace_;
  std::string service_account;
  std::string pod_label;
  std::string parent_id;
  std::string spiffe_id;
  std::string entry_name;

  bool operator==(const SpireConfiguration&) const = default;
  // These keys end in "Id", as in "parentId", where the cloud specs use "ID". The wrong spelling
  // would be dropped without an error.
  static constexpr auto kFields = json::Fields{
      json::Field{"k8sId", &SpireConfiguration::k8s_id, json::kOmitEmpty},
      json::Field{"namespace", &SpireConfiguration::namespace_, json::kOmitEmpty},
      json::Field{"serviceAccount", &SpireConfiguration::service_account, json::kOmitEmpty},
      json::Field{"podLabel", &SpireConfiguration::pod_label, json::kOmitEmpty},
      json::Field{"parentId", &SpireConfiguration::parent_id, json::kOmitEmpty},
      json::Field{"spiffeId", &SpireConfiguration::spiffe_id, json::kOmitEmpty},
      json::Field{"entryName", &SpireConfiguration::entry_name, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {
      {"K8sId"},    {"Namespace"}, {"ServiceAccount"}, {"PodLabel"},
      {"ParentId"}, {"SpiffeId"},  {"EntryName"},
  };
};

// Gathers what a workload needs on AWS: the role, its policies and the access record, next to the
// SPIRE settings. Nested roles and policies have access records of their own.
struct WorkloadSpec {
  std::string organization_id;
  std::string project_id;
  std::string region;
  std::string flavour;
  AWSCSPInfo aws_csp_info;
  std::string aws_iam_role_name;
  // Reuses the spec of the role kind. Test it before use; an unset role is not the same as a
  // default one.
  std::optional<AWSIAMRoleSpec> aws_iam_role;
  // Each entry is a complete policy spec under a key of the user's choosing. Its access record
  // lies at awsIAMPolicies, then the entry's key, then "cspInfo", and is separate from the
  // workload's own "awsCSPInfo". Keys are unique and iterate in sorted order.
  std::map<std::string, AWSIAMPolicySpec> aws_iam_policies;
  std::string csp;
  std::optional<SpireConfiguration> spire;

  bool operator==(const WorkloadSpec&) const = default;
  // "projectID", "region", "awsCSPInfo" and "csp" are always written; the other six keys vanish
  // when empty or unset.
  static constexpr auto kFields = json::Fields{
      json::Field{"organizationID", &WorkloadSpec::organization_id, json::kOmitEmpty},
      json::Field{"projectID", &WorkloadSpec::project_id},
      json::Field{"region", &WorkloadSpec::region},
      json::Field{"flavour", &WorkloadSpec::flavour, json::kOmitEmpty},
      json::Field{"awsCSPInfo", &WorkloadSpec::aws_csp_info},
      json::Field{"awsIAMRoleName", &WorkloadSpec::aws_iam_role_name, json::kOmitEmpty},
      json::Field{"awsIAMRole", &WorkloadSpec::aws_iam_role, json::kOmitEmpty},
      json::Field{"awsIAMPolicies", &WorkloadSpec::aws_iam_policies, json::kOmitEmpty},
      json::Field{"csp", &WorkloadSpec::csp},
      json::Field{"spire", &WorkloadSpec::spire, json::kOmitEmpty},
  };
  // No field is marked, so a workload's region and csp may change on update, while a tenant's may
  // not.
  static constexpr FieldInfo kFieldInfo[] = {
      {"OrganizationID"}, {"ProjectID"},  {"Region"},         {"Flavour"}, {"AWSCSPInfo"},
      {"AWSIAMRoleName"}, {"AWSIAMRole"}, {"AWSIAMPolicies"}, {"CSP"},     {"Spire"},
  };
};

// The role has one reference and one ARN, whereas the policies need a map, as there can be
// several.
struct WorkloadStatus {
  std::string aws_iam_role_ref;
  std::string aws_iam_role_arn;
  std::map<std::string, std::string> aws_iam_policies_ref;
  int64_t observed_generation = 0;
  // Compared in order, so the same conditions listed differently make two statuses unequal. By
  // Kubernetes convention a type occurs once in the list; the vector does not enforce that, so
  // update an existing entry before adding a new one.
  std::vector<platform::kube::meta::Condition> conditions;

  bool operator==(const WorkloadStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"awsIAMRoleRef", &WorkloadStatus::aws_iam_role_ref, json::kOmitEmpty},
      json::Field{"awsIAMRoleARN", &WorkloadStatus::aws_iam_role_arn, json::kOmitEmpty},
      json::Field{"awsIAMPoliciesRef", &WorkloadStatus::aws_iam_policies_ref, json::kOmitEmpty},
      json::Field{"observedGeneration", &WorkloadStatus::observed_generation, json::kOmitEmpty},
      json::Field{"conditions", &WorkloadStatus::conditions, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {
      {"AWSIAMRoleRef"},      {"AWSIAMRoleARN"}, {"AWSIAMPoliciesRef"},
      {"ObservedGeneration"}, {"Conditions"},
  };
};

#define KIND_OPERATIONS_Workload
// Adds no operations. The list kind made beside it holds its items in an optional vector, so check
// that it is set before walking the workloads.
SENTREL_STORAGELOCATION_KIND(Workload);

// ---- Azure and GCP ----------------------------------------------------------

struct AzureResourceGroupSpec {
  // The name is part of the spec and is omitted when empty, so the spec can be stored without one.
  std::string name;
  std::string region;
  AzureCSPInfo csp_info;
  Tags tags;

  bool operator==(const AzureResourceGroupSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &AzureResourceGroupSpec::name, json::kOmitEmpty},
      json::Field{"region", &AzureResourceGroupSpec::region, json::kOmitEmpty},
      json::Field{"cspInfo", &AzureResourceGroupSpec::csp_info},
      json::Field{"tags", &AzureResourceGroupSpec::tags, json::kOmitEmpty},
  };
  // Name and Region are fixed. As both are dropped when empty, an update that leaves "region" out
  // decodes to "" and differs from a stored region.
  static constexpr FieldInfo kFieldInfo[] = {
      {"Name", true}, {"Region", true}, {"CSPInfo"}, {"Tags"}};
};

// The status of a resource group and of a storage account.
struct AzureResourceStatus {
  // Shared through the two aliases below, so a field added here appears in both kinds. The aliases
  // name one type, not two: an overload or specialisation written for each of them would be a
  // duplicate definition.
  int64_t observed_generation = 0;
  std::string id;
  std::string spec_hash;

  bool operator==(const AzureResourceStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"observedGeneration", &AzureResourceStatus::observed_generation,
                  json::kOmitEmpty},
      json::Field{"id", &AzureResourceStatus::id, json::kOmitEmpty},
      json::Field{"specHash", &AzureResourceStatus::spec_hash, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"ObservedGeneration"}, {"ID"}, {"SpecHash"}};
};
using AzureResourceGroupStatus = AzureResourceStatus;
using AzureStorageAccountStatus = AzureResourceStatus;

// The semicolon belongs to the body, since the frame pastes it straight before the closing brace.
// The method is const and returns its hash as text, the same type as spec_hash in the status.
#define KIND_OPERATIONS_AzureResourceGroup std::string GetSpecHash() const;
// AzureResourceGroupStatus, the name the frame pastes together, is found through the alias above;
// without it the kind would not compile.
SENTREL_STORAGELOCATION_KIND(AzureResourceGroup);

// Both fields are dropped when empty, so a service with encryption switched off and no key type is
// written as an empty object.
struct AzureEncryptionService {
  bool enabled = false;
  std::string key_type;

  bool operator==(const AzureEncryptionService&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &AzureEncryptionService::enabled, json::kOmitEmpty},
      json::Field{"keyType", &AzureEncryptionService::key_type, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"Enabled"}, {"KeyType"}};
};

// One optional per storage service. Unset means nothing was said about that service, which differs
// in memory from a set record whose enabled is false.
struct AzureEncryptionServices {
  std::optional<AzureEncryptionService> blob;
  std::optional<AzureEncryptionService> file;
  std::optional<AzureEncryptionService> queue;
  std::optional<AzureEncryptionService> table;

  bool operator==(const AzureEncryptionServices&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"blob", &AzureEncryptionServices::blob, json::kOmitEmpty},
      json::Field{"file", &AzureEncryptionServices::file, json::kOmitEmpty},
      json::Field{"queue", &AzureEncryptionServices::queue, json::kOmitEmpty},
      json::Field{"table", &AzureEncryptionServices::table, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"Blob"}, {"File"}, {"Queue"}, {"Table"}};
};

// Identifies a key by its name, vault and version. The keys are always written, so empty parts
// show up as "".
struct AzureKeyVaultProperties {
  std::string key_name;
  std::string key_vault_uri;
  std::string key_version;

  bool operator==(const AzureKeyVaultProperties&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"keyName", &AzureKeyVaultProperties::key_name},
      json::Field{"keyVaultURI", &AzureKeyVaultProperties::key_vault_uri},
      json::Field{"keyVersion", &AzureKeyVaultProperties::key_version},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"KeyName"}, {"KeyVaultURI"}, {"KeyVersion"}};
};

// In the storage account spec this record is optional, but its own two nested records are not.
// Setting just key_source = "x" gives
// {"keySource":"x","services":{},"keyVaultProperties":{"keyName":"","keyVaultURI":"","keyVersion":""}}.
// Choose by key_source and not by whether the vault properties are there.
struct AzureEncryption {
  std::string key_source;
  AzureEncryptionServices services;
  AzureKeyVaultProperties key_vault_properties;

  bool operator==(const AzureEncryption&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"keySource", &AzureEncryption::key_source, json::kOmitEmpty},
      json::Field{"services", &AzureEncryption::services},
      json::Field{"keyVaultProperties", &AzureEncryption::key_vault_properties},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"KeySource"}, {"Services"}, {"KeyVaultProperties"}};
};

// Serves both containers and blobs through the two fields of BlobServiceProperties.
struct DeleteRetentionPolicy {
  bool allow_permanent_delete = false;
  // 0 is the default and is dropped on writing, so an explicit zero and a missing number of days
  // are the same value.
  int32_t days = 0;
  bool enabled = false;

  bool operator==(const DeleteRetentionPolicy&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"allowPermanentDelete", &DeleteRetentionPolicy::allow_permanent_delete,
                  json::kOmitEmpty},
      json::Field{"days", &DeleteRetentionPolicy::days, json::kOmitEmpty},
      json::Field{"enabled", &DeleteRetentionPolicy::enabled, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"AllowPermanentDelete"}, {"Days"}, {"Enabled"}};
};

// The two retention policies are independent optionals: one can be set while the other stays
// unset. The first concerns deleted containers.
struct BlobServiceProperties {
  bool is_versioning_enabled = false;
  std::optional<DeleteRetentionPolicy> container_delete_retention_policy;
  std::optional<DeleteRetentionPolicy> delete_retention_policy;

  bool operator==(const BlobServiceProperties&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"isVersioningEnabled", &BlobServiceProperties::is_versioning_enabled,
                  json::kOmitEmpty},
      json::Field{"containerDeleteRetentionPolicy",
                  &BlobServiceProperties::container_delete_retention_policy, json::kOmitEmpty},
      json::Field{"deleteRetentionPolicy", &BlobServiceProperties::delete_retention_policy,
                  json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {
      {"IsVersioningEnabled"}, {"ContainerDeleteRetentionPolicy"}, {"DeleteRetentionPolicy"}};
};

// Has no field for the account's own name, although StorageAccountRef needs one to point at an
// account.
struct AzureStorageAccountSpec {
  std::string resource_group_name;
  std::string region;
  AzureCSPInfo csp_info;
  std::string sku_name;
  // Unset and set to a default record are different values to the comparison, and the second also
  // writes the nested objects of AzureEncryption.
  std::optional<AzureEncryption> encryption;
  std::string minimum_tls_version;
  std::string public_network_access;
  std::optional<BlobServiceProperties> blob_service_properties;
  Tags tags;
  bool managed = false;

  bool operator==(const AzureStorageAccountSpec&) const = default;
  // "cspInfo" and "managed" are always written; the remaining keys are left out when empty or
  // unset.
  static constexpr auto kFields = json::Fields{
      json::Field{"resourceGroupName", &AzureStorageAccountSpec::resource_group_name,
                  json::kOmitEmpty},
      json::Field{"region", &AzureStorageAccountSpec::region, json::kOmitEmpty},
      json::Field{"cspInfo", &AzureStorageAccountSpec::csp_info},
      json::Field{"skuName", &AzureStorageAccountSpec::sku_name, json::kOmitEmpty},
      json::Field{"encryption", &AzureStorageAccountSpec::encryption, json::kOmitEmpty},
      json::Field{"minimumTLSVersion", &AzureStorageAccountSpec::minimum_tls_version,
                  json::kOmitEmpty},
      json::Field{"publicNetworkAccess", &AzureStorageAccountSpec::public_network_access,
                  json::kOmitEmpty},
      json::Field{"blobServiceProperties", &AzureStorageAccountSpec::blob_service_properties,
                  json::kOmitEmpty},
      json::Field{"tags", &AzureStorageAccountSpec::tags, json::kOmitEmpty},
      json::Field{"managed", &AzureStorageAccountSpec::managed},
  };
  // Resource group, region and SKU are fixed. Managed has no mark here, although the AWS and GCP
  // bucket specs mark theirs, so the flag can be changed on an existing account.
  static constexpr FieldInfo kFieldInfo[] = {
      {"ResourceGroupName", true},
      {"Region", true},
      {"CSPInfo"},
      {"SKUName", true},
      {"Encryption"},
      {"MinimumTLSVersion"},
      {"PublicNetworkAccess"},
      {"BlobServiceProperties"},
      {"Tags"},
      {"Managed"},
  };
};

// Has the same form as the resource group's operation. Each kind declares its own member, so each
// needs its own definition.
#define KIND_OPERATIONS_AzureStorageAccount std::string GetSpecHash() const;
// Its status is the shared AzureResourceStatus under another name, so code that takes that type
// accepts the status of a resource group as well.
SENTREL_STORAGELOCATION_KIND(AzureStorageAccount);

// Points at an account by resource group and name and brings its own access record, so the account
// can be reached with other credentials than those of the endpoint that refers to it.
struct StorageAccountRef {
  std::string resource_group_name;
  std::string name;
  AzureCSPInfo csp_info;

  bool operator==(const StorageAccountRef&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"resourceGroupName", &StorageAccountRef::resource_group_name},
      json::Field{"name", &StorageAccountRef::name},
      json::Field{"cspInfo", &StorageAccountRef::csp_info},
  };
  // The target is fixed by the marks on its two names, while the credentials used to reach it may
  // change.
  static constexpr FieldInfo kFieldInfo[] = {
      {"ResourceGroupName", true}, {"Name", true}, {"CSPInfo"}};
};

// Unlike the storage account reference, it has no access record of its own.
struct PrivateDNSZoneRef {
  std::string resource_group_name;
  std::string name;

  bool operator==(const PrivateDNSZoneRef&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"resourceGroupName", &PrivateDNSZoneRef::resource_group_name},
      json::Field{"name", &PrivateDNSZoneRef::name},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"ResourceGroupName", true}, {"Name", true}};
};

// Describes an endpoint in a subnet, with optional links to a storage account and a DNS zone. Test
// both links before use, since either can be set without the other.
struct AzurePrivateEndpointSpec {
  std::string resource_group_name;
  std::string region;
  std::string subnet_id;
  AzureCSPInfo csp_info;
  Tags tags;
  std::optional<StorageAccountRef> storage_account_ref;
  std::optional<PrivateDNSZoneRef> private_dns_zone_ref;

  bool operator==(const AzurePrivateEndpointSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"resourceGroupName", &AzurePrivateEndpointSpec::resource_group_name},
      json::Field{"region", &AzurePrivateEndpointSpec::region},
      json::Field{"subnetID", &AzurePrivateEndpointSpec::subnet_id},
      json::Field{"cspInfo", &AzurePrivateEndpointSpec::csp_info},
      json::Field{"tags", &AzurePrivateEndpointSpec::tags, json::kOmitEmpty},
      json::Field{"storageAccountRef", &AzurePrivateEndpointSpec::storage_account_ref,
                  json::kOmitEmpty},
      json::Field{"privateDNSZoneRef", &AzurePrivateEndpointSpec::private_dns_zone_ref,
                  json::kOmitEmpty},
  };
  // The two references are unmarked here, while the names inside them are marked in their own
  // records. The endpoint's own resource group, region and subnet are fixed directly.
  static constexpr FieldInfo kFieldInfo[] = {
      {"ResourceGroupName", true}, {"Region", true},      {"SubnetID", true}, {"CSPInfo"}, {"Tags"},
      {"StorageAccountRef"},       {"PrivateDNSZoneRef"},
  };
};

// Begins with the same three fields as AzureResourceStatus but is a type of its own, because the
// endpoint also records its connection state, DNS zone group and address. A change to the shared
// status does not reach it.
struct AzurePrivateEndpointStatus {
  int64_t observed_generation = 0;
  std::string id;
  std::string spec_hash;
  std::string storage_account_connection_status;
  std::string private_dns_zone_group_id;
  // Kept as text and dropped when empty, so test for "" before parsing it as an address.
  std::string nic_ip_address;

  bool operator==(const AzurePrivateEndpointStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"observedGeneration", &AzurePrivateEndpointStatus::observed_generation,
                  json::kOmitEmpty},
      json::Field{"id", &AzurePrivateEndpointStatus::id, json::kOmitEmpty},
      json::Field{"specHash", &AzurePrivateEndpointStatus::spec_hash, json::kOmitEmpty},
      json::Field{"storageAccountConnectionStatus",
                  &AzurePrivateEndpointStatus::storage_account_connection_status, json::kOmitEmpty},
      json::Field{"privateDNSZoneGroupID", &AzurePrivateEndpointStatus::private_dns_zone_group_id,
                  json::kOmitEmpty},
      json::Field{"nicIPAddress", &AzurePrivateEndpointStatus::nic_ip_address, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {
      {"ObservedGeneration"},    {"ID"},           {"SpecHash"}, {"StorageAccountConnectionStatus"},
      {"PrivateDNSZoneGroupID"}, {"NICIPAddress"},
  };
};

// The third kind with a spec hash. The method goes into AzurePrivateEndpoint and not into its
// list.
#define KIND_OPERATIONS_AzurePrivateEndpoint std::string GetSpecHash() const;
SENTREL_STORAGELOCATION_KIND(AzurePrivateEndpoint);

// The one bucket spec without an access record: it names project, location and bucket, and
// credentials have to come from elsewhere. Unlike the AWS bucket, its name is part of the spec.
struct GCPBucketSpec {
  std::string project_id;
  std::string location;
  std::string name;
  bool managed = false;

  bool operator==(const GCPBucketSpec&) const = default;
  // No key has kOmitEmpty, so the four are always written, empty or false values included.
  static constexpr auto kFields = json::Fields{
      json::Field{"projectID", &GCPBucketSpec::project_id},
      json::Field{"location", &GCPBucketSpec::location},
      json::Field{"name", &GCPBucketSpec::name},
      json::Field{"managed", &GCPBucketSpec::managed},
  };
  // The whole spec is marked, so another value for one of these fields calls for a new object.
  static constexpr FieldInfo kFieldInfo[] = {
      {"ProjectID", true}, {"Location", true}, {"Name", true}, {"Managed", true}};
};

// Holds nothing but the generation. While that is 0 the status is written without keys.
struct GCPBucketStatus {
  int64_t observed_generation = 0;

  bool operator==(const GCPBucketStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"observedGeneration", &GCPBucketStatus::observed_generation, json::kOmitEmpty},
  };
  static constexpr FieldInfo kFieldInfo[] = {{"ObservedGeneration"}};
};

#define KIND_OPERATIONS_GCPBucket
// The last use of the frame, which is undefined right after it so that the macro does not reach
// the sources that include this header. A new kind has to be added above that point.
SENTREL_STORAGELOCATION_KIND(GCPBucket);

#undef SENTREL_STORAGELOCATION_KIND

// The GUID text (8-4-4-4-12 lower-case hex digits) of the canonical 128-bit
// XXH3 hash of `input`'s bytes (seed 0, default secret), taken unchanged as a
// UUID: the same input gives the same GUID everywhere.
std::string DeterministicGUID(std::string_view input);

}  // namespace sentrel::apis::storagelocation
