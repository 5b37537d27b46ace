#include "platform/http/serving_certificate.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "base/error.h"
#include "log/log.h"

namespace sentrel::platform::http {

struct ServingCertificate::Pair {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509) * chain = nullptr;

  Pair() = default;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    X509_free(cert);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
  }
};

namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// The text of the oldest queued OpenSSL error; clears the queue.
std::string OpenSSLError() {
  unsigned long code = ERR_peek_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr MemoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Refuses encrypted keys instead of asking for a pass phrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

std::shared_ptr<const ServingCertificate::Pair> Parse(const std::string& cert_file,
                                                      const std::string& cert_pem,
                                                      const std::string& key_file,
                                                      const std::string& key_pem) {
  auto pair = std::make_shared<ServingCertificate::Pair>();
  {
    BioPtr bio = MemoryBio(cert_pem);
    pair->cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    if (pair->cert == nullptr) {
      throw Error(fmt::format("no certificate in {}: {}", cert_file, OpenSSLError()));
    }
    pair->chain = sk_X509_new_null();
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
      sk_X509_push(pair->chain, extra);
    }
    // The loop ends on the "no start line" error at the end of the file.
    ERR_clear_error();
  }
  {
    BioPtr bio = MemoryBio(key_pem);
    pair->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
    if (pair->key == nullptr) {
      throw Error(fmt::format("no private key in {}: {}", key_file, OpenSSLError()));
    }
  }
  if (X509_check_private_key(pair->cert, pair->key) != 1) {
    ERR_clear_error();
    throw Error(
        fmt::format("private key in {} does not match the certificate in {}", key_file, cert_file));
  }
  return pair;
}

}  // namespace

ServingCertificate::ServingCertificate(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {}

ServingCertificate::~ServingCertificate() = default;

void ServingCertificate::Load() {
  std::optional<std::string> cert = ReadFile(cert_file_);
  if (!cert) throw Error(fmt::format("failed to read certificate file {}", cert_file_));
  std::optional<std::string> key = ReadFile(key_file_);
  if (!key) throw Error(fmt::format("failed to read key file {}", key_file_));
  auto pair = Parse(cert_file_, *cert, key_file_, *key);
  std::lock_guard lock(mu_);
  seen_cert_ = std::move(cert);
  seen_key_ = std::move(key);
  pair_ = std::move(pair);
}

std::shared_ptr<const ServingCertificate::Pair> ServingCertificate::Current() {
  std::optional<std::string> cert = ReadFile(cert_file_);
  std::optional<std::string> key = ReadFile(key_file_);
  std::lock_guard lock(mu_);
  if (cert == seen_cert_ && key == seen_key_) return pair_;
  seen_cert_ = cert;
  seen_key_ = key;
  try {
    if (!cert) throw Error(fmt::format("failed to read certificate file {}", cert_file_));
    if (!key) throw Error(fmt::format("failed to read key file {}", key_file_));
    pair_ = Parse(cert_file_, *cert, key_file_, *key);
    log::Info().Str("cert_file", cert_file_).Msg("serving certificate reloaded");
  } catch (const Error& e) {
    log::Warn()
        .Str("cert_file", cert_file_)
        .Err(e)
        .Msg("failed to reload serving certificate, keeping the previous one");
  }
  return pair_;
}

int ServingCertificate::SelectCertificate(ssl_st* ssl, void* self) {
  std::shared_ptr<const Pair> pair = static_cast<ServingCertificate*>(self)->Current();
  if (!pair) return 0;
  // The connection takes its own references, so a later rotation cannot pull
  // the pair from under it.
  if (SSL_use_cert_and_key(ssl, pair->cert, pair->key, pair->chain, 1) != 1) {
    ERR_clear_error();
    return 0;
  }
  return 1;
}

bool ServingCertificate::Configure(ssl_ctx_st* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cert_cb(ctx, &ServingCertificate::SelectCertificate, this);
  return true;
}

}  // namespace sentrel::platform::http
