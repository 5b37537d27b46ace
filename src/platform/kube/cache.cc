/*
 * Answers reads of cluster objects from informers that are made on demand, one per kind, and kept
 * in a map. A read goes through SyncedInformer, which finds or makes the informer and waits for
 * its sync, and is then answered from that informer's store. The cache's lock covers only its maps
 * and flags; it is released before anything that may take long, such as asking the REST mapper or
 * starting, stopping and awaiting informers. Informers and indexes can be set up before Start, but
 * reads cannot. Once Stop has run, a later Start does nothing.
 */
#include "platform/kube/cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "platform/kube/errors.h"
#include "platform/kube/meta/label_selector.h"

namespace sentrel::platform::kube {

using json::Json;

namespace {

// Field indexes live beside the namespace index in each store.
std::string FieldIndexName(const std::string& field) { return "field:" + field; }

// "configmaps", "widgets.example.com": as the API server names a resource.
std::string ResourceText(const GroupVersionResource& r) {
  return r.group.empty() ? r.resource : r.resource + "." + r.group;
}

}  // namespace

Cache::Cache(std::shared_ptr<RestClient> rest, std::shared_ptr<RestMapper> mapper,
             CacheOptions options)
    : rest_(std::move(rest)), mapper_(std::move(mapper)), options_(std::move(options)) {}

// Stop has no guard against a second call, so after an explicit Stop each informer's Stop runs
// again here.
Cache::~Cache() { Stop(); }

void Cache::Start(const Context& ctx) {
  std::vector<std::shared_ptr<Informer>> informers;
  Context run;
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    // Derived from the caller's context, so the informers end when either that context or Stop
    // cancels. The background context it replaces gives Stop something to cancel when Start was
    // never called.
    ctx_ = WithCancel(ctx);
    run = ctx_;
    // Copied so that the informers start outside the lock. One added after this block finds
    // started_ set and is started by GetInformer itself, so none is missed.
    for (const auto& [key, informer] : informers_) informers.push_back(informer);
  }
  for (const auto& informer : informers) informer->Start(run);
}

void Cache::Stop() {
  std::vector<std::shared_ptr<Informer>> informers;
  {
    std::lock_guard lock(mu_);
    // From here on GetInformer still stores and returns new informers but no longer starts them.
    stopped_ = true;
    // Cancelling before the loop below lets the informers wind down together instead of one by one
    // as each is joined.
    ctx_.Cancel();
    for (const auto& [key, informer] : informers_) informers.push_back(informer);
  }
  for (const auto& informer : informers) informer->Stop();
}

// Stays true after Stop, which does not reset the flag.
bool Cache::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

RestMapping Cache::Mapping(const Context& ctx, const GroupVersionKind& gvk) {
  std::string key = KindKey(gvk);
  {
    std::lock_guard lock(mu_);
    if (auto it = mappings_.find(key); it != mappings_.end()) return it->second;
  }
  // Asked without the lock, so two threads may look up the same kind at once; emplace then keeps
  // the first answer and both get it. When the mapper throws, nothing is stored and the next call
  // asks again.
  RestMapping mapping = mapper_->RESTMapping(ctx, gvk.group, gvk.kind, {gvk.version});
  std::lock_guard lock(mu_);
  return mappings_.emplace(key, std::move(mapping)).first->second;
}

std::shared_ptr<Informer> Cache::GetInformer(const Context& ctx, const GroupVersionKind& gvk) {
  std::string key = KindKey(gvk);
  {
    std::lock_guard lock(mu_);
    if (auto it = informers_.find(key); it != informers_.end()) return it->second;
  }
  RestMapping mapping = Mapping(ctx, gvk);
  std::shared_ptr<Informer> informer;
  Context run;
  {
    std::lock_guard lock(mu_);
    // Second look, because another thread may have added the kind while the mapping was resolved.
    // Without it, emplace would drop this thread's informer, which would then run without Stop
    // knowing of it.
    if (auto it = informers_.find(key); it != informers_.end()) return it->second;
    informer = std::make_shared<Informer>(DynamicClient(rest_).Resource(mapping.resource), gvk,
                                          InformerOptions{
                                              .resync_period = options_.resync_period,
                                              .clock = options_.clock,
                                              .backoff = options_.backoff,
                                              .logger = options_.logger,
                                          });
    informers_.emplace(key, informer);
    // Before Start the informer just sits in the map, where Start will find it.
    if (!started_ || stopped_) return informer;
    run = ctx_;
  }
  informer->Start(run);
  return informer;
}

