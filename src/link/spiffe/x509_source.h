// A source of the agent's X.509 SVID from the SPIFFE Workload API.
//
// The source keeps a FetchX509SVID stream open to the Workload API endpoint
// (a unix socket, "unix:///run/spire/agent.sock") and writes each update as
// PEM files into a private directory (mode 0700, files 0600, replaced
// atomically): the default SVID's certificate chain and key, and a bundle of
// the trust domains the agent accepts (its own plus the allowed federated
// ones). TLS stacks watch those files, so rotated certificates are used
// without a restart. A broken stream is reopened with back-off. The
// directory and its files are removed when the source goes away.
//
// Thread-safety: one task owned by the source; the accessors may be called
// from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sentrel::link::spiffe {

struct X509SourceOptions {
  std::string endpoint;                            // "unix:///path" or "unix:/path"
  std::vector<std::string> allowed_trust_domains;  // federated bundles to accept
  std::string directory_parent;  // where the private directory is made; "" = TMPDIR
};

class X509Source {
 public:
  explicit X509Source(X509SourceOptions options);
  ~X509Source();
  X509Source(const X509Source&) = delete;
  X509Source& operator=(const X509Source&) = delete;

  // Starts the streaming task; it runs until `ctx` ends or the source is
  // destroyed.
  void Start(const Context& ctx);
  // Blocks until the first SVID is written; false when `ctx` ends first.
  bool WaitUntilReady(const Context& ctx) { return WaitForUpdates(ctx, 1); }
  // Blocks until `n` updates have been written; false when `ctx` ends first.
  bool WaitForUpdates(const Context& ctx, int n);

  std::string cert_chain_path() const { return dir_ + "/svid.pem"; }
  std::string private_key_path() const { return dir_ + "/svid.key"; }
  std::string bundle_path() const { return dir_ + "/bundle.pem"; }

  // The current SPIFFE id and trust domain (empty before the first update).
  std::string spiffe_id() const;
  std::string trust_domain() const;
  // How many updates were written.
  int updates() const;

 private:
  void Run(std::stop_token stop, Context ctx);
  void Apply(const std::string& spiffe_id, const std::string& chain_der, const std::string& key_der,
             const std::string& bundle_der,
             const std::vector<std::pair<std::string, std::string>>& federated);

  X509SourceOptions options_;
  std::string dir_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::string spiffe_id_;
  std::string trust_domain_;
  int updates_ = 0;

  std::jthread task_;
};

}  // namespace sentrel::link::spiffe
