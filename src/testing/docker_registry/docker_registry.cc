/*
 * Writes a configuration into a temporary directory, starts the registry binary on it, waits until
 * it answers and then uploads content through its HTTP API. PushImage and PushDockerImage send
 * their blobs first, since a manifest names content by digest, then build the manifest as text and
 * pass it to PushManifest, as PushIndex does with its index. An upload answered with an unexpected
 * status throws std::runtime_error with that status and body. The code at the end serves token
 * mode: it turns scopes into JSON claims, signs them with OpenSSL and joins the base64url parts
 * with dots.
 */
#include "testing/docker_registry/docker_registry.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "platform/http/client.h"
#include "testing/free_port.h"

namespace sentrel::testing {

namespace http = platform::http;

namespace {

// bcrypt (cost 4) of kPassword.
constexpr const char* kHtpasswd =
    "tester:$2a$04$8ZlZrmeqtelUaA7dA9HuR.Z/vvdtCRIaWsD9Xs3afhC2dakUeKk4e\n";

// Built on first use and shared by all DockerRegistry objects of the process. Proxy settings from
// the environment are ignored, because the requests go to loopback and a proxy could not reach
// this registry.
http::Client& PushClient() {
  static http::Client client([] {
    http::Client::Options o;
    o.keep_connections = true;
    o.proxy_from_environment = false;
    return o;
  }());
  return client;
}

}  // namespace

// Writes each byte as two lower-case hex digits, high half first, so 0xAB becomes "ab". The result
// has 71 characters: 7 for the prefix and 64 for the 32 bytes.
std::string Sha256Digest(const std::string& content) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned char c : md) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool DockerRegistry::Available() { return access(kBinary, X_OK) == 0; }

DockerRegistry::DockerRegistry() : DockerRegistry(Options{}) {}

