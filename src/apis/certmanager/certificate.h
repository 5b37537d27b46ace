// The certificate manager's published Certificate and CertificateRequest
// kinds (group "cert-manager.io", version v1), with every key the published
// records declare: the records the shared scheme decodes such objects into,
// so that a Certificate the server sends is applied with all of it.
//
// These are not the distributed operator's certificate subset
// (apis/mvk/certificate.h), which claims the same group, version and kind
// names with fewer keys and only travels inside the operator's own kinds;
// the two are never registered in one scheme.
//
// Enumerations (key usages, private key algorithms and encodings, rotation
// policies, signature algorithms, keystore profiles, output format types,
// condition types and statuses) are plain texts with the published values;
// the agent names none of them. Byte lists are base64 texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/certmanager/references.h"
#include "base/json_codec.h"
#include "platform/kube/meta/bytes.h"
#include "platform/kube/meta/duration.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::certmanager {

struct X509Subject {
  std::vector<std::string> organizations;
  std::vector<std::string> countries;
  std::vector<std::string> organizational_units;
  std::vector<std::string> localities;
  std::vector<std::string> provinces;
  std::vector<std::string> street_addresses;
  std::vector<std::string> postal_codes;
  std::string serial_number;

  bool operator==(const X509Subject&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"organizations", &X509Subject::organizations, json::kOmitEmpty},
      json::Field{"countries", &X509Subject::countries, json::kOmitEmpty},
      json::Field{"organizationalUnits", &X509Subject::organizational_units, json::kOmitEmpty},
      json::Field{"localities", &X509Subject::localities, json::kOmitEmpty},
      json::Field{"provinces", &X509Subject::provinces, json::kOmitEmpty},
      json::Field{"streetAddresses", &X509Subject::street_addresses, json::kOmitEmpty},
      json::Field{"postalCodes", &X509Subject::postal_codes, json::kOmitEmpty},
      json::Field{"serialNumber", &X509Subject::serial_number, json::kOmitEmpty},
  };
};

// A subject alternative name of a type of its own, by object identifier.
struct OtherName {
  std::string oid;
  std::string utf8_value;

  bool operator==(const OtherName&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"oid", &OtherName::oid, json::kOmitEmpty},
      json::Field{"utf8Value", &OtherName::utf8_value, json::kOmitEmpty},
  };
};

// Labels and annotations copied onto the certificate's Secret.
struct CertificateSecretTemplate {
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> labels;

  bool operator==(const CertificateSecretTemplate&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"annotations", &CertificateSecretTemplate::annotations, json::kOmitEmpty},
      json::Field{"labels", &CertificateSecretTemplate::labels, json::kOmitEmpty},
  };
};

struct JKSKeystore {
  bool create = false;
  SecretKeySelector password_secret_ref;
  std::optional<std::string> alias;
  // A literal keystore password; carried, never logged.
  std::optional<std::string> password;

  bool operator==(const JKSKeystore&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"create", &JKSKeystore::create},
      json::Field{"passwordSecretRef", &JKSKeystore::password_secret_ref},
      json::Field{"alias", &JKSKeystore::alias, json::kOmitEmpty},
      json::Field{"password", &JKSKeystore::password, json::kOmitEmpty},
  };
};

struct PKCS12Keystore {
  bool create = false;
  SecretKeySelector password_secret_ref;
  std::string profile;
  // A literal keystore password; carried, never logged.
  std::optional<std::string> password;

  bool operator==(const PKCS12Keystore&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"create", &PKCS12Keystore::create},
      json::Field{"passwordSecretRef", &PKCS12Keystore::password_secret_ref},
      json::Field{"profile", &PKCS12Keystore::profile, json::kOmitEmpty},
      json::Field{"password", &PKCS12Keystore::password, json::kOmitEmpty},
  };
};

struct CertificateKeystores {
  std::optional<JKSKeystore> jks;
  std::optional<PKCS12Keystore> pkcs12;

  bool operator==(const CertificateKeystores&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"jks", &CertificateKeystores::jks, json::kOmitEmpty},
      json::Field{"pkcs12", &CertificateKeystores::pkcs12, json::kOmitEmpty},
  };
};

struct CertificatePrivateKey {
  std::string rotation_policy;
  std::string encoding;
  std::string algorithm;
  int64_t size = 0;

