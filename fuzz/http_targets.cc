// Fuzz target of the HTTP server's serving certificate: the PEM files of a
// TLS server's certificate and key, as an operator or a secret volume leaves
// them, through the loader and its reload check.
#include <string>
#include <string_view>

#include "base/error.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "log/log.h"
#include "platform/http/serving_certificate.h"
#include "testing/temp_dir.h"

namespace sentrel::fuzz {
namespace {

using platform::http::ServingCertificate;

// Small, so that inputs reach past it.
constexpr size_t kMaxCertificateFileBytes = 8192;

// The directory of the two files of each input, for the whole process.
const testing::TempDir& CertificateDir() {
  static const testing::TempDir dir("sentrel-fuzz-cert");
  return dir;
}

// The loader warns about every pair it refuses: quiet while an input runs.
class QuietLog {
 public:
  QuietLog() : saved_(log::Default()) { log::SetDefault(log::Logger()); }
  ~QuietLog() { log::SetDefault(saved_); }

 private:
  log::Logger saved_;
};

// Loads the pair; false when Load refuses it.
bool Loads(const std::string& cert_file, const std::string& key_file) {
  ServingCertificate fresh(cert_file, key_file,
                           ServingCertificate::Options{.max_file_bytes = kMaxCertificateFileBytes});
  try {
    fresh.Load();
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

int FuzzServingCertificate(const uint8_t* data, size_t size) {
  QuietLog quiet;
  std::string_view text = AsText(data, size);
  size_t nul = text.find('\0');
  std::string cert(text.substr(0, nul));
  std::string key(nul == std::string_view::npos ? text : text.substr(nul + 1));
  const testing::TempDir& dir = CertificateDir();
  std::string cert_file = dir.Write("tls.crt", cert).string();
  std::string key_file = dir.Write("tls.key", key).string();

  ServingCertificate served(
      cert_file, key_file, ServingCertificate::Options{.max_file_bytes = kMaxCertificateFileBytes});
  bool loaded = true;
  try {
    served.Load();
  } catch (const Error&) {
    loaded = false;
  }
  if (cert.size() > kMaxCertificateFileBytes || key.size() > kMaxCertificateFileBytes) {
    SENTREL_FUZZ_CHECK(!loaded, "a file over the limit is refused");
  }
  // The same content written again is not loaded again.
  dir.Write("tls.crt", cert);
  dir.Write("tls.key", key);
  SENTREL_FUZZ_CHECK(!served.Check(), "a rewrite of the same content is no change");

  // A rotation that swaps the two files' contents is taken exactly when the
  // pair it leaves loads on its own.
  if (cert == key) return 0;
  dir.Write("tls.crt", key);
  dir.Write("tls.key", cert);
  bool rotated = served.Check();
  SENTREL_FUZZ_CHECK(rotated == Loads(cert_file, key_file),
                     "a changed pair is served exactly when it loads");
  SENTREL_FUZZ_CHECK(!served.Check(), "a rotation is taken once");
  return 0;
}

}  // namespace sentrel::fuzz
