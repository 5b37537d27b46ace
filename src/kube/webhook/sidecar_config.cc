/*
 * Builds a fresh configuration document for an injected agent from the cluster agent's own
 * settings and a pod's identity, serialises it as compact JSON, and edits the raw pod and
 * container JSON in place. The pod helpers create missing maps and lists on the way, so the
 * editing functions can append without checking first. SidecarConfiguration and
 * ConfigureSentrelServerAccessKeyAuth depend on each other: the CA path written by one must lie
 * under the mount added by the other, so their conditions and path formats have to change
 * together. An Error thrown halfway can leave the pod partly edited.
 */
#include "kube/webhook/sidecar_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "config/agent_configuration_io.h"
#include "db/dsn.h"

namespace sentrel::kube::webhook {

namespace {

using json::Json;

constexpr char kAccessKeyVariable[] = "SENTREL_AGENT_ACCESS_KEY";
constexpr char kIstioInjectLabel[] = "sidecar.istio.io/inject";
constexpr char kIstioOutboundIPRanges[] = "traffic.sidecar.istio.io/includeOutboundIPRanges";
constexpr char kIstioInboundPorts[] = "traffic.sidecar.istio.io/includeInboundPorts";
constexpr char kIstioOutboundPorts[] = "traffic.sidecar.istio.io/includeOutboundPorts";
// The port besides the server's that an injected agent reaches out to.
constexpr char kIstioExtraOutboundPort[] = "7777";

// An own value that is empty or zero leaves the document's default.
template <typename T>
void Take(T& key, const T& own) {
  // For a bool, false equals T{}, so Take can switch a flag on but never off.
  if (own != T{}) key = own;
}

// pod.metadata.<map>, made an object when absent or null.
Json& SidecarMetadataMap(Json& pod, const char* name) {
  // Any value that is not an object is replaced, not just null. The returned reference points into
  // the pod, so edits through it change the pod itself.
  Json& metadata = pod["metadata"];
  if (!metadata.is_object()) metadata = Json::object();
  Json& map = metadata[name];
  if (!map.is_object()) map = Json::object();
  return map;
}

// Returns the array inside the object, ready for appending. A value of another type under the key
// is overwritten with an empty array.
Json& ListAt(Json& object, const char* key) {
  Json& list = object[key];
  if (!list.is_array()) list = Json::array();
  return list;
}

// An absent key, a value that is not a string and an empty string all give "", which lets callers
// fall back with a single empty() test.
std::string TextAt(const Json& map, const std::string& key) {
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : "";
}

// Looks without inserting: find is used at each level because operator[] on a const Json needs the
// key to exist. A pod whose spec or volumes is missing or of the wrong type counts as having no
// such volume.
bool HasVolume(const Json& pod, const std::string& name) {
  auto spec = pod.find("spec");
  if (spec == pod.end() || !spec->is_object()) return false;
  auto volumes = spec->find("volumes");
  if (volumes == spec->end() || !volumes->is_array()) return false;
  for (const Json& v : *volumes) {
    if (v.is_object() && TextAt(v, "name") == name) return true;
  }
  return false;
}

using Serializer = nlohmann::detail::serializer<Json>;

// Appends `v` as compact JSON the way its documented YAML reads back (see
// SidecarConfigJSON) to `out`, the string that `scalars` writes to.
void WriteReadBack(const Json& v, Serializer& scalars, std::string& out) {
  // Walks the tree depth first, writing the punctuation itself and leaving scalars to the
  // serializer. For example {"b":1,"a":[true,null]} comes out as {"a":[true,null],"b":1}.
  if (v.is_object()) {
    // Pointers are sorted instead of the members, so no subtree is copied; they stay valid because
    // `v` is not modified during the walk.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The YAML writer writes a key that needs quotes as JSON text, which
      // fails on a key that is not UTF-8.
      if (!IsValidUTF8(it.key())) (void)Json(it.key()).dump();
      members.emplace_back(&it.key(), &it.value());
    }
    // Compares keys byte by byte, so "B" comes before "a".
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      scalars.dump(Json(*members[i].first), false, false, 0);
      out += ':';
      WriteReadBack(*members[i].second, scalars, out);
    }
    out += '}';
    return;
  }
  if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      WriteReadBack(v[i], scalars, out);
    }
    out += ']';
    return;
  }
  // NaN is written as ".nan", which reads back as a text.
  if (v.is_number_float() && std::isnan(v.get<double>())) {
    // Handled before the serializer sees it, which would write a NaN as null.
    out += "\".nan\"";
    return;
  }
  scalars.dump(v, false, false, 0);
}

}  // namespace