DockerRegistry::DockerRegistry(Options options) : options_(std::move(options)) {
  if (!Available()) throw std::runtime_error("docker-registry is not installed");
  // Chosen before the process starts, because url_ and the addr line of config.yml must carry the
  // same number.
  int port = FreePort();
  url_ = "http://127.0.0.1:" + std::to_string(port);
  std::string auth;
  // An empty realm selects basic authentication. A push_authorization given by the caller is kept
  // even then; only an empty one is replaced by the header for the fixed user.
  if (options_.token_realm.empty()) {
    dir_.Write("htpasswd", kHtpasswd);
    // The leading spaces nest this block under the "auth:" key that ends the text of config.yml
    // below; other indentation would change the YAML structure.
    auth = "  htpasswd:\n    realm: test\n    path: " + dir_.str() + "/htpasswd\n";
    if (options_.push_authorization.empty()) {
      options_.push_authorization = "Basic " + EncodeBase64(std::string(kUser) + ":" + kPassword);
    }
  } else {
    // Nothing fills in push_authorization in this mode, so the caller must supply it for the push
    // methods to be let in.
    dir_.Write("token-root.pem", options_.token_root_cert_pem);
    auth = "  token:\n    realm: " + options_.token_realm +
           "\n    service: " + options_.token_service + "\n    issuer: " + options_.token_issuer +
           "\n    rootcertbundle: " + dir_.str() + "/token-root.pem\n";
  }
  // The data directory lies inside dir_, so pushed content goes away with the temporary directory.
  dir_.Write("config.yml",
             "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
             "storage:\n  filesystem:\n    rootdirectory: " +
                 dir_.str() +
                 "/data\n  delete:\n    enabled: true\n"
                 "http:\n  addr: 127.0.0.1:" +
                 std::to_string(port) + "\nauth:\n" + auth);
  process_ = std::make_unique<Process>(
      Process::Options{.args = {kBinary, "serve", dir_.str() + "/config.yml"},
                       .env = {},
                       .unset_env = {},
                       .cwd = {}});
  // The steady clock keeps the 20-second limit unaffected by changes of the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    // Until the registry listens, the connection is refused; that exception is swallowed so that
    // the loop tries again after 20 ms.
    try {
      auto r =
          PushClient().Do(Context::Background(), http::ClientRequest{"GET", url_ + "/v2/", {}, ""});
      // The request carries no credentials, so 401 is the normal sign that the registry is up and
      // enforcing authentication.
      if (r.status == 200 || r.status == 401) return;
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Throwing from the constructor still destroys the members already built, process_ and dir_
      // among them.
      throw std::runtime_error("docker-registry did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Members are destroyed in reverse order of declaration, so process_ goes before the directory
// dir_ that the registry works in. Keep that order in the class.
DockerRegistry::~DockerRegistry() = default;

// Uploads in two steps: a POST opens an upload session and is answered with 202 and a Location,
// then one PUT sends the whole content there and names the digest that the registry checks it
// against.
std::string DockerRegistry::PushBlob(const std::string& repository, const std::string& content) {
  std::string digest = Sha256Digest(content);
  auto start = PushClient().Do(Context::Background(),
                               http::ClientRequest{"POST",
                                                   url_ + "/v2/" + repository + "/blobs/uploads/",
                                                   {{"Authorization", options_.push_authorization}},
                                                   ""});
  if (start.status != 202) {
    throw std::runtime_error("blob upload start: " + std::to_string(start.status) + " " +
                             start.body);
  }
  std::string location = start.Header("location");
  // The registry may answer with a path alone or with a full URL; only a path needs the host put
  // before it.
  if (location.starts_with("/")) location = url_ + location;
  // The Location may already carry a query with the session's state, which must be kept. One
  // ending in "?_state=X" gets "&digest=sha256:..." appended, one without a query gets
  // "?digest=sha256:...".
  location +=
      (location.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
  auto put = PushClient().Do(Context::Background(),
                             http::ClientRequest{"PUT",
                                                 location,
                                                 {{"Authorization", options_.push_authorization},
                                                  {"Content-Type", "application/octet-stream"}},
                                                 content});
  if (put.status != 201) {
    throw std::runtime_error("blob upload: " + std::to_string(put.status) + " " + put.body);
  }
  return digest;
}

// The blobs or manifests that the body refers to must already be in the same repository, or the
// registry rejects it. Pushing again under an existing tag moves the tag to the new manifest.
std::string DockerRegistry::PushManifest(const std::string& repository, const std::string& tag,
                                         const std::string& media_type, const std::string& body) {
  auto put = PushClient().Do(Context::Background(),
                             http::ClientRequest{"PUT",
                                                 url_ + "/v2/" + repository + "/manifests/" + tag,
                                                 {{"Authorization", options_.push_authorization},
                                                  {"Content-Type", media_type}},
                                                 body});
  if (put.status != 201) {
    throw std::runtime_error("manifest put: " + std::to_string(put.status) + " " + put.body);
  }
  // The digest is taken over the exact bytes sent, so a different spacing or key order in the body
  // would give a different digest.
  return Sha256Digest(body);
}

namespace {
// Inserts its text arguments without JSON escaping, so they must hold no quotes or backslashes;
// media types and digests do not. The sizes must be the byte counts of the pushed blobs.
std::string ImageManifest(const std::string& media_type, const std::string& config_type,
                          const std::string& layer_type, const std::string& config_digest,
                          size_t config_size, const std::string& layer_digest, size_t layer_size) {
  return R"({"schemaVersion":2,"mediaType":")" + media_type + R"(","config":{"mediaType":")" +
         config_type + R"(","digest":")" + config_digest + R"(","size":)" +
         std::to_string(config_size) + R"(},"layers":[{"mediaType":")" + layer_type +
         R"(","digest":")" + layer_digest + R"(","size":)" + std::to_string(layer_size) + "}]}";
}
// Shared by both kinds of image, so the config digest is the same for each push. Its size in the
// manifest is 37 bytes.
constexpr const char* kConfig = R"({"architecture":"amd64","os":"linux"})";
}  // namespace

// The layer is uploaded byte for byte and not compressed here, so a reader that unpacks it needs
// the caller to pass real gzipped tar data.
std::string DockerRegistry::PushImage(const std::string& repository, const std::string& tag,
                                      const std::string& layer, size_t* manifest_size) {
  std::string config_digest = PushBlob(repository, kConfig);
  std::string layer_digest = PushBlob(repository, layer);
  std::string body = ImageManifest("application/vnd.oci.image.manifest.v1+json",
                                   "application/vnd.oci.image.config.v1+json",
                                   "application/vnd.oci.image.layer.v1.tar+gzip", config_digest,
                                   std::string(kConfig).size(), layer_digest, layer.size());
  // Set before the push, so it is filled in even if PushManifest throws. PushIndex needs this size
  // along with the returned digest.
  if (manifest_size) *manifest_size = body.size();
  return PushManifest(repository, tag, "application/vnd.oci.image.manifest.v1+json", body);
}

// Takes the same steps as PushImage with Docker's media types. The type stands both in the body
// and in the Content-Type header, and the two must agree.
std::string DockerRegistry::PushDockerImage(const std::string& repository, const std::string& tag,
                                            const std::string& layer) {
  std::string config_digest = PushBlob(repository, kConfig);
  std::string layer_digest = PushBlob(repository, layer);
  std::string body =
      ImageManifest("application/vnd.docker.distribution.manifest.v2+json",
                    "application/vnd.docker.container.image.v1+json",
                    "application/vnd.docker.image.rootfs.diff.tar.gzip", config_digest,
                    std::string(kConfig).size(), layer_digest, layer.size());
  return PushManifest(repository, tag, "application/vnd.docker.distribution.manifest.v2+json",
                      body);
}

