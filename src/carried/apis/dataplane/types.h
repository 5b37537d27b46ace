// The data-plane API of the cloud service (cloud-service group, version v1):
// data planes (the Kubernetes clusters that hold the service's Postgres
// clusters), the regions they belong to, the regional cloud resources they
// need, plans, and the Azure DNS zones, Azure managed identities and workload
// SPIRE entries of an organisation's project.
//
// The agent does not register these kinds; `AddToScheme` is for an
// operator's process. The JSON keys are protocol with that operator,
// irregular ones included ("qxID", "PublicAccessEnabled", "detail",
// "LastActionEndAt" beside "lastActionEndAt"), and kept exactly.
//
// Records are plain values: a copy is a deep copy (absent optionals, lists
// and maps stay absent, present empty ones stay present and empty).
// Beside the field tables of the kinds and of the specs that hold immutable
// fields, `kFieldInfo` gives every field's declared name and immutable mark,
// index for index, for the update comparison (ValidateImmutableFields in
// checks.h); records without one hold no marks.
//
// Some fields hold secrets (the event-hub connection string); nothing of
// this package logs records or puts their values into error texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::dataplane {

// Declares the records of the data-plane kinds as plain structs whose JSON form comes from a
// constexpr table of member pointers, kFields, instead of hand-written code. Small shared records
// nest in a Spec and a Status, and SENTREL_DATAPLANE_KIND joins those two with type and object
// metadata into a kind and its list, so both must be complete before the macro is used. Specs with
// immutable fields carry a second table, kFieldInfo, read beside the first. The webhooks read
// these structs for identity, suspension, retry and state.
inline constexpr char kVersion[] = "v1";

// The cloud-service group and v1.
platform::kube::meta::GroupVersion GroupVersion();

// Registers the seven kinds and their list kinds, in the order AzureDNSZone,
// AzureMSI, DataPlane, DPWorkloadSpireEntry, Plan, Region, RegionalResource;
// throws platform::kube::meta::SchemeError when one is registered already.
void AddToScheme(platform::kube::meta::Scheme& scheme);

// One field's declared name and immutable mark.
struct FieldInfo {
  // A bare pointer without ownership: the tables below fill it with string literals, which live as
  // long as the program, and it keeps the struct usable in constexpr arrays.
  const char* name;
  // The default lets a table write {"ProjectID"} for a field that may change and {"Location",
  // true} for one that may not.
  bool immutable = false;
};

// Values of the named text types that the system fixes.
inline constexpr char kCSPAWS[] = "aws";
// Provider texts are compared with case, so "Azure" is a different provider: CSPAccount::GetID
// returns an empty identifier for it and Region creation refuses it.
inline constexpr char kCSPAzure[] = "azure";
inline constexpr char kCSPGCP[] = "gcp";
// The node image texts are in mixed case, unlike the provider texts above, and as plain strings
// they compare with case.
inline constexpr char kNodeImageUbuntu[] = "Ubuntu";
inline constexpr char kNodeImageAmazonLinux[] = "AmazonLinux";
// Match gives a hosted data plane this flavour and any other one kFlavorBYOA.
inline constexpr char kFlavorQOL[] = "qol";
inline constexpr char kFlavorBYOA[] = "byoa";
// A separate text from "byoa": an exact comparison of the two fails although one begins with the
// other.
inline constexpr char kProductFlavorBYOAAmazonLinux[] = "byoa-amzlnx";
inline constexpr char kOperationCompleted[] = "completed";
inline constexpr char kRetryAbilityNo[] = "no";

using Time = platform::kube::meta::Time;
using StringMap = std::map<std::string, std::string>;

// ---- shared records ---------------------------------------------------------

struct AWSAccount {
  // What CSPAccount::GetID returns for "aws". An empty id cannot be told from a missing AWS record
  // through that call.
  std::string account_id;
  bool operator==(const AWSAccount&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"accountID", &AWSAccount::account_id, json::kOmitEmpty},
  };
};

// Both members count for equality, but GetID reports just the subscription. Two records with
// subscription "s1" and tenants "t1" and "t2" therefore share an identifier and are still unequal.
struct AzureAccount {
  std::string tenant_id;
  std::string subscription_id;
  bool operator==(const AzureAccount&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"tenantID", &AzureAccount::tenant_id, json::kOmitEmpty},
      json::Field{"subscriptionID", &AzureAccount::subscription_id, json::kOmitEmpty},
  };
};

struct GCPAccount {
  // The GCP project, not the project of the cloud service that the specs hold in their own
  // project_id; both use the JSON key "projectID", at different levels.
  std::string project_id;
  bool operator==(const GCPAccount&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"projectID", &GCPAccount::project_id, json::kOmitEmpty},
  };
};

// The cloud account of a data plane, region or regional resource.
struct CSPAccount {
  // An optional keeps a missing record apart from a present empty one: the two compare unequal,
  // though GetID gives an empty text for both. Nothing in the type stops several providers from
  // being set together, so the provider named by the caller decides which record is read.
  std::optional<AWSAccount> aws;
  std::optional<AzureAccount> azure;
  std::optional<GCPAccount> gcp;

  // The account identifier for `provider` ("aws": the account id, "gcp": the
  // project id, "azure": the subscription id); empty for another provider,
  // compared exactly, or a missing account record.
  std::string GetID(std::string_view provider) const;

  // The webhooks use this to find duplicates among regions and regional resources. All three
  // optionals take part, so an extra record for another provider makes two accounts differ even
  // when the identifier for the provider in use is the same.
  bool operator==(const CSPAccount&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"aws", &CSPAccount::aws, json::kOmitEmpty},
      json::Field{"azure", &CSPAccount::azure, json::kOmitEmpty},
      json::Field{"gcp", &CSPAccount::gcp, json::kOmitEmpty},
  };
};

// The network ranges of a GCP data plane, each a CIDR text.
struct GCP {
  // The ranges are held and compared as text: two spellings of the same network are unequal here,
  // and the record itself checks neither syntax nor overlap.
  std::string api_server_ip_range;
  std::string pods_ip_range;
  std::string services_ip_range;
  std::string nodes_ip_range;
  std::string vpc_connector_ip_range;
  bool operator==(const GCP&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"apiserverIPRange", &GCP::api_server_ip_range, json::kOmitEmpty},
      json::Field{"podsIPRange", &GCP::pods_ip_range, json::kOmitEmpty},
      json::Field{"servicesIPRange", &GCP::services_ip_range, json::kOmitEmpty},
      json::Field{"nodesIPRange", &GCP::nodes_ip_range, json::kOmitEmpty},
      json::Field{"vpcConnectorIPRange", &GCP::vpc_connector_ip_range, json::kOmitEmpty},
  };
};

