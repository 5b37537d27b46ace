/*
 * Writes objects to the API server and reads them either from there or through a given Reader.
 * Writes and direct reads first resolve the kind to a resource with ResourceForKind, which asks
 * the mapper on each call and narrows the client to a namespace where that applies.
 * DelegatingClient hands its reads to the Reader, so with a cache behind it a read may not yet
 * show a write that has just succeeded. The status writer shares the same resolution but addresses
 * the status subresource.
 */
#include "platform/kube/client.h"

#include <fmt/format.h>

#include "platform/kube/merge_patch.h"

namespace sentrel::platform::kube {

using json::Json;

Json MergeFrom(const Json& original, const Json& modified, bool optimistic_lock) {
  Json patch = CreateMergePatch(original, modified);
  if (optimistic_lock) {
    // Taken from the original, since the server must compare against the state the caller's change
    // was based on.
    std::string version = ResourceVersionOf(original);
    // Without a version the patch would go through unconditionally, so the request for a lock is
    // refused instead of silently ignored.
    if (version.empty()) throw Error("optimistic lock needs the original's resource version");
    // Has to be added after the diff: when both sides carry version 7, the diff leaves it out and
    // the server has nothing to compare. The indexing creates `metadata` when the diff has none,
    // so a locked patch is not empty even if nothing else changed.
    patch["metadata"]["resourceVersion"] = version;
  }
  return patch;
}

Json Client::MergePatch(const Context& ctx, const Json& original, const Json& modified,
                        const MergePatchOptions& options) {
  // `modified` is passed only to say which object to patch; its content travels in the merge
  // patch.
  return Patch(ctx, modified, PatchType::kMerge,
               MergeFrom(original, modified, options.optimistic_lock),
               PatchOptions{.field_manager = options.field_manager});
}

// The typed forms call this before they encode or send anything, so a client without a scheme
// fails before a write reaches the server.
const platform::kube::meta::Scheme& Client::RequireScheme() const {
  const platform::kube::meta::Scheme* s = scheme();
  if (s == nullptr) throw Error("the client has no scheme for typed objects");
  return *s;
}

ResourceClient ResourceForKind(const Context& ctx, const std::shared_ptr<RestClient>& rest,
                               RestMapper& mapper, const GroupVersionKind& gvk,
                               const std::string& ns) {
  RestMapping mapping = mapper.RESTMapping(ctx, gvk.group, gvk.kind, {gvk.version});
  ResourceClient client = DynamicClient(rest).Resource(mapping.resource);
  // A namespaced kind with an empty `ns` keeps the client that is not narrowed, which is what
  // makes a list with an empty namespace filter cover every namespace.
  if (mapping.scope == Scope::kNamespace && !ns.empty()) return client.Namespace(ns);
  return client;
}

namespace {

// Joins the terms in key order: {metadata.name: a, spec.nodeName: n1} gives
// "metadata.name=a,spec.nodeName=n1". An empty map gives an empty string, meaning no field
// selector.
std::string FieldSelector(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [field, value] : fields) {
    if (!out.empty()) out += ",";
    out += field + "=" + value;
  }
  return out;
}

}  // namespace

// ---- ApiReader ----------------------------------------------------------------

ApiReader::ApiReader(std::shared_ptr<RestClient> rest, std::shared_ptr<RestMapper> mapper)
    : rest_(std::move(rest)), mapper_(std::move(mapper)) {}

Json ApiReader::Get(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key) {
  return ResourceForKind(ctx, rest_, *mapper_, gvk, key.namespace_).Get(ctx, key.name);
}