// The entry is fixed to an OCI manifest for linux on amd64, so it fits the digest and size that
// PushImage gives, not those of a Docker manifest.
std::string DockerRegistry::PushIndex(const std::string& repository, const std::string& tag,
                                      const std::string& manifest_digest, size_t manifest_size) {
  std::string body =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
      manifest_digest + R"(","size":)" + std::to_string(manifest_size) +
      R"(,"platform":{"architecture":"amd64","os":"linux"}}]})";
  return PushManifest(repository, tag, "application/vnd.oci.image.index.v1+json", body);
}

}  // namespace sentrel::testing

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace sentrel::testing {

namespace {

// JWTs use the URL alphabet without padding: the bytes FB FF encode to "+/8=" and come out as
// "-_8".
std::string Base64URL(std::string_view data) {
  std::string s = EncodeBase64(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Escapes only quotes and backslashes, so the input must contain no control characters, which JSON
// forbids in raw form.
std::string JSONText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The key is only stored here; an unreadable one shows up as an exception from Sign.
RegistryTokenSigner::RegistryTokenSigner(std::string cert_der, std::string key_pem,
                                         std::string issuer, std::string service)
    : cert_der_(std::move(cert_der)),
      key_pem_(std::move(key_pem)),
      issuer_(std::move(issuer)),
      service_(std::move(service)) {}

std::string RegistryTokenSigner::Sign(const std::string& subject,
                                      const std::vector<std::string>& scopes) const {
  std::string access;
  for (const auto& scope : scopes) {
    // Splits at the first and last colon, so a name may contain colons itself:
    // "repository:host:5000/app:pull,push" gives type "repository", name "host:5000/app" and two
    // actions. A scope with fewer than two colons is left out of the token without an error.
    auto first = scope.find(':');
    auto last = scope.rfind(':');
    if (first == std::string::npos || first == last) continue;
    std::string actions;
    for (auto a : SplitNonEmpty(scope.substr(last + 1), ',')) {
      actions += (actions.empty() ? "" : ",") + JSONText(a);
    }
    access += (access.empty() ? "" : ",") + std::string("{\"type\":") +
              JSONText(scope.substr(0, first)) +
              ",\"name\":" + JSONText(scope.substr(first + 1, last - first - 1)) +
              ",\"actions\":[" + actions + "]}";
  }
  // The token is valid for an hour, and "nbf" lies 60 seconds back so that a slightly slower clock
  // at the registry does not reject it. For the registry to accept it, issuer_ and service_ must
  // match its configured issuer and service.
  long now = static_cast<long>(std::time(nullptr));
  // "x5c" takes ordinary base64 of the DER certificate, unlike the token's own parts, which are
  // base64url.
  std::string header =
      R"({"typ":"JWT","alg":"ES256","x5c":[")" + EncodeBase64(cert_der_) + R"("]})";
  std::string claims = "{\"iss\":" + JSONText(issuer_) + ",\"sub\":" + JSONText(subject) +
                       ",\"aud\":" + JSONText(service_) + ",\"exp\":" + std::to_string(now + 3600) +
                       ",\"nbf\":" + std::to_string(now - 60) + ",\"iat\":" + std::to_string(now) +
                       ",\"jti\":\"" + std::to_string(now) + std::to_string(rand()) +
                       "\",\"access\":[" + access + "]}";
  std::string input = Base64URL(header) + "." + Base64URL(claims);

  // The BIO reads key_pem_ in place without copying it. It is freed before the key is checked, so
  // that a bad key does not leave it behind.
  BIO* bio = BIO_new_mem_buf(key_pem_.data(), static_cast<int>(key_pem_.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) throw std::runtime_error("token signer: bad key");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t der_len = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  // With a null buffer this call only reports the largest possible signature size. The second call
  // signs and lowers der_len to the real length, which can be shorter than the buffer.
  EVP_DigestSign(md, nullptr, &der_len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string der(der_len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &der_len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  // JWS wants r and s as two 32-byte big-endian numbers, not DER.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (!sig) throw std::runtime_error("token signer: bad signature");
  // Each number is padded on the left with zeros to 32 bytes, so a 31-byte r gets one leading zero
  // and s still starts at offset 32. The 64 bytes become 86 base64url characters.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return input + "." + Base64URL(raw);
}

}  // namespace sentrel::testing
