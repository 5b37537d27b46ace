// Debian's docker-registry (the distribution registry), started on a free
// loopback port in a temporary directory for tests and benchmarks, with
// HTTP basic authentication (a fixed htpasswd entry) or bearer-token
// authentication against a token service of the caller's (the registry
// trusts `token_root_cert_pem`). Images are pushed through the registry API
// with the push credentials.
//
// Not thread-safe; the registry is stopped when the object goes away.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace sentrel::testing {

class DockerRegistry {
 public:
  static constexpr const char* kBinary = "/usr/bin/docker-registry";
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "secret";

  struct Options {
    // Empty: basic authentication with kUser and kPassword.
    std::string token_realm;
    std::string token_service = "test-registry";
    std::string token_issuer = "test-issuer";
    std::string token_root_cert_pem;
    // Authorization header value for pushes (token mode: "Bearer ...").
    std::string push_authorization;
  };

  static bool Available();

  DockerRegistry();
  explicit DockerRegistry(Options options);
  ~DockerRegistry();

  // "http://127.0.0.1:PORT".
  std::string URL() const { return url_; }

  // Pushes a blob; returns its digest ("sha256:...").
  std::string PushBlob(const std::string& repository, const std::string& content);
  // Pushes an OCI image manifest with one layer (content `layer`) under
  // `tag`; returns the manifest's digest and size through the arguments.
  std::string PushImage(const std::string& repository, const std::string& tag,
                        const std::string& layer, size_t* manifest_size = nullptr);
  // Pushes a Docker schema 2 manifest with one layer.
  std::string PushDockerImage(const std::string& repository, const std::string& tag,
                              const std::string& layer);
  // Pushes an OCI image index over one pushed manifest.
  std::string PushIndex(const std::string& repository, const std::string& tag,
                        const std::string& manifest_digest, size_t manifest_size);
  // PUTs a manifest document of `media_type`; returns its digest.
  std::string PushManifest(const std::string& repository, const std::string& tag,
                           const std::string& media_type, const std::string& body);

 private:
  Options options_;
  TempDir dir_;
  std::string url_;
  std::unique_ptr<Process> process_;
};

std::string Sha256Digest(const std::string& content);

}  // namespace sentrel::testing

namespace sentrel::testing {

// Signs registry bearer tokens (JWT, ES256, with the signing certificate in
// "x5c") as a token service would, granting every action asked for.
class RegistryTokenSigner {
 public:
  // `cert_der` and `key_pem`: an EC P-256 certificate and its key.
  RegistryTokenSigner(std::string cert_der, std::string key_pem, std::string issuer,
                      std::string service);
  // `scopes`: "repository:NAME:ACTIONS" or "registry:catalog:*" texts.
  std::string Sign(const std::string& subject, const std::vector<std::string>& scopes) const;

 private:
  std::string cert_der_, key_pem_, issuer_, service_;
};

}  // namespace sentrel::testing
