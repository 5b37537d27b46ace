/*
 * Reads and edits generic JSON objects for the fake server, and parses small pieces of request
 * text. The readers check the shape at each step and fall back to an empty string, null or
 * nullopt, so malformed objects can be passed in. Meta and SetAt instead reshape what they are
 * given, replacing a non-object in their way with an empty object. No state is kept between calls.
 */
#include "testing/fake_kube/object.h"

#include <algorithm>
#include <cctype>

namespace sentrel::testing::fake_kube {

Json& Meta(Json& object) {
  Json& m = object["metadata"];
  if (!m.is_object()) m = Json::object();
  return m;
}

std::string Text(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string MetaText(const Json& object, std::string_view key) {
  if (!object.is_object() || !object.contains("metadata")) return "";
  return Text(object["metadata"], key);
}

Json MetaValue(const Json& object, std::string_view key) {
  if (!object.is_object() || !object.contains("metadata") || !object["metadata"].is_object()) {
    return nullptr;
  }
  const Json& m = object["metadata"];
  auto it = m.find(key);
  return it == m.end() ? Json() : *it;
}

std::string Key(const std::string& ns, const std::string& name) { return ns + "/" + name; }

std::string KeyOf(const Json& object) {
  return Key(MetaText(object, "namespace"), MetaText(object, "name"));
}

Json WithApiVersion(Json object, const std::string& api_version) {
  if (object.is_object()) object["apiVersion"] = api_version;
  return object;
}

Json Without(const Json& object, std::initializer_list<const char*> skip) {
  Json out = object;
  for (const char* k : skip) out.erase(k);
  return out;
}

std::optional<std::string> FieldValue(const Json& object, std::string_view field) {
  const Json* cur = &object;
  size_t start = 0;
  while (true) {
    size_t dot = field.find('.', start);
    // On the last segment dot is npos, so the count is larger than what remains and substr stops
    // at the end of the field.
    std::string part(field.substr(start, dot - start));
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(part);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  // A null that is present compares as empty text, while a missing member gives nullopt.
  if (cur->is_null()) return "";
  // Other values compare by their JSON text, so the number 3 gives "3" and true gives "true".
  return cur->dump();
}

const Json* At(const Json& root, const Path& path) {
  const Json* cur = &root;
  for (const std::string& p : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(p);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// The path needs at least one element, since back() is called on it. With {"spec", "replicas"} the
// loop walks or creates "spec", then "replicas" is assigned in it.
void SetAt(Json& root, const Path& path, const Json& value) {
  Json* cur = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Json& next = (*cur)[path[i]];
    if (!next.is_object()) next = Json::object();
    cur = &next;
  }
  (*cur)[path.back()] = value;
}

void EraseAt(Json& root, const Path& path) {
  Json* cur = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    // Checked before indexing, because operator[] would add the missing member to an object that
    // should only lose one.
    if (!cur->is_object() || !cur->contains(path[i])) return;
    cur = &(*cur)[path[i]];
  }
  if (cur->is_object()) cur->erase(path.back());
}

std::set<std::string> Finalizers(const Json& object) {
  std::set<std::string> out;
  // Entries that are not strings are skipped, and the set drops duplicates and the original order.
  Json f = MetaValue(object, "finalizers");
  if (f.is_array()) {
    for (const Json& v : f) {
      if (v.is_string()) out.insert(v.get<std::string>());
    }
  }
  return out;
}

std::optional<uint64_t> ParseUint(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, below the uint64_t maximum of
  // 18446744073709551615, so the loop cannot overflow. Leading zeros count towards the limit.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string QueryValue(const FakeRequest& request, const char* name) {
  auto it = request.query.find(name);
  return it == request.query.end() ? "" : it->second;
}

std::string MediaType(const std::string& content_type) {
  // "application/json ; charset=utf-8" is cut to "application/json " and then loses its trailing
  // space. Without a semicolon the whole text is kept.
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

}  // namespace sentrel::testing::fake_kube
