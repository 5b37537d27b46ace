/*
 * Parses component ids and sorts factories into one map per kind, so that a type or alias leads to
 * the object that validates settings and makes components. MakeFactorySet fills the maps through
 * FactorySet::Of, which picks the map for a kind. The base Factory's Create methods throw, so a
 * concrete factory overrides just the one for its kind. Errors are thrown, not returned.
 */
#include "platform/otelcol/component.h"

#include <fmt/format.h>

namespace sentrel::platform::otelcol {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kReceiver:
      return "receiver";
    case Kind::kProcessor:
      return "processor";
    case Kind::kExporter:
      return "exporter";
    case Kind::kExtension:
      return "extension";
  }
  return "?";
}

// Splits at the first slash, so "otlp/a/b" gives type "otlp" and name "a/b"; without a slash,
// substr(0, npos) takes the whole text as the type. The name may hold any characters but, once a
// slash is present, must not be empty.
ComponentID ComponentID::Parse(std::string_view text) {
  ComponentID id;
  size_t slash = text.find('/');
  id.type = std::string(text.substr(0, slash));
  if (slash != std::string_view::npos) {
    id.name = std::string(text.substr(slash + 1));
    if (id.name.empty()) {
      throw Error(
          fmt::format("in {:?} id: the part after / should not be empty", std::string(text)));
    }
  }
  if (id.type.empty())
    throw Error(fmt::format("id {:?}: the type must not be empty", std::string(text)));
  for (char c : id.type) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      throw Error(fmt::format("invalid character(s) in type {:?}", id.type));
    }
  }
  return id;
}

std::unique_ptr<Receiver> Factory::CreateReceiver(const ComponentEnv&, const json::Json&,
                                                  ReceiverConsumers) const {
  throw Error(fmt::format("{} is not a receiver", type()));
}
std::unique_ptr<Processor> Factory::CreateProcessor(const ComponentEnv&, const json::Json&, Signal,
                                                    Consumer*) const {
  throw Error(fmt::format("{} is not a processor", type()));
}
std::unique_ptr<Exporter> Factory::CreateExporter(const ComponentEnv&, const json::Json&) const {
  throw Error(fmt::format("{} is not an exporter", type()));
}

const std::map<std::string, FactoryPtr>& FactorySet::Of(Kind k) const {
  switch (k) {
    case Kind::kReceiver:
      return receivers;
    case Kind::kProcessor:
      return processors;
    case Kind::kExporter:
      return exporters;
    case Kind::kExtension:
      return extensions;
  }
  return extensions;
}

FactorySet MakeFactorySet(const std::vector<FactoryPtr>& factories) {
  FactorySet set;
  for (const auto& f : factories) {
    // The cast is sound because `set` is a non-const local; Of only adds const to its own member.
    auto& map = const_cast<std::map<std::string, FactoryPtr>&>(set.Of(f->kind()));
    if (!map.emplace(f->type(), f).second) {
      throw Error(fmt::format("duplicate component factory {:?}", f->type()));
    }
    // Aliases share the map with types, so an alias equal to its own factory's type is a duplicate
    // too.
    for (const auto& alias : f->aliases()) {
      if (!map.emplace(alias, f).second) {
        throw Error(
            fmt::format("duplicate component factory {:?} (alias of {:?})", alias, f->type()));
      }
    }
  }
  return set;
}

namespace {

// Overrides no Create method, so those calls throw through the base class whatever the kind.
class Unsupported : public Factory {
 public:
  Unsupported(Kind kind, std::string type) : kind_(kind), type_(std::move(type)) {}
  Kind kind() const override { return kind_; }
  std::string type() const override { return type_; }
  void Validate(const json::Json&) const override {
    throw Error(fmt::format("unknown type: {:?}", type_));
  }

 private:
  Kind kind_;
  std::string type_;
};

}  // namespace

FactoryPtr UnsupportedFactory(Kind kind, std::string type) {
  return std::make_shared<Unsupported>(kind, std::move(type));
}

}  // namespace sentrel::platform::otelcol
