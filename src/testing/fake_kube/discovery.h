// The served kinds and the documents that describe them to clients:
// discovery (/api, /apis, group and group-version resource lists), /version
// and the OpenAPI documents, which list every served operation with the
// query parameters the server honours but carry no schemas (clients then
// skip client-side validation, and find server-side field validation).
//
// Kinds come from AddKind and from stored CustomResourceDefinitions: each
// served version of a definition is a kind until the definition goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/fake_kube/object.h"

namespace sentrel::testing::fake_kube {

class KindRegistry {
 public:
  // Replaces a registration of the same group, version and resource.
  // `definition` names the CustomResourceDefinition that serves it.
  void Add(const FakeKind& kind, const std::string& definition = "");
  void Remove(const std::string& group, const std::string& version, const std::string& resource);
  // Takes away what `definition` served; returns the store keys (group/resource)
  // that no kind serves any more.
  std::vector<std::string> RemoveDefinition(const std::string& definition);

  const Kind* Find(const std::string& group, const std::string& version,
                   const std::string& resource) const;
  // By the object's apiVersion and kind.
  const Kind* FindOf(const Json& object) const;
  const Kind* Namespaces() const { return Find("", "v1", "namespaces"); }
  // In registration order.
  const std::vector<std::unique_ptr<Kind>>& all() const { return kinds_; }

 private:
  std::vector<std::unique_ptr<Kind>> kinds_;
};

// The kinds a CustomResourceDefinition serves: one per served version.
std::vector<FakeKind> KindsOfDefinition(const Json& definition);

// Discovery documents; `address` is "127.0.0.1:<port>".
Reply ApiVersions(const std::string& address);
Reply GroupList(const KindRegistry& kinds);
Reply Group(const KindRegistry& kinds, const std::string& group);
Reply ResourceList(const KindRegistry& kinds, const std::string& group, const std::string& version);

// /version for a server of `git_version` ("v1.32.0").
Reply Version(const std::string& git_version);

// /openapi/v3 (the index of group-version documents), /openapi/v3/<path>
// ("api/v1", "apis/apps/v1") and /openapi/v2 (protobuf when `accept` asks
// for it, as clients before OpenAPI v3 do).
Reply OpenApiV3Index(const KindRegistry& kinds);
Reply OpenApiV3(const KindRegistry& kinds, const std::string& path, const std::string& git_version);
Reply OpenApiV2(const std::string& accept, const std::string& git_version);

}  // namespace sentrel::testing::fake_kube
