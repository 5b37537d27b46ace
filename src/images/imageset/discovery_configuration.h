// The repository filters of image discovery and the requester that holds
// them.
//
// Filters come from two places: the agent's settings (`postgres_repositories`,
// fixed at start) and the rules the server sends in answer to the
// dispatcher's configuration request. The requester gives discovery the
// union (settings first) and wakes the discovery loop when the server's rules
// change.
//
// The wake-up is a `ChangeSignal`: raising it never blocks and signals that
// were not yet taken merge into one, so the dispatcher's message handling is
// never held up by a discovery pass in progress, and the loop, once it looks,
// sees that something changed since its last pass. An unchanged rule list
// raises nothing.
//
// Thread-safety: every operation of the requester and the signal may be
// called from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "config/configuration.h"
#include "images/imageset/filters.h"
#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::images::imageset {

struct ImageDiscoveryConfiguration {
  std::vector<std::shared_ptr<const ImageRepositoryFilter>> image_repository_filters;

  // Appends the filters of each configuration, in order.
  void Add(const std::vector<ImageDiscoveryConfiguration>& configurations);
  // The same filters in the same order, kinds and texts.
  bool Equals(const ImageDiscoveryConfiguration& other) const;
};

// From the server's rules, in order: each regular-expression rule gives a
// repository filter (name expression; one tag filter per tag expression).
// Throws Error "unsupported rule type: <type>", "failed to create tags regex
// filter: ..." or "failed to create repository regex filter: ...".
ImageDiscoveryConfiguration NewImageDiscoveryConfiguration(
    const google::protobuf::RepeatedPtrField<sentrel_stream::v1::ImageRepositoryRule>& rules);

// From the settings: per repository an exact name match and one tag
// expression. Throws Error "failed to create tags regex filter: ...".
ImageDiscoveryConfiguration NewImageDiscoveryConfigurationFromConfig(
    const std::vector<config::Repository>& repositories);

// A wake-up that is either raised or not: raising is non-blocking and
// idempotent until a receiver takes it.
class ChangeSignal {
 public:
  ChangeSignal() = default;
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  void Raise();
  // Waits until the signal is raised and takes it (true), or until `ctx`
  // ends (false). A signal raised before the wait counts.
  bool Receive(const Context& ctx);
  // Takes the signal when it is raised now.
  bool TryReceive();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;  // guarded by mu_
};

class ImagesetDiscoveryConfigurationProvider {
 public:
  virtual ~ImagesetDiscoveryConfigurationProvider() = default;
  // The settings' filters followed by the server's.
  virtual images::imageset::ImageDiscoveryConfiguration ImageDiscoveryConfiguration() const = 0;
  // Raised once for every accepted change of the server's filters (changes
  // not yet taken merge).
  virtual ChangeSignal& ResponseChannel() = 0;
  // Replaces the server's filters unless they equal the current ones (after
  // the first call, which always counts as a change); never blocks.
  virtual void SetImageDiscoveryConfiguration(
      images::imageset::ImageDiscoveryConfiguration configuration) = 0;
};

std::shared_ptr<ImagesetDiscoveryConfigurationProvider> NewImageDiscoveryConfigurationProvider(
    images::imageset::ImageDiscoveryConfiguration local);

}  // namespace sentrel::images::imageset
