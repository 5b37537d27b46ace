#include "platform/http/serving_certificate.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/error.h"
#include "base/file.h"
#include "base/ticker.h"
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

using namespace std::chrono_literals;

// File systems keep time stamps at a granularity of up to a second or two
// (and the kernel's clock advances by ticks): a file modified this close to
// when it was read may be rewritten again without a visible change of its
// stamp, so such a file is read again at the next look.
constexpr auto kStampGrain = 2s;

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

ServingCertificate::FileStamp StampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

// The stamp of the file `path` names, through symbolic links; nullopt when
// there is none.
std::optional<ServingCertificate::FileStamp> Stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampOf(st);
}

bool Recent(const std::optional<ServingCertificate::FileStamp>& stamp,
            std::chrono::system_clock::time_point read_at) {
  if (!stamp) return false;
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(stamp->mtime_ns)));
  return mtime + kStampGrain > read_at;
}

// The file's content, or nullopt with `*error` set (unless already set).
std::optional<std::string> TryRead(const std::string& what, const std::string& path,
                                   size_t max_bytes, std::string* error) {
  try {
    return ReadFileWithin(path, max_bytes);
  } catch (const Error& e) {
    if (error->empty()) *error = fmt::format("failed to read {} file: {}", what, e.what());
    return std::nullopt;
  }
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

ServingCertificate::ServingCertificate(std::string cert_file, std::string key_file, Options options)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)), options_(options) {}

ServingCertificate::~ServingCertificate() { Stop(); }

void ServingCertificate::Load() {
  std::lock_guard check(check_mu_);
  auto read_at = std::chrono::system_clock::now();
  std::optional<FileStamp> cert_stamp = Stamp(cert_file_), key_stamp = Stamp(key_file_);
  std::string error;
  std::optional<std::string> cert =
      TryRead("certificate", cert_file_, options_.max_file_bytes, &error);
  if (!cert) throw Error(error);
  std::optional<std::string> key = TryRead("key", key_file_, options_.max_file_bytes, &error);
  if (!key) throw Error(error);
  auto pair = Parse(cert_file_, *cert, key_file_, *key);
  cert_stamp_ = cert_stamp;
  key_stamp_ = key_stamp;
  read_at_ = read_at;
  seen_cert_ = std::move(cert);
  seen_key_ = std::move(key);
  std::lock_guard lock(mu_);
  pair_ = std::move(pair);
}

bool ServingCertificate::Check() {
  std::lock_guard check(check_mu_);
  auto read_at = std::chrono::system_clock::now();
  std::optional<FileStamp> cert_stamp = Stamp(cert_file_), key_stamp = Stamp(key_file_);
  bool moved = cert_stamp != cert_stamp_ || key_stamp != key_stamp_;
  if (!moved && !Recent(cert_stamp, read_at_) && !Recent(key_stamp, read_at_)) return false;
  std::string error;
  std::optional<std::string> cert =
      TryRead("certificate", cert_file_, options_.max_file_bytes, &error);
  std::optional<std::string> key = TryRead("key", key_file_, options_.max_file_bytes, &error);
  bool changed = cert != seen_cert_ || key != seen_key_;
  cert_stamp_ = cert_stamp;
  key_stamp_ = key_stamp;
  read_at_ = read_at;
  seen_cert_ = cert;
  seen_key_ = key;
  // A file that cannot be read is reported once per version of it; one that
  // reads, once per content.
  if (error.empty() ? !changed : !changed && !moved) return false;
  try {
    if (!error.empty()) throw Error(error);
    auto pair = Parse(cert_file_, *cert, key_file_, *key);
    {
      std::lock_guard lock(mu_);
      pair_ = std::move(pair);
    }
    log::Info().Str("cert_file", cert_file_).Msg("serving certificate reloaded");
    return true;
  } catch (const Error& e) {
    log::Warn()
        .Str("cert_file", cert_file_)
        .Err(e)
        .Msg("failed to reload serving certificate, keeping the previous one");
    return false;
  }
}

void ServingCertificate::Watch() {
  Ticker ticker(options_.check_interval);
  watcher_ = std::jthread([this, ticker]() mutable {
    while (ticker.Wait(stop_)) {
      try {
        Check();
      } catch (const std::exception& e) {
        log::Warn().Str("cert_file", cert_file_).Err(e).Msg("failed to check serving certificate");
      }
    }
  });
}

void ServingCertificate::Stop() {
  if (watcher_.joinable()) {
    stop_.Cancel();
    watcher_.join();
  }
}

std::shared_ptr<const ServingCertificate::Pair> ServingCertificate::Served() {
  std::lock_guard lock(mu_);
  return pair_;
}

int ServingCertificate::SelectCertificate(ssl_st* ssl, void* self) {
  std::shared_ptr<const Pair> pair = static_cast<ServingCertificate*>(self)->Served();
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
