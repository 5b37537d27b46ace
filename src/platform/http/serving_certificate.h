// The certificate and key of a TLS server, read from two PEM files, and read
// again when they change, so that a rotated certificate is served from
// shortly after the rotation on without a restart.
//
// A handshake never touches the files: it takes the pair last loaded, an
// immutable snapshot, under one short lock. The files are looked at by
// `Load` (start-up) and, once `Watch` has been called, every
// `check_interval` on a thread of this object's own, off the server's I/O
// thread. Each look compares the files' identity (device, inode, size and
// time stamps, through symbolic links) with what was last seen, and reads
// them only when it changed, or when a time stamp is so recent that a
// rewrite within the granularity of the file system's clock could hide
// behind it; what was read is then compared with the content last seen.
//
// Only regular files are read, and only up to `max_file_bytes`: a file is
// opened without blocking (a FIFO, a device or a terminal never holds the
// thread), and the opened file is checked again, so a link that points
// elsewhere by then is refused too. A refused file is a failure like a file
// that does not parse.
//
// When the content changed, the new pair replaces the served one only if
// both files parse and the key belongs to the certificate; otherwise the
// previous pair goes on being served and one warning is logged per change,
// so a rotation that writes the two files one after the other, or swaps the
// symbolic links of a Kubernetes secret volume, never breaks serving.
//
// The certificate file holds the leaf certificate first, then its chain. An
// encrypted key is refused (there is no pass phrase to give).
//
// Thread-safety: `Load`, `Check` and the handshake callback may run on any
// thread at once; `Watch` and `Stop` are called by the owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/duration.h"

struct ssl_st;
struct ssl_ctx_st;

namespace sentrel::platform::http {

class ServingCertificate {
 public:
  struct Options {
    Duration check_interval = std::chrono::seconds(1);
    // A certificate chain or a key is a few kilobytes.
    size_t max_file_bytes = 1 << 20;
  };

  ServingCertificate(std::string cert_file, std::string key_file, Options options);
  ServingCertificate(std::string cert_file, std::string key_file)
      : ServingCertificate(std::move(cert_file), std::move(key_file), Options{}) {}
  ~ServingCertificate();
  ServingCertificate(const ServingCertificate&) = delete;
  ServingCertificate& operator=(const ServingCertificate&) = delete;

  // Reads both files now. Throws sentrel::Error naming the file when either
  // cannot be read (not a regular file, larger than the limit) or parsed, or
  // when the key does not match the certificate.
  void Load();

  // Looks at the files once, as the watching thread does, and serves a
  // changed pair that loads. Returns true when the served pair changed.
  bool Check();

  // Starts the thread that calls Check every `check_interval`. Call once,
  // after Load.
  void Watch();
  // Ends and joins that thread. Idempotent.
  void Stop();

  // Sets up a server context: TLS 1.2 or later, no compression or
  // renegotiation, and the current pair chosen at every handshake. The
  // context must not outlive this object. Returns false on failure.
  bool Configure(ssl_ctx_st* ctx);

  struct Pair;

  // What identifies the version of a file without reading it.
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

 private:
  static int SelectCertificate(ssl_st* ssl, void* self);
  std::shared_ptr<const Pair> Served();

  const std::string cert_file_;
  const std::string key_file_;
  const Options options_;

  std::mutex check_mu_;  // serialises Load and Check; guards what follows
  // The files' stamps and contents last looked at (nullopt: unreadable),
  // and when they were read.
  std::optional<FileStamp> cert_stamp_, key_stamp_;
  std::optional<std::string> seen_cert_, seen_key_;
  std::chrono::system_clock::time_point read_at_;

  std::mutex mu_;  // guards pair_
  std::shared_ptr<const Pair> pair_;

  CancelableContext stop_ = WithCancel(Context::Background());  // ends the watcher
  std::jthread watcher_;
};

}  // namespace sentrel::platform::http
