// The informer cache of a manager: one informer per kind, made on first use,
// and reads that are answered from the informers' stores.
//
// `GetInformer` maps the kind to its resource (a kind the cluster does not
// serve is a NoKindMatchError) and makes its informer; informers made before
// `Start` start with it, later ones at once. A read (`Get`, `List`) of a kind
// makes its informer too and waits, under the read's Context, until that
// informer has synced; reads before `Start` fail with CacheNotStartedError.
// Read results are copies; `GetObject` and `ListObjects` give the shared
// snapshots instead.
//
// `List` filters by namespace, by label selector and by field indexes:
// `IndexField(gvk, name, function)` indexes the kind's objects under the
// values the function returns, and a list with `fields[name] = value` returns
// the objects indexed under that value. A list by an index that was never
// added fails with IndexError.
//
// Thread-safety: all methods may be called from any thread. `Stop` (and the
// destructor) stop and join every informer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/context.h"
#include "log/log.h"
#include "platform/kube/client.h"
#include "platform/kube/informer.h"
#include "platform/kube/rest_mapper.h"

namespace sentrel::platform::kube {

class CacheNotStartedError : public Error {
 public:
  using Error::Error;
};

struct CacheOptions {
  // Resync period of every informer; zero: none.
  Duration resync_period{0};
  Clock* clock = nullptr;
  // Back-off of failed lists and watches.
  BackoffPolicy backoff = InformerOptions{}.backoff;
  log::Logger logger = log::Default();
};

class Cache : public Reader {
 public:
  Cache(std::shared_ptr<RestClient> rest, std::shared_ptr<RestMapper> mapper,
        CacheOptions options = {});
  ~Cache() override;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Starts the informers, now and as they are made, under `ctx`. Only the
  // first call counts.
  void Start(const Context& ctx);
  void Stop();
  bool Started() const;

  std::shared_ptr<Informer> GetInformer(const Context& ctx, const GroupVersionKind& gvk);
  // Waits until every informer made so far has synced; false when `ctx`
  // ended first.
  bool WaitForCacheSync(const Context& ctx);

  // Field index `name` over the objects of `gvk`.
  void IndexField(const Context& ctx, const GroupVersionKind& gvk, const std::string& name,
                  IndexFunc index);

  // The kind's mapping, asked of the REST mapper once.
  RestMapping Mapping(const Context& ctx, const GroupVersionKind& gvk);

  json::Json Get(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key) override;
  std::vector<json::Json> List(const Context& ctx, const GroupVersionKind& gvk,
                               const ListFilter& filter = {}) override;
  ObjectPtr GetObject(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key);
  std::vector<ObjectPtr> ListObjects(const Context& ctx, const GroupVersionKind& gvk,
                                     const ListFilter& filter = {});

 private:
  // The informer, started and synced; throws CacheNotStartedError or
  // CanceledError.
  std::shared_ptr<Informer> SyncedInformer(const Context& ctx, const GroupVersionKind& gvk);

  const std::shared_ptr<RestClient> rest_;
  const std::shared_ptr<RestMapper> mapper_;
  const CacheOptions options_;

  mutable std::mutex mu_;                                       // guards the members below
  std::map<std::string, std::shared_ptr<Informer>> informers_;  // by KindKey
  std::map<std::string, RestMapping> mappings_;                 // by KindKey
  bool started_ = false;
  bool stopped_ = false;
  CancelableContext ctx_ = WithCancel(Context::Background());
};

}  // namespace sentrel::platform::kube
