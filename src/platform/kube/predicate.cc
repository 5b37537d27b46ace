/*
 * Builds predicates out of a plain filter or out of other predicates. And and Or both go through
 * Join, which makes one Combine closure for each event type. The closures share the filter or the
 * list through a shared_ptr, so copies of a Predicate refer to the same one.
 */
#include "platform/kube/predicate.h"

#include <algorithm>
#include <memory>

namespace sentrel::platform::kube {

// An update is judged by its new object alone, so one that stops matching the filter is dropped,
// even if the old object matched.
Predicate NewPredicateFuncs(std::function<bool(const json::Json&)> filter) {
  auto f = std::make_shared<std::function<bool(const json::Json&)>>(std::move(filter));
  return Predicate{
      .create = [f](const CreateEvent& e) { return (*f)(*e.object); },
      .update = [f](const UpdateEvent& e) { return (*f)(*e.new_object); },
      .delete_ = [f](const DeleteEvent& e) { return (*f)(*e.object); },
      .generic = [f](const GenericEvent& e) { return (*f)(*e.object); },
  };
}

namespace {

// Evaluation goes in list order and stops once the result is settled, so later predicates may not
// run. With an empty list, all_of is true and any_of false: And({}) passes every event, Or({})
// none.
template <typename Event, typename Test>
std::function<bool(const Event&)> Combine(std::shared_ptr<const std::vector<Predicate>> all,
                                          bool any, Test test) {
  return [all, any, test](const Event& e) {
    if (any)
      return std::any_of(all->begin(), all->end(), [&](const Predicate& p) { return test(p, e); });
    return std::all_of(all->begin(), all->end(), [&](const Predicate& p) { return test(p, e); });
  };
}

Predicate Join(std::vector<Predicate> predicates, bool any) {
  auto all = std::make_shared<const std::vector<Predicate>>(std::move(predicates));
  return Predicate{
      .create = Combine<CreateEvent>(
          all, any, [](const Predicate& p, const CreateEvent& e) { return p.Create(e); }),
      .update = Combine<UpdateEvent>(
          all, any, [](const Predicate& p, const UpdateEvent& e) { return p.Update(e); }),
      .delete_ = Combine<DeleteEvent>(
          all, any, [](const Predicate& p, const DeleteEvent& e) { return p.Delete(e); }),
      .generic = Combine<GenericEvent>(
          all, any, [](const Predicate& p, const GenericEvent& e) { return p.Generic(e); }),
  };
}

}  // namespace

Predicate And(std::vector<Predicate> predicates) { return Join(std::move(predicates), false); }
Predicate Or(std::vector<Predicate> predicates) { return Join(std::move(predicates), true); }

}  // namespace sentrel::platform::kube
