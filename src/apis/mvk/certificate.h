// The distributed operator's own subset of the certificate manager's
// Certificate and CertificateRequest records (group "cert-manager.io",
// version v1): fewer fields under the published kind names and keys. It is
// the spec of every certificate template of an MVK group, so a
// typed decode of a group keeps only the keys declared here in those
// templates (`secretTemplate`, `literalSubject` and the other published keys
// are dropped, and an empty `secretName` is left out).
//
// The subset has its AddToScheme, but the agent's shared scheme never calls
// it: the group, version and kind names belong to the published kinds
// (apis/certmanager), which the shared scheme holds instead.
//
// Deep copies: every record is a plain value, so copying is the deep copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/certmanager/certificate.h"
#include "base/json_codec.h"
#include "platform/kube/meta/bytes.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/duration.h"
#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::mvk::certmanager {

// Records the subset shares with the published kinds, as they are.
using apis::certmanager::CertificatePrivateKey;
using apis::certmanager::CertificateRequestCondition;
using apis::certmanager::CertificateRequestStatus;
using apis::certmanager::LocalObjectReference;
using apis::certmanager::SecretKeySelector;
using apis::certmanager::X509Subject;

// The issuer reference.
struct ObjectReference {
  std::string name;
  std::string kind;
  std::string group;

  bool operator==(const ObjectReference&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ObjectReference::name},
      json::Field{"kind", &ObjectReference::kind, json::kOmitEmpty},
      json::Field{"group", &ObjectReference::group, json::kOmitEmpty},
  };
};

// A JKS or PKCS#12 keystore (the two have the same fields here).
struct Keystore {
  bool create = false;
  SecretKeySelector password_secret_ref;

  bool operator==(const Keystore&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"create", &Keystore::create},
      json::Field{"passwordSecretRef", &Keystore::password_secret_ref},
  };
};
using JKSKeystore = Keystore;
using PKCS12Keystore = Keystore;

struct CertificateKeystores {
  std::optional<JKSKeystore> jks;
  std::optional<PKCS12Keystore> pkcs12;

  bool operator==(const CertificateKeystores&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"jks", &CertificateKeystores::jks, json::kOmitEmpty},
      json::Field{"pkcs12", &CertificateKeystores::pkcs12, json::kOmitEmpty},
  };
};

struct CertificateSpec {
  std::optional<X509Subject> subject;
  std::string common_name;
  std::optional<platform::kube::meta::Duration> duration;
  std::optional<platform::kube::meta::Duration> renew_before;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> uris;
  std::vector<std::string> email_addresses;
  std::string secret_name;
  std::optional<CertificateKeystores> keystores;
  ObjectReference issuer_ref;
  bool is_ca = false;
  // `KeyUsage` texts.
  std::vector<std::string> usages;
  std::optional<CertificatePrivateKey> private_key;
  std::optional<bool> encode_usages_in_request;
  std::optional<int32_t> revision_history_limit;

  bool operator==(const CertificateSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"subject", &CertificateSpec::subject, json::kOmitEmpty},
      json::Field{"commonName", &CertificateSpec::common_name, json::kOmitEmpty},
      json::Field{"duration", &CertificateSpec::duration, json::kOmitEmpty},
      json::Field{"renewBefore", &CertificateSpec::renew_before, json::kOmitEmpty},
      json::Field{"dnsNames", &CertificateSpec::dns_names, json::kOmitEmpty},
      json::Field{"ipAddresses", &CertificateSpec::ip_addresses, json::kOmitEmpty},
      json::Field{"uris", &CertificateSpec::uris, json::kOmitEmpty},
      json::Field{"emailAddresses", &CertificateSpec::email_addresses, json::kOmitEmpty},
      json::Field{"secretName", &CertificateSpec::secret_name, json::kOmitEmpty},
      json::Field{"keystores", &CertificateSpec::keystores, json::kOmitEmpty},
      json::Field{"issuerRef", &CertificateSpec::issuer_ref},
      json::Field{"isCA", &CertificateSpec::is_ca, json::kOmitEmpty},
      json::Field{"usages", &CertificateSpec::usages, json::kOmitEmpty},
      json::Field{"privateKey", &CertificateSpec::private_key, json::kOmitEmpty},
      json::Field{"encodeUsagesInRequest", &CertificateSpec::encode_usages_in_request,
                  json::kOmitEmpty},
      json::Field{"revisionHistoryLimit", &CertificateSpec::revision_history_limit,
                  json::kOmitEmpty},
  };
};

