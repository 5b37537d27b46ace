/*
 * Follows the Workload API stream on a background thread and turns each response into PEM files
 * plus the identity shown by the accessors. Run opens the stream, hands the first SVID of each
 * response to Apply, and reconnects with back-off when the stream ends. Apply converts and writes
 * the files, then publishes the identity and raises the update count under mu_, which wakes
 * WaitForUpdates. The mutex guards those fields, not the files.
 */
#include "link/spiffe/x509_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/backoff.h"
#include "link/grpccall/call_context.h"
#include "link/spiffe/id.h"
#include "link/spiffe/x509.h"
#include "log/log.h"
#include "spiffe/workload.grpc.pb.h"

namespace sentrel::link::spiffe {
namespace {

// Writes a sibling ".tmp" file and renames it over `path`, so a reader opens either the old
// contents or the new, never half of them. Both names lie in one directory, as rename needs a
// single file system.
void WriteAtomically(const std::string& path, const std::string& contents) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  std::string_view rest = contents;
  while (!rest.empty()) {
    // write may take fewer bytes than asked, so the loop goes on with what is left; an interrupted
    // call is repeated.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw Error(fmt::format("write {}: {}", tmp, std::strerror(err)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    throw Error(fmt::format("rename {}: {}", path, std::strerror(errno)));
  }
}

std::string MakePrivateDir(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string tmpl = base + "/sentrel-spiffe-XXXXXX";
  // mkdtemp replaces the X's in place, so `tmpl` holds the final name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw Error(
        fmt::format("failed to create SVID directory in {}: {}", base, std::strerror(errno)));
  }
  return tmpl;  // mkdtemp makes it 0700
}

}  // namespace

X509Source::X509Source(X509SourceOptions options)
    : options_(std::move(options)), dir_(MakePrivateDir(options_.directory_parent)) {}

X509Source::~X509Source() {
  // The task must be over before the directory goes, or a late update could still be writing into
  // it. The task is not joinable when Start was never called.
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void X509Source::Start(const Context& ctx) {
  task_ = std::jthread([this, ctx](std::stop_token stop) { Run(stop, ctx); });
}

bool X509Source::WaitForUpdates(const Context& ctx, int n) {
  std::unique_lock lock(mu_);
  // Testing the count, not just the wake-up, lets an update applied before this call satisfy it.
  return WaitUntil(ctx, cv_, lock, [&] { return updates_ >= n; });
}

std::string X509Source::spiffe_id() const {
  std::lock_guard lock(mu_);
  return spiffe_id_;
}

std::string X509Source::trust_domain() const {
  std::lock_guard lock(mu_);
  return trust_domain_;
}

int X509Source::updates() const {
  std::lock_guard lock(mu_);
  return updates_;
}

void X509Source::Apply(const std::string& spiffe_id, const std::string& chain_der,
                       const std::string& key_der, const std::string& bundle_der,
                       const std::vector<std::pair<std::string, std::string>>& federated) {
  // The ID and the bundles are parsed before the first write, so an error in them leaves the
  // current files untouched.
  ID id = ID::Parse(spiffe_id);
  std::string bundle = DerCertificatesToPem(bundle_der);
  for (const auto& [domain, der] : federated) {
    TrustDomain td = TrustDomain::Parse(domain);
    for (const auto& allowed : options_.allowed_trust_domains) {
      if (TrustDomain::Parse(allowed) == td && !(td == id.trust_domain())) {
        bundle += DerCertificatesToPem(der);
        break;
      }
    }
  }
  // Key first: a watcher that sees the new chain must find its key.
  WriteAtomically(private_key_path(), DerPrivateKeyToPem(key_der));
  WriteAtomically(cert_chain_path(), DerCertificatesToPem(chain_der));
  WriteAtomically(bundle_path(), bundle);
  // Published only after all three files are in place, so a released waiter finds them written.
  std::lock_guard lock(mu_);
  spiffe_id_ = id.String();
  trust_domain_ = id.trust_domain().name();
  ++updates_;
  cv_.notify_all();
}

void X509Source::Run(std::stop_token stop, Context parent) {
  CancelableContext ctx = WithCancel(parent);
  // Turns the thread's stop request into a cancellation of `ctx`, on which the call and the
  // back-off sleep depend. Declared after `ctx`, it is destroyed first and cannot touch a dead
  // context.
  std::stop_callback on_stop(stop, [&ctx] { ctx.Cancel(); });
  Backoff backoff(BackoffPolicy{std::chrono::seconds(1), std::chrono::seconds(30), 2.0, 0.5});
  while (!ctx.Done()) {
    auto channel = grpc::CreateChannel(options_.endpoint, grpc::InsecureChannelCredentials());
    auto stub = SpiffeWorkloadAPI::NewStub(channel);
    link::grpccall::CallContext call(ctx);
    call->AddMetadata("workload.spiffe.io", "true");
    auto reader = stub->FetchX509SVID(call.get(), X509SVIDRequest());
    X509SVIDResponse resp;
    while (reader->Read(&resp)) {
      if (resp.svids_size() == 0) {
        log::Warn().Msg("workload API sent no SVID");
        continue;
      }
      const X509SVID& svid = resp.svids(0);
      std::vector<std::pair<std::string, std::string>> federated(resp.federated_bundles().begin(),
                                                                 resp.federated_bundles().end());
      try {
        Apply(svid.spiffe_id(), svid.x509_svid(), svid.x509_svid_key(), svid.bundle(), federated);
        // Only an applied update resets the delay; an endpoint that keeps ending streams without a
        // usable one is retried ever more slowly, up to the 30 s bound.
        backoff.Reset();
        log::Info().Str("spiffe_id", svid.spiffe_id()).Msg("received X.509 SVID");
      } catch (const std::exception& e) {
        // The stream stays open after a bad update, and the next response gets its chance.
        log::Error().Err(e).Msg("failed to apply X.509 SVID");
      }
    }
    grpc::Status status = reader->Finish();
    // Checked before the warning, so a normal shutdown is not logged as a lost stream.
    if (ctx.Done()) break;
    Duration delay = backoff.Next();
    log::Warn()
        .Str("error", status.error_message())
        .Dur("retry_in", delay)
        .Msg("workload API stream ended, reconnecting");
    if (!ctx.SleepFor(delay)) break;
  }
}

}  // namespace sentrel::link::spiffe
