// Fuzz target of the XML reader of AWS answers (STS, RDS and S3).
#include <string>
#include <vector>

#include "base/error.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "platform/aws/xml.h"

namespace sentrel::fuzz {

int FuzzAwsAnswer(const uint8_t* data, size_t size) {
  std::string_view input = AsText(data, size);
  platform::aws::XmlLimits limits;
  limits.max_depth = 8;
  limits.max_elements = 1000;
  try {
    platform::aws::XmlNode root = platform::aws::ParseXml(input, limits);
    // Walk without recursion: depth and element count stay within the limits.
    std::vector<std::pair<const platform::aws::XmlNode*, size_t>> stack{{&root, 1}};
    size_t elements = 0;
    while (!stack.empty()) {
      auto [node, depth] = stack.back();
      stack.pop_back();
      ++elements;
      SENTREL_FUZZ_CHECK(depth <= limits.max_depth, "the tree is no deeper than the limit");
      SENTREL_FUZZ_CHECK(node->name.find(':') == std::string::npos, "names carry no prefix");
      for (const auto& child : node->children) stack.emplace_back(&child, depth + 1);
    }
    SENTREL_FUZZ_CHECK(elements <= limits.max_elements, "no more elements than the limit");
  } catch (const Error&) {
  }
  return 0;
}

}  // namespace sentrel::fuzz
