// The registry that connects producers to consumers.
//
// Providers register named channels of items; exporters register by the type
// of item they take. Once started, the pool runs one forwarding task per
// channel and one collation task: the collation task hands each item, one at
// a time, to the exporter registered for the item's type and waits for it to
// return. An export failure is logged and the item dropped; an item of a type
// without exporter is logged "no matching exporter found" and dropped. As the
// providers' channels are unbuffered, a slow export holds back every
// provider: each forwarding task holds at most one item while it waits for
// the collation task.
//
// Registration is open until `Start` and refused after it. The pool runs
// until the Context given to `Start` ends; a provider that closes its channel
// only ends its own forwarding task. `Wait` blocks until the pool has
// returned; the destructor cancels and joins.
//
// Thread-safety: registration and `Start` may be called from any thread; the
// registries are guarded by one mutex and frozen at `Start`.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "workpool/exporter.h"

namespace sentrel::workpool {

using ItemChannel = Channel<std::any>;

// Registration after Start, or of a name or type already taken.
class RegistrationError : public Error {
 public:
  using Error::Error;
};

class ProviderWorkpool {
 public:
  ProviderWorkpool() = default;
  ~ProviderWorkpool();
  ProviderWorkpool(const ProviderWorkpool&) = delete;
  ProviderWorkpool& operator=(const ProviderWorkpool&) = delete;

  // Throws RegistrationError after Start or for a name already registered.
  void RegisterChannel(const std::string& name, std::shared_ptr<ItemChannel> channel);
  // Throws RegistrationError after Start or for a type already registered.
  void RegisterExporter(std::type_index type, std::shared_ptr<Exporter> exporter);
  template <typename T>
  void RegisterExporter(std::shared_ptr<Exporter> exporter) {
    RegisterExporter(std::type_index(typeid(T)), std::move(exporter));
  }

  // Launches the tasks and returns. Throws RegistrationError when called
  // twice.
  void Start(const Context& ctx);
  // Blocks until the pool has returned (its Context ended).
  void Wait();

 private:
  struct Envelope {
    std::string channel;
    std::any item;
  };

  void Forward(const Context& ctx, const std::string& name, std::shared_ptr<ItemChannel> channel);
  void Collate(const Context& ctx);

  std::mutex mu_;  // guards the registries and started_
  bool started_ = false;
  std::map<std::string, std::shared_ptr<ItemChannel>> channels_;
  std::map<std::type_index, std::shared_ptr<Exporter>> exporters_;

  std::optional<CancelableContext> ctx_;  // set by Start
  Channel<Envelope> merged_{0};
  std::vector<std::jthread> forwarders_;
  std::jthread collator_;
};

// A readable name of a type ("sentrel::ingest::ProjectScopedIngestion").
std::string TypeName(std::type_index type);

}  // namespace sentrel::workpool
