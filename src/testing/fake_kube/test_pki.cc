/*
 * Makes throwaway X.509 certificates with OpenSSL. The constructor builds a self-signed CA and
 * keeps it as PEM text; Issue reads that text back to sign a certificate with a fresh key for a
 * server or a client. NewCert fills the fields they share, AddExtension adds what sets their
 * roles, and signing comes last because the signature covers everything before it.
 */
#include "testing/fake_kube/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace sentrel::testing {
namespace {

// One deleter for three OpenSSL types, so handles are freed also when Check throws. unique_ptr
// skips it for null, so a result can be wrapped first and checked afterwards.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key NewKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "key generation failed");
  return key;
}

std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM encoding failed");
  char* data = nullptr;
  // The bytes belong to the BIO and are not null-terminated, so they are copied by length before
  // bio is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string ToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM encoding failed");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Key KeyFromPem(const std::string& pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "PEM decoding failed");
  return key;
}

Cert CertFromPem(const std::string& pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "PEM decoding failed");
  return cert;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets OpenSSL derive values from the certificates: "hash" is computed from the
  // public key of cert, which must be set before.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension failed");
  // X509_add_ext stores a copy, so ext is still owned here and freed below.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert NewCert(EVP_PKEY* subject_key, const std::string& common_name, long serial) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences between peers.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() {
  Key key = NewKey();
  Cert cert = NewCert(key.get(), "sentrel test CA", 1);
  // Issuer equal to subject makes this a self-signed root; Issue copies the same name so that
  // chains lead here.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing failed");
  ca_ = {ToPem(cert.get()), ToPem(key.get())};
}

KeyPair TestCertificateAuthority::IssueServer() const { return Issue("127.0.0.1", true); }

KeyPair TestCertificateAuthority::IssueClient(const std::string& common_name) const {
  return Issue(common_name, false);
}

KeyPair TestCertificateAuthority::Issue(const std::string& common_name, bool server) const {
  // Shared by all CAs in the process and atomic, so concurrent calls get distinct serials: the
  // first is 100 + 1 = 101, clear of the CA's own 1.
  static std::atomic<long> serial{100};
  Key ca_key = KeyFromPem(ca_.key_pem);
  Cert ca_cert = CertFromPem(ca_.cert_pem);
  Key key = NewKey();
  Cert cert = NewCert(key.get(), common_name, serial.fetch_add(1) + 1);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  if (server) {
    // Clients match the address they dialled against these entries. "IP:::1" is the prefix "IP:"
    // followed by the IPv6 loopback "::1".
    AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name,
                 "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing failed");
  return {ToPem(cert.get()), ToPem(key.get())};
}

}  // namespace sentrel::testing
