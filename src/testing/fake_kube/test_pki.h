// Certificates for TLS tests over loopback: a throwaway CA that issues server
// certificates for 127.0.0.1/localhost and client certificates.
#pragma once

#include <string>

namespace sentrel::testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCertificateAuthority {
 public:
  // A new CA with a fresh key (ECDSA P-256), valid for a day.
  TestCertificateAuthority();

  const std::string& ca_pem() const { return ca_.cert_pem; }

  // A server certificate for 127.0.0.1, ::1 and localhost.
  KeyPair IssueServer() const;
  // A client certificate whose subject common name is `common_name`.
  KeyPair IssueClient(const std::string& common_name) const;

 private:
  KeyPair Issue(const std::string& common_name, bool server) const;

  KeyPair ca_;
};

}  // namespace sentrel::testing
