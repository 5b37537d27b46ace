// Certificates made at test time: a CA and leaf certificates signed by it,
// with the subject alternative names a test needs. EC P-256 keys.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace sentrel::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_der;
  std::string key_der;  // PKCS#8
};

class TestCA {
 public:
  explicit TestCA(const std::string& common_name = "sentrel test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const TestCert& ca() const { return ca_; }

  // A leaf certificate valid from now for `validity`, with DNS names, IP
  // addresses (as text) and URIs as subject alternative names.
  TestCert Issue(const std::string& common_name, const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses, const std::vector<std::string>& uris,
                 std::chrono::seconds validity = std::chrono::hours(1)) const;

 private:
  struct Impl;
  Impl* impl_;
  TestCert ca_;
};

}  // namespace sentrel::testing
