#include "base/yaml.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace sentrel {
namespace {

using json::Json;
using json::Shape;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// The number of characters from `i` on that satisfy `pred`.
template <typename Pred>
size_t Span(std::string_view s, size_t i, Pred pred) {
  size_t n = 0;
  while (i + n < s.size() && pred(s[i + n])) ++n;
  return n;
}

size_t SignLength(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+'); }

// [-+]?[0-9]+
bool IsDecimalInteger(std::string_view s) {
  size_t sign = SignLength(s);
  size_t digits = Span(s, sign, IsDigit);
  return digits > 0 && sign + digits == s.size();
}

// `prefix` followed by one or more characters of `pred`.
template <typename Pred>
bool IsPrefixedInteger(std::string_view s, std::string_view prefix, Pred pred) {
  if (!s.starts_with(prefix)) return false;
  size_t digits = Span(s, prefix.size(), pred);
  return digits > 0 && prefix.size() + digits == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsDecimalNumber(std::string_view s) {
  size_t i = SignLength(s);
  size_t whole = Span(s, i, IsDigit);
  i += whole;
  if (whole == 0) {
    if (i >= s.size() || s[i] != '.') return false;
    size_t fraction = Span(s, i + 1, IsDigit);
    if (fraction == 0) return false;
    i += 1 + fraction;
  } else if (i < s.size() && s[i] == '.') {
    i += 1 + Span(s, i + 1, IsDigit);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exponent = Span(s, i, IsDigit);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

bool IsNullForm(const std::string& s) {
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The parser and its current event, released on every way out.
class EventParser {
 public:
  explicit EventParser(std::string_view text) : text_(text) {
    if (yaml_parser_initialize(&parser_) == 0) throw std::bad_alloc();
    // The parser wants an address even for no text.
    static constexpr char kNoText[] = "";
    const char* data = text.empty() ? kNoText : text.data();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data),
                                 text.size());
  }
  ~EventParser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  // The next event; throws Error naming the line of a malformed text.
  const yaml_event_t& Next() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = yaml_parser_parse(&parser_, &event_) != 0;
    if (!has_event_) throw Failure();
    return event_;
  }

 private:
  Error Failure() const {
    const std::string problem = parser_.problem != nullptr ? parser_.problem : "malformed text";
    if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    if (parser_.error == YAML_READER_ERROR) {
      // The reader knows the offset only.
      const size_t offset = std::min(parser_.problem_offset, text_.size());
      const auto line = std::count(text_.begin(), text_.begin() + offset, '\n') + 1;
      if (problem.find("UTF-8") != std::string::npos ||
          problem.find("Unicode") != std::string::npos) {
        return Error(fmt::format("yaml: line {}: invalid UTF-8", line));
      }
      // Named by its code, never quoted as it is: a message may reach a
      // terminal. After a backslash it was meant as an escape.
      if (problem == "control characters are not allowed") {
        const int c = parser_.problem_value;
        const std::string code =
            c < 0x100 ? fmt::format("\\x{:02x}", c) : fmt::format("\\u{:04x}", c);
        if (offset > 0 && text_[offset - 1] == '\\') {
          return Error(fmt::format("yaml: line {}: unknown escape character: {}", line, code));
        }
        return Error(fmt::format("yaml: line {}: control character {} is not allowed", line, code));
      }
      return Error(fmt::format("yaml: line {}: {}", line, problem));
    }
    const size_t line = parser_.problem_mark.line + 1;
    if (problem == "found unknown escape character") {
      // The mark is at the backslash; what follows it is a character that
      // may be read as it is.
      const size_t at = ByteOffset(parser_.problem_mark) + 1;
      const unsigned char c = at < text_.size() ? text_[at] : 0;
      return Error(fmt::format("yaml: line {}: unknown escape character: {}", line,
                               c > 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                                    : fmt::format("\\x{:02x}", c)));
    }
    // A token that can start no value where one must start (a "," at the
    // top, "a: ]").
    if (problem == "did not find expected node content") {
      return Error(fmt::format("yaml: line {}: text that starts no value", line));
    }
    return Error(fmt::format("yaml: line {}: {}", line, problem));
  }

  // Where a mark (line and column in characters) is in the text.
  size_t ByteOffset(const yaml_mark_t& mark) const {
    size_t at = 0;
    for (size_t line = 0; line < mark.line && at < text_.size(); ++at) {
      if (text_[at] == '\n') ++line;
    }
    for (size_t column = 0; column < mark.column && at < text_.size(); ++column) {
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }

  std::string_view text_;
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool has_event_ = false;
};

std::string_view View(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : reinterpret_cast<const char*>(s);
}

// Builds the tree of one document from the parser's events, counting and
// checking each event as it arrives: a document past a limit is refused at
// the event that passes it, and the parser, which runs at most a line or
// 1,024 characters ahead of its events, reads no further. No node graph of the whole
// text is built.
//
// An alias is a second use of the anchored value. Its nodes, text and depth
// are counted again in full at every use. An anchored container, once
// closed, moves to storage of its own that nothing else changes, and the
// tree holds a placeholder for it wherever it or an alias of it stands: the
// containers that hold it may still grow and move their elements. The
// placeholders are filled when the document ends, each anchored container
// moved into its last use and copied into the others, so that the work is
// that of the tree read. An alias inside its own anchored container would
// nest for ever and is refused as too deep.
class TreeBuilder {
 public:
  explicit TreeBuilder(const YamlReadOptions& options) : options_(options) {}

  // Takes the events from the document's start to its end; false when the
  // stream holds no document.
  bool Read(EventParser& parser) {
    const yaml_event_t* e = &parser.Next();
    if (e->type == YAML_STREAM_START_EVENT) e = &parser.Next();
    if (e->type != YAML_DOCUMENT_START_EVENT) return false;
    for (;;) {
      e = &parser.Next();
      const int line = static_cast<int>(e->start_mark.line) + 1;
      switch (e->type) {
        case YAML_DOCUMENT_END_EVENT:
          return true;
        case YAML_SCALAR_EVENT:
          OnScalar(line, *e);
          break;
        case YAML_ALIAS_EVENT:
          OnAlias(line, std::string(View(e->data.alias.anchor)));
          break;
        case YAML_SEQUENCE_START_EVENT:
          Open(line, View(e->data.sequence_start.anchor), Json::array());
          break;
        case YAML_MAPPING_START_EVENT:
          Open(line, View(e->data.mapping_start.anchor), Json::object());
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          Close();
          break;
        default:
          throw Error(fmt::format("yaml: line {}: unexpected event", line));
      }
    }
  }

  // The document's tree, its placeholders filled.
  Json Take() {
    if (closed_.empty()) return std::move(root_);  // no placeholder to fill
    // An anchored container holds placeholders only of containers that
    // closed before it, so that each is whole by the time it is used.
    for (Json& v : closed_) Fill(v);
    Fill(root_);
    closed_.clear();
    return std::move(root_);
  }

 private:
  // From this many keys on, a mapping's keys are found through an index
  // rather than by a walk over them, so that a long mapping costs time in
  // proportion to its length.
  static constexpr size_t kIndexedKeys = 16;

  // What an alias repeats.
  struct Anchored {
    enum Kind { kOpen, kScalar, kContainer } kind = kOpen;
    // A scalar as read: its text, or null.
    bool null = false;
    std::string text;
    Json value;
    // A container: its place in closed_, what it counted, and its levels
    // of containers (itself included).
    size_t id = 0;
    size_t nodes = 0;
    size_t text_bytes = 0;
    int depth = 0;
  };

  // A sequence or mapping being read.
  struct Frame {
    Json value;
    std::string anchor;
    size_t nodes_before = 0;
    size_t text_bytes_before = 0;
    int depth = 1;                   // levels of containers so far, itself included
    std::optional<std::string> key;  // a mapping's key, waiting for its value
    std::unordered_map<std::string, size_t> positions;  // key to position, once indexed
  };

  const YamlLimits& limits() const { return options_.limits; }

  Error TooDeep(int line) const {
    return Error(
        fmt::format("yaml: line {}: nesting deeper than {} levels", line, limits().max_depth));
  }
  static Error NotAText(int line) {
    return Error(fmt::format("yaml: line {}: a key that is not a text", line));
  }

  bool AwaitingKey() const {
    return !open_.empty() && open_.back().value.is_object() && !open_.back().key;
  }

  void Count(int line, size_t nodes, size_t text_bytes) {
    nodes_ += nodes;
    if (nodes_ > limits().max_nodes) {
      throw Error(fmt::format("yaml: line {}: more than {} nodes (aliases counted at every use)",
                              line, limits().max_nodes));
    }
    text_bytes_ += text_bytes;
    if (text_bytes_ > limits().max_text_bytes) {
      throw Error(
          fmt::format("yaml: line {}: more than {} bytes of text (aliases counted at every use)",
                      line, limits().max_text_bytes));
    }
  }

  // The value of a scalar: quoted and block scalars, and those tagged as
  // texts, are texts; an untagged empty plain scalar (an absent value) is
  // null; other plain scalars are resolved as the options say.
  Json Resolve(const yaml_event_t& e, const std::string& text) const {
    const std::string_view tag = View(e.data.scalar.tag);
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
    if (tag.empty() && e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return text;
    if (tag.empty() && text.empty()) return nullptr;
    if (options_.scalars == YamlScalars::kTexts) {
      if (IsNullForm(text)) return nullptr;
      return text;
    }
    return ResolveYamlScalar(text);
  }

  void OnScalar(int line, const yaml_event_t& e) {
    std::string text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    const std::string_view anchor = View(e.data.scalar.anchor);
    const bool null = View(e.data.scalar.tag).empty() && text.empty() &&
                      e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    if (anchor.empty()) {
      Scalar(line, null, std::move(text), [&](const std::string& t) { return Resolve(e, t); });
      return;
    }
    // Kept as read, for use as a key or a value.
    Anchored a{.kind = Anchored::kScalar, .null = null, .text = text, .value = Resolve(e, text)};
    Scalar(line, null, std::move(text), [&](const std::string&) { return a.value; });
    anchors_[std::string(anchor)] = std::move(a);
  }

  // A scalar, as read or repeated by an alias: a mapping's key (a null key
  // reads as the text "null") or a value.
  template <typename Value>
  void Scalar(int line, bool null, std::string text, const Value& value) {
    if (AwaitingKey()) {
      std::string key = null ? "null" : std::move(text);
      Count(line, 1, key.size());
      Frame& f = open_.back();
      if (options_.strict && Find(f, key)) {
        throw Error(fmt::format("yaml: line {}: key {} given twice", line, Quote(key)));
      }
      f.key = std::move(key);
      return;
    }
    Count(line, 1, text.size());
    Place(value(text), 0);
  }

  void OnAlias(int line, const std::string& anchor) {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw Error(fmt::format("yaml: line {}: the referenced anchor is not defined", line));
    }
    const Anchored& a = it->second;
    if (a.kind == Anchored::kOpen) throw TooDeep(line);
    if (a.kind == Anchored::kScalar) {
      Scalar(line, a.null, a.text, [&](const std::string&) { return a.value; });
      return;
    }
    if (AwaitingKey()) throw NotAText(line);
    if (open_.size() + static_cast<size_t>(a.depth) > static_cast<size_t>(limits().max_depth)) {
      throw TooDeep(line);
    }
    Count(line, a.nodes, a.text_bytes);
    Place(Placeholder(a.id), a.depth);
  }

  void Open(int line, std::string_view anchor, Json empty) {
    if (AwaitingKey()) throw NotAText(line);
    Count(line, 1, 0);
    if (open_.size() >= static_cast<size_t>(limits().max_depth)) throw TooDeep(line);
    if (!anchor.empty()) anchors_[std::string(anchor)] = Anchored{};
    open_.push_back(Frame{.value = std::move(empty),
                          .anchor = std::string(anchor),
                          .nodes_before = nodes_ - 1,
                          .text_bytes_before = text_bytes_});
  }

  void Close() {
    Frame f = std::move(open_.back());
    open_.pop_back();
    if (f.anchor.empty()) {
      Place(std::move(f.value), f.depth);
      return;
    }
    Anchored& a = anchors_[f.anchor];
    a.kind = Anchored::kContainer;
    a.id = closed_.size();
    closed_.push_back(std::move(f.value));
    uses_.push_back(0);
    Place(Placeholder(a.id), f.depth);
    a.nodes = nodes_ - f.nodes_before;
    a.text_bytes = text_bytes_ - f.text_bytes_before;
    a.depth = f.depth;
  }

  // The position of `key` in the mapping `f`.
  static std::optional<size_t> Find(Frame& f, const std::string& key) {
    const auto& o = f.value.get_ref<const Json::object_t&>();
    if (f.positions.empty()) {
      if (o.size() < kIndexedKeys) {
        for (size_t i = 0; i < o.size(); ++i) {
          if ((o.begin() + i)->first == key) return i;
        }
        return std::nullopt;
      }
      for (size_t i = 0; i < o.size(); ++i) f.positions.emplace((o.begin() + i)->first, i);
    }
    auto it = f.positions.find(key);
    if (it == f.positions.end()) return std::nullopt;
    return it->second;
  }

  // Where an anchored container stands: a value no text reads as (the
  // reader makes no binary values), naming its place in closed_.
  Json Placeholder(size_t id) {
    ++uses_[id];
    return Json::binary({}, id);
  }

  // Fills the placeholders of `v`; the values put in their place are whole
  // already and are not walked again.
  void Fill(Json& v) {
    if (v.is_binary()) {
      const size_t id = v.get_binary().subtype();
      v = --uses_[id] == 0 ? std::move(closed_[id]) : closed_[id];
      return;
    }
    if (v.is_array()) {
      for (Json& e : v.get_ref<Json::array_t&>()) Fill(e);
    } else if (v.is_object()) {
      for (auto& [k, e] : v.get_ref<Json::object_t&>()) Fill(e);
    }
  }

  // Puts a finished value (of `depth` levels of containers) into the open
  // container or at the root.
  void Place(Json v, int depth) {
    if (open_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = open_.back();
    f.depth = std::max(f.depth, depth + 1);
    if (f.value.is_array()) {
      f.value.get_ref<Json::array_t&>().push_back(std::move(v));
      return;
    }
    auto& o = f.value.get_ref<Json::object_t&>();
    std::string key = std::move(*f.key);
    f.key.reset();
    // A key given again: the last value is read (strict reading refused it
    // already). An anchored container in the value it replaces lives on in
    // closed_ for the aliases of it.
    if (auto i = options_.strict ? std::nullopt : Find(f, key)) {
      (o.begin() + *i)->second = std::move(v);
      return;
    }
    static_cast<Json::object_t::Container&>(o).emplace_back(std::move(key), std::move(v));
    if (!f.positions.empty()) f.positions.emplace(o.back().first, o.size() - 1);
  }

  const YamlReadOptions& options_;
  Json root_;
  std::vector<Frame> open_;
  std::unordered_map<std::string, Anchored> anchors_;
  // The anchored containers in the order they closed, and per container the
  // placeholders of it not yet filled. A placeholder dropped with a value
  // that a repeated key replaced is never filled: its container is then
  // copied where a move would have done.
  std::vector<Json> closed_;
  std::vector<size_t> uses_;
  size_t nodes_ = 0;
  size_t text_bytes_ = 0;
};

// The tree of the first document of `text` (null when it holds none); in
// strict mode the text must hold no other. Further documents are not read
// otherwise.
Json ReadDocument(std::string_view text, const YamlReadOptions& options) {
  EventParser parser(text);
  TreeBuilder builder(options);
  if (!builder.Read(parser)) return nullptr;
  if (options.strict) {
    const yaml_event_t& next = parser.Next();
    if (next.type == YAML_DOCUMENT_START_EVENT) {
      throw Error(fmt::format("yaml: line {}: more than one document", next.start_mark.line + 1));
    }
  }
  return builder.Take();
}

bool PlainKey(const std::string& k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  // Keys that would read back as another type are quoted.
  Json resolved = ResolveYamlScalar(k);
  return resolved.is_string();
}

std::string Scalar(const Json& v) {
  if (v.is_string())
    return JsonQuotedToYaml(v.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (v.is_null()) return "null";
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    if (std::isnan(d)) return ".nan";
  }
  return v.dump();
}

const Shape* FieldShape(const Shape* shape, const std::string& key) {
  if (shape == nullptr || shape->kind != Shape::kObject) {
    if (shape != nullptr && shape->kind == Shape::kMap) return shape->element.get();
    return nullptr;
  }
  for (const auto& [k, s] : shape->fields) {
    if (k == key) return s.get();
  }
  return nullptr;
}

bool Inline(const Json& v) {
  return !(v.is_object() && !v.empty()) && !(v.is_array() && !v.empty());
}

void WriteValue(std::string& out, const Json& v, const Shape* shape, int indent);

void WriteComment(std::string& out, const Shape* shape, int indent) {
  if (shape == nullptr || shape->doc.empty()) return;
  out += fmt::format("{:{}}# {}\n", "", indent, shape->doc);
}

void WriteObject(std::string& out, const Json& v, const Shape* shape, int indent,
                 bool first_inline) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  bool first = true;
  for (const auto& k : keys) {
    const Json& child = v[k];
    const Shape* cs = FieldShape(shape, k);
    std::string key = PlainKey(k) ? k : JsonQuotedToYaml(Json(k).dump());
    bool on_dash_line = first && first_inline;
    if (!on_dash_line) WriteComment(out, cs, indent);
    if (!on_dash_line) out += fmt::format("{:{}}", "", indent);
    first = false;
    if (Inline(child)) {
      out += key + ": " +
             (child.is_object()  ? "{}"
              : child.is_array() ? "[]"
                                 : Scalar(child)) +
             "\n";
    } else {
      out += key + ":\n";
      WriteValue(out, child, cs, indent + 4);
    }
  }
}

void WriteValue(std::string& out, const Json& v, const Shape* shape, int indent) {
  if (v.is_object()) {
    WriteObject(out, v, shape, indent, false);
    return;
  }
  const Shape* element = shape != nullptr ? shape->element.get() : nullptr;
  for (const auto& e : v) {
    out += fmt::format("{:{}}-", "", indent);
    if (Inline(e)) {
      out += " " + (e.is_object() ? "{}" : e.is_array() ? "[]" : Scalar(e)) + "\n";
    } else if (e.is_object() && (element == nullptr || element->kind != Shape::kObject)) {
      out += " ";
      WriteObject(out, e, element, indent + 2, true);
    } else {
      // Documented records start on the next line so that every key keeps
      // its comment.
      out += "\n";
      WriteValue(out, e, element, indent + 2);
    }
  }
}

}  // namespace

Json ResolveYamlScalar(const std::string& s) {
  if (s.empty() || IsNullForm(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (IsDecimalInteger(s)) {
    errno = 0;
    char* end = nullptr;
    if (s[0] == '-') {
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno == 0) return static_cast<int64_t>(v);
    } else {
      unsigned long long v = std::strtoull(s.c_str(), &end, 10);
      if (errno == 0) {
        if (v <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<int64_t>(v);
        return static_cast<uint64_t>(v);
      }
    }
    return s;  // out of range: keep the text
  }
  if (IsPrefixedInteger(s, "0x", IsHexDigit))
    return static_cast<int64_t>(std::strtoll(s.c_str() + 2, nullptr, 16));
  if (IsPrefixedInteger(s, "0o", IsOctalDigit))
    return static_cast<int64_t>(std::strtoll(s.c_str() + 2, nullptr, 8));
  if (IsDecimalNumber(s)) return std::strtod(s.c_str(), nullptr);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  return s;
}

Json YamlToJson(std::string_view text, const YamlReadOptions& options) {
  if (text.size() > options.limits.max_input_bytes) {
    throw Error(fmt::format("yaml: input of {} bytes is larger than the limit of {} bytes",
                            text.size(), options.limits.max_input_bytes));
  }
  return ReadDocument(text, options);
}

std::string JsonQuotedToYaml(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (size_t i = 0; i < json_text.size(); ++i) {
    const auto c = static_cast<unsigned char>(json_text[i]);
    const auto next = [&](size_t n) {
      return i + n < json_text.size() ? static_cast<unsigned char>(json_text[i + n]) : 0;
    };
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      out += fmt::format("\\u{:04x}", next(1));
      i += 1;
    } else if (c == 0xef && next(1) == 0xbf && (next(2) == 0xbe || next(2) == 0xbf)) {
      out += next(2) == 0xbe ? "\\ufffe" : "\\uffff";
      i += 2;
    } else {
      out += json_text[i];
    }
  }
  return out;
}

std::string JsonToYaml(const Json& tree, const Shape* shape) {
  std::string out;
  if (Inline(tree)) {
    return (tree.is_object() ? "{}" : tree.is_array() ? "[]" : Scalar(tree)) + "\n";
  }
  WriteValue(out, tree, shape, 0);
  return out;
}

}  // namespace sentrel