std::vector<Json> ApiReader::List(const Context& ctx, const GroupVersionKind& gvk,
                                  const ListFilter& filter) {
  ResourceClient client = ResourceForKind(ctx, rest_, *mapper_, gvk, filter.namespace_);
  // The limit is a page size, not a cap on the result, and the same selectors go with every page
  // because only the token changes in the loop.
  ListOptions options{.label_selector = filter.label_selector,
                      .field_selector = FieldSelector(filter.fields),
                      .limit = 500};
  std::vector<Json> out;
  while (true) {
    Json page = client.List(ctx, options);
    for (Json& item : page["items"]) out.push_back(std::move(item));
    // With 1200 matching objects the pages would hold 500, 500 and 200, and the third would carry
    // no token, which ends the loop. If a later page fails, the exception discards the items
    // gathered so far.
    std::string next = page["metadata"].value("continue", "");
    if (next.empty()) break;
    options.continue_token = std::move(next);
  }
  return out;
}

Json ApiReader::ListPage(const Context& ctx, const GroupVersionKind& gvk, const ListFilter& filter,
                         int64_t limit, const std::string& continue_token) {
  ResourceClient client = ResourceForKind(ctx, rest_, *mapper_, gvk, filter.namespace_);
  // Returns the whole list object so that the caller can read the next token from it. The filter
  // has to stay the same from page to page, since a token continues the list it came from.
  return client.List(ctx, {.label_selector = filter.label_selector,
                           .field_selector = FieldSelector(filter.fields),
                           .limit = limit,
                           .continue_token = continue_token});
}

// ---- DelegatingClient -----------------------------------------------------------

DelegatingClient::DelegatingClient(Reader& reader, std::shared_ptr<RestClient> rest,
                                   std::shared_ptr<RestMapper> mapper,
                                   const platform::kube::meta::Scheme* scheme)
    : reader_(reader), rest_(std::move(rest)), mapper_(std::move(mapper)), scheme_(scheme) {}

Json DelegatingClient::Get(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key) {
  return reader_.Get(ctx, gvk, key);
}

std::vector<Json> DelegatingClient::List(const Context& ctx, const GroupVersionKind& gvk,
                                         const ListFilter& filter) {
  return reader_.List(ctx, gvk, filter);
}

ResourceClient DelegatingClient::ResourceFor(const Context& ctx, const Json& object) {
  GroupVersionKind gvk = KindOf(object);
  // The group is not checked, because core kinds have none: a ConfigMap has apiVersion "v1" and an
  // empty group.
  if (gvk.version.empty() || gvk.kind.empty()) {
    throw Error(fmt::format("object {} has no apiVersion or kind", KeyOf(object).String()));
  }
  return ResourceForKind(ctx, rest_, *mapper_, gvk, NamespaceOf(object));
}

Json DelegatingClient::Create(const Context& ctx, const Json& object,
                              const CreateOptions& options) {
  return ResourceFor(ctx, object).Create(ctx, object, options);
}

Json DelegatingClient::Update(const Context& ctx, const Json& object,
                              const UpdateOptions& options) {
  return ResourceFor(ctx, object).Update(ctx, object, options);
}

void DelegatingClient::Delete(const Context& ctx, const Json& object,
                              const DeleteOptions& options) {
  // Only the object's kind, namespace and name matter here; the rest of it is not sent.
  ResourceFor(ctx, object).Delete(ctx, NameOf(object), options);
}

Json DelegatingClient::Patch(const Context& ctx, const Json& object, PatchType type,
                             const Json& patch, const PatchOptions& options) {
  return ResourceFor(ctx, object).Patch(ctx, NameOf(object), type, patch, options);
}

Json DelegatingClient::StatusClient::Update(const Context& ctx, const Json& object,
                                            const UpdateOptions& options) {
  // For kinds with a status subresource the API server ignores status changes sent through a plain
  // update, so they have to take this path.
  return client_.ResourceFor(ctx, object).UpdateStatus(ctx, object, options);
}

Json DelegatingClient::StatusClient::Patch(const Context& ctx, const Json& object, PatchType type,
                                           const Json& patch, const PatchOptions& options) {
  return client_.ResourceFor(ctx, object).PatchStatus(ctx, NameOf(object), type, patch, options);
}

}  // namespace sentrel::platform::kube
