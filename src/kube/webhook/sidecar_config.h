// What the pod-injection webhook gives an injected agent besides its
// container: its configuration document, its way to the server (an access
// key from a Secret with the server's CA certificate, or a SPIFFE Workload
// API volume) and the Istio settings of its pod.
//
// Every function reads the cluster agent's own configuration ("own") and
// changes only the raw pod or container JSON it is given, so that whatever
// the pod carries beyond what these functions touch stays as it was.
#pragma once

#include <string>
#include <vector>

#include "base/json_codec.h"
#include "config/configuration.h"

namespace sentrel::kube::webhook {

// Who the injected agent is.
struct SidecarIdentity {
  std::string resource_id;
  std::string project_id;
  // Of the pod's cluster (see ApplicationDatabaseName in inject_webhook.h).
  std::string application_db_name;
  std::string pod_name;
};

// The injected agent's configuration: a record at its defaults that takes
// the own settings meant for injected agents, the identity, the runner
// settings when the own dispatcher is on, and either the SPIFFE settings
// (`federated_trust_domains` first, then the own allowed trust domains) or
// the CA-certificate path of the access-key wiring. An own value that is
// empty or zero leaves the key at its default.
config::AgentConfiguration SidecarConfiguration(
    const config::AgentConfiguration& own, const SidecarIdentity& identity,
    const std::vector<std::string>& federated_trust_domains);

// The document as the pod annotation carries it: written as documented YAML
// by GenerateConfigForAny and converted to compact JSON, which the injected
// agent reads as its file "sentrel_agent.json".
std::string SidecarConfigJSON(const config::AgentConfiguration& document);

// The name of the SPIFFE Workload API volume of an admission request.
std::string SpiffeVolumeName(const std::string& request_uid);

// Appends the SPIFFE CSI volume to the pod unless a volume of that name
// exists; returns its name either way.
std::string ConfigureSpiffePodVolume(json::Json& pod, const std::string& request_uid);

// Gives the container the access-key variable (from the Secret the pod's
// annotations or the own namespace-controller settings name) and, when the
// server is reached over TLS with an own CA file, the pod the CA-certificate
// Secret volume and the container its mount. Does nothing unless a Secret
// annotation is configured or the own agent has an access key. Throws Error
// when no Secret name or key can be found.
void ConfigureSentrelServerAccessKeyAuth(json::Json& pod, json::Json& container,
                                         const config::AgentConfiguration& own);

// With own Istio support on: the pod's Istio injection label, its inbound and
// outbound IP annotations (only when absent), and its outbound ports: the
// injected agent's server port, 7777, the dispatcher port when the own
// dispatcher is on, then the ports the annotation listed already. Throws
// Error "invalid sentrel server address: ..." when the own container server
// address is not host and port.
void ConfigureIstio(json::Json& pod, const config::AgentConfiguration& own);

// The host and port of "host:port" or "[v6-address]:port", as Go's
// net.SplitHostPort reads them; throws Error ("address x: missing port in
// address", ...).
std::pair<std::string, std::string> SplitHostPort(const std::string& address);

// The path of a URL (of "unix:///run/spire/agent.sock": "/run/spire/agent.sock");
// throws Error for a text that is no URL.
std::string URLPath(const std::string& url);

// The DSN that injected agents connect to their database with is written
// into every injected pod's annotation, which anyone who may read pods sees:
// it must not carry a password. Throws Error when it does, or when it cannot
// be parsed (and so cannot be checked).
void CheckLocalDSN(const std::string& dsn);

}  // namespace sentrel::kube::webhook
