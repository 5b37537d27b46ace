// X.509 helpers for SPIFFE: the Workload API hands out DER certificate chains,
// DER (PKCS#8) keys and DER trust bundles; TLS stacks want PEM.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sentrel::link::spiffe {

class X509Error : public Error {
 public:
  using Error::Error;
};

// Concatenated DER certificates → concatenated PEM certificates.
std::string DerCertificatesToPem(std::string_view der);
// A DER private key (PKCS#8 or traditional) → PEM (PKCS#8).
std::string DerPrivateKeyToPem(std::string_view der);
// The URI subject alternative names of the first certificate of a PEM chain.
std::vector<std::string> CertificateURIs(std::string_view pem);

}  // namespace sentrel::link::spiffe
