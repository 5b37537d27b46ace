// The client that controllers use: reads from a `Reader` (the manager's cache,
// or the API server itself), writes to the API server.
//
// Objects are raw JSON; the kind of a written object comes from its
// `apiVersion` and `kind`, its namespace and name from its metadata, and the
// resource from the REST mapper. With a scheme, the typed forms (`Get<T>`,
// `List<T>`, `Create<T>`, `Update<T>`, `MergePatch<T>`) encode and decode the
// scheme's records: a record keeps only the fields it declares, so prefer
// `MergePatch` (which sends only what changed) over `Update` for kinds whose
// records do not keep the rest.
//
// `MergePatch(original, modified)` sends the JSON merge patch from `original`
// to `modified`; with `optimistic_lock` the patch carries the resource
// version of `original`, so that the server refuses it (ConflictError) when
// the object has changed since.
//
// Errors as in dynamic_client.h and errors.h: a missing object is a
// NotFoundError (also from the cache), a stale write a ConflictError, a kind
// the cluster does not serve a NoKindMatchError.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/object.h"
#include "platform/kube/rest_mapper.h"

namespace sentrel::platform::kube {

struct ListFilter {
  // Empty: every namespace.
  std::string namespace_;
  // A label selector in its text form; empty selects everything.
  std::string label_selector;
  // Cached reads: field index name and value, each of which an object must
  // be indexed under. Reads from the API server: field selector terms.
  std::map<std::string, std::string> fields;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual json::Json Get(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key) = 0;
  virtual std::vector<json::Json> List(const Context& ctx, const GroupVersionKind& gvk,
                                       const ListFilter& filter = {}) = 0;
};

class StatusWriter {
 public:
  virtual ~StatusWriter() = default;
  // Writes the status subresource of `object`.
  virtual json::Json Update(const Context& ctx, const json::Json& object,
                            const UpdateOptions& options = {}) = 0;
  virtual json::Json Patch(const Context& ctx, const json::Json& object, PatchType type,
                           const json::Json& patch, const PatchOptions& options = {}) = 0;
};

struct MergePatchOptions {
  // The patch carries the original's resource version.
  bool optimistic_lock = false;
  std::string field_manager;
};

// The merge patch from `original` to `modified` (with the original's
// resource version when `optimistic_lock`).
json::Json MergeFrom(const json::Json& original, const json::Json& modified, bool optimistic_lock);

class Client : public Reader {
 public:
  using Reader::Get;
  using Reader::List;

  virtual json::Json Create(const Context& ctx, const json::Json& object,
                            const CreateOptions& options = {}) = 0;
  virtual json::Json Update(const Context& ctx, const json::Json& object,
                            const UpdateOptions& options = {}) = 0;
  virtual void Delete(const Context& ctx, const json::Json& object,
                      const DeleteOptions& options = {}) = 0;
  virtual json::Json Patch(const Context& ctx, const json::Json& object, PatchType type,
                           const json::Json& patch, const PatchOptions& options = {}) = 0;
  virtual StatusWriter& Status() = 0;
  // Null when the client was made without one.
  virtual const platform::kube::meta::Scheme* scheme() const = 0;

  json::Json MergePatch(const Context& ctx, const json::Json& original, const json::Json& modified,
                        const MergePatchOptions& options = {});

