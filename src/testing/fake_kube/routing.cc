// From a request's path and method to the document or verb that answers it.
#include <fmt/format.h>

#include "base/text.h"
#include "testing/fake_kube/api.h"
#include "testing/fake_kube/object.h"
#include "testing/fake_kube/status.h"

namespace sentrel::testing::fake_kube {
namespace {

// Puts the text in `raw` and not in a JSON body; fields not set here keep the defaults of Reply.
Reply PlainText(const std::string& text) {
  Reply reply;
  reply.raw = text;
  reply.content_type = "text/plain; charset=utf-8";
  return reply;
}

}  // namespace

// Splits the path into segments and tries the fixed endpoints, then the discovery documents, then
// resources. `watch` is handed on to ServeResource and is not touched on the other routes.
Reply Api::Serve(const FakeRequest& request, std::shared_ptr<Watcher>& watch) {
  std::vector<std::string> seg = SplitNonEmpty(request.path, '/');
  bool get = request.method == "GET";
  if (seg.size() == 1 && (seg[0] == "healthz" || seg[0] == "livez" || seg[0] == "readyz")) {
    return get ? PlainText("ok") : MethodNotAllowed();
  }
  if (seg.size() == 1 && seg[0] == "version") {
    return get ? Version(options_.server_version) : MethodNotAllowed();
  }
  if (!seg.empty() && seg[0] == "openapi") {
    if (!get) return MethodNotAllowed();
    if (seg.size() == 2 && seg[1] == "v2") {
      return OpenApiV2(request.accept, options_.server_version);
    }
    if (seg.size() == 2 && seg[1] == "v3") return OpenApiV3Index(kinds_);
    if (seg.size() > 2 && seg[1] == "v3") {
      // The remaining segments are joined again, so /openapi/v3/apis/apps/v1 asks for
      // "apis/apps/v1".
      std::string path = seg[2];
      for (size_t i = 3; i < seg.size(); ++i) path += "/" + seg[i];
      return OpenApiV3(kinds_, path, options_.server_version);
    }
    return NoResource();
  }
  if (seg.empty() || (seg[0] != "api" && seg[0] != "apis")) return NoResource();

  bool core = seg[0] == "api";
  // Core paths have no group and are one segment shorter: /api/v1 and /apis/apps/v1 are both
  // resource lists. Longer paths name a resource, which guarantees that `rest` below has at least
  // one element, as Resolve requires.
  if (seg.size() <= (core ? 2u : 3u)) {
    if (!get) return MethodNotAllowed();
    if (seg.size() == 1) return core ? ApiVersions(address_) : GroupList(kinds_);
    if (!core && seg.size() == 2) return Group(kinds_, seg[1]);
    return core ? ResourceList(kinds_, "", seg[1]) : ResourceList(kinds_, seg[1], seg[2]);
  }
  std::string group = core ? "" : seg[1];
  std::string version = core ? seg[1] : seg[2];
  std::vector<std::string> rest(seg.begin() + (core ? 2 : 3), seg.end());
  auto target = Resolve(group, version, rest);
  if (auto* reply = std::get_if<Reply>(&target)) return *reply;
  return ServeResource(std::get<Target>(target), request, watch);
}

// Reads `rest` first as namespaces/<ns>/<resource>[/<name>[/<subresource>]] and, if that names no
// namespaced kind, as <resource>[/<name>[/<subresource>]]. Returns a finished 404 reply when
// neither fits.
std::variant<Api::Target, Reply> Api::Resolve(const std::string& group, const std::string& version,
                                              const std::vector<std::string>& rest) const {
  Target t;
  if (rest.size() >= 3 && rest[0] == "namespaces") {
    const Kind* inner = kinds_.Find(group, version, rest[2]);
    // The lookup settles an ambiguity: in namespaces/x/status the third segment is normally no
    // namespaced kind, so the path falls through and means the status of the namespace object x.
    if (inner != nullptr && inner->spec.namespaced) {
      if (rest.size() > 5) return NoResource();
      t.kind = inner;
      t.ns = rest[1];
      if (rest.size() > 3) t.name = rest[3];
      if (rest.size() > 4) t.subresource = rest[4];
    }
  }
  if (t.kind == nullptr) {
    if (rest.size() > 3) return NoResource();
    t.kind = kinds_.Find(group, version, rest[0]);
    if (rest.size() > 1) t.name = rest[1];
    if (rest.size() > 2) t.subresource = rest[2];
    // A namespaced object is only reachable through its namespace.
    if (t.kind != nullptr && t.kind->spec.namespaced && !t.name.empty()) return NoResource();
  }
  if (t.kind == nullptr) return NoResource();
  // The one subresource accepted is status, and just for kinds that declare it.
  if (!t.subresource.empty() && !(t.subresource == "status" && t.kind->spec.status_subresource)) {
    return NoResource();
  }
  return t;
}

// An empty name means the collection, which can be listed, watched or posted to; a name means one
// object.
Reply Api::ServeResource(const Target& target, const FakeRequest& request,
                         std::shared_ptr<Watcher>& watch) {
  const std::string& method = request.method;
  std::string manager = QueryValue(request, "fieldManager");
  if (target.name.empty()) {
    if (method == "GET") {
      std::string w = QueryValue(request, "watch");
      return w == "true" || w == "1" ? Watch(target, request, watch) : List(target, request);
    }
    if (method == "POST") {
      // Resolve lets a namespaced collection through without a namespace so that it can be listed
      // across all of them. Creating needs to know the namespace, so it is refused here.
      if (target.kind->spec.namespaced && target.ns.empty()) return NoResource();
      auto body = DecodeBody(request);
      // DecodeBody gives either the document or a ready error reply, which goes back unchanged.
      if (auto* error = std::get_if<Reply>(&body)) return *error;
      return Create(*target.kind, target.ns, std::get<Json>(std::move(body)), manager);
    }
    return MethodNotAllowed();
  }
  if (method == "GET") return Get(target);
  if (method == "PUT") {
    auto body = DecodeBody(request);
    if (auto* error = std::get_if<Reply>(&body)) return *error;
    return Update(target, std::get<Json>(std::move(body)), manager);
  }
  if (method == "PATCH") {
    // Apply shares the PATCH method with the other patch formats and is told apart by its media
    // type alone.
    if (MediaType(request.content_type) == "application/apply-patch+yaml") {
      if (!target.subresource.empty()) {
        return Fail(415, "apply to a subresource is not supported by this server");
      }
      return ApplyPatch(target, request, manager);
    }
    return Patch(target, request, manager);
  }
  // DELETE on a subresource falls through to the 405 below.
  if (method == "DELETE" && target.subresource.empty()) return Delete(target, request);
  return MethodNotAllowed();
}

}  // namespace sentrel::testing::fake_kube
