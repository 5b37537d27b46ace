#include "platform/webhook/json_patch.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace sentrel::platform::webhook {

namespace {

using json::Json;

// Objects with more keys than this are looked up through an index.
constexpr size_t kPatchIndexedKeys = 16;
// Values compared between two looks at the Context.
constexpr size_t kPatchStepsPerCheck = 4096;

// A key as a JSON pointer writes it.
void AppendEscaped(std::string& path, std::string_view key) {
  for (char c : key) {
    if (c == '~') {
      path += "~0";
    } else if (c == '/') {
      path += "~1";
    } else {
      path += c;
    }
  }
}

// Finds the values of an object by key: through an index for a large
// object, else by going through its keys.
class KeyLookup {
 public:
  explicit KeyLookup(const Json& object) : object_(object) {
    if (object.size() <= kPatchIndexedKeys) return;
    index_.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) index_.emplace(it.key(), &it.value());
  }
  const Json* Find(std::string_view key) const {
    if (object_.size() <= kPatchIndexedKeys) {
      for (auto it = object_.begin(); it != object_.end(); ++it) {
        if (it.key() == key) return &it.value();
      }
      return nullptr;
    }
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  const Json& object_;
  std::unordered_map<std::string_view, const Json*> index_;
};

class Differ {
 public:
  explicit Differ(const Context& ctx) : ctx_(ctx) {}

  Json Take() { return std::move(ops_); }

  // Appends the operations from `source` to `target` at `path` (which it
  // leaves as it found it).
  void Diff(const Json& source, const Json& target, std::string& path) {
    if (++steps_ % kPatchStepsPerCheck == 0) ctx_.ThrowIfDone();
    if (source.type() != target.type()) {
      // 1 and 1.0 are the same number.
      if (!(source.is_number() && target.is_number() && source == target)) Replace(path, target);
      return;
    }
    size_t length = path.size();
    if (source.is_array()) {
      size_t common = std::min(source.size(), target.size());
      for (size_t i = 0; i < common; ++i) {
        path += '/';
        path += std::to_string(i);
        Diff(source[i], target[i], path);
        path.resize(length);
      }
      // From the back, so that each index is still valid when its turn comes.
      for (size_t i = source.size(); i > common; --i) {
        ops_.push_back({{"op", "remove"}, {"path", path + "/" + std::to_string(i - 1)}});
      }
      for (size_t i = common; i < target.size(); ++i) {
        ops_.push_back({{"op", "add"}, {"path", path + "/-"}, {"value", target[i]}});
      }
      return;
    }
    if (source.is_object()) {
      KeyLookup in_target(target);
      for (auto it = source.begin(); it != source.end(); ++it) {
        path += '/';
        AppendEscaped(path, it.key());
        if (const Json* other = in_target.Find(it.key())) {
          Diff(it.value(), *other, path);
        } else {
          ops_.push_back({{"op", "remove"}, {"path", path}});
        }
        path.resize(length);
      }
      KeyLookup in_source(source);
      for (auto it = target.begin(); it != target.end(); ++it) {
        if (in_source.Find(it.key()) != nullptr) continue;
        if (++steps_ % kPatchStepsPerCheck == 0) ctx_.ThrowIfDone();
        path += '/';
        AppendEscaped(path, it.key());
        ops_.push_back({{"op", "add"}, {"path", path}, {"value", it.value()}});
        path.resize(length);
      }
      return;
    }
    if (source != target) Replace(path, target);
  }

 private:
  void Replace(const std::string& path, const Json& target) {
    ops_.push_back({{"op", "replace"}, {"path", path}, {"value", target}});
  }

  const Context& ctx_;
  Json ops_ = Json::array();
  size_t steps_ = 0;
};

}  // namespace

Json CreateJsonPatch(const Context& ctx, const Json& original, const Json& mutated) {
  if (!original.is_object() || !mutated.is_object()) {
    throw Error("a JSON patch can only be made between two objects");
  }
  Differ differ(ctx);
  std::string path;
  differ.Diff(original, mutated, path);
  return differ.Take();
}

Json CreateJsonPatch(const Json& original, const Json& mutated) {
  return CreateJsonPatch(Context::Background(), original, mutated);
}

}  // namespace sentrel::platform::webhook
