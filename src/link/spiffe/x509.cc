/*
 * Converts certificates and private keys from DER to PEM through OpenSSL and reads the URI names
 * of a certificate. The converters parse the input into an OpenSSL object, write that to an
 * in-memory BIO and copy the text out. Each OpenSSL object is held by a unique_ptr with its own
 * deleter, so it is freed on the throwing paths too. Input that cannot be parsed ends in
 * X509Error, never in a partial result.
 */
#include "link/spiffe/x509.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace sentrel::link::spiffe {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// The data pointer refers to the BIO's own buffer, which is not NUL-terminated, so the text is
// copied by length while the BIO is still alive.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

std::string DerCertificatesToPem(std::string_view der) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  int count = 0;
  while (p < end) {
    // d2i_X509 moves `p` past the certificate it parsed. With a 900-byte leaf and a 600-byte CA,
    // `p` goes from 0 to 900 to 1500, where the loop ends.
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(end - p)));
    if (!cert) throw X509Error("failed to parse DER certificate");
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1)
      throw X509Error("failed to write PEM certificate");
    ++count;
  }
  // Empty input never enters the loop and is refused here.
  if (count == 0) throw X509Error("no certificate in DER data");
  return BioText(out.get());
}

std::string DerPrivateKeyToPem(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!key) throw X509Error("failed to parse DER private key");
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the PEM text holds the key unencrypted.
  if (PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw X509Error("failed to write PEM private key");
  }
  return BioText(out.get());
}

std::vector<std::string> CertificateURIs(std::string_view pem) {
  // This BIO reads the caller's bytes in place, so `pem` must stay valid until the parsing is
  // done.
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) throw X509Error("failed to parse PEM certificate");
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  std::vector<std::string> uris;
  // A certificate without the extension gives an empty list, not an error.
  if (!names) return uris;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                      static_cast<size_t>(ASN1_STRING_length(uri)));
  }
  return uris;
}

}  // namespace sentrel::link::spiffe
