// The control plane's structured data: the Kubernetes objects that prepare
// the identity provider and the sentrel server and agent of one control
// plane, rendered from its resource as one YAML text of several documents:
//   1. Namespace kvo-dex
//   2. Secret kvo-dex/kvo-dex: the identity provider's configuration
//   3. Namespace kvo-sentrel
//   4. ConfigMap kvo-sentrel/sentrel-server-config: sentrel_server.yaml
//   5. ConfigMap kvo-sentrel/sentrel-agent-k8s-config: sentrel_agent.yaml
//   6. Secret kvo-sentrel/sentrel-agent-db-password, only when the agent
//      connects to the server's database: the password, URL-escaped, under
//      "password"; the agent's Deployment maps it to the environment
//      variable kAgentDBPasswordVariable, which the agent's DSN refers to
//   7. Secret kvo-sentrel/sentrel-access-key, only with an access key
//
// Objects are built as trees and emitted by a YAML library, so no value of
// the resource can add keys or documents. Credentials appear in Secrets
// only: the identity provider's storage login and static client secret sit
// in its configuration Secret, and the agent's configuration holds a
// reference to its password instead of the password. The agent's loader
// expands `$NAME` in every value of its file, so a `$` that comes from the
// resource is written as `$$`.
//
// Rendering fails (throws sentrel::Error, nothing rendered) when the portal
// has neither connectors nor static passwords, when a SAML connector has no
// CA data, when the portal domain holds a blank, line break, "/", "?", "#"
// or "@", and when a credential that the output needs is empty (naming it).
#pragma once

#include <string>

#include "apis/velde/control_plane.h"

namespace sentrel::apis::velde {

// The environment variable that holds the agent's database password.
inline constexpr char kAgentDBPasswordVariable[] = "KVO_SENTREL_DB_PASSWORD";

// Credentials that the caller reads from Secrets; none is built in.
struct StructuredDataCredentials {
  // The identity provider's storage in the platform's application database.
  std::string dex_db_name;
  std::string dex_db_user;
  std::string dex_db_password;
  // The agent's login to the server's database; needed only when the agent
  // is database-connected.
  std::string agent_db_user;
  std::string agent_db_password;
};

std::string RenderStructuredData(const VeldeControlPlane& object,
                                 const StructuredDataCredentials& credentials);

}  // namespace sentrel::apis::velde
