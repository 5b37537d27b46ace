/*
 * Fills in fields that a client left out of built-in objects and builds the status of a custom
 * resource definition. ApplyDefaults picks the helper by group and kind and changes the object in
 * place. Values already present are mostly kept, so an object that has been through here once
 * comes out the same the next time, which the no-op check in Api::Commit depends on. The one piece
 * of lasting state is the caller's cluster IP counter.
 */
#include "testing/fake_kube/defaults.h"

#include <fmt/format.h>

#include "base/text.h"

namespace sentrel::testing::fake_kube {
namespace {

void Default(Json& object, const char* key, Json value) {
  // An explicit null counts as missing and is replaced. Other values stay, even of the wrong type.
  // The target must be an object, as indexing a string or list by key throws.
  if (!object.contains(key) || object[key].is_null()) object[key] = std::move(value);
}

Json& ObjectMember(Json& object, const char* key) {
  Json& m = object[key];
  // A missing member, or one of another type, becomes an empty object, so callers can index the
  // result without checking it.
  if (!m.is_object()) m = Json::object();
  return m;
}

void DefaultPorts(Json& ports) {
  if (!ports.is_array()) return;
  for (Json& p : ports) {
    if (p.is_object()) Default(p, "protocol", "TCP");
  }
}

void DefaultPodSpec(Json& spec) {
  if (!spec.is_object()) return;
  Default(spec, "restartPolicy", "Always");
  Default(spec, "dnsPolicy", "ClusterFirst");
  Default(spec, "schedulerName", "default-scheduler");
  Default(spec, "terminationGracePeriodSeconds", 30);
  Default(spec, "securityContext", Json::object());
  for (const char* list : {"containers", "initContainers"}) {
    if (!spec.contains(list) || !spec[list].is_array()) continue;
    for (Json& c : spec[list]) {
      if (!c.is_object()) continue;
      std::string image = Text(c, "image");
      // The part after the last slash is examined so that a registry port is not taken for a tag:
      // "host:5000/app" gives "app", which has no tag and gets Always. "app:1.2" gets
      // IfNotPresent, and so does an image pinned by "@".
      std::string tail = image.substr(
          image.find_last_of('/') == std::string::npos ? 0 : image.find_last_of('/') + 1);
      bool latest = tail.find('@') == std::string::npos &&
                    (tail.find(':') == std::string::npos || tail.ends_with(":latest"));
      Default(c, "imagePullPolicy", latest ? "Always" : "IfNotPresent");
      Default(c, "terminationMessagePath", "/dev/termination-log");
      Default(c, "terminationMessagePolicy", "File");
      Default(c, "resources", Json::object());
      if (c.contains("ports")) DefaultPorts(c["ports"]);
    }
  }
}

void DefaultService(Json& object, const Json* old, uint64_t& next_ip) {
  Json& spec = ObjectMember(object, "spec");
  Default(spec, "type", "ClusterIP");
  Default(spec, "sessionAffinity", "None");
  // An ExternalName service is a DNS alias, so it gets no cluster address and does not use up the
  // counter.
  if (Text(spec, "type") != "ExternalName") {
    Default(spec, "internalTrafficPolicy", "Cluster");
    Default(spec, "ipFamilies", Json::array({"IPv4"}));
    Default(spec, "ipFamilyPolicy", "SingleStack");
    // A value the client sent is kept, including "None" for a headless service.
    if (!spec.contains("clusterIP")) {
      const Json* kept = old != nullptr ? At(*old, {"spec", "clusterIP"}) : nullptr;
      spec["clusterIP"] = kept != nullptr
                              ? *kept
                              : Json(fmt::format("10.96.{}.{}", next_ip / 250, next_ip % 250 + 1));
      if (kept == nullptr) ++next_ip;
    }
    // This must follow the clusterIP step, whose result it copies.
    Default(spec, "clusterIPs", Json::array({spec["clusterIP"]}));
  }
  if (spec.contains("ports") && spec["ports"].is_array()) {
    for (Json& p : spec["ports"]) {
      if (!p.is_object()) continue;
      Default(p, "protocol", "TCP");
      // A port of 80 without a targetPort forwards to 80.
      if (p.contains("port")) Default(p, "targetPort", p["port"]);
    }
  }
}

void DefaultDeployment(Json& object) {
  Json& spec = ObjectMember(object, "spec");
  Default(spec, "replicas", 1);
  Default(spec, "revisionHistoryLimit", 10);
  Default(spec, "progressDeadlineSeconds", 600);
  // The strategy is defaulted as a whole. A client that sends {"type": "Recreate"} keeps exactly
  // that, with no rollingUpdate added.
  Default(spec, "strategy",
          {{"type", "RollingUpdate"},
           {"rollingUpdate", {{"maxSurge", "25%"}, {"maxUnavailable", "25%"}}}});
  if (spec.contains("template") && spec["template"].is_object() &&
      spec["template"].contains("spec")) {
    DefaultPodSpec(spec["template"]["spec"]);
  }
}

void DefaultSecret(Json& object) {
  Default(object, "type", "Opaque");
  if (object.contains("stringData") && object["stringData"].is_object()) {
    Json& data = ObjectMember(object, "data");
    for (auto it = object["stringData"].begin(); it != object["stringData"].end(); ++it) {
      // stringData wins over an entry of the same key in data: "hi" is stored as "aGk=". Values
      // that are not strings are skipped.
      if (it.value().is_string()) data[it.key()] = EncodeBase64(it.value().get<std::string>());
    }
    // The plain text is not stored, so reads return data alone, and sending the same stringData
    // again yields an equal object.
    object.erase("stringData");
  }
}

void DefaultDefinition(Json& object) {
  Json& spec = ObjectMember(object, "spec");
  Json& names = ObjectMember(spec, "names");
  std::string kind = Text(names, "kind");
  if (!kind.empty()) {
    // For kind "Widget" these become "widget" and "WidgetList".
    Default(names, "singular", AsciiLower(kind));
    Default(names, "listKind", kind + "List");
  }
  Default(spec, "conversion", {{"strategy", "None"}});
}

}  // namespace

void ApplyDefaults(const FakeKind& kind, Json& object, const Json* old, uint64_t& next_ip) {
  // Objects of custom kinds are left as they came.
  if (!kind.built_in) return;
  const std::string& k = kind.kind;
  if (kind.group.empty() && k == "Service") {
    DefaultService(object, old, next_ip);
  } else if (kind.group.empty() && k == "Pod") {
    if (object.contains("spec")) DefaultPodSpec(object["spec"]);
    // Create drops the status of kinds with a status subresource before calling this, so such a
    // new pod starts as Pending.
    if (!object.contains("status")) object["status"] = {{"phase", "Pending"}};
  } else if (kind.group == "apps" && k == "Deployment") {
    DefaultDeployment(object);
  } else if (kind.group.empty() && k == "Secret") {
    DefaultSecret(object);
  } else if (kind.group.empty() && k == "Namespace") {
    Json& labels = Meta(object)["labels"];
    if (!labels.is_object()) labels = Json::object();
    // The label is overwritten on each pass, so a client can neither remove it nor give it another
    // value.
    labels["kubernetes.io/metadata.name"] = MetaText(object, "name");
    if (!object.contains("status")) object["status"] = {{"phase", "Active"}};
  } else if (kind.group == "discovery.k8s.io" && k == "EndpointSlice") {
    if (object.contains("ports")) DefaultPorts(object["ports"]);
  } else if (kind.group == "apiextensions.k8s.io" && k == "CustomResourceDefinition") {
    DefaultDefinition(object);
  }
}

Json DefinitionStatus(const Json& definition, const std::string& now, const Json* previous) {
  Json names = Json::object();
  if (const Json* n = At(definition, {"spec", "names"})) names = *n;
  Json stored = Json::array();
  if (const Json* versions = At(definition, {"spec", "versions"});
      versions && versions->is_array()) {
    for (const Json& v : *versions) {
      const Json* storage = At(v, {"storage"});
      // A version counts as stored just when its storage field is the boolean true; a missing
      // field or the string "true" does not.
      if (storage != nullptr && storage->is_boolean() && storage->get<bool>()) {
        stored.push_back(Text(v, "name"));
      }
    }
  }
  auto condition = [&](const char* type, const char* reason, const char* message) {
    std::string since = now;
    if (const Json* conditions = previous != nullptr ? At(*previous, {"conditions"}) : nullptr;
        conditions != nullptr && conditions->is_array()) {
      for (const Json& c : *conditions) {
        // A condition that was already True keeps its earlier time, as the time marks the change
        // of status and not the last write. New conditions get `now`.
        if (Text(c, "type") == type && Text(c, "status") == "True") {
          since = Text(c, "lastTransitionTime");
        }
      }
    }
    return Json{{"type", type},
                {"status", "True"},
                {"lastTransitionTime", since},
                {"reason", reason},
                {"message", message}};
  };
  // Both conditions are reported True at once, so a client waiting for a definition to be
  // established can go on right after the write.
  return {
      {"conditions", Json::array({condition("NamesAccepted", "NoConflicts", "no conflicts found"),
                                  condition("Established", "InitialNamesAccepted",
                                            "the initial names have been accepted")})},
      {"acceptedNames", names},
      {"storedVersions", stored}};
}

}  // namespace sentrel::testing::fake_kube
