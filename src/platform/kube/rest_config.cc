/*
 * Supplies bearer tokens, either a fixed string or the contents of a file that is checked on every
 * call. The file variant compares a stat result with the one kept from the last good read, and
 * reads the file when they differ or the token is too old. Stat and read failures end in one
 * place, which falls back to the previous token or throws when there is none.
 */
#include "platform/kube/rest_config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/text.h"
#include "log/log.h"

namespace sentrel::platform::kube {
namespace {

class Static : public TokenSource {
 public:
  explicit Static(std::string token) : token_(std::move(token)) {}
  std::string Token() override { return token_; }

 private:
  const std::string token_;
};

constexpr Duration kMaxTokenAge = std::chrono::minutes(1);
// A service-account token is a few kilobytes.
constexpr size_t kMaxTokenFileBytes = 1 << 20;

}  // namespace

std::shared_ptr<TokenSource> StaticToken(std::string token) {
  return std::make_shared<Static>(std::move(token));
}

TokenFile::TokenFile(std::filesystem::path path) : path_(std::move(path)) {}

std::string TokenFile::Token() {
  // Held during the file access too, so concurrent callers wait for one read instead of each doing
  // their own.
  std::lock_guard lock(mu_);
  std::string failure;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    failure = fmt::format("stat {}: {}", path_.string(), std::strerror(errno));
  } else {
    // Taken before the read: if the file is replaced in between, the kept stamp is the older one
    // and the next call reads again.
    Stamp stamp{st.st_dev, st.st_ino, st.st_size,
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    // File times are as coarse as the kernel's clock tick: a rewrite within
    // one tick that keeps the size is caught by the age limit.
    TimePoint now = SteadyClock::now();
    if (stamp_ && *stamp_ == stamp && now - read_at_ < kMaxTokenAge) return token_;
    try {
      std::string token(TrimSpace(ReadFileWithin(path_.string(), kMaxTokenFileBytes)));
      if (token.empty()) {
        failure = fmt::format("read {}: file is empty", path_.string());
      } else {
        // Set only after a good read, so a failed one is tried again on the next call.
        stamp_ = stamp;
        read_at_ = now;
        token_ = std::move(token);
        warned_ = false;
        return token_;
      }
    } catch (const Error& e) {
      failure = e.what();
    }
  }
  if (!token_.empty()) {
    // One warning covers a run of failures; the next good read arms it again.
    if (warned_) return token_;
    warned_ = true;
    log::Warn()
        .Str("path", path_.string())
        .Str(log::kError, failure)
        .Msg("could not re-read the bearer token file, keeping the previous token");
    return token_;
  }
  throw ConfigError(fmt::format("failed to read bearer token file: {}", failure));
}

}  // namespace sentrel::platform::kube
