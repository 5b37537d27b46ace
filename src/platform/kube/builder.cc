/*
 * Collects the settings of one controller in chained calls, each of which returns the same
 * builder, and turns them into a controller at the end. The setters only store what they are
 * given, so nothing is checked before `Complete`. That call resolves the kinds through the
 * manager's cache, finishes copies of the stored watches and hands the new controller to the
 * manager.
 */
#include "platform/kube/builder.h"

#include "base/text.h"

namespace sentrel::platform::kube {

ControllerBuilder::ControllerBuilder(Manager& manager) : manager_(manager) {}

ControllerBuilder& ControllerBuilder::Named(std::string name) {
  name_ = std::move(name);
  return *this;
}

ControllerBuilder& ControllerBuilder::For(GroupVersionKind gvk, std::vector<Predicate> predicates) {
  // Assigns rather than appends: a second call replaces the earlier kind together with its
  // predicates, while `Owns` and `Watches` accumulate.
  for_ = WatchSource{.gvk = std::move(gvk),
                     .mapping = WatchSource::Mapping::kSelf,
                     .predicates = std::move(predicates)};
  return *this;
}

ControllerBuilder& ControllerBuilder::Owns(GroupVersionKind gvk,
                                           std::vector<Predicate> predicates) {
  // The owner kind is known once `For` is: filled in by Complete.
  watches_.push_back(WatchSource{.gvk = std::move(gvk),
                                 .mapping = WatchSource::Mapping::kOwner,
                                 .predicates = std::move(predicates)});
  return *this;
}

ControllerBuilder& ControllerBuilder::Watches(GroupVersionKind gvk, MapFunc map,
                                              std::vector<Predicate> predicates) {
  watches_.push_back(WatchSource{.gvk = std::move(gvk),
                                 .mapping = WatchSource::Mapping::kMap,
                                 .map = std::move(map),
                                 .predicates = std::move(predicates)});
  return *this;
}

ControllerBuilder& ControllerBuilder::WatchesChannel(std::shared_ptr<Channel<Request>> channel) {
  channels_.push_back(std::move(channel));
  return *this;
}

ControllerBuilder& ControllerBuilder::WithEventFilter(Predicate predicate) {
  global_predicates_.push_back(std::move(predicate));
  return *this;
}

ControllerBuilder& ControllerBuilder::WithOptions(ControllerOptions options) {
  options_ = std::move(options);
  return *this;
}

std::shared_ptr<Controller> ControllerBuilder::Complete(const Context& ctx,
                                                        std::shared_ptr<Reconciler> reconciler) {
  if (!for_) throw Error("a controller needs a kind to reconcile (For)");
  if (!reconciler) throw Error("a controller needs a reconciler");
  Cache& cache = manager_.cache();
  // The scope of the `For` kind is looked up once here, since every owner watch below needs it.
  RestMapping owner = cache.Mapping(ctx, for_->gvk);

  std::vector<WatchSource> watches;
  watches.push_back(*for_);
  // Iterates by value, so the owner fields are filled in on a copy and `watches_` stays as the
  // caller configured it.
  for (WatchSource watch : watches_) {
    cache.Mapping(ctx, watch.gvk);  // the kind must be served
    if (watch.mapping == WatchSource::Mapping::kOwner) {
      watch.owner = for_->gvk;
      watch.owner_namespaced = owner.scope == Scope::kNamespace;
    }
    watches.push_back(std::move(watch));
  }
  for (WatchSource& watch : watches) {
    // Puts the global predicates ahead of the watch's own, in the order they were added: globals
    // {a, b} and own {c} become {a, b, c}. The `For` watch gets them too.
    watch.predicates.insert(watch.predicates.begin(), global_predicates_.begin(),
                            global_predicates_.end());
  }

  std::string name = name_.empty() ? AsciiLower(for_->gvk.kind) : name_;
  auto controller = std::make_shared<Controller>(
      std::move(name), std::move(reconciler), std::move(watches), channels_, options_,
      manager_.cache(), &manager_.clock(), manager_.logger());
  // Comes last, so an exception from any step above leaves the manager without a half-built
  // controller.
  manager_.Add(controller);
  return controller;
}

}  // namespace sentrel::platform::kube