struct AWS {
  // Free text as far as the type goes: a value other than the kNodeImage constants can be held as
  // well.
  std::string node_image_os;
  bool operator==(const AWS&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"nodeImageOS", &AWS::node_image_os, json::kOmitEmpty},
  };
};

struct AZURE {
  // With kOmitEmpty a false leaves no key behind, so false and an unset flag look alike in the
  // JSON.
  bool is_dedicated_vnet = false;
  bool operator==(const AZURE&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"isDedicatedVNet", &AZURE::is_dedicated_vnet, json::kOmitEmpty},
  };
};

// Provider-specific settings of a data plane.
struct CSP {
  // Settings for a provider can be absent as a whole. The account they apply to is not here but in
  // CSPAccount.
  std::optional<GCP> gcp;
  std::optional<AWS> aws;
  std::optional<AZURE> azure;
  bool operator==(const CSP&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"gcp", &CSP::gcp, json::kOmitEmpty},
      json::Field{"aws", &CSP::aws, json::kOmitEmpty},
      json::Field{"azure", &CSP::azure, json::kOmitEmpty},
  };
};

// Used twice by a data plane, in its spec and in its status; the two copies are independent and
// may differ.
struct KubeVersions {
  std::string api_server;
  std::string worker;
  bool operator==(const KubeVersions&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"apiServer", &KubeVersions::api_server, json::kOmitEmpty},
      json::Field{"worker", &KubeVersions::worker, json::kOmitEmpty},
  };
};

// Request metadata carried in the specs of DataPlane, Region and
// RegionalResource.
struct AdditionalInfo {
  std::string exec_container_name;
  std::string request_id;
  std::string session_id;
  std::string origin_ip;
  std::string audit_header;
  // Sent by the Region validator to the provisioning service when it counts clusters, on
  // suspension and on deletion. The value is the one stored in the object, not one taken from the
  // admission request.
  std::string user_context;
  // The one field of this record without kOmitEmpty, so a false is written out; skip_check_plan
  // vanishes from the JSON when false.
  bool create_superset = false;
  bool skip_check_plan = false;
  bool operator==(const AdditionalInfo&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"execContainerName", &AdditionalInfo::exec_container_name, json::kOmitEmpty},
      json::Field{"requestID", &AdditionalInfo::request_id, json::kOmitEmpty},
      json::Field{"sessionID", &AdditionalInfo::session_id, json::kOmitEmpty},
      json::Field{"originIP", &AdditionalInfo::origin_ip, json::kOmitEmpty},
      json::Field{"auditHeader", &AdditionalInfo::audit_header, json::kOmitEmpty},
      json::Field{"userContext", &AdditionalInfo::user_context, json::kOmitEmpty},
      json::Field{"createSuperset", &AdditionalInfo::create_superset},
      json::Field{"skipCheckPlan", &AdditionalInfo::skip_check_plan, json::kOmitEmpty},
  };
};

// One step of the work on a resource.
struct Operation {
  std::string name;
  std::string state;
  // Optional, as is the end, so that a step that has not started or ended can be shown by absence
  // and not by a zero time.
  std::optional<Time> start_at;
  std::optional<Time> end_at;
  // Text and not a flag, so an empty value stays distinct from kRetryAbilityNo.
  std::string retry_ability;
  bool protect_object_after = false;
  bool operator==(const Operation&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &Operation::name, json::kOmitEmpty},
      json::Field{"state", &Operation::state, json::kOmitEmpty},
      json::Field{"startAt", &Operation::start_at, json::kOmitEmpty},
      json::Field{"endAt", &Operation::end_at, json::kOmitEmpty},
      json::Field{"retryAbility", &Operation::retry_ability, json::kOmitEmpty},
      json::Field{"protectObjectAfter", &Operation::protect_object_after, json::kOmitEmpty},
  };
};

// Serves both as a slot of PerformedActions and as an entry of the histories lists, so a field
// added here appears in both places.
struct PerformedActionInfo {
  std::string type;
  std::optional<Time> started_at;
  std::optional<Time> finished_at;
  std::string executor_id;
  std::string state;
  std::string image;
  bool operator==(const PerformedActionInfo&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &PerformedActionInfo::type, json::kOmitEmpty},
      json::Field{"startedAt", &PerformedActionInfo::started_at, json::kOmitEmpty},
      json::Field{"finishedAt", &PerformedActionInfo::finished_at, json::kOmitEmpty},
      json::Field{"executorID", &PerformedActionInfo::executor_id, json::kOmitEmpty},
      json::Field{"state", &PerformedActionInfo::state, json::kOmitEmpty},
      json::Field{"image", &PerformedActionInfo::image, json::kOmitEmpty},
  };
};

// Has one slot for each kind of action. A slot holds a single record, so storing a later update
// replaces the earlier one; several runs of one action fit only in a list such as histories.
struct PerformedActions {
  std::optional<PerformedActionInfo> create;
  std::optional<PerformedActionInfo> update;
  // The underscore avoids the C++ keyword; the JSON key is plain "delete".
  std::optional<PerformedActionInfo> delete_;
  bool operator==(const PerformedActions&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"create", &PerformedActions::create, json::kOmitEmpty},
      json::Field{"update", &PerformedActions::update, json::kOmitEmpty},
      json::Field{"delete", &PerformedActions::delete_, json::kOmitEmpty},
  };
};

// ---- the frame of every kind ------------------------------------------------

