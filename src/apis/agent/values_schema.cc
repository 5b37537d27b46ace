#include "apis/agent/values_schema.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <utility>

#include "log/log.h"
#include "proto/struct_value.h"

namespace sentrel::apis::agent {
namespace {

using json::Json;
using platform::openapi::Document;
using platform::openapi::Schema;

// An entry of "x-sentrel-exposed-services", in the extension's snake-case
// keys; other keys are ignored.
struct ExposedServiceEntry {
  std::string service_name;
  int32_t port = 0;
  std::string display_name;
  std::string connect_role;
  std::string protocol;
  std::string forwarded_prefix_header;

  static constexpr auto kFields = json::Fields{
      json::Field{"service_name", &ExposedServiceEntry::service_name},
      json::Field{"port", &ExposedServiceEntry::port},
      json::Field{"display_name", &ExposedServiceEntry::display_name},
      json::Field{"connect_role", &ExposedServiceEntry::connect_role},
      json::Field{"protocol", &ExposedServiceEntry::protocol},
      json::Field{"forwarded_prefix_header", &ExposedServiceEntry::forwarded_prefix_header},
  };
};

std::optional<Document> Load(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  try {
    return platform::openapi::LoadDocument(bytes, kValuesSchemaLoadLimits);
  } catch (const platform::openapi::LoadError& e) {
    log::Debug().Err(e).Msg("values schema cannot be loaded");
    return std::nullopt;
  }
}

std::string TextOf(const Json& extensions, std::string_view key) {
  auto it = extensions.find(std::string(key));
  if (it == extensions.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::vector<ExposedServiceMetadata> ParseExposedServices(const Json& value) {
  std::vector<ExposedServiceMetadata> out;
  if (value.is_null()) return out;
  std::vector<ExposedServiceEntry> entries;
  try {
    entries = json::Decode<std::vector<ExposedServiceEntry>>(value);
  } catch (const json::DecodeError& e) {
    log::Warn().Err(e).Msg("ignoring every exposed service of the values schema: one is malformed");
    return out;
  }
  out.reserve(entries.size());
  for (auto& e : entries) {
    out.push_back(ExposedServiceMetadata{
        .service_name = std::move(e.service_name),
        .port = e.port,
        .display_name = std::move(e.display_name),
        .connect_role = std::move(e.connect_role),
        .protocol = std::move(e.protocol),
        .forwarded_prefix_header = std::move(e.forwarded_prefix_header),
    });
  }
  return out;
}

bool IsTrue(const Json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<int64_t> AsInt64(std::optional<uint64_t> v) {
  if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// Prunes and converts one values schema, walking the document without
// changing it; see the header for the rules on references and limits.
class Converter {
 public:
  explicit Converter(const Document& doc) : doc_(doc) {}

  std::optional<sentr::model::JSONSchema> Run(const Json& root) {
    path_.push_back(&root);
    auto out = Pruned(root);
    path_.pop_back();
    if (exhausted_) return std::nullopt;
    return out;
  }

 private:
  // The schema at a position of `parent`, or null when there is none or it
  // is already on the current path.
  const Json* Enter(const Json& position) const {
    platform::openapi::SchemaRef r = doc_.Resolve(position);
    if (!r) return nullptr;
    if (std::find(path_.begin(), path_.end(), r.value) != path_.end()) return nullptr;
    return r.value;
  }

  // Takes one node of the budget; false (for good) once it is spent.
  bool Spend() {
    if (exhausted_) return false;
    if (++converted_ > kMaxConvertedSchemas || path_.size() > kMaxSchemaDepth) {
      exhausted_ = true;
      return false;
    }
    return true;
  }

  template <typename F>
  auto Below(const Json& node, F&& f) {
    path_.push_back(&node);
    auto out = f(node);
    path_.pop_back();
    return out;
  }

  // filterSchemaInPlace and the conversion of what it keeps, in one pass.
  std::optional<sentr::model::JSONSchema> Pruned(const Json& node) {
    if (!Spend()) return std::nullopt;
    Schema s(node);
    if (IsTrue(s.Extension(kUserConfigurableExtension))) return Whole(node);
    auto properties = s.Properties();
    if (properties.empty()) return std::nullopt;
    std::map<std::string, sentr::model::JSONSchema> kept;
    for (const auto& [name, position] : properties) {
      const Json* child = Enter(*position);
      if (child == nullptr) continue;
      auto converted = Below(*child, [&](const Json& c) { return Pruned(c); });
      if (exhausted_) return std::nullopt;
      if (converted) kept.insert_or_assign(name, std::move(*converted));
    }
    if (kept.empty()) return std::nullopt;
    sentr::model::JSONSchema out;
    if (!Own(s, out)) return std::nullopt;
    for (const auto& name : s.Required())
      if (kept.count(name)) out.add_required(name);
    for (auto& [name, schema] : kept) (*out.mutable_properties())[name] = std::move(schema);
    return out;
  }

  // openAPISchemaToJSONSchema of an unpruned schema.
  std::optional<sentr::model::JSONSchema> Whole(const Json& node) {
    if (!Spend()) return std::nullopt;
    Schema s(node);
    sentr::model::JSONSchema out;
    if (!Own(s, out)) return std::nullopt;
    for (const auto& name : s.Required()) out.add_required(name);
    for (const auto& [name, position] : s.Properties()) {
      const Json* child = Enter(*position);
      if (child == nullptr) continue;
      auto converted = Below(*child, [&](const Json& c) { return Whole(c); });
      if (exhausted_) return std::nullopt;
      if (converted) (*out.mutable_properties())[name] = std::move(*converted);
    }
    return out;
  }

  // The schema's own fields and its unpruned sub-schemas (items, additional
  // properties, one-of branches); false once the budget is spent.
  bool Own(const Schema& s, sentr::model::JSONSchema& out) {
    auto types = s.Types();
    if (!types.empty()) out.set_type(types.front());
    out.set_title(s.Title());
    out.set_description(s.Description());
    if (IsTrue(s.Extension(kSensitiveExtension))) {
      out.set_format("password");
    } else if (std::string format = s.Format(); !format.empty()) {
      out.set_format(format);
    }
    if (const Json* d = s.Default(); d != nullptr && !d->is_null()) {
      if (auto v = proto::ToStructValue(*d)) *out.mutable_default_() = std::move(*v);
    }
    for (const Json* e : s.Enum()) {
      if (e->is_null()) continue;
      if (auto v = proto::ToStructValue(*e)) *out.add_enum_() = std::move(*v);
    }
    if (auto min = s.Minimum()) {
      if (s.ExclusiveMinimum())
        out.set_exclusive_minimum(*min);
      else
        out.set_minimum(*min);
    }
    if (auto max = s.Maximum()) {
      if (s.ExclusiveMaximum())
        out.set_exclusive_maximum(*max);
      else
        out.set_maximum(*max);
    }
    if (auto v = AsInt64(s.Count("minLength")); v && *v > 0) out.set_min_length(*v);
    if (auto v = AsInt64(s.Count("maxLength"))) out.set_max_length(*v);
    if (auto v = AsInt64(s.Count("minItems")); v && *v > 0) out.set_min_items(*v);
    if (auto v = AsInt64(s.Count("maxItems"))) out.set_max_items(*v);
    if (auto v = AsInt64(s.Count("minProperties")); v && *v > 0) out.set_min_properties(*v);
    if (auto v = AsInt64(s.Count("maxProperties"))) out.set_max_properties(*v);
    if (std::string pattern = s.Pattern(); !pattern.empty()) out.set_pattern(pattern);
    if (s.Flag("uniqueItems")) out.set_unique_items(true);
    if (s.Flag("deprecated")) out.set_deprecated(true);
    if (const Json* items = s.Child("items")) {
      if (const Json* child = Enter(*items)) {
        auto converted = Below(*child, [&](const Json& c) { return Whole(c); });
        if (exhausted_) return false;
        if (converted) *out.mutable_items() = std::move(*converted);
      }
    }
    if (const Json* additional = s.Child("additionalProperties")) {
      if (const Json* child = Enter(*additional)) {
        auto converted = Below(*child, [&](const Json& c) { return Whole(c); });
        if (exhausted_) return false;
        if (converted) *out.mutable_additional_properties() = std::move(*converted);
      }
    }
    for (const Json* branch : s.OneOf()) {
      const Json* child = Enter(*branch);
      if (child == nullptr) continue;
      auto converted = Below(*child, [&](const Json& c) { return Whole(c); });
      if (exhausted_) return false;
      if (converted) *out.add_one_of() = std::move(*converted);
    }
    return true;
  }

  const Document& doc_;
  std::vector<const Json*> path_;
  size_t converted_ = 0;
  bool exhausted_ = false;
};

}  // namespace

ValuesSchemaMetadata ParseValuesSchemaMetadata(std::string_view schema) {
  ValuesSchemaMetadata out;
  std::optional<Document> doc = Load(schema);
  if (!doc || doc->Info() == nullptr) return out;
  Json extensions = platform::openapi::Extensions(*doc->Info());
  if (extensions.empty()) return out;
  out.view_role = TextOf(extensions, kViewRoleExtension);
  out.install_role = TextOf(extensions, kInstallRoleExtension);
  out.visibility = kPackageVisibilityPublic;
  std::string visibility = TextOf(extensions, kVisibilityExtension);
  std::transform(visibility.begin(), visibility.end(), visibility.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (visibility == "internal") out.visibility = kPackageVisibilityInternal;
  if (auto it = extensions.find(std::string(kExposedServicesExtension)); it != extensions.end())
    out.exposed_services = ParseExposedServices(*it);
  return out;
}

std::optional<sentr::model::JSONSchema> FilterUserConfigurableSchema(std::string_view schema) {
  std::optional<Document> doc = Load(schema);
  if (!doc || doc->ComponentSchemas() == nullptr) return std::nullopt;
  auto values = doc->ComponentSchema("dataValues");
  if (!values) values = doc->ComponentSchema("values");
  if (!values || !*values) return std::nullopt;
  return Converter(*doc).Run(*values->value);
}

}  // namespace sentrel::apis::agent