  bool operator==(const CertificatePrivateKey&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"rotationPolicy", &CertificatePrivateKey::rotation_policy, json::kOmitEmpty},
      json::Field{"encoding", &CertificatePrivateKey::encoding, json::kOmitEmpty},
      json::Field{"algorithm", &CertificatePrivateKey::algorithm, json::kOmitEmpty},
      json::Field{"size", &CertificatePrivateKey::size, json::kOmitEmpty},
  };
};

struct CertificateAdditionalOutputFormat {
  std::string type;

  bool operator==(const CertificateAdditionalOutputFormat&) const = default;
  static constexpr auto kFields =
      json::Fields{json::Field{"type", &CertificateAdditionalOutputFormat::type}};
};

struct NameConstraintItem {
  std::vector<std::string> dns_domains;
  std::vector<std::string> ip_ranges;
  std::vector<std::string> email_addresses;
  std::vector<std::string> uri_domains;

  bool operator==(const NameConstraintItem&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"dnsDomains", &NameConstraintItem::dns_domains, json::kOmitEmpty},
      json::Field{"ipRanges", &NameConstraintItem::ip_ranges, json::kOmitEmpty},
      json::Field{"emailAddresses", &NameConstraintItem::email_addresses, json::kOmitEmpty},
      json::Field{"uriDomains", &NameConstraintItem::uri_domains, json::kOmitEmpty},
  };
};

struct NameConstraints {
  bool critical = false;
  std::optional<NameConstraintItem> permitted;
  std::optional<NameConstraintItem> excluded;

  bool operator==(const NameConstraints&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"critical", &NameConstraints::critical, json::kOmitEmpty},
      json::Field{"permitted", &NameConstraints::permitted, json::kOmitEmpty},
      json::Field{"excluded", &NameConstraints::excluded, json::kOmitEmpty},
  };
};

struct CertificateSpec {
  std::optional<X509Subject> subject;
  std::string literal_subject;
  std::string common_name;
  std::optional<platform::kube::meta::Duration> duration;
  std::optional<platform::kube::meta::Duration> renew_before;
  std::optional<int32_t> renew_before_percentage;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> uris;
  std::vector<OtherName> other_names;
  std::vector<std::string> email_addresses;
  // Written also when empty, as published.
  std::string secret_name;
  std::optional<CertificateSecretTemplate> secret_template;
  std::optional<CertificateKeystores> keystores;
  IssuerReference issuer_ref;
  bool is_ca = false;
  std::vector<std::string> usages;
  std::optional<CertificatePrivateKey> private_key;
  std::string signature_algorithm;
  std::optional<bool> encode_usages_in_request;
  std::optional<int32_t> revision_history_limit;
  std::vector<CertificateAdditionalOutputFormat> additional_output_formats;
  std::optional<NameConstraints> name_constraints;

  bool operator==(const CertificateSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"subject", &CertificateSpec::subject, json::kOmitEmpty},
      json::Field{"literalSubject", &CertificateSpec::literal_subject, json::kOmitEmpty},
      json::Field{"commonName", &CertificateSpec::common_name, json::kOmitEmpty},
      json::Field{"duration", &CertificateSpec::duration, json::kOmitEmpty},
      json::Field{"renewBefore", &CertificateSpec::renew_before, json::kOmitEmpty},
      json::Field{"renewBeforePercentage", &CertificateSpec::renew_before_percentage,
                  json::kOmitEmpty},
      json::Field{"dnsNames", &CertificateSpec::dns_names, json::kOmitEmpty},
      json::Field{"ipAddresses", &CertificateSpec::ip_addresses, json::kOmitEmpty},
      json::Field{"uris", &CertificateSpec::uris, json::kOmitEmpty},
      json::Field{"otherNames", &CertificateSpec::other_names, json::kOmitEmpty},
      json::Field{"emailAddresses", &CertificateSpec::email_addresses, json::kOmitEmpty},
      json::Field{"secretName", &CertificateSpec::secret_name},
      json::Field{"secretTemplate", &CertificateSpec::secret_template, json::kOmitEmpty},
      json::Field{"keystores", &CertificateSpec::keystores, json::kOmitEmpty},
      json::Field{"issuerRef", &CertificateSpec::issuer_ref},
      json::Field{"isCA", &CertificateSpec::is_ca, json::kOmitEmpty},
      json::Field{"usages", &CertificateSpec::usages, json::kOmitEmpty},
      json::Field{"privateKey", &CertificateSpec::private_key, json::kOmitEmpty},
      json::Field{"signatureAlgorithm", &CertificateSpec::signature_algorithm, json::kOmitEmpty},
      json::Field{"encodeUsagesInRequest", &CertificateSpec::encode_usages_in_request,
                  json::kOmitEmpty},
      json::Field{"revisionHistoryLimit", &CertificateSpec::revision_history_limit,
                  json::kOmitEmpty},
      json::Field{"additionalOutputFormats", &CertificateSpec::additional_output_formats,
                  json::kOmitEmpty},
      json::Field{"nameConstraints", &CertificateSpec::name_constraints, json::kOmitEmpty},
  };
};