#define SENTREL_DATAPLANE_KIND(Kind)                            \
  struct Kind {                                                 \
    platform::kube::meta::TypeMeta type_meta;                   \
    platform::kube::meta::ObjectMeta metadata;                  \
    Kind##Spec spec;                                            \
    Kind##Status status;                                        \
                                                                \
    bool operator==(const Kind&) const = default;               \
    static constexpr auto kFields = json::Fields{               \
        json::Field{"", &Kind::type_meta, json::kInline},       \
        json::Field{"metadata", &Kind::metadata},               \
        json::Field{"spec", &Kind::spec},                       \
        json::Field{"status", &Kind::status},                   \
    };                                                          \
    static constexpr FieldInfo kFieldInfo[] = {                 \
        {"TypeMeta"}, {"ObjectMeta"}, {"Spec"}, {"Status"}};    \
  };                                                            \
  struct Kind##List {                                           \
    platform::kube::meta::TypeMeta type_meta;                   \
    platform::kube::meta::ListMeta metadata;                    \
    std::optional<std::vector<Kind>> items;                     \
                                                                \
    bool operator==(const Kind##List&) const = default;         \
    static constexpr auto kFields = json::Fields{               \
        json::Field{"", &Kind##List::type_meta, json::kInline}, \
        json::Field{"metadata", &Kind##List::metadata},         \
        json::Field{"items", &Kind##List::items},               \
    };                                                          \
  };                                                            \
  SENTREL_DECLARE_KIND_CODEC(Kind);                             \
  SENTREL_DECLARE_KIND_CODEC(Kind##List)

// ---- DataPlane --------------------------------------------------------------

// Facts reported back from the data plane.
struct DataplaneReportedStatus {
  // A plain vector has no absent state, so "nothing reported" and "no addresses" look the same
  // here; updated_at can tell them apart.
  std::vector<std::string> outbound_ips;
  // Carries no omit flag, so a reported false reaches the JSON as a statement of its own.
  bool public_access_enabled = false;
  std::string private_cidr;
  std::optional<Time> updated_at;
  bool operator==(const DataplaneReportedStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"outboundIPs", &DataplaneReportedStatus::outbound_ips, json::kOmitEmpty},
      json::Field{"PublicAccessEnabled", &DataplaneReportedStatus::public_access_enabled},
      json::Field{"privateCIDR", &DataplaneReportedStatus::private_cidr, json::kOmitEmpty},
      json::Field{"updatedAt", &DataplaneReportedStatus::updated_at, json::kOmitEmpty},
  };
};

// Holds the wanted state of a data plane together with facts written back to it: reported_status
// sits here and not in DataPlaneStatus, so a new report changes the spec. Its entry in kFieldInfo
// carries no mark, which permits that.
struct DataPlaneSpec {
  std::string cloud_data_plane_name;
  std::string organization_id;
  // May be left out of the JSON and is unmarked in kFieldInfo, unlike the organisation, provider
  // and location around it.
  std::string project_id;
  std::string cloud_provider;
  std::string location;
  // Marked immutable. A zero is dropped from the JSON, so index 0 and no index are the same to a
  // reader.
  int64_t index = 0;
  // The id with which the Region validator asks the provisioning service for the clusters on this
  // data plane, and the value that DataPlaneSelector::k8s_ids is matched against.
  std::string k8s_id;
  std::string image;
  // The webhooks do not search by this field but by the label "id" of the data plane, so that
  // label has to carry the region's id for the data plane to be found.
  std::string vastowl_id;
  bool multi_tenant = false;
  AdditionalInfo additional_info;
  DataplaneReportedStatus reported_status;
  // Absent settings and a present CSP with nothing in it are unequal, so test the optional before
  // its members.
  std::optional<CSP> csp;
  // Decides the flavour in Match: true gives "qol", false gives "byoa". As false is omitted, a
  // data plane without the key counts as "byoa".
  bool is_qx_hosted = false;
  KubeVersions kube_versions;
  CSPAccount account;

  bool operator==(const DataPlaneSpec&) const = default;
  // Sixteen entries in the order of kFieldInfo below. That order ties the two tables together; the
  // order of the members does not matter, since an entry names its member by pointer.
  static constexpr auto kFields = json::Fields{
      json::Field{"cloudDataPlaneName", &DataPlaneSpec::cloud_data_plane_name},
      json::Field{"organizationID", &DataPlaneSpec::organization_id},
      json::Field{"projectID", &DataPlaneSpec::project_id, json::kOmitEmpty},
      json::Field{"cloudProvider", &DataPlaneSpec::cloud_provider},
      json::Field{"location", &DataPlaneSpec::location},
      json::Field{"index", &DataPlaneSpec::index, json::kOmitEmpty},
      json::Field{"k8sID", &DataPlaneSpec::k8s_id},
      json::Field{"image", &DataPlaneSpec::image},
      json::Field{"qxID", &DataPlaneSpec::vastowl_id},
      json::Field{"multiTenant", &DataPlaneSpec::multi_tenant, json::kOmitEmpty},
      json::Field{"additionalInfo", &DataPlaneSpec::additional_info},
      json::Field{"reportedStatus", &DataPlaneSpec::reported_status},
      json::Field{"csp", &DataPlaneSpec::csp, json::kOmitEmpty},
      json::Field{"isQXHosted", &DataPlaneSpec::is_qx_hosted, json::kOmitEmpty},
      json::Field{"kubeVersions", &DataPlaneSpec::kube_versions},
      json::Field{"account", &DataPlaneSpec::account},
  };
  // Goes by position, so a new field needs an entry at the same place in both tables. Counting
  // from 0, entry 8 is "qxID" in kFields and {"VastowlID", true} here; a key inserted at the front
  // of kFields alone would move "qxID" to 9 and pair it with the unmarked MultiTenant.
  static constexpr FieldInfo kFieldInfo[] = {
      {"CloudDataPlaneName", true},
      {"OrganizationID", true},
      {"ProjectID"},
      {"CloudProvider", true},
      {"Location", true},
      {"Index", true},
      {"K8sID", true},
      {"Image"},
      {"VastowlID", true},
      {"MultiTenant"},
      {"AdditionalInfo"},
      {"ReportedStatus"},
      {"CSP"},
      {"IsQXHosted"},
      {"KubeVersions"},
      {"Account"},
  };
};

// The event-hub connection of a data plane; the connection string is a
// secret.
struct EventHubConn {
  // Belongs to the status, so encoding a whole DataPlane writes it as well: keep encoded objects
  // out of logs and error texts too.
  std::string connection_string;
  // The key ends in "Id", whereas "k8sID" and "requestID" end in "ID"; a key guessed by analogy
  // would miss it.
  std::string key_id;
  std::string key_manager_type;
  bool operator==(const EventHubConn&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"connectionString", &EventHubConn::connection_string},
      json::Field{"keyId", &EventHubConn::key_id},
      json::Field{"keyManagerType", &EventHubConn::key_manager_type},
  };
};

struct DataPlaneStatus {
  // The key begins with capitals, like those of the next two members, while the other keys of this
  // record start in lower case.
  std::string csp_long_running_operation;
  std::vector<std::string> csp_secrets_list;
  // An ordered map, so iteration follows the sorted keys and insertion order has no effect on
  // equality.
  StringMap gcp_service_accounts;
  // Plain text with no enumeration behind it, so a state that this code has no name for can still
  // be carried.
  std::string state;
  std::string image;
  std::string message;
  std::string customer_metrics_url;
  std::string last_action;
  std::optional<Time> last_action_start_at;
  std::optional<Time> last_action_end_at;
  std::string executor_id;
  std::vector<Operation> operations;
  // A plain member without an omit flag, so its key is written even when there is no connection to
  // describe.
  EventHubConn event_hub_conn;
  // Text and not a Time, in contrast to last_failed_at below. The field of the same name in
  // RegionalResourceStatus is compared unchanged with the text of an annotation.
  std::string retry_failure_at;
  std::optional<PerformedActions> performed_actions;
  // Uses the same record as the slots of performed_actions, but keeps many of them; the type sets
  // no bound on the length.
  std::vector<PerformedActionInfo> histories;
  // A zero is left out of the JSON, so a reader has to take a missing key as no failures in a row.
  int64_t consecutive_failure_count = 0;
  std::optional<Time> last_failed_at;
  KubeVersions kube_versions;
  StringMap feature_flags;

  bool operator==(const DataPlaneStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"CSPLongRunningOperation", &DataPlaneStatus::csp_long_running_operation,
                  json::kOmitEmpty},
      json::Field{"CSPSecretsList", &DataPlaneStatus::csp_secrets_list, json::kOmitEmpty},
      json::Field{"GCPServiceAccounts", &DataPlaneStatus::gcp_service_accounts, json::kOmitEmpty},
      json::Field{"state", &DataPlaneStatus::state, json::kOmitEmpty},
      json::Field{"image", &DataPlaneStatus::image, json::kOmitEmpty},
      json::Field{"message", &DataPlaneStatus::message, json::kOmitEmpty},
      json::Field{"customerMetricsUrl", &DataPlaneStatus::customer_metrics_url, json::kOmitEmpty},
      json::Field{"lastAction", &DataPlaneStatus::last_action, json::kOmitEmpty},
      json::Field{"lastActionStartAt", &DataPlaneStatus::last_action_start_at, json::kOmitEmpty},
      json::Field{"lastActionEndAt", &DataPlaneStatus::last_action_end_at, json::kOmitEmpty},
      json::Field{"executorID", &DataPlaneStatus::executor_id, json::kOmitEmpty},
      json::Field{"operations", &DataPlaneStatus::operations, json::kOmitEmpty},
      json::Field{"eventHubConn", &DataPlaneStatus::event_hub_conn},
      json::Field{"retryFailureAt", &DataPlaneStatus::retry_failure_at, json::kOmitEmpty},
      json::Field{"performedActions", &DataPlaneStatus::performed_actions, json::kOmitEmpty},
      json::Field{"histories", &DataPlaneStatus::histories, json::kOmitEmpty},
      json::Field{"consecutiveFailureCount", &DataPlaneStatus::consecutive_failure_count,
                  json::kOmitEmpty},
      json::Field{"lastFailedAt", &DataPlaneStatus::last_failed_at, json::kOmitEmpty},
      json::Field{"kubeVersions", &DataPlaneStatus::kube_versions},
      json::Field{"featureFlags", &DataPlaneStatus::feature_flags, json::kOmitEmpty},
  };
};

// The macro pastes Spec, Status and List onto this name, so those suffixes are fixed. It yields
// DataPlane, DataPlaneList and their codec declarations. The kind's own kFieldInfo marks nothing;
// the marks are one level down, in the spec.
SENTREL_DATAPLANE_KIND(DataPlane);

// ---- Region -----------------------------------------------------------------

struct RegionSpec {
  // Together with project, provider, location and account this makes up the identity of a region:
  // creation is refused when an existing one agrees in all five.
  std::string organization_id;
  // An empty project is left out of the JSON but still takes part in the duplicate check, as an
  // empty value.
  std::string project_id;
  std::string cloud_provider;
  std::string location;
  // The validator requires the object name "region-" plus this id and finds the region's data
  // planes through it. The immutable mark keeps the name and the id in step after creation.
  std::string vastowl_id;
  // Turning it from false to true is refused while the region's data planes still hold Postgres
  // clusters; turning it back needs no such count. Without an omit flag, false is written too.
  bool suspend = false;
  AdditionalInfo additional_info;
  bool is_qx_hosted = false;
  // Read in two ways at creation: the identifier for the provider goes into the remembered key,
  // while stored regions are compared by the whole record.
  CSPAccount account;

  bool operator==(const RegionSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"organizationID", &RegionSpec::organization_id},
      json::Field{"projectID", &RegionSpec::project_id, json::kOmitEmpty},
      json::Field{"cloudProvider", &RegionSpec::cloud_provider},
      json::Field{"location", &RegionSpec::location},
      json::Field{"qxID", &RegionSpec::vastowl_id},
      json::Field{"suspend", &RegionSpec::suspend},
      json::Field{"additionalInfo", &RegionSpec::additional_info},
      json::Field{"isQXHosted", &RegionSpec::is_qx_hosted, json::kOmitEmpty},
      json::Field{"account", &RegionSpec::account},
  };
  // Three entries to a row, read from left to right and counted from 0: entry 4, VastowlID,
  // answers to "qxID" in kFields and entry 5, Suspend, to "suspend". The marked ones are
  // organisation, provider, location and id.
  static constexpr FieldInfo kFieldInfo[] = {
      {"OrganizationID", true}, {"ProjectID"},       {"CloudProvider", true},
      {"Location", true},       {"VastowlID", true}, {"Suspend"},
      {"AdditionalInfo"},       {"IsQXHosted"},      {"Account"},
  };
};