// Starts from the defaults, not from a copy of `own`, so an own setting reaches injected pods only
// if a line here carries it over. A new setting meant for them needs its own line.
config::AgentConfiguration SidecarConfiguration(
    const config::AgentConfiguration& own, const SidecarIdentity& identity,
    const std::vector<std::string>& federated_trust_domains) {
  config::AgentConfiguration doc;
  Take(doc.general.logging.level, own.general.logging.level);
  Take(doc.general.probes.liveness_path, own.general.probes.liveness_path);
  Take(doc.general.http.listen_port, own.general.http.listen_port);
  // Assigned directly, without Take, so an empty or false own value also replaces the default.
  doc.general.metrics.push = own.container.push;

  config::ContainerConfiguration& container = doc.provider.sidecar.container;
  Take(container.resource_id, identity.resource_id);
  Take(container.schema_poll_interval, own.container.schema_poll_interval);
  Take(container.local_dsn, own.container.local_dsn);
  Take(container.schema_collection_selector, own.webhook.schema_collection_selector);
  Take(container.pod_metadata_projected_volume_path,
       own.webhook.pod_metadata_projected_volume_path);

  Take(doc.agent.sentrel_server, own.container.sentrel_server);
  // These three lists are fixed for injected agents and replace whatever the defaults hold.
  doc.agent.providers = {"sidecar"};
  doc.agent.schema_providers = {"sidecar-schema"};
  doc.agent.settings_providers = {"sidecar-settings"};
  Take(doc.agent.project_id, identity.project_id);
  Take(doc.agent.plaintext, own.container.plaintext);
  Take(doc.agent.tls_insecure, own.agent.tls_insecure);

  if (own.dispatcher.enabled) {
    config::RunnerConfiguration& runner = doc.provider.sidecar.runner;
    runner.enabled = true;
    // With deployment "agent" in namespace "ops" and port 9090 this gives
    // "agent.ops.svc.cluster.local:9090". ConfigureIstio adds the same listen port to the pod's
    // outbound ports, so the two must keep using the same setting.
    runner.dispatcher_server =
        fmt::format("{}.{}.svc.cluster.local:{}", own.webhook.deployment_name,
                    own.webhook.deployment_namespace, own.dispatcher.listen_port);
    Take(runner.resource_id, identity.resource_id);
    Take(runner.runner_id, identity.pod_name);
    Take(runner.resource_id_grpc_header, own.dispatcher.resource_id_grpc_header);
    Take(runner.runner_id_grpc_header, own.dispatcher.runner_id_grpc_header);
    Take(runner.local_dsn, own.container.local_dsn);
    Take(runner.application_db_name, identity.application_db_name);
    config::MNEXCollector& mnex = doc.provider.sidecar.mnex_collector;
    mnex.knowledge_base_collector.enabled = true;
    mnex.pipeline_collector.enabled = true;
    mnex.model_collector.enabled = true;
  }

  const config::SPIFFEConfiguration& spiffe = own.container.spiffe;
  const config::NamespaceControllerConfiguration& secrets = own.operator_.namespace_controller;
  // SPIFFE takes precedence: when it is on, the CA path below is not set even if a CA Secret is
  // configured.
  if (spiffe.enabled) {
    doc.general.spiffe.enabled = true;
    doc.general.spiffe.trust_domain = spiffe.trust_domain;
    doc.general.spiffe.endpoint = spiffe.endpoint;
    doc.general.spiffe.server_identity = spiffe.server_identity;
    doc.general.spiffe.allowed_trust_domains = federated_trust_domains;
    // Appends without removing duplicates: federated {a} and own {b, a} give {a, b, a}.
    doc.general.spiffe.allowed_trust_domains.insert(doc.general.spiffe.allowed_trust_domains.end(),
                                                    spiffe.allowed_trust_domains.begin(),
                                                    spiffe.allowed_trust_domains.end());
  } else if (!own.container.plaintext && !own.agent.root_ca_path.empty() &&
             !secrets.sentrel_ca_cert_secret_ref.empty()) {
    // The own root_ca_path only decides whether a path is set; its value is not copied, since the
    // file sits elsewhere in the injected container. Secret "server-ca" with key "ca.crt" gives
    // "/server-ca/ca.crt", because a Secret volume shows each key as a file under its mount path.
    doc.agent.root_ca_path = fmt::format("/{}/{}", secrets.sentrel_ca_cert_secret_ref,
                                         secrets.sentrel_ca_cert_secret_key);
  }
  return doc;
}

