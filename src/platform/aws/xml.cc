/*
 * Feeds a document to expat in one call and builds a tree of XmlNode from its callbacks. The
 * callbacks share an XmlBuildState, whose stack holds the open elements from the root down, so a
 * new element or piece of text belongs to the top. Exceptions are not thrown through expat's C
 * frames for a refused document: a callback records the error and stops the parser, and ParseXml
 * throws once expat has returned.
 */
#include "platform/aws/xml.h"

#include <expat.h>
#include <fmt/format.h>

#include <memory>

#include "base/error.h"

namespace sentrel::platform::aws {
namespace {

struct XmlBuildState {
  const XmlLimits& limits;
  XML_Parser parser = nullptr;
  XmlNode root;
  bool have_root = false;
  // Pointers into the tree. Growing a children vector moves only closed siblings, because the
  // element being added to has no open child, so the pointers held here stay valid.
  std::vector<XmlNode*> stack;
  size_t elements = 0;
  std::string error;

  // Keeps the first error, and stops for good (XML_FALSE means the parse cannot be resumed). Expat
  // may still deliver a few callbacks after this, so the handlers check `error`.
  void Fail(std::string text) {
    if (error.empty()) error = std::move(text);
    XML_StopParser(parser, XML_FALSE);
  }
};

// The parser is created without namespace handling, so prefixes arrive in the name: "s3:Error"
// becomes "Error".
std::string_view LocalName(const XML_Char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

void XMLCALL OnXmlStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<XmlBuildState*>(data);
  if (!s->error.empty()) return;
  if (++s->elements > s->limits.max_elements) {
    return s->Fail(fmt::format("xml document has more than {} elements", s->limits.max_elements));
  }
  // The stack does not yet hold the new element: with a limit of 32, the 32nd level is accepted
  // and the 33rd fails.
  if (s->stack.size() >= s->limits.max_depth) {
    return s->Fail(fmt::format("xml document nests deeper than {}", s->limits.max_depth));
  }
  XmlNode* node;
  if (s->stack.empty()) {
    if (s->have_root) return s->Fail("xml document has more than one root");
    s->have_root = true;
    node = &s->root;
  } else {
    s->stack.back()->children.emplace_back();
    node = &s->stack.back()->children.back();
  }
  node->name = std::string(LocalName(name));
  s->stack.push_back(node);
}

void XMLCALL OnXmlEnd(void* data, const XML_Char*) {
  auto* s = static_cast<XmlBuildState*>(data);
  if (!s->stack.empty()) s->stack.pop_back();
}

void XMLCALL OnXmlText(void* data, const XML_Char* text, int len) {
  auto* s = static_cast<XmlBuildState*>(data);
  if (s->stack.empty() || !s->error.empty()) return;
  // Expat may split one run of text over several calls, so the pieces are appended.
  s->stack.back()->text.append(text, static_cast<size_t>(len));
}

void XMLCALL OnXmlDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<XmlBuildState*>(data)->Fail("xml document type declarations are not accepted");
}

void XMLCALL OnXmlEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                         const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<XmlBuildState*>(data)->Fail("xml entity declarations are not accepted");
}

}  // namespace

const XmlNode* XmlNode::Child(std::string_view n) const {
  for (const XmlNode& c : children) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

std::string XmlNode::ChildText(std::string_view n) const {
  const XmlNode* c = Child(n);
  return c == nullptr ? "" : c->text;
}

// The pointers lead into this node's own vector and are valid only while the node lives and its
// children are unchanged.
std::vector<const XmlNode*> XmlNode::Children(std::string_view n) const {
  std::vector<const XmlNode*> out;
  for (const XmlNode& c : children) {
    if (c.name == n) out.push_back(&c);
  }
  return out;
}

XmlNode ParseXml(std::string_view document, const XmlLimits& limits) {
  // Checked before parsing, which also keeps the length within the int that XML_Parse takes at the
  // default limit.
  if (document.size() > limits.max_bytes) {
    throw Error(fmt::format("xml document is larger than {} bytes", limits.max_bytes));
  }
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) throw Error("failed to create xml parser");
  XmlBuildState state{limits};
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), OnXmlStart, OnXmlEnd);
  XML_SetCharacterDataHandler(parser.get(), OnXmlText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnXmlDoctype);
  XML_SetEntityDeclHandler(parser.get(), OnXmlEntity);
  XML_Status status =
      XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  // Comes before the status check: a stopped parser also reports failure, but only as an aborted
  // parse, which would hide the recorded reason.
  if (!state.error.empty()) throw Error("invalid xml: " + state.error);
  if (status != XML_STATUS_OK) {
    throw Error(fmt::format("invalid xml: {} at line {}",
                            XML_ErrorString(XML_GetErrorCode(parser.get())),
                            XML_GetCurrentLineNumber(parser.get())));
  }
  if (!state.have_root) throw Error("invalid xml: no root element");
  return std::move(state.root);
}

// Each input character is looked at once, so the ampersands added by the escapes are not escaped
// again.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace sentrel::platform::aws