struct CertificateStatus {
  std::vector<platform::kube::meta::Condition> conditions;
  std::optional<platform::kube::meta::Time> last_failure_time;
  std::optional<platform::kube::meta::Time> not_before;
  std::optional<platform::kube::meta::Time> not_after;
  std::optional<platform::kube::meta::Time> renewal_time;
  std::optional<int64_t> revision;
  std::optional<std::string> next_private_key_secret_name;

  bool operator==(const CertificateStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"conditions", &CertificateStatus::conditions, json::kOmitEmpty},
      json::Field{"lastFailureTime", &CertificateStatus::last_failure_time, json::kOmitEmpty},
      json::Field{"notBefore", &CertificateStatus::not_before, json::kOmitEmpty},
      json::Field{"notAfter", &CertificateStatus::not_after, json::kOmitEmpty},
      json::Field{"renewalTime", &CertificateStatus::renewal_time, json::kOmitEmpty},
      json::Field{"revision", &CertificateStatus::revision, json::kOmitEmpty},
      json::Field{"nextPrivateKeySecretName", &CertificateStatus::next_private_key_secret_name,
                  json::kOmitEmpty},
  };
};

struct Certificate {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  CertificateSpec spec;
  CertificateStatus status;

  bool operator==(const Certificate&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Certificate::type_meta, json::kInline},
      json::Field{"metadata", &Certificate::metadata, json::kOmitEmpty},
      json::Field{"spec", &Certificate::spec},
      json::Field{"status", &Certificate::status},
  };
};

// The first condition of type "Ready" decides: true when its status is
// exactly "True". False without such a condition.
bool IsReady(const Certificate& certificate);

struct CertificateList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<Certificate>> items;

  bool operator==(const CertificateList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &CertificateList::type_meta, json::kInline},
      json::Field{"metadata", &CertificateList::metadata},
      json::Field{"items", &CertificateList::items},
  };
};

struct CertificateRequestSpec {
  std::optional<platform::kube::meta::Duration> duration;
  ObjectReference issuer_ref;
  platform::kube::meta::Bytes request;
  bool is_ca = false;
  std::vector<std::string> usages;
  std::string username;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::optional<std::vector<std::string>>> extra;

  bool operator==(const CertificateRequestSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"duration", &CertificateRequestSpec::duration, json::kOmitEmpty},
      json::Field{"issuerRef", &CertificateRequestSpec::issuer_ref},
      json::Field{"request", &CertificateRequestSpec::request},
      json::Field{"isCA", &CertificateRequestSpec::is_ca, json::kOmitEmpty},
      json::Field{"usages", &CertificateRequestSpec::usages, json::kOmitEmpty},
      json::Field{"username", &CertificateRequestSpec::username, json::kOmitEmpty},
      json::Field{"uid", &CertificateRequestSpec::uid, json::kOmitEmpty},
      json::Field{"groups", &CertificateRequestSpec::groups, json::kOmitEmpty},
      json::Field{"extra", &CertificateRequestSpec::extra, json::kOmitEmpty},
  };
};

struct CertificateRequest {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  CertificateRequestSpec spec;
  CertificateRequestStatus status;

  bool operator==(const CertificateRequest&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &CertificateRequest::type_meta, json::kInline},
      json::Field{"metadata", &CertificateRequest::metadata, json::kOmitEmpty},
      json::Field{"spec", &CertificateRequest::spec},
      json::Field{"status", &CertificateRequest::status},
  };
};

struct CertificateRequestList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<CertificateRequest>> items;

  bool operator==(const CertificateRequestList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &CertificateRequestList::type_meta, json::kInline},
      json::Field{"metadata", &CertificateRequestList::metadata},
      json::Field{"items", &CertificateRequestList::items},
  };
};

// "cert-manager.io" and "v1".
platform::kube::meta::GroupVersion SchemeGroupVersion();

// Registers Certificate, CertificateList, CertificateRequest and
// CertificateRequestList under SchemeGroupVersion. Never called on the
// agent's shared scheme.
void AddToScheme(platform::kube::meta::Scheme& scheme);

SENTREL_DECLARE_KIND_CODEC(Certificate);
SENTREL_DECLARE_KIND_CODEC(CertificateList);
SENTREL_DECLARE_KIND_CODEC(CertificateRequest);
SENTREL_DECLARE_KIND_CODEC(CertificateRequestList);

}  // namespace sentrel::apis::mvk::certmanager