// A copy of facts about one data plane, tied to it by name alone, so it does not follow later
// changes of that data plane by itself.
struct FailedDataPlaneInfo {
  std::string data_plane_name;
  std::string current_state;
  std::string last_failure_message;
  int64_t failure_count = 0;
  bool operator==(const FailedDataPlaneInfo&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"dataPlaneName", &FailedDataPlaneInfo::data_plane_name, json::kOmitEmpty},
      json::Field{"currentState", &FailedDataPlaneInfo::current_state, json::kOmitEmpty},
      json::Field{"lastFailureMessage", &FailedDataPlaneInfo::last_failure_message,
                  json::kOmitEmpty},
      json::Field{"failureCount", &FailedDataPlaneInfo::failure_count, json::kOmitEmpty},
  };
};

// Neither phase carries an omit flag, so a status that was never filled in writes both as empty
// texts, while the message and the failure list vanish when empty.
struct RegionStatus {
  std::string phase;
  std::string display_phase;
  // Written as "detail", whereas the message of the DataPlane, RegionalResource and Plan statuses
  // is written as "message".
  std::string message;
  std::vector<FailedDataPlaneInfo> failed_data_planes_info;
  bool operator==(const RegionStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"phase", &RegionStatus::phase},
      json::Field{"displayPhase", &RegionStatus::display_phase},
      json::Field{"detail", &RegionStatus::message, json::kOmitEmpty},
      json::Field{"failedDataPlanesInfo", &RegionStatus::failed_data_planes_info, json::kOmitEmpty},
  };
};

