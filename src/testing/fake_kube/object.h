// What every part of the fake API server shares: the reply a handler makes,
// the served kind as the server keeps it, and access to the generic objects
// it stores (JSON as it travels, `metadata` reached by key).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel::testing::fake_kube {

using json::Json;

// The answer to one request.
struct Reply {
  int status = 200;
  Json body;
  std::optional<int> retry_after;
  // A body that is not JSON (an OpenAPI document in protobuf), sent as is.
  std::optional<std::string> raw;
  std::string content_type = "application/json";
  bool streaming = false;  // the response has been set up already
};

// A served kind: its registration and the keys derived from it.
struct Kind {
  FakeKind spec;
  std::string store_key;    // "group/resource": every version shares the objects
  std::string api_version;  // "group/version" or "version"
  // The custom resource definition that serves it ("" for AddKind).
  std::string definition;
};

// A field path into an object ({"spec", "replicas"}).
using Path = std::vector<std::string>;

// The metadata object, created when it is missing or not an object.
Json& Meta(Json& object);
// The text member `key`, or "" when missing or not a text.
std::string Text(const Json& object, std::string_view key);
std::string MetaText(const Json& object, std::string_view key);
// A member of metadata, or null.
Json MetaValue(const Json& object, std::string_view key);

// Store keys: "namespace/name" ("/name" for cluster-scoped objects).
std::string Key(const std::string& ns, const std::string& name);
std::string KeyOf(const Json& object);

Json WithApiVersion(Json object, const std::string& api_version);
// `object` without the named top-level members.
Json Without(const Json& object, std::initializer_list<const char*> skip);

// The value at a dotted field path ("spec.nodeName") as a field selector
// compares it; nullopt when absent.
std::optional<std::string> FieldValue(const Json& object, std::string_view field);

// The value at `path`, or null when absent.
const Json* At(const Json& root, const Path& path);
void SetAt(Json& root, const Path& path, const Json& value);
void EraseAt(Json& root, const Path& path);

std::set<std::string> Finalizers(const Json& object);

// The value of query parameter `name`, empty when absent.
std::string QueryValue(const FakeRequest& request, const char* name);

// The media type of a Content-Type value, without its parameters.
std::string MediaType(const std::string& content_type);

// A decimal unsigned number (resource versions, limits, timeouts).
std::optional<uint64_t> ParseUint(std::string_view text);

}  // namespace sentrel::testing::fake_kube
