/*
 * Defines the JSON codecs of the certificate manager's kinds and enters each kind, paired with its
 * list, in a scheme under one group and version. A new kind needs both a codec definition and a
 * registration here.
 */
#include "apis/certmanager/register.h"

#include "apis/certmanager/certificate.h"
#include "apis/certmanager/issuer.h"

namespace sentrel::apis::certmanager {

namespace meta = platform::kube::meta;

SENTREL_DEFINE_KIND_CODEC(Certificate)
SENTREL_DEFINE_KIND_CODEC(CertificateList)
SENTREL_DEFINE_KIND_CODEC(CertificateRequest)
SENTREL_DEFINE_KIND_CODEC(CertificateRequestList)
SENTREL_DEFINE_KIND_CODEC(Issuer)
SENTREL_DEFINE_KIND_CODEC(IssuerList)
SENTREL_DEFINE_KIND_CODEC(ClusterIssuer)
SENTREL_DEFINE_KIND_CODEC(ClusterIssuerList)

meta::GroupVersion SchemeGroupVersion() { return {kGroup, kVersion}; }

void AddToScheme(meta::Scheme& scheme) {
  const meta::GroupVersion gv = SchemeGroupVersion();
  // Only the item kind's name is passed; the list is then found under that name plus "List", as in
  // CertificateList.
  meta::AddWithList<Certificate, CertificateList>(scheme, gv, "Certificate");
  meta::AddWithList<CertificateRequest, CertificateRequestList>(scheme, gv, "CertificateRequest");
  meta::AddWithList<Issuer, IssuerList>(scheme, gv, "Issuer");
  meta::AddWithList<ClusterIssuer, ClusterIssuerList>(scheme, gv, "ClusterIssuer");
}

}  // namespace sentrel::apis::certmanager
