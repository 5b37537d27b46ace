// A small XML reader for the answers of AWS services (the query protocol of
// STS and RDS, and S3's REST answers).
//
// The whole document becomes a tree of elements; only element names (without
// a namespace prefix) and their character data are kept, attributes are
// dropped. Input comes from outside: the parser refuses document type
// declarations (so no entity can expand), and bounds the depth, the number of
// elements and the size of the text it keeps, failing with an error that
// names the limit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sentrel::platform::aws {

struct XmlNode {
  std::string name;
  // The character data directly inside the element (not of its children).
  std::string text;
  std::vector<XmlNode> children;

  // The first child named `name`, or null.
  const XmlNode* Child(std::string_view name) const;
  // The text of the first child named `name`, or "" (also when absent).
  std::string ChildText(std::string_view name) const;
  // Every child named `name`, in document order.
  std::vector<const XmlNode*> Children(std::string_view name) const;
};

struct XmlLimits {
  size_t max_depth = 32;
  size_t max_elements = 200000;
  size_t max_bytes = 16u << 20;
};

// The root element of `document`. Throws sentrel::Error for malformed XML or
// a document over a limit.
XmlNode ParseXml(std::string_view document, const XmlLimits& limits = {});

// Text with the five XML special characters escaped.
std::string XmlEscape(std::string_view text);

}  // namespace sentrel::platform::aws
