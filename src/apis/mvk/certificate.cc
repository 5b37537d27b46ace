/*
 * Registers the certificate kinds with their list types under one group and version, and derives a
 * certificate's readiness from its status conditions.
 */
#include "apis/mvk/certificate.h"

namespace sentrel::apis::mvk::certmanager {

namespace meta = platform::kube::meta;

meta::GroupVersion SchemeGroupVersion() { return {"cert-manager.io", "v1"}; }

void AddToScheme(meta::Scheme& scheme) {
  const meta::GroupVersion gv = SchemeGroupVersion();
  meta::AddWithList<Certificate, CertificateList>(scheme, gv, "Certificate");
  meta::AddWithList<CertificateRequest, CertificateRequestList>(scheme, gv, "CertificateRequest");
}

bool IsReady(const Certificate& certificate) {
  // An "Unknown" status counts as not ready, as does an empty condition list.
  for (const auto& c : certificate.status.conditions)
    if (c.type == "Ready") return c.status == meta::kConditionTrue;
  return false;
}

}  // namespace sentrel::apis::mvk::certmanager
