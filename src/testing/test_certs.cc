/*
 * Builds X.509 certificates in memory with OpenSSL. The TestCA constructor makes a key and a
 * self-signed certificate that lasts 24 hours; Issue makes a fresh key and a leaf, names the CA as
 * issuer and signs with the CA's key. Both go through NewCert for the fields and AddExt for the
 * extensions, then export PEM and DER copies, so a returned TestCert does not depend on the CA
 * object's lifetime.
 */
#include "testing/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace sentrel::testing {
namespace {

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before BIO_free.
// KeyPem and KeyDer follow the same order.
std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, as it is in KeyDer.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertDer(X509* cert) {
  // A null buffer makes i2d_X509 allocate one, which the caller must release with OPENSSL_free.
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string KeyDer(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  i2d_PKCS8PrivateKey_bio(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Parses value in OpenSSL's configuration syntax. The subject's public key must already be set,
// because "hash" is computed from it. X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(const std::string& cn, EVP_PKEY* key, std::chrono::seconds validity, long serial) {
  X509* cert = X509_new();
  // The encoded version counts from zero: 2 means v3, the version that has extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starts a minute in the past, so that a peer whose clock is slightly behind does not find the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(validity.count()));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // The next serial for the CA itself, which takes 1 and leaves 2 here. Issue increments before
  // use, so the first leaf gets 3, the second 4.
  mutable long serial = 1;
};

TestCA::TestCA(const std::string& common_name) : impl_(new Impl) {
  impl_->key = NewKey();
  impl_->cert = NewCert(common_name, impl_->key, std::chrono::hours(24), impl_->serial++);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  AddExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  X509_sign(impl_->cert, impl_->key, EVP_sha256());
  ca_ = {ToPem(impl_->cert), KeyPem(impl_->key), CertDer(impl_->cert), KeyDer(impl_->key)};
}

TestCA::~TestCA() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

TestCert TestCA::Issue(const std::string& common_name, const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_addresses,
                       const std::vector<std::string>& uris, std::chrono::seconds validity) const {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(common_name, key, validity, ++impl_->serial);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  AddExt(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, impl_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert, impl_->cert, NID_ext_key_usage, "serverAuth,clientAuth");
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const auto& u : uris) san += (san.empty() ? "" : ",") + std::string("URI:") + u;
  if (!san.empty()) AddExt(cert, impl_->cert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the names and extensions set above.
  X509_sign(cert, impl_->key, EVP_sha256());
  TestCert out{ToPem(cert), KeyPem(key), CertDer(cert), KeyDer(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace sentrel::testing
