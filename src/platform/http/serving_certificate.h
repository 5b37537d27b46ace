// The certificate and key of a TLS server, read from two PEM files and read
// again whenever a new connection is set up, so that a rotated certificate is
// served from the next handshake on without a restart.
//
// Both files are read at every handshake (a few kilobytes, cheap next to the
// handshake itself) and compared with what was last seen, rather than judged
// by their time stamps, whose granularity can hide a quick rewrite. When the
// content changed, the new pair replaces the served one only if both files
// parse and the key belongs to the certificate; otherwise the previous pair
// goes on being served and one warning is logged per changed content, so a
// rotation that writes the two files one after the other, or swaps the
// symbolic links of a Kubernetes secret volume, never breaks serving.
//
// The certificate file holds the leaf certificate first, then its chain. An
// encrypted key is refused (there is no pass phrase to give).
//
// Thread-safety: `Load` and the handshake callback may run on any thread at
// once; the served pair is replaced under one lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace sentrel::platform::http {

class ServingCertificate {
 public:
  ServingCertificate(std::string cert_file, std::string key_file);
  ~ServingCertificate();
  ServingCertificate(const ServingCertificate&) = delete;
  ServingCertificate& operator=(const ServingCertificate&) = delete;

  // Reads both files now. Throws sentrel::Error naming the file when either
  // cannot be read or parsed, or when the key does not match the certificate.
  void Load();

  // Sets up a server context: TLS 1.2 or later, no compression or
  // renegotiation, and the current pair chosen at every handshake. The
  // context must not outlive this object. Returns false on failure.
  bool Configure(ssl_ctx_st* ctx);

  struct Pair;

 private:
  static int SelectCertificate(ssl_st* ssl, void* self);
  // The pair to serve now, after reading the files again.
  std::shared_ptr<const Pair> Current();

  const std::string cert_file_;
  const std::string key_file_;
  std::mutex mu_;  // guards seen_cert_, seen_key_ and pair_
  // File contents last looked at (nullopt: unreadable).
  std::optional<std::string> seen_cert_;
  std::optional<std::string> seen_key_;
  std::shared_ptr<const Pair> pair_;
};

}  // namespace sentrel::platform::http