std::string SidecarConfigJSON(const config::AgentConfiguration& document) {
  // What the documented YAML of GenerateConfigForAny reads back as, without
  // writing and parsing it on every admission: the writer sorts the keys,
  // double-quotes every text as JSON does (invalid UTF-8 replaced) and
  // writes every other scalar as JSON does, empty objects and lists as {}
  // and []; the reader gives back the same texts, and the same numbers,
  // booleans and nulls from their JSON spellings (kube_webhook_test compares the
  // two on awkward documents).
  std::string out;
  out.reserve(16 * 1024);
  // Writes straight into `out`, so that the punctuation appended between
  // its scalars stays in order.
  Serializer scalars(nlohmann::detail::output_adapter<char>(out), ' ',
                     Json::error_handler_t::replace);
  // Invalid UTF-8 in a text value is replaced, while in a key it makes the walk throw. The
  // serializer writes through a reference to `out`, so `out` has to outlive it.
  WriteReadBack(config::EncodeConfiguration(document), scalars, out);
  return out;
}

std::string SpiffeVolumeName(const std::string& request_uid) {
  return fmt::format("spiffe-workload-api-{}", request_uid);
}

// Request "42" gives the volume "spiffe-workload-api-42", and a second call with the same request
// finds it and appends nothing. Only the pod's volume list is touched here; the container gets no
// mount.
std::string ConfigureSpiffePodVolume(json::Json& pod, const std::string& request_uid) {
  std::string name = SpiffeVolumeName(request_uid);
  if (!HasVolume(pod, name)) {
    ListAt(pod["spec"], "volumes")
        .push_back({{"name", name}, {"csi", {{"driver", "csi.spiffe.io"}, {"readOnly", true}}}});
  }
  return name;
}

// Call this once per container: the variable, volume and mount are appended without looking for
// entries of the same name.
void ConfigureSentrelServerAccessKeyAuth(json::Json& pod, json::Json& container,
                                         const config::AgentConfiguration& own) {
  const config::WebhookConfiguration& webhook = own.webhook;
  if (webhook.access_key_secret_ref_pod_annotation.empty() && own.agent.access_key.empty()) return;
  const config::NamespaceControllerConfiguration& secrets = own.operator_.namespace_controller;
  const Json& annotations = SidecarMetadataMap(pod, "annotations");
  // Secret name and key are resolved separately, each from its pod annotation first and then from
  // the own settings. A pod that annotates only the name "team-key", with "token" as the own key,
  // ends up with key "token" of Secret "team-key".
  std::string name = webhook.access_key_secret_ref_pod_annotation.empty()
                         ? ""
                         : TextAt(annotations, webhook.access_key_secret_ref_pod_annotation);
  if (name.empty()) name = secrets.sentrel_access_key_secret_ref;
  std::string key = webhook.access_key_secret_key_pod_annotation.empty()
                        ? ""
                        : TextAt(annotations, webhook.access_key_secret_key_pod_annotation);
  if (key.empty()) key = secrets.sentrel_access_key_secret_key;
  if (name.empty() || key.empty()) {
    throw Error(fmt::format(
        "unable to determine api key secret reference (access_key_secret_ref_pod_annotation: {})",
        Quote(webhook.access_key_secret_ref_pod_annotation)));
  }
  // With optional set to false, Kubernetes does not start the container while the Secret or its
  // key is missing, so the agent never runs without the variable.
  ListAt(container, "env")
      .push_back(
          {{"name", kAccessKeyVariable},
           {"valueFrom", {{"secretKeyRef", {{"name", name}, {"key", key}, {"optional", false}}}}}});

  if (!own.container.plaintext && !own.agent.root_ca_path.empty() &&
      !secrets.sentrel_ca_cert_secret_ref.empty()) {
    const std::string& ca = secrets.sentrel_ca_cert_secret_ref;
    // The Secret's name serves as volume name, mount name and mount directory, which is what
    // SidecarConfiguration relies on when it builds the CA path.
    ListAt(pod["spec"], "volumes").push_back({{"name", ca}, {"secret", {{"secretName", ca}}}});
    ListAt(container, "volumeMounts")
        .push_back({{"name", ca}, {"readOnly", true}, {"mountPath", "/" + ca}});
  }
}