// Gives Region and RegionList. In the list, items is an optional vector, so a list without items
// differs from one that holds an empty vector.
SENTREL_DATAPLANE_KIND(Region);

// ---- RegionalResource -------------------------------------------------------

struct AzureResources {
  // The keys of this record are in snake case, while those of the AWS and GCP records are in camel
  // case; follow the record when adding a field.
  std::string regional_kv_pg_name;
  std::string regional_kv_aks_name;
  // Shortened in the JSON to "regional_sa_name", as the resource group below is to
  // "regional_rg_name", so these keys cannot be derived from the member names.
  std::string regional_storage_account_name;
  std::string regional_resource_group_name;
  std::string regional_logger_name;
  // In Azure a container name is unique just within its storage account, so a log or metrics
  // target needs both its account name and its container name.
  std::string customer_sa_logs_name;
  std::string customer_sa_logs_container_name;
  std::string customer_sa_metrics_name;
  std::string customer_sa_metrics_container_name;
  bool operator==(const AzureResources&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"regional_kv_pg_name", &AzureResources::regional_kv_pg_name, json::kOmitEmpty},
      json::Field{"regional_kv_aks_name", &AzureResources::regional_kv_aks_name, json::kOmitEmpty},
      json::Field{"regional_sa_name", &AzureResources::regional_storage_account_name,
                  json::kOmitEmpty},
      json::Field{"regional_rg_name", &AzureResources::regional_resource_group_name,
                  json::kOmitEmpty},
      json::Field{"regional_logger_name", &AzureResources::regional_logger_name, json::kOmitEmpty},
      json::Field{"customer_sa_logs_name", &AzureResources::customer_sa_logs_name,
                  json::kOmitEmpty},
      json::Field{"customer_sa_logs_container_name",
                  &AzureResources::customer_sa_logs_container_name, json::kOmitEmpty},
      json::Field{"customer_sa_metrics_name", &AzureResources::customer_sa_metrics_name,
                  json::kOmitEmpty},
      json::Field{"customer_sa_metrics_container_name",
                  &AzureResources::customer_sa_metrics_container_name, json::kOmitEmpty},
  };
};

struct AWSResources {
  // The bucket, table and region of the remote state are separate texts, and the record does not
  // require them to be set together.
  std::string remote_state_bucket;
  std::string remote_state_ddb_table;
  std::string remote_state_region;
  std::string vpc_name;
  std::string pg_bucket_name;
  std::string customer_logs_bucket_name;
  std::string customer_metrics_bucket_name;
  bool operator==(const AWSResources&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"remoteStateBucket", &AWSResources::remote_state_bucket, json::kOmitEmpty},
      json::Field{"remoteStateDDBTable", &AWSResources::remote_state_ddb_table, json::kOmitEmpty},
      json::Field{"remoteStateRegion", &AWSResources::remote_state_region, json::kOmitEmpty},
      json::Field{"vpcName", &AWSResources::vpc_name, json::kOmitEmpty},
      json::Field{"pgBucketName", &AWSResources::pg_bucket_name, json::kOmitEmpty},
      json::Field{"customerLogsBucketName", &AWSResources::customer_logs_bucket_name,
                  json::kOmitEmpty},
      json::Field{"customerMetricsBucketName", &AWSResources::customer_metrics_bucket_name,
                  json::kOmitEmpty},
  };
};

// Its members are all omitted when empty, yet Resources writes the record itself without an omit
// flag, so an unused one appears as an empty object.
struct GCPResources {
  // The key is "tfstateBucket" with a small s, not the spelling that the member name suggests.
  std::string tf_state_bucket;
  std::string vpc_connector;
  std::string vpc;
  std::string pg_bucket;
  std::string dns_code;
  std::string private_service_connect;
  std::string customer_logs_bucket_name;
  std::string customer_metrics_bucket_name;
  std::string telemetry_service_account;
  bool operator==(const GCPResources&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"tfstateBucket", &GCPResources::tf_state_bucket, json::kOmitEmpty},
      json::Field{"vpcConnector", &GCPResources::vpc_connector, json::kOmitEmpty},
      json::Field{"vpc", &GCPResources::vpc, json::kOmitEmpty},
      json::Field{"pgBucket", &GCPResources::pg_bucket, json::kOmitEmpty},
      json::Field{"dnsCode", &GCPResources::dns_code, json::kOmitEmpty},
      json::Field{"privateServiceConnect", &GCPResources::private_service_connect,
                  json::kOmitEmpty},
      json::Field{"customerLogsBucketName", &GCPResources::customer_logs_bucket_name,
                  json::kOmitEmpty},
      json::Field{"customerMetricsBucketName", &GCPResources::customer_metrics_bucket_name,
                  json::kOmitEmpty},
      json::Field{"telemetryServiceAccount", &GCPResources::telemetry_service_account,
                  json::kOmitEmpty},
  };
};

