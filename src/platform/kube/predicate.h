// Events of watched objects and the predicates that filter them.
//
// A controller turns each informer change into one of four events (an add
// becomes a create event, a relist or resync update an update event, a
// channel notification a generic event) and enqueues requests only for those
// that every predicate of the watch passes. A predicate has one test per
// event type; a test left empty passes everything.
#pragma once

#include <functional>
#include <vector>

#include "platform/kube/object.h"

namespace sentrel::platform::kube {

struct CreateEvent {
  ObjectPtr object;
};

struct UpdateEvent {
  ObjectPtr old_object;
  ObjectPtr new_object;
};

struct DeleteEvent {
  ObjectPtr object;
  // The deletion was found by a relist; `object` is the last version known.
  bool delete_state_unknown = false;
};

struct GenericEvent {
  ObjectPtr object;
};

struct Predicate {
  std::function<bool(const CreateEvent&)> create;
  std::function<bool(const UpdateEvent&)> update;
  std::function<bool(const DeleteEvent&)> delete_;
  std::function<bool(const GenericEvent&)> generic;

  bool Create(const CreateEvent& e) const { return !create || create(e); }
  bool Update(const UpdateEvent& e) const { return !update || update(e); }
  bool Delete(const DeleteEvent& e) const { return !delete_ || delete_(e); }
  bool Generic(const GenericEvent& e) const { return !generic || generic(e); }
};

// One test of the object for all four events (for an update, of the new
// object).
Predicate NewPredicateFuncs(std::function<bool(const json::Json&)> filter);

// Passes an event when every predicate passes it (no predicates: all pass).
Predicate And(std::vector<Predicate> predicates);
// Passes an event when one of the predicates passes it (no predicates: none).
Predicate Or(std::vector<Predicate> predicates);

}  // namespace sentrel::platform::kube
