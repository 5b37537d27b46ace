// Admission of the control-plane kind: a defaulter that fills the
// platform's defaults into an object's definition before it is stored, and a
// validator that refuses objects without the required global parameters,
// source and portal authentication, and the deletion of a protected object.
// SetupWebhookWithManager serves both on an operator's webhook server; the
// agent registers neither.
//
// The refusals that callers test for are error types below; their texts are
// the refusal messages. No error text or log entry holds the portal's client
// secret.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "apis/velde/control_plane.h"
#include "base/error.h"
#include "platform/kube/meta/scheme.h"
#include "platform/webhook/builder.h"

namespace sentrel::apis::velde {

class ErrSpecMissingGlobalParameters : public Error {
 public:
  ErrSpecMissingGlobalParameters() : Error(".spec.globalParameters is required") {}
};
class ErrSpecMissingSource : public Error {
 public:
  ErrSpecMissingSource() : Error(".spec.source is required") {}
};
class ErrSpecUnknownCertificateIssuer : public Error {
 public:
  ErrSpecUnknownCertificateIssuer()
      : Error(
            ".spec.globalParameters.portal_certificate_issuer_kind must be one of [ClusterIssuer "
            "Issuer]") {}
};
class ErrSpecCertificateIssuerMisconfigured : public Error {
 public:
  ErrSpecCertificateIssuerMisconfigured()
      : Error(
            ".spec.globalParameters.portal_certificate_issuer_kind requires "
            ".spec.globalParameters.portal_certificate_issuer_name to be defined") {}
};
class ErrSpecMissingAuthentication : public Error {
 public:
  ErrSpecMissingAuthentication() : Error(".spec.wemt.portal.authentication is required") {}
};
class ErrSpecMissingIDPConnectorsStaticPasswords : public Error {
 public:
  ErrSpecMissingIDPConnectorsStaticPasswords()
      : Error(
            "at least one of .spec.wemt.portal.authentication.idpConnectors and "
            ".spec.wemt.portal.authentication.staticPasswords is required") {}
};
// A connector that is no JSON object; with a cause, the text is this
// error's, ": " and the cause's, and FindError finds the cause too.
class ErrSpecInvalidIDPConnector : public Error {
 public:
  static constexpr char kText[] = ".spec.wemt.portal.authentication.idpConnectors is invalid";
  ErrSpecInvalidIDPConnector() : Error(kText) {}
  explicit ErrSpecInvalidIDPConnector(std::exception_ptr cause) : Error(kText, std::move(cause)) {}
};
class ErrSpecMissingIDPConnectorConfig : public Error {
 public:
  ErrSpecMissingIDPConnectorConfig()
      : Error(
            ".spec.wemt.portal.authentication.idpConnectors[].config is required if "
            ".spec.wemt.portal.authentication.idpConnectors[].type is saml") {}
};
class ErrSpecInvalidIDPConnectorConfig : public Error {
 public:
  ErrSpecInvalidIDPConnectorConfig()
      : Error(".spec.wemt.portal.authentication.idpConnectors[].config must be an object") {}
};
class ErrSpecMissingIDPConnectorConfigCAData : public Error {
 public:
  ErrSpecMissingIDPConnectorConfigCAData()
      : Error(
            ".spec.wemt.portal.authentication.idpConnectors[].config.caData is required if "
            ".spec.wemt.portal.authentication.idpConnectors[].type is saml") {}
};

// Defaults of the components' parameters: one whole map per component,
// given to a component that has no entry at all.
const std::map<std::string, Parameters>& DefaultComponentsParameters();

// Fills the defaults into `object` in place; never fails.
void Default(VeldeControlPlane& object);
// The checks of creation and update (identical): throw the first refusal.
// Warnings are always empty.
std::vector<std::string> ValidateCreate(const VeldeControlPlane& object);
std::vector<std::string> ValidateUpdate(const VeldeControlPlane& object);
// Refuses the deletion of an object whose deletion-protect annotation (under
// the cloud-service label domain) is exactly "enabled".
std::vector<std::string> ValidateDelete(const VeldeControlPlane& object);

// Serves the defaulter and the validator of the kind at the webhook server's
// default paths; objects are decoded through `scheme`, which must hold the
// kind and outlive `server`.
void SetupWebhookWithManager(const platform::kube::meta::Scheme& scheme,
                             platform::webhook::Server& server);

}  // namespace sentrel::apis::velde