// Names of the regional cloud resources.
struct Resources {
  // All three sections are plain members, so each is present whatever the provider is. Code that
  // needs the right one has to choose by the spec's cloud_provider; an unused section shows just
  // empty texts.
  AzureResources azure_resources;
  AWSResources aws_resources;
  GCPResources gcp_resources;
  bool operator==(const Resources&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"azureResources", &Resources::azure_resources},
      json::Field{"awsResources", &Resources::aws_resources},
      json::Field{"gcpResources", &Resources::gcp_resources},
  };
};

// Like DataplaneReportedStatus but without the access flag and the private range. The types are
// separate, so a field added to one does not reach the other.
struct RegionalResourceReportedStatus {
  std::vector<std::string> outbound_ips;
  std::optional<Time> updated_at;
  bool operator==(const RegionalResourceReportedStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"outboundIPs", &RegionalResourceReportedStatus::outbound_ips, json::kOmitEmpty},
      json::Field{"updatedAt", &RegionalResourceReportedStatus::updated_at, json::kOmitEmpty},
  };
};

// Has the same five identity fields as RegionSpec, but its duplicate check looks among regional
// resources alone, so a Region with the same identity is no obstacle.
struct RegionalResourceSpec {
  std::string organization_id;
  std::string project_id;
  std::string cloud_provider;
  std::string location;
  // The object name must be "rr-" plus this id. At deletion, data planes labelled with the same id
  // block the removal.
  std::string vastowl_id;
  // May change, but not while the status has an empty state, "creating", "updating" or "deleting".
  // When empty it is left out of the JSON, unlike the image of a data plane.
  std::string image;
  Resources resources;
  AdditionalInfo additional_info;
  RegionalResourceReportedStatus reported_status;
  bool is_qx_hosted = false;
  CSPAccount account;

  bool operator==(const RegionalResourceSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"organizationID", &RegionalResourceSpec::organization_id},
      json::Field{"projectID", &RegionalResourceSpec::project_id, json::kOmitEmpty},
      json::Field{"cloudProvider", &RegionalResourceSpec::cloud_provider},
      json::Field{"location", &RegionalResourceSpec::location},
      json::Field{"qxID", &RegionalResourceSpec::vastowl_id},
      json::Field{"image", &RegionalResourceSpec::image, json::kOmitEmpty},
      json::Field{"resources", &RegionalResourceSpec::resources},
      json::Field{"additionalInfo", &RegionalResourceSpec::additional_info},
      json::Field{"reportedStatus", &RegionalResourceSpec::reported_status},
      json::Field{"isQXHosted", &RegionalResourceSpec::is_qx_hosted, json::kOmitEmpty},
      json::Field{"account", &RegionalResourceSpec::account},
  };
  // Eleven entries beside the eleven of kFields. Image is unmarked: whether it may change depends
  // on the state, which a fixed mark cannot express, so the validator tests it separately.
  static constexpr FieldInfo kFieldInfo[] = {
      {"OrganizationID", true},
      {"ProjectID"},
      {"CloudProvider", true},
      {"Location", true},
      {"VastowlID", true},
      {"Image"},
      {"Resources"},
      {"AdditionalInfo"},
      {"ReportedStatus"},
      {"IsQXHosted"},
      {"Account"},
  };
};

struct RegionalResourceStatus {
  std::string csp_long_running_operation;
  // The validator reads an empty state as an action in progress, so an image change is refused
  // until something has been written here.
  std::string state;
  std::vector<std::string> csp_secrets_list;
  std::string image;
  std::string message;
  // Quoted beside the state in the conflict error for an image change; it shows as an empty text
  // there when no action has been recorded.
  std::string last_action;
  std::optional<Time> last_action_start_at;
  // Its key differs from the one in DataPlaneStatus by the capital L, so a field line cannot
  // simply be copied between the two statuses.
  std::optional<Time> last_action_end_at;
  std::vector<Operation> operations;
  // Compared as text with the retry annotation: equal values mean that the request is already
  // recorded, and the retry check is skipped.
  std::string retry_failure_at;
  std::string executor_id;
  std::string bootstrap_vpc_id;
  std::string bootstrap_vpc_status;
  // The three ECS members keep the capitals of the abbreviation at the start of their keys, as the
  // two CSP members do.
  std::string ecs_cluster_name;
  std::string ecs_cluster_arn;
  std::string ecs_task_definition_arn;
  // The record can be absent as a whole, and inside it each slot can be absent too, so a reader
  // has to test two levels.
  std::optional<PerformedActions> performed_actions;
  std::vector<PerformedActionInfo> histories;
  int64_t consecutive_failure_count = 0;
  std::optional<Time> last_failed_at;

  bool operator==(const RegionalResourceStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"CSPLongRunningOperation", &RegionalResourceStatus::csp_long_running_operation,
                  json::kOmitEmpty},
      json::Field{"state", &RegionalResourceStatus::state, json::kOmitEmpty},
      json::Field{"CSPSecretsList", &RegionalResourceStatus::csp_secrets_list, json::kOmitEmpty},
      json::Field{"image", &RegionalResourceStatus::image, json::kOmitEmpty},
      json::Field{"message", &RegionalResourceStatus::message, json::kOmitEmpty},
      json::Field{"lastAction", &RegionalResourceStatus::last_action, json::kOmitEmpty},
      json::Field{"lastActionStartAt", &RegionalResourceStatus::last_action_start_at,
                  json::kOmitEmpty},
      json::Field{"LastActionEndAt", &RegionalResourceStatus::last_action_end_at, json::kOmitEmpty},
      json::Field{"operations", &RegionalResourceStatus::operations, json::kOmitEmpty},
      json::Field{"retryFailureAt", &RegionalResourceStatus::retry_failure_at, json::kOmitEmpty},
      json::Field{"executorID", &RegionalResourceStatus::executor_id, json::kOmitEmpty},
      json::Field{"bootstrapVPCID", &RegionalResourceStatus::bootstrap_vpc_id, json::kOmitEmpty},
      json::Field{"bootstrapVPCStatus", &RegionalResourceStatus::bootstrap_vpc_status,
                  json::kOmitEmpty},
      json::Field{"ECSClusterName", &RegionalResourceStatus::ecs_cluster_name, json::kOmitEmpty},
      json::Field{"ECSClusterARN", &RegionalResourceStatus::ecs_cluster_arn, json::kOmitEmpty},
      json::Field{"ECSTaskDefinitionARN", &RegionalResourceStatus::ecs_task_definition_arn,
                  json::kOmitEmpty},
      json::Field{"performedActions", &RegionalResourceStatus::performed_actions, json::kOmitEmpty},
      json::Field{"histories", &RegionalResourceStatus::histories, json::kOmitEmpty},
      json::Field{"consecutiveFailureCount", &RegionalResourceStatus::consecutive_failure_count,
                  json::kOmitEmpty},
      json::Field{"lastFailedAt", &RegionalResourceStatus::last_failed_at, json::kOmitEmpty},
  };
};

