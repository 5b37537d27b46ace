// Fuzz target of the package values schema: both readings of a document
// that package authors write.
#include <string>

#include "apis/agent/values_schema.h"
#include "base/error.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"

namespace sentrel::fuzz {
namespace {

// Levels of nested schemas below `s`, counting `s`.
size_t Depth(const sentr::model::JSONSchema& s) {
  size_t below = 0;
  for (const auto& [name, p] : s.properties()) below = std::max(below, Depth(p));
  if (s.has_items()) below = std::max(below, Depth(s.items()));
  if (s.has_additional_properties()) below = std::max(below, Depth(s.additional_properties()));
  for (const auto& b : s.one_of()) below = std::max(below, Depth(b));
  return below + 1;
}

}  // namespace

int FuzzValuesSchema(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  apis::agent::ValuesSchemaMetadata metadata = apis::agent::ParseValuesSchemaMetadata(text);
  SENTREL_FUZZ_CHECK(metadata.visibility.empty() || metadata.visibility == "Public" ||
                         metadata.visibility == "Internal",
                     "the visibility is one of the two, or empty");
  for (const auto& s : metadata.exposed_services) {
    SENTREL_FUZZ_CHECK(json::Decode<apis::agent::ExposedServiceMetadata>(json::Encode(s)) == s,
                       "an exposed service re-encodes to itself");
  }
  auto schema = apis::agent::FilterUserConfigurableSchema(text);
  if (schema) {
    SENTREL_FUZZ_CHECK(Depth(*schema) <= apis::agent::kMaxSchemaDepth + 1,
                       "a converted schema stays within the depth limit");
    std::string wire;
    SENTREL_FUZZ_CHECK(schema->SerializeToString(&wire), "a converted schema serialises");
  }
  return 0;
}

}  // namespace sentrel::fuzz