std::pair<std::string, std::string> SplitHostPort(const std::string& address) {
  auto fail = [&](const char* why) { return Error(fmt::format("address {}: {}", address, why)); };
  // Searching from the end finds the port's colon in "[::1]:8443", which splits into "::1" and
  // "8443". Empty parts are accepted: ":443" gives an empty host and "host:" an empty port.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) throw fail("missing port in address");
  std::string host;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) throw fail("missing ']' in address");
    if (close + 1 == address.size()) throw fail("missing port in address");
    // The last colon must directly follow the bracket, so "[::1]x:80" is refused.
    if (close + 1 != colon) throw fail("missing port in address");
    host = address.substr(1, close - 1);
    if (host.find('[') != std::string::npos || address.find('[', 1) != std::string::npos) {
      throw fail("unexpected '[' in address");
    }
  } else {
    host = address.substr(0, colon);
    // An IPv6 address without brackets ends here: "::1:80" leaves the host "::1", which still
    // contains a colon.
    if (host.find(':') != std::string::npos) throw fail("too many colons in address");
    if (host.find('[') != std::string::npos) throw fail("unexpected '[' in address");
    if (host.find(']') != std::string::npos) throw fail("unexpected ']' in address");
  }
  std::string port = address.substr(colon + 1);
  if (port.find(']') != std::string::npos) throw fail("unexpected ']' in address");
  return {host, port};
}

void ConfigureIstio(json::Json& pod, const config::AgentConfiguration& own) {
  if (!own.container.istio.enabled) return;
  SidecarMetadataMap(pod, "labels")[kIstioInjectLabel] = "true";
  Json& annotations = SidecarMetadataMap(pod, "annotations");
  // A value already on the pod is kept, whatever its type.
  if (!annotations.contains(kIstioOutboundIPRanges)) annotations[kIstioOutboundIPRanges] = "";
  if (!annotations.contains(kIstioInboundPorts)) annotations[kIstioInboundPorts] = "";

  std::string port;
  try {
    port = SplitHostPort(own.container.sentrel_server).second;
  } catch (const Error& e) {
    throw Error(fmt::format("invalid sentrel server address: {}", e.what()));
  }
  // Fixed ports go first, then those of the annotation that are not listed yet. With server port
  // 443, the dispatcher off and an annotation of "8080,443", the result is "443,7777,8080";
  // running it again on that result changes nothing.
  std::vector<std::string> ports = {port, kIstioExtraOutboundPort};
  if (own.dispatcher.enabled) ports.push_back(std::to_string(own.dispatcher.listen_port));
  if (auto it = annotations.find(kIstioOutboundPorts); it != annotations.end()) {
    std::string existing = it->is_string() ? it->get<std::string>() : "";
    size_t start = 0;
    while (true) {
      size_t comma = existing.find(',', start);
      std::string piece =
          existing.substr(start, comma == std::string::npos ? comma : comma - start);
      // Ports are compared as exact text without trimming, so " 443" and "443" count as different.
      if (std::find(ports.begin(), ports.end(), piece) == ports.end()) ports.push_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::string joined;
  for (const std::string& p : ports) joined += (joined.empty() ? "" : ",") + p;
  annotations[kIstioOutboundPorts] = joined;
}

std::string URLPath(const std::string& url) {
  auto fail = [&](const char* why) { return Error(fmt::format("parse {}: {}", Quote(url), why)); };
  for (char c : url) {
    // The cast matters where char is signed: bytes of 0x80 and above would otherwise be negative
    // and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw fail("net/url: invalid control character in URL");
    }
  }
  std::string_view rest(url);
  // The fragment is cut first, so that a ':', '?' or '/' inside it cannot be taken for part of the
  // URL before it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // A scheme: a letter, then letters, digits, '+', '-' and '.', up to ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A character that cannot belong to a scheme ends the search with `rest` unchanged, so a plain
    // "/run/agent.sock" passes through as its own path.
    if (letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) throw fail("missing protocol scheme");
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    // A host with no slash after it has an empty path, which is returned without an error. Percent
    // escapes in a path are left undecoded.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return std::string(rest);
}

void CheckLocalDSN(const std::string& dsn) {
  db::ConnConfig parsed;
  try {
    parsed = db::ParseConfig(dsn);
  } catch (const Error& e) {
    throw Error(
        fmt::format("invalid container.local_dsn {}: {}", Quote(db::MaskDSN(dsn)), e.what()));
  }
  // The password of a client key counts as well as the login password, since either would end up
  // in the annotation.
  if (!parsed.password.empty() || !parsed.sslpassword.empty()) {
    throw Error(
        "container.local_dsn carries a password, which injected pods would show to everyone "
        "who may read them: connect injected agents without one (the default socket DSN "
        "needs none)");
  }
}

}  // namespace sentrel::kube::webhook