// The validator reads the status of this kind as well as its spec: the state and the recorded
// retry decide whether an update passes.
SENTREL_DATAPLANE_KIND(RegionalResource);

// ---- Plan -------------------------------------------------------------------

struct PlanSpec {
  // Type and name are plain text, so the record itself does not show whether the resource it names
  // exists.
  std::string resource_type;
  std::string resource_name;
  std::string cloud_provider;
  // This spec has no kFieldInfo, so none of its fields, the image included, is marked immutable.
  std::string image;
  bool operator==(const PlanSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"resourceType", &PlanSpec::resource_type},
      json::Field{"resourceName", &PlanSpec::resource_name},
      json::Field{"cloudProvider", &PlanSpec::cloud_provider},
      json::Field{"image", &PlanSpec::image},
  };
};

struct PlanStatus {
  // Written even when empty, while the other three members are left out when empty.
  std::string state;
  std::string message;
  std::string executor_id;
  // The same record as in the statuses of data planes and regional resources, so a change to
  // Operation reaches all three kinds.
  std::vector<Operation> operations;
  bool operator==(const PlanStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"state", &PlanStatus::state},
      json::Field{"message", &PlanStatus::message, json::kOmitEmpty},
      json::Field{"executorID", &PlanStatus::executor_id, json::kOmitEmpty},
      json::Field{"operations", &PlanStatus::operations, json::kOmitEmpty},
  };
};

// The macro gives Plan a kFieldInfo for its four parts although PlanSpec has none; code that walks
// the marks has to accept a spec without a table.
SENTREL_DATAPLANE_KIND(Plan);

// ---- AzureDNSZone -----------------------------------------------------------

struct ParentDNSZone {
  // Both names may be left out of the JSON here, while the same two in AzureDNSZoneSpec are
  // written even when empty.
  std::string resource_group_name;
  std::string zone_name;
  bool operator==(const ParentDNSZone&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"resourceGroupName", &ParentDNSZone::resource_group_name, json::kOmitEmpty},
      json::Field{"zoneName", &ParentDNSZone::zone_name, json::kOmitEmpty},
  };
};

struct AzureDNSZoneSpec {
  std::string resource_group_name;
  std::string zone_name;
  std::string location;
  // Absent for a zone without a parent. A present parent with empty names is a different value, so
  // test the optional and not its texts.
  std::optional<ParentDNSZone> parent;
  std::string organization_id;
  // Marked immutable here, whereas DataPlane, Region and RegionalResource leave their project
  // unmarked. It has no omit flag either, so an empty project is written.
  std::string project_id;
  bool operator==(const AzureDNSZoneSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"resourceGroupName", &AzureDNSZoneSpec::resource_group_name},
      json::Field{"zoneName", &AzureDNSZoneSpec::zone_name},
      json::Field{"location", &AzureDNSZoneSpec::location},
      json::Field{"parent", &AzureDNSZoneSpec::parent, json::kOmitEmpty},
      json::Field{"organizationID", &AzureDNSZoneSpec::organization_id},
      json::Field{"projectID", &AzureDNSZoneSpec::project_id},
  };
  // The first row holds entries 0 to 3, none of them marked; entries 4 and 5, organisation and
  // project, are. The zone, its group, its location and its parent may change as far as this table
  // goes.
  static constexpr FieldInfo kFieldInfo[] = {
      {"ResourceGroupName"},    {"ZoneName"},        {"Location"}, {"Parent"},
      {"OrganizationID", true}, {"ProjectID", true},
  };
};

struct AzureDNSZoneStatus {
  // By Kubernetes convention the metadata.generation that the controller handled last; a value
  // below the object's own generation means that the status lags behind the spec.
  int64_t observed_generation = 0;
  // Order counts for equality: the same servers listed in another order make two statuses unequal.
  std::vector<std::string> name_servers;
  std::string id;
  bool operator==(const AzureDNSZoneStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"observedGeneration", &AzureDNSZoneStatus::observed_generation, json::kOmitEmpty},
      json::Field{"nameServers", &AzureDNSZoneStatus::name_servers, json::kOmitEmpty},
      json::Field{"id", &AzureDNSZoneStatus::id, json::kOmitEmpty},
  };
};

SENTREL_DATAPLANE_KIND(AzureDNSZone);

// ---- AzureMSI ---------------------------------------------------------------

struct AzureRoleAssignment {
  std::string name;
  std::string role_definition_id;
  // In Azure a role is granted at a scope, so one role definition under two scopes makes two
  // assignments.
  std::string scope;
  bool operator==(const AzureRoleAssignment&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &AzureRoleAssignment::name, json::kOmitEmpty},
      json::Field{"roleDefinitionID", &AzureRoleAssignment::role_definition_id, json::kOmitEmpty},
      json::Field{"scope", &AzureRoleAssignment::scope, json::kOmitEmpty},
  };
};

// Describes trust in tokens from an outside issuer: Azure accepts a token when its issuer, subject
// and audience agree with these values, so they have to be spelled exactly as the issuer writes
// them.
struct AzureFederatedCredential {
  std::string name;
  std::vector<std::string> audiences;
  std::string issuer;
  std::string subject;
  bool operator==(const AzureFederatedCredential&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &AzureFederatedCredential::name, json::kOmitEmpty},
      json::Field{"audiences", &AzureFederatedCredential::audiences, json::kOmitEmpty},
      json::Field{"issuer", &AzureFederatedCredential::issuer, json::kOmitEmpty},
      json::Field{"subject", &AzureFederatedCredential::subject, json::kOmitEmpty},
  };
};