  template <typename T>
  T Get(const Context& ctx, const ObjectKey& key) {
    const platform::kube::meta::Scheme& s = RequireScheme();
    return s.DecodeAs<T>(Get(ctx, FromMeta(s.KindFor<T>()), key));
  }
  template <typename T>
  std::vector<T> List(const Context& ctx, const ListFilter& filter = {}) {
    const platform::kube::meta::Scheme& s = RequireScheme();
    std::vector<T> out;
    for (const json::Json& item : List(ctx, FromMeta(s.KindFor<T>()), filter)) {
      out.push_back(s.DecodeAs<T>(item));
    }
    return out;
  }
  template <typename T>
  T Create(const Context& ctx, const T& object, const CreateOptions& options = {}) {
    const platform::kube::meta::Scheme& s = RequireScheme();
    return s.DecodeAs<T>(Create(ctx, s.ToJson(object), options));
  }
  template <typename T>
  T Update(const Context& ctx, const T& object, const UpdateOptions& options = {}) {
    const platform::kube::meta::Scheme& s = RequireScheme();
    return s.DecodeAs<T>(Update(ctx, s.ToJson(object), options));
  }
  template <typename T>
  T MergePatch(const Context& ctx, const T& original, const T& modified,
               const MergePatchOptions& options = {}) {
    const platform::kube::meta::Scheme& s = RequireScheme();
    return s.DecodeAs<T>(MergePatch(ctx, s.ToJson(original), s.ToJson(modified), options));
  }

 private:
  const platform::kube::meta::Scheme& RequireScheme() const;
};

// Reads straight from the API server.
class ApiReader : public Reader {
 public:
  ApiReader(std::shared_ptr<RestClient> rest, std::shared_ptr<RestMapper> mapper);

  json::Json Get(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key) override;
  // Every page of the list.
  std::vector<json::Json> List(const Context& ctx, const GroupVersionKind& gvk,
                               const ListFilter& filter = {}) override;
  // One page of at most `limit` objects, after the page whose
  // metadata.continue was `continue_token` (empty: the first): the list
  // object, whose metadata.continue is empty on the last page.
  json::Json ListPage(const Context& ctx, const GroupVersionKind& gvk, const ListFilter& filter,
                      int64_t limit, const std::string& continue_token);

 private:
  std::shared_ptr<RestClient> rest_;
  std::shared_ptr<RestMapper> mapper_;
};

// Reads from `reader`, writes to the API server.
class DelegatingClient : public Client {
 public:
  using Client::Create;
  using Client::Get;
  using Client::List;
  using Client::MergePatch;
  using Client::Update;

  // `reader` must outlive the client; `scheme` may be null.
  DelegatingClient(Reader& reader, std::shared_ptr<RestClient> rest,
                   std::shared_ptr<RestMapper> mapper, const platform::kube::meta::Scheme* scheme);

  json::Json Get(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key) override;
  std::vector<json::Json> List(const Context& ctx, const GroupVersionKind& gvk,
                               const ListFilter& filter = {}) override;
  json::Json Create(const Context& ctx, const json::Json& object,
                    const CreateOptions& options = {}) override;
  json::Json Update(const Context& ctx, const json::Json& object,
                    const UpdateOptions& options = {}) override;
  void Delete(const Context& ctx, const json::Json& object,
              const DeleteOptions& options = {}) override;
  json::Json Patch(const Context& ctx, const json::Json& object, PatchType type,
                   const json::Json& patch, const PatchOptions& options = {}) override;
  StatusWriter& Status() override { return status_; }
  const platform::kube::meta::Scheme* scheme() const override { return scheme_; }

 private:
  class StatusClient : public StatusWriter {
   public:
    explicit StatusClient(DelegatingClient& client) : client_(client) {}
    json::Json Update(const Context& ctx, const json::Json& object,
                      const UpdateOptions& options = {}) override;
    json::Json Patch(const Context& ctx, const json::Json& object, PatchType type,
                     const json::Json& patch, const PatchOptions& options = {}) override;

   private:
    DelegatingClient& client_;
  };

  // The resource client of the object's kind and namespace.
  ResourceClient ResourceFor(const Context& ctx, const json::Json& object);

  Reader& reader_;
  std::shared_ptr<RestClient> rest_;
  std::shared_ptr<RestMapper> mapper_;
  const platform::kube::meta::Scheme* scheme_;
  StatusClient status_{*this};
};

// The resource client that serves objects of `gvk` in namespace `ns` (ignored
// for cluster-scoped kinds).
ResourceClient ResourceForKind(const Context& ctx, const std::shared_ptr<RestClient>& rest,
                               RestMapper& mapper, const GroupVersionKind& gvk,
                               const std::string& ns);

}  // namespace sentrel::platform::kube
