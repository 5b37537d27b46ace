// The Server kind of the backup-plugin group: a backup server running in the
// cluster that keeps backups in up to two storage tiers. Like
// PluginConfiguration, its keys are a protocol between the agent and its
// server (unknown keys are dropped on decoding). Only the Secret keys of
// credentials are held here, never the credentials.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/core/object_reference.h"
#include "apis/core/pod.h"
#include "apis/postgres/references.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::drenn {

// The container image of the server; inlined into ServerSpec.
struct ImageConfiguration {
  std::string image;
  std::string image_pull_policy;
  std::vector<core::LocalObjectReference> image_pull_secrets;

  bool operator==(const ImageConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"image", &ImageConfiguration::image},
      json::Field{"imagePullPolicy", &ImageConfiguration::image_pull_policy, json::kOmitEmpty},
      json::Field{"imagePullSecrets", &ImageConfiguration::image_pull_secrets, json::kOmitEmpty},
  };
};

// The server's TLS Secrets; inlined into ServerSpec.
struct TLSConfiguration {
  std::string tls_secret_name;
  std::string ca_secret_name;

  bool operator==(const TLSConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"tlsSecretName", &TLSConfiguration::tls_secret_name},
      json::Field{"caSecretName", &TLSConfiguration::ca_secret_name},
  };
};

// A volume of the server, made from a claim (a Kubernetes
// PersistentVolumeClaimSpec kept as it stands; null when absent).
struct Cache {
  json::Json pvc_template;

  bool operator==(const Cache&) const = default;
  static constexpr auto kFields = json::Fields{json::Field{"pvcTemplate", &Cache::pvc_template}};
};

struct Data {
  json::Json pvc_template;

  bool operator==(const Data&) const = default;
  static constexpr auto kFields = json::Fields{json::Field{"pvcTemplate", &Data::pvc_template}};
};

struct Queue {
  json::Json pvc_template;

  bool operator==(const Queue&) const = default;
  static constexpr auto kFields = json::Fields{json::Field{"pvcTemplate", &Queue::pvc_template}};
};

struct S3Configuration {
  std::string bucket_name;
  std::string prefix;
  std::string endpoint;
  std::string region;
  std::optional<postgres::SecretKeySelector> access_key_id;
  std::optional<postgres::SecretKeySelector> secret_access_key;
  std::optional<postgres::SecretKeySelector> session_token;
  std::optional<postgres::SecretKeySelector> custom_ca_bundle;

  bool operator==(const S3Configuration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"bucketName", &S3Configuration::bucket_name},
      json::Field{"prefix", &S3Configuration::prefix, json::kOmitEmpty},
      json::Field{"endpoint", &S3Configuration::endpoint, json::kOmitEmpty},
      json::Field{"region", &S3Configuration::region, json::kOmitEmpty},
      json::Field{"accessKeyId", &S3Configuration::access_key_id, json::kOmitEmpty},
      json::Field{"secretAccessKey", &S3Configuration::secret_access_key, json::kOmitEmpty},
      json::Field{"sessionToken", &S3Configuration::session_token, json::kOmitEmpty},
      json::Field{"customCaBundle", &S3Configuration::custom_ca_bundle, json::kOmitEmpty},
  };
};

struct Tier1Configuration {
  Cache cache;
  Data data;
  // Written as null when absent.
  std::optional<postgres::SecretKeySelector> encryption_key;

  bool operator==(const Tier1Configuration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cache", &Tier1Configuration::cache},
      json::Field{"data", &Tier1Configuration::data},
      json::Field{"encryptionKey", &Tier1Configuration::encryption_key},
  };
};

struct Tier2Configuration {
  Cache cache;
  // Both written as null when absent.
  std::optional<S3Configuration> s3;
  std::optional<postgres::SecretKeySelector> encryption_key;

  bool operator==(const Tier2Configuration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cache", &Tier2Configuration::cache},
      json::Field{"s3", &Tier2Configuration::s3},
      json::Field{"encryptionKey", &Tier2Configuration::encryption_key},
  };
};

// Labels and annotations of the server's pod.
struct EmbeddedObjectMeta {
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;

  bool operator==(const EmbeddedObjectMeta&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"labels", &EmbeddedObjectMeta::labels, json::kOmitEmpty},
      json::Field{"annotations", &EmbeddedObjectMeta::annotations, json::kOmitEmpty},
  };
};

// The server's pod: metadata and a Kubernetes PodSpec kept as it stands.
struct PodTemplateSpec {
  EmbeddedObjectMeta metadata;
  json::Json spec;

  bool operator==(const PodTemplateSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"metadata", &PodTemplateSpec::metadata},
      json::Field{"spec", &PodTemplateSpec::spec},
  };
};

// A Kubernetes core pod template of `templ`: only its labels and
// annotations in the object metadata and its pod spec (decoded
// into the core record; a spec the core record cannot read throws
// json::DecodeError). The result is a copy; nothing is shared with `templ`.
// None for an absent template.
std::optional<core::PodTemplateSpec> ToCoreV1(const std::optional<PodTemplateSpec>& templ);

struct ServerSpec {
  ImageConfiguration image;
  TLSConfiguration tls;
  // The `ServerMode` text; passed through unread.
  std::string mode;
  std::optional<Tier1Configuration> tier1;
  std::optional<Tier2Configuration> tier2;
  std::optional<Queue> queue;
  std::optional<PodTemplateSpec> template_;

  bool operator==(const ServerSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ServerSpec::image, json::kInline},
      json::Field{"", &ServerSpec::tls, json::kInline},
      json::Field{"mode", &ServerSpec::mode},
      json::Field{"tier1", &ServerSpec::tier1, json::kOmitEmpty},
      json::Field{"tier2", &ServerSpec::tier2, json::kOmitEmpty},
      json::Field{"queue", &ServerSpec::queue, json::kOmitEmpty},
      json::Field{"template", &ServerSpec::template_, json::kOmitEmpty},
  };
};

// No fields: always zero, so never written.
struct ServerStatus {
  bool operator==(const ServerStatus&) const = default;
  static constexpr auto kFields = json::Fields{};
};

struct Server {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ServerSpec spec;
  ServerStatus status;

  bool operator==(const Server&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Server::type_meta, json::kInline},
      json::Field{"metadata", &Server::metadata},
      json::Field{"spec", &Server::spec},
      json::Field{"status", &Server::status, json::kOmitZero},
  };
};

// The name of the server's Service: the object's name, as it stands.
const std::string& GetServiceName(const Server& server);

struct ServerList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<Server>> items;

  bool operator==(const ServerList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ServerList::type_meta, json::kInline},
      json::Field{"metadata", &ServerList::metadata, json::kOmitZero},
      json::Field{"items", &ServerList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Server);
SENTREL_DECLARE_KIND_CODEC(ServerList);

}  // namespace sentrel::apis::drenn
