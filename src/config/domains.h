// The DNS domains under which the agent names labels, annotations and API
// groups. Every key of the form "<domain>/<name>" that the agent writes or
// looks for is built from one of these, so that the domains can be changed in
// one place.
#pragma once

#include <string_view>

namespace sentrel::config {

// The agent's own keys (for example the owner label of objects it creates).
inline constexpr std::string_view kAgentDomain = "sentrel.kvo.io";

// The API group of the agent's task kinds (tasks, approvals, task
// definitions, maintenance windows).
inline constexpr std::string_view kAgentTasksGroup = "tasks.sentrel.kvo.io";

// The API group of the agent's automation kinds (the resource references
// kind registry names its `Automation` kind).
inline constexpr std::string_view kAgentAutomationsGroup = "automations.sentrel.kvo.io";

// The API group of the platform's access-control service, whose `AppRoute`
// kind publishes an in-cluster service under an external address.
inline constexpr std::string_view kAccessControlGroup = "access.kvo.io";

// Keys of the Postgres operator whose clusters the agent serves, as the
// configuration's defaults name them. The operator's API types hold the same
// domain (apis::postgres::kOperatorDomain, a layer above this one); the
// agent's start-up code checks at compile time that the two agree.
inline constexpr std::string_view kOperatorDomain = "pg.kvo.io";

// The API group of the platform's backup plugin (its Server and
// PluginConfiguration kinds).
inline constexpr std::string_view kBackupPluginGroup = "drenn.kvo.io";

// Keys that mark objects managed by the cloud service.
inline constexpr std::string_view kCloudServiceManagedResourceDomain = "managed.cloud.kvo.io";

// The cloud service's storage-location kinds: their API group, and the
// domain of their label and annotation keys ("<domain>/deletion-protect").
inline constexpr std::string_view kCloudServiceGroup = "cloud.kvo.io";
inline constexpr std::string_view kCloudServiceLabelDomain = "labels.cloud.kvo.io";

// The distributed-group (MVK) operator: the API group of its kinds
// (`MVKGroup` at version v1beta1, whose definition is "mvkgroups.<group>")
// and the domain of its label keys (`<domain>/group` on the operator
// clusters of a group).
inline constexpr std::string_view kDistributedOperatorGroup = "mvk.pg.kvo.io";
inline constexpr std::string_view kDistributedOperatorLabelDomain = "mvk.kvo.io";
inline constexpr std::string_view kMVKGroupVersion = "v1beta1";
inline constexpr std::string_view kMVKGroupKind = "MVKGroup";
inline constexpr std::string_view kMVKGroupResource = "mvkgroups";

// The platform's control-plane group (its `VeldeControlPlane` kind at
// version v1alpha1), the domain of the platform's own label keys on the
// objects the control plane installs, and the domain of its node taints.
inline constexpr std::string_view kControlPlaneGroup = "velde.kvo.io";
inline constexpr std::string_view kPlatformLabelDomain = "kvo.io";
inline constexpr std::string_view kPlatformTaintDomain = "node.kvo.io";

// Reverse-DNS prefix of the maker's annotation keys on the OCI image indexes
// of database images ("<namespace>.pg.flavor", ...).
inline constexpr std::string_view kImageAnnotationNamespace = "io.kvo";

}  // namespace sentrel::config