bool Cache::WaitForCacheSync(const Context& ctx) {
  std::vector<std::shared_ptr<Informer>> informers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, informer] : informers_) informers.push_back(informer);
  }
  // Waits for one informer after another and gives up at the first that fails; with no informers
  // the result is true.
  return std::all_of(informers.begin(), informers.end(),
                     [&](const auto& informer) { return informer->WaitForSync(ctx); });
}

void Cache::IndexField(const Context& ctx, const GroupVersionKind& gvk, const std::string& name,
                       IndexFunc index) {
  // Makes the informer if need be, so an unknown kind fails here and not at the first list.
  // ListObjects must build the index name through the same helper to find it.
  GetInformer(ctx, gvk)->AddIndex(FieldIndexName(name), std::move(index));
}

std::shared_ptr<Informer> Cache::SyncedInformer(const Context& ctx, const GroupVersionKind& gvk) {
  if (!Started()) {
    throw CacheNotStartedError(
        fmt::format("the cache is not started, cannot read {}", KindText(gvk)));
  }
  std::shared_ptr<Informer> informer = GetInformer(ctx, gvk);
  // WaitForSync reports an ended context as false; this turns it into an exception.
  if (!informer->WaitForSync(ctx)) ctx.ThrowIfDone();
  return informer;
}

ObjectPtr Cache::GetObject(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key) {
  std::shared_ptr<Informer> informer = SyncedInformer(ctx, gvk);
  RestMapping mapping = Mapping(ctx, gvk);
  ObjectKey lookup = key;
  // Objects of cluster-scoped kinds are stored without a namespace, so a key such as team/node-1
  // has to be looked up as plain node-1.
  if (mapping.scope == Scope::kRoot) lookup.namespace_.clear();
  ObjectPtr object = informer->store().Get(lookup);
  if (!object) {
    // The same error the API server gives, so that callers test one thing.
    throw NotFoundError(
        404, "NotFound",
        fmt::format("{} {} not found", ResourceText(mapping.resource), Quote(key.name)));
  }
  return object;
}

std::vector<ObjectPtr> Cache::ListObjects(const Context& ctx, const GroupVersionKind& gvk,
                                          const ListFilter& filter) {
  std::shared_ptr<Informer> informer = SyncedInformer(ctx, gvk);
  platform::kube::meta::Selector selector =
      platform::kube::meta::Selector::Parse(filter.label_selector);
  const Store& store = informer->store();

  std::vector<ObjectPtr> candidates;
  auto field = filter.fields.begin();
  // Starts from one index and checks the other terms against it. With fields {a: 1, b: 2} the
  // candidates are those under a=1, and b=2 becomes a set in `more`; the order is that of the
  // map's keys.
  if (field != filter.fields.end()) {
    candidates = store.ByIndex(FieldIndexName(field->first), field->second);
    ++field;
  } else if (!filter.namespace_.empty()) {
    candidates = store.ByIndex(kNamespaceIndex, filter.namespace_);
  } else {
    candidates = store.List();
  }
  // Further index terms: the object must be in each of their sets too.
  std::vector<std::unordered_set<const Json*>> more;
  for (; field != filter.fields.end(); ++field) {
    auto& set = more.emplace_back();
    for (const ObjectPtr& o : store.ByIndex(FieldIndexName(field->first), field->second)) {
      // Membership goes by address, not content, so it relies on the store giving the same
      // snapshot for an object from each index.
      set.insert(o.get());
    }
  }
  std::vector<ObjectPtr> out;
  for (ObjectPtr& object : candidates) {
    // Needed when the candidates came from a field index, which spans all namespaces.
    if (!filter.namespace_.empty() && NamespaceOf(*object) != filter.namespace_) continue;
    if (!selector.Empty() && !selector.Matches(LabelsOf(*object))) continue;
    // True when `more` is empty, that is with at most one field term.
    bool in_all = std::all_of(more.begin(), more.end(),
                              [&](const auto& set) { return set.count(object.get()) != 0; });
    if (!in_all) continue;
    out.push_back(std::move(object));
  }
  return out;
}

Json Cache::Get(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key) {
  return *GetObject(ctx, gvk, key);
}

std::vector<Json> Cache::List(const Context& ctx, const GroupVersionKind& gvk,
                              const ListFilter& filter) {
  std::vector<Json> out;
  for (const ObjectPtr& object : ListObjects(ctx, gvk, filter)) out.push_back(*object);
  return out;
}

}  // namespace sentrel::platform::kube
