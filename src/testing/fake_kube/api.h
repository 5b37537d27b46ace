// The API of the fake server without its transport: routing of a request to
// a verb, the verbs, and the one commit path every write to an existing
// object goes through.
//
// Commit path (update, patch, apply, and the status subresource of each):
//   1. preconditions: a resource version or uid in the written object must
//      be the stored one (409 Conflict);
//   2. status rules: with a status subresource the main endpoint keeps the
//      stored status and the status endpoint changes nothing but status;
//   3. field ownership: updates and patches give their manager the fields
//      they changed; apply has computed its ownership already;
//   4. server-set metadata (uid, creation and deletion stamps, generation,
//      name, namespace) is kept, defaults are applied, the result validated
//      and no finalizer may be added while the object is being deleted;
//   5. a write that changes nothing keeps the resource version and sends no
//      event; otherwise generation moves by the kind's rule, the object gets
//      the next resource version, and removing the last finalizer of an
//      object being deleted deletes it.
//
// Not thread-safe: FakeKubeServer calls it with its lock held.
#pragma once

#include <memory>
#include <string>

#include "testing/fake_kube/discovery.h"
#include "testing/fake_kube/field_manager.h"
#include "testing/fake_kube/store.h"

namespace sentrel::testing::fake_kube {

// The object a create or update sends: JSON or YAML; 415 for other media
// types (protobuf among them: the fake speaks no protobuf), 400 when it
// does not parse.
std::variant<Json, Reply> DecodeBody(const FakeRequest& request);

class Api {
 public:
  explicit Api(const FakeKubeOptions& options);

  // "127.0.0.1:<port>", for discovery's server address.
  void set_address(std::string address) { address_ = std::move(address); }

  KindRegistry& kinds() { return kinds_; }
  ObjectStore& store() { return store_; }
  const ObjectStore& store() const { return store_; }

  // The answer to `request` (routing.cc); a watch request that opens sets
  // `watch`, whose lines the transport streams.
  Reply Serve(const FakeRequest& request, std::shared_ptr<Watcher>& watch);

  // A create of `object` by `manager` as the API would make it.
  Reply CreateObject(const Json& object, const std::string& manager);

 private:
  // What a resource path names.
  struct Target {
    const Kind* kind = nullptr;
    std::string ns;
    std::string name;
    std::string subresource;
  };
  // How a write to an existing object came.
  struct Write {
    bool status = false;  // through the status subresource
    std::string manager;
    // Updates and patches: give the manager what changed. Apply: the
    // candidate carries its managedFields already.
    bool track = true;
  };

  // routing.cc, with Serve.
  std::variant<Target, Reply> Resolve(const std::string& group, const std::string& version,
                                      const std::vector<std::string>& rest) const;
  Reply ServeResource(const Target& target, const FakeRequest& request,
                      std::shared_ptr<Watcher>& watch);

  // api.cc: the verbs.
  Reply Get(const Target& target) const;
  Reply List(const Target& target, const FakeRequest& request) const;
  Reply Watch(const Target& target, const FakeRequest& request, std::shared_ptr<Watcher>& watch);
  // With `applied`, the create of a server-side apply owning those fields.
  Reply Create(const Kind& kind, const std::string& ns, Json body, const std::string& manager,
               const FieldSet* applied = nullptr);
  Reply Update(const Target& target, Json body, const std::string& manager);
  Reply Patch(const Target& target, const FakeRequest& request, const std::string& manager);
  Reply ApplyPatch(const Target& target, const FakeRequest& request, const std::string& manager);
  Reply Delete(const Target& target, const FakeRequest& request);
  Reply DeleteObject(const Kind& kind, const Json& object, const Json& preconditions);

  // The commit path (see the top of this file).
  // `old` is a copy: the store entry it came from changes.
  Reply Commit(const Kind& kind, Json old, Json candidate, const Write& write);
  // A definition's kinds follow it: served from its store, taken away with it.
  void Define(const Kind& kind, Json& object, const Json* old);
  void Undefine(const Kind& kind, const Json& object);

  std::string Now() const;

  const FakeKubeOptions& options_;
  KindRegistry kinds_;
  ObjectStore store_;
  std::string address_;
  uint64_t next_cluster_ip_ = 1;
};

}  // namespace sentrel::testing::fake_kube