// The condition record of certificates and issuers: the keys of the
// standard condition, all but type and status left out when empty.
struct Condition {
  std::string type;
  std::string status;
  std::optional<platform::kube::meta::Time> last_transition_time;
  std::string reason;
  std::string message;
  int64_t observed_generation = 0;

  bool operator==(const Condition&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &Condition::type},
      json::Field{"status", &Condition::status},
      json::Field{"lastTransitionTime", &Condition::last_transition_time, json::kOmitEmpty},
      json::Field{"reason", &Condition::reason, json::kOmitEmpty},
      json::Field{"message", &Condition::message, json::kOmitEmpty},
      json::Field{"observedGeneration", &Condition::observed_generation, json::kOmitEmpty},
  };
};

struct CertificateStatus {
  std::vector<Condition> conditions;
  std::optional<platform::kube::meta::Time> last_failure_time;
  std::optional<platform::kube::meta::Time> not_before;
  std::optional<platform::kube::meta::Time> not_after;
  std::optional<platform::kube::meta::Time> renewal_time;
  std::optional<int64_t> revision;
  std::optional<std::string> next_private_key_secret_name;
  std::optional<int64_t> failed_issuance_attempts;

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
      json::Field{"failedIssuanceAttempts", &CertificateStatus::failed_issuance_attempts,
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

struct CertificateList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<Certificate> items;

  bool operator==(const CertificateList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &CertificateList::type_meta, json::kInline},
      json::Field{"metadata", &CertificateList::metadata},
      json::Field{"items", &CertificateList::items},
  };
};

struct CertificateRequestSpec {
  std::optional<platform::kube::meta::Duration> duration;
  IssuerReference issuer_ref;
  // The certificate signing request.
  platform::kube::meta::Bytes request;
  bool is_ca = false;
  std::vector<std::string> usages;
  std::string username;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;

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

struct CertificateRequestCondition {
  std::string type;
  std::string status;
  std::optional<platform::kube::meta::Time> last_transition_time;
  std::string reason;
  std::string message;

  bool operator==(const CertificateRequestCondition&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &CertificateRequestCondition::type},
      json::Field{"status", &CertificateRequestCondition::status},
      json::Field{"lastTransitionTime", &CertificateRequestCondition::last_transition_time,
                  json::kOmitEmpty},
      json::Field{"reason", &CertificateRequestCondition::reason, json::kOmitEmpty},
      json::Field{"message", &CertificateRequestCondition::message, json::kOmitEmpty},
  };
};

struct CertificateRequestStatus {
  std::vector<CertificateRequestCondition> conditions;
  platform::kube::meta::Bytes certificate;
  platform::kube::meta::Bytes ca;
  std::optional<platform::kube::meta::Time> failure_time;

  bool operator==(const CertificateRequestStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"conditions", &CertificateRequestStatus::conditions, json::kOmitEmpty},
      json::Field{"certificate", &CertificateRequestStatus::certificate, json::kOmitEmpty},
      json::Field{"ca", &CertificateRequestStatus::ca, json::kOmitEmpty},
      json::Field{"failureTime", &CertificateRequestStatus::failure_time, json::kOmitEmpty},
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
  std::vector<CertificateRequest> items;

  bool operator==(const CertificateRequestList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &CertificateRequestList::type_meta, json::kInline},
      json::Field{"metadata", &CertificateRequestList::metadata},
      json::Field{"items", &CertificateRequestList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Certificate);
SENTREL_DECLARE_KIND_CODEC(CertificateList);
SENTREL_DECLARE_KIND_CODEC(CertificateRequest);
SENTREL_DECLARE_KIND_CODEC(CertificateRequestList);

}  // namespace sentrel::apis::certmanager