struct AzureMSISpec {
  std::string resource_group_name;
  std::string identity_name;
  std::string location;
  // A map, so the order in which tags are added affects neither equality nor iteration.
  StringMap tags;
  // A list, in contrast to the tags above, so the same assignments in another order make two specs
  // unequal.
  std::vector<AzureRoleAssignment> role_assignments;
  // Written as plain "credentials", so the JSON key says less than the member name does.
  std::vector<AzureFederatedCredential> federated_credentials;
  bool operator==(const AzureMSISpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"resourceGroupName", &AzureMSISpec::resource_group_name},
      json::Field{"identityName", &AzureMSISpec::identity_name},
      json::Field{"location", &AzureMSISpec::location},
      json::Field{"tags", &AzureMSISpec::tags, json::kOmitEmpty},
      json::Field{"roleAssignments", &AzureMSISpec::role_assignments, json::kOmitEmpty},
      json::Field{"credentials", &AzureMSISpec::federated_credentials, json::kOmitEmpty},
  };
};

struct AzureMSIStatus {
  int64_t observed_generation = 0;
  // In Azure, roles are granted to the principal id, while a workload signs in with the client id;
  // the two are not interchangeable.
  std::string principal_id;
  std::string client_id;
  std::string tenant_id;
  std::vector<std::string> role_assignment_ids;
  // The key is the singular "roleAssignmentHash", although the member is plural and the list above
  // is written as "roleAssignmentIDs".
  std::string role_assignments_hash;
  std::string federated_credentials_hash;
  bool operator==(const AzureMSIStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"observedGeneration", &AzureMSIStatus::observed_generation, json::kOmitEmpty},
      json::Field{"principalID", &AzureMSIStatus::principal_id, json::kOmitEmpty},
      json::Field{"clientID", &AzureMSIStatus::client_id, json::kOmitEmpty},
      json::Field{"tenantID", &AzureMSIStatus::tenant_id, json::kOmitEmpty},
      json::Field{"roleAssignmentIDs", &AzureMSIStatus::role_assignment_ids, json::kOmitEmpty},
      json::Field{"roleAssignmentHash", &AzureMSIStatus::role_assignments_hash, json::kOmitEmpty},
      json::Field{"federatedCredentialsHash", &AzureMSIStatus::federated_credentials_hash,
                  json::kOmitEmpty},
  };
};

SENTREL_DATAPLANE_KIND(AzureMSI);

// ---- DPWorkloadSpireEntry ---------------------------------------------------

struct Workload {
  // In Kubernetes a service account name is unique just within its namespace, so a workload is
  // identified by both members together.
  std::string service_account_name;
  // The underscore avoids the C++ keyword; the JSON key is plain "namespace".
  std::string namespace_;
  bool operator==(const Workload&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"serviceAccountName", &Workload::service_account_name},
      json::Field{"namespace", &Workload::namespace_},
  };
};

// Which data planes an entry applies to. An absent list places no
// restriction; a present one, even empty, must hold the data plane's value.
// A present empty list is written as [] so that it keeps matching nothing
// after a round trip (leaving it out would widen the entry to every data
// plane).
struct DataPlaneSelector {
  // Within a list one equal value is enough; across the lists, all present ones must agree. With
  // providers {"aws", "gcp"} and flavours {"byoa"}, a hosted aws data plane fails on its flavour,
  // and a gcp one that is not hosted passes.
  std::optional<std::vector<std::string>> cloud_providers;
  std::optional<std::vector<std::string>> k8s_ids;
  // The values with an effect are "qol" and "byoa". A list holding just "byoa-amzlnx" matches no
  // data plane, as Match derives one of the other two.
  std::optional<std::vector<std::string>> flavors;
  bool operator==(const DataPlaneSelector&) const = default;
  // The flag is kOmitZero and not the kOmitEmpty of the other records; a field line copied from
  // one of those would lose the difference between absent and empty.
  static constexpr auto kFields = json::Fields{
      json::Field{"cloudProviders", &DataPlaneSelector::cloud_providers, json::kOmitZero},
      json::Field{"k8sIDs", &DataPlaneSelector::k8s_ids, json::kOmitZero},
      json::Field{"flavors", &DataPlaneSelector::flavors, json::kOmitZero},
  };
};

struct DPWorkloadSpireEntrySpec {
  Workload workload;
  // Left at its default it has three absent lists and so applies to every data plane: an unset
  // selector widens an entry and does not disable it.
  DataPlaneSelector data_plane_selector;
  bool operator==(const DPWorkloadSpireEntrySpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"workload", &DPWorkloadSpireEntrySpec::workload},
      json::Field{"dataPlaneSelector", &DPWorkloadSpireEntrySpec::data_plane_selector},
  };
};

// Empty but needed, since the kind macro pastes Status onto the kind's name. Without members, two
// of them compare equal.
struct DPWorkloadSpireEntryStatus {
  bool operator==(const DPWorkloadSpireEntryStatus&) const = default;
  static constexpr auto kFields = json::Fields{};
};

SENTREL_DATAPLANE_KIND(DPWorkloadSpireEntry);

// Whether `entry` applies to `data_plane`: every present selector list must
// hold the data plane's provider, Kubernetes id and flavour ("qol" when it is
// hosted by the cloud service, else "byoa"); comparisons are exact.
bool Match(const DPWorkloadSpireEntry& entry, const DataPlane& data_plane);

// ---- GCP network configurations ---------------------------------------------

// The five fixed network configurations among which a new GCP data plane
// gets one, and their hashes (apis/postgres ComputeHash), computed once, on
// first use. A data plane's configuration is recognised by its hash.
const GCP& GCP1();
// The reference leads to a shared constant preset; copy it before adjusting a range for one data
// plane.
const GCP& GCP2();
const GCP& GCP3();
const GCP& GCP4();
const GCP& GCP5();
// Paired with GCP1 by number, as the four below are with theirs. Since a data plane is recognised
// by hash, editing the ranges of a preset can leave data planes made with the old ranges
// unrecognised.
const std::string& GCP1Hash();
const std::string& GCP2Hash();
const std::string& GCP3Hash();
const std::string& GCP4Hash();
const std::string& GCP5Hash();

}  // namespace sentrel::apis::dataplane
