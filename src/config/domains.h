// The DNS domains under which the agent names labels, annotations and API
// groups. Every key of the form "<domain>/<name>" that the agent writes or
// looks for is built from one of these, so that the domains can be changed in
// one place.
#pragma once

#include <string_view>

namespace sentrel::config {

// The agent's own keys (for example the owner label of objects it creates).
inline constexpr std::string_view kAgentDomain = "sentrel.kvo.io";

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

// Keys that mark objects managed by the cloud service.
inline constexpr std::string_view kCloudServiceManagedResourceDomain = "managed.cloud.kvo.io";

// Keys of the distributed-Postgres (MVK) operator, such as the pod label
// "<domain>/workloadType" that marks a witness node.
inline constexpr std::string_view kDistributedOperatorDomain = "mvk.kvo.io";

// Reverse-DNS prefix of the maker's annotation keys on the OCI image indexes
// of database images ("<namespace>.pg.flavor", ...).
inline constexpr std::string_view kImageAnnotationNamespace = "io.kvo";

}  // namespace sentrel::config
