// How an MVK group's nodes and connection managers are reached (the group
// spec's `connectivity`): the DNS suffix and domain of its Service
// names, the TLS set-up of server and client certificates, and templates of
// the four Services the distributed operator creates per group. The template
// records serve elsewhere too: CertManagerTemplate is also the backup
// plugin's client certificate template, Metadata the label and annotation
// record of every template.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/core/service.h"
#include "apis/mvk/certificate.h"
#include "base/json_codec.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::mvk {

// The TLS mode this system writes; no code interprets the mode.
inline constexpr std::string_view kTLSModeVerifyCA = "verify-ca";

// `ServiceUpdateStrategy` texts; "patch" is also the fallback.
inline constexpr std::string_view kServiceUpdateStrategyPatch = "patch";
inline constexpr std::string_view kServiceUpdateStrategyReplace = "replace";

struct DNSConfiguration {
  std::string domain;
  std::string host_suffix;

  bool operator==(const DNSConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"domain", &DNSConfiguration::domain, json::kOmitEmpty},
      json::Field{"hostSuffix", &DNSConfiguration::host_suffix, json::kOmitEmpty},
  };
};

// The main suffix and domain (inlined) and further pairs under which the
// same Services are reachable.
struct RootDNSConfiguration {
  DNSConfiguration dns;
  std::vector<DNSConfiguration> additional;

  bool operator==(const RootDNSConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &RootDNSConfiguration::dns, json::kInline},
      json::Field{"additional", &RootDNSConfiguration::additional, json::kOmitEmpty},
  };
};

// Labels and annotations of a generated object; values may hold template
// variables.
struct Metadata {
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;

  bool operator==(const Metadata&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"labels", &Metadata::labels, json::kOmitEmpty},
      json::Field{"annotations", &Metadata::annotations, json::kOmitEmpty},
  };
};

struct CertManagerTemplate {
  // Written as null when absent.
  std::optional<certmanager::CertificateSpec> spec;
  Metadata metadata;

  bool operator==(const CertManagerTemplate&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"spec", &CertManagerTemplate::spec},
      json::Field{"metadata", &CertManagerTemplate::metadata},
  };
};

struct ServerCertConfiguration {
  std::string ca_cert_secret;
  CertManagerTemplate cert_manager;

  bool operator==(const ServerCertConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"caCertSecret", &ServerCertConfiguration::ca_cert_secret},
      json::Field{"certManager", &ServerCertConfiguration::cert_manager},
  };
};

struct PreProvisionedCertificate {
  std::string secret_ref;

  bool operator==(const PreProvisionedCertificate&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"secretRef", &PreProvisionedCertificate::secret_ref, json::kOmitEmpty},
  };
};

struct ClientPreProvisionedCertificates {
  std::optional<PreProvisionedCertificate> streaming_replica;

  bool operator==(const ClientPreProvisionedCertificates&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"streamingReplica", &ClientPreProvisionedCertificates::streaming_replica,
                  json::kOmitEmpty},
  };
};

struct ClientCertConfiguration {
  std::string ca_cert_secret;
  std::optional<CertManagerTemplate> cert_manager;
  std::optional<ClientPreProvisionedCertificates> pre_provisioned;

  bool operator==(const ClientCertConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"caCertSecret", &ClientCertConfiguration::ca_cert_secret},
      json::Field{"certManager", &ClientCertConfiguration::cert_manager, json::kOmitEmpty},
      json::Field{"preProvisioned", &ClientCertConfiguration::pre_provisioned, json::kOmitEmpty},
  };
};

struct TLSConfiguration {
  // The `TLSMode` text.
  std::string mode;
  ServerCertConfiguration server_cert;
  ClientCertConfiguration client_cert;

  bool operator==(const TLSConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"mode", &TLSConfiguration::mode},
      json::Field{"serverCert", &TLSConfiguration::server_cert},
      json::Field{"clientCert", &TLSConfiguration::client_cert},
  };
};

struct ServiceTemplate {
  Metadata metadata;
  core::ServiceSpec spec;
  // The `ServiceUpdateStrategy` text.
  std::optional<std::string> update_strategy;

  bool operator==(const ServiceTemplate&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"metadata", &ServiceTemplate::metadata},
      json::Field{"spec", &ServiceTemplate::spec},
      json::Field{"updateStrategy", &ServiceTemplate::update_strategy, json::kOmitEmpty},
  };
};

struct ConnectivityConfiguration {
  RootDNSConfiguration dns;
  TLSConfiguration tls;
  std::optional<ServiceTemplate> node_service_template;
  std::optional<ServiceTemplate> group_service_template;
  std::optional<ServiceTemplate> proxy_service_template;
  std::optional<ServiceTemplate> proxy_read_service_template;

  bool operator==(const ConnectivityConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"dns", &ConnectivityConfiguration::dns},
      json::Field{"tls", &ConnectivityConfiguration::tls},
      json::Field{"nodeServiceTemplate", &ConnectivityConfiguration::node_service_template,
                  json::kOmitEmpty},
      json::Field{"groupServiceTemplate", &ConnectivityConfiguration::group_service_template,
                  json::kOmitEmpty},
      json::Field{"proxyServiceTemplate", &ConnectivityConfiguration::proxy_service_template,
                  json::kOmitEmpty},
      json::Field{"proxyReadServiceTemplate",
                  &ConnectivityConfiguration::proxy_read_service_template, json::kOmitEmpty},
  };
};

SENTREL_DECLARE_KIND_CODEC(ConnectivityConfiguration);

}  // namespace sentrel::apis::mvk
