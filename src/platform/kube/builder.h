// Builds a controller and adds it to a manager.
//
//   ControllerBuilder(manager)
//       .For(kApps)                       // requests for the objects themselves
//       .Owns(kRoutes)                    // requests for the controlling owner
//       .Watches(kNamespaces, map)        // requests from a map function
//       .WatchesChannel(notifications)    // requests sent in-process
//       .WithEventFilter(predicate)       // on every watched kind
//       .Complete(ctx, reconciler);
//
// `Complete` maps every watched kind through the manager's REST mapper, so a
// kind the cluster does not serve fails the build with NoKindMatchError and
// nothing is added; a builder without `For` fails with Error. The controller's
// name defaults to the `For` kind in lower case. The typed forms take the kind
// that the manager's scheme registers for the record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "platform/kube/controller.h"
#include "platform/kube/manager.h"

namespace sentrel::platform::kube {

class ControllerBuilder {
 public:
  explicit ControllerBuilder(Manager& manager);

  ControllerBuilder& Named(std::string name);
  ControllerBuilder& For(GroupVersionKind gvk, std::vector<Predicate> predicates = {});
  ControllerBuilder& Owns(GroupVersionKind gvk, std::vector<Predicate> predicates = {});
  ControllerBuilder& Watches(GroupVersionKind gvk, MapFunc map,
                             std::vector<Predicate> predicates = {});
  ControllerBuilder& WatchesChannel(std::shared_ptr<Channel<Request>> channel);
  // Applies to every watched kind (not to channels).
  ControllerBuilder& WithEventFilter(Predicate predicate);
  ControllerBuilder& WithOptions(ControllerOptions options);

  template <typename T>
  ControllerBuilder& For(std::vector<Predicate> predicates = {}) {
    return For(KindOf<T>(), std::move(predicates));
  }
  template <typename T>
  ControllerBuilder& Owns(std::vector<Predicate> predicates = {}) {
    return Owns(KindOf<T>(), std::move(predicates));
  }
  template <typename T>
  ControllerBuilder& Watches(MapFunc map, std::vector<Predicate> predicates = {}) {
    return Watches(KindOf<T>(), std::move(map), std::move(predicates));
  }

  // Builds the controller and adds it to the manager (which starts it when
  // running); returns it.
  std::shared_ptr<Controller> Complete(const Context& ctx, std::shared_ptr<Reconciler> reconciler);

 private:
  template <typename T>
  GroupVersionKind KindOf() const {
    if (manager_.scheme() == nullptr) throw Error("the manager has no scheme for typed kinds");
    return FromMeta(manager_.scheme()->KindFor<T>());
  }

  Manager& manager_;
  std::string name_;
  std::optional<WatchSource> for_;
  std::vector<WatchSource> watches_;
  std::vector<std::shared_ptr<Channel<Request>>> channels_;
  std::vector<Predicate> global_predicates_;
  ControllerOptions options_;
};

}  // namespace sentrel::platform::kube
