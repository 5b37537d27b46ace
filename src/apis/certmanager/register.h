// Registration of the certificate manager's published kinds (group
// "cert-manager.io", version v1) in the shared scheme: Certificate,
// CertificateRequest, Issuer and ClusterIssuer, each with its list kind
// (certificate.h, issuer.h).
#pragma once

#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::certmanager {

inline constexpr char kGroup[] = "cert-manager.io";
inline constexpr char kVersion[] = "v1";

// cert-manager.io and v1.
platform::kube::meta::GroupVersion SchemeGroupVersion();

// Registers the eight kinds; throws platform::kube::meta::SchemeError when one is
// registered already (as the distributed operator's certificate subset
// would be).
void AddToScheme(platform::kube::meta::Scheme& scheme);

}  // namespace sentrel::apis::certmanager
