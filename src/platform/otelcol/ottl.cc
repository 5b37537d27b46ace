/*
 * Turns the text of a condition or an edit statement into a checked tree and runs it against
 * telemetry protobufs. Lex makes the token list, Parser with ParseOr, ParseAnd and ParseTerm
 * builds Nodes or an Impl from it, and Eval and Execute later work on the messages an Env points
 * to. Values travel between messages, literals and comparisons as the Value variant, where
 * monostate is nil. Paths, keys and patterns are checked while parsing, so running relies on what
 * Parse established. The context given to Parse is kept and decides which map `attributes` means
 * at run time.
 */
#include "platform/otelcol/ottl.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <variant>
#include <vector>

#include "base/text.h"

namespace sentrel::platform::otelcol::ottl {

namespace otlp_common = ::opentelemetry::proto::common::v1;
namespace {

using KVs = google::protobuf::RepeatedPtrField<otlp_common::KeyValue>;
using Value = std::variant<std::monostate, bool, int64_t, double, std::string>;

std::string_view ContextName(ContextKind k) {
  switch (k) {
    case ContextKind::kResource:
      return "resource";
    case ContextKind::kScope:
      return "scope";
    case ContextKind::kMetric:
      return "metric";
    case ContextKind::kDataPoint:
      return "datapoint";
  }
  // Not reached for the kinds listed above; it gives the function a result on every path.
  return "?";
}

// ---- tokens ----

enum class Tok {
  kIdent,
  kString,
  kNumber,
  kLBracket,
  kRBracket,
  kLParen,
  kRParen,
  kComma,
  kEq,
  kNe,
  // Lex puts exactly one of these last, and Parser depends on it to stop there.
  kEnd
};

struct Token {
  Tok kind;
  std::string text;  // identifiers and numbers as written, texts unquoted
};

// Scans left to right and throws at the first byte that starts no token, giving its offset. The
// order of the tests matters: digits also count as identifier characters, so numbers must be tried
// before identifiers.
std::vector<Token> Lex(std::string_view s) {
  // Checked before scanning, which bounds the number of tokens and the length of an `and` or `or`
  // chain.
  if (s.size() > kMaxTextBytes) {
    throw Error(fmt::format("statement longer than the limit of {} bytes", kMaxTextBytes));
  }
  std::vector<Token> out;
  size_t i = 0;
  // A dot is part of an identifier, so `resource.attributes` arrives as one token and ParsePath
  // can compare it whole.
  auto ident_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  };
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      // A backslash in the last byte moves j one past the size, hence >= and not ==.
      if (j >= s.size()) throw Error(fmt::format("unterminated text at offset {}", i));
      auto text = Unquote(s.substr(i, j - i + 1));
      if (!text) throw Error(fmt::format("malformed text at offset {}", i));
      out.push_back({Tok::kString, *text});
      i = j + 1;
      continue;
    }
    // A sign belongs to a number only when a digit follows; otherwise it ends as an unexpected
    // character in the switch below.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        ((c == '-' || c == '+') && i + 1 < s.size() &&
         std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i + 1;
      // Takes in more than a number may hold, so `12ab` stays one token that ParseOperand rejects
      // as malformed. A sign is taken only after e or E: `1e-5` is one token, while `1-5` splits
      // into `1` and `-5`.
      while (j < s.size() &&
             (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.' ||
              ((s[j] == '-' || s[j] == '+') && (s[j - 1] == 'e' || s[j - 1] == 'E'))))
        ++j;
      out.push_back({Tok::kNumber, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (ident_char(c)) {
      size_t j = i;
      while (j < s.size() && ident_char(s[j])) ++j;
      out.push_back({Tok::kIdent, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    // A lone `=`, like a lone `!` below, passes on to the switch and is refused there.
    if (c == '=' && i + 1 < s.size() && s[i + 1] == '=') {
      out.push_back({Tok::kEq, "=="});
      i += 2;
      continue;
    }
    if (c == '!' && i + 1 < s.size() && s[i + 1] == '=') {
      out.push_back({Tok::kNe, "!="});
      i += 2;
      continue;
    }
    Tok k;
    switch (c) {
      case '[':
        k = Tok::kLBracket;
        break;
      case ']':
        k = Tok::kRBracket;
        break;
      case '(':
        k = Tok::kLParen;
        break;
      case ')':
        k = Tok::kRParen;
        break;
      case ',':
        k = Tok::kComma;
        break;
      default:
        throw Error(fmt::format("unexpected character {:?} at offset {}", std::string(1, c), i));
    }
    out.push_back({k, std::string(1, c)});
    ++i;
  }
  out.push_back({Tok::kEnd, ""});
  return out;
}

// ---- paths ----

enum class Target { kOwnAttributes, kResourceAttributes, kMetricName, kScopeName };

// Built by ParsePath, which sets a key only on the two attribute targets. Without a key such a
// path means the whole map.
struct Path {
  Target target;
  std::optional<std::string> key;  // attributes["key"]
  // The path with its key quoted again, for error messages; lookups use target and key.
  std::string text;
};

// Picks the map a path refers to. Null means that Env lacks the message or that the context has no
// attributes of its own, and callers must test for it.
KVs* AttributesOf(const Env& env, Target t, ContextKind ctx) {
  if (t == Target::kResourceAttributes) {
    return env.resource ? env.resource->mutable_attributes() : nullptr;
  }
  switch (ctx) {
    case ContextKind::kResource:
      return env.resource ? env.resource->mutable_attributes() : nullptr;
    case ContextKind::kScope:
      return env.scope ? env.scope->mutable_attributes() : nullptr;
    case ContextKind::kDataPoint:
      return env.point_attributes;
    // ParsePath refuses `attributes` in this context, so a parsed path does not lead here.
    case ContextKind::kMetric:
      return nullptr;
  }
  return nullptr;
}

// Bytes and texts both become std::string, so a bytes value that `set` copies is written back as a
// string value. Arrays and maps are flattened to their debug text, and an unset value reads as
// nil.
Value FromAny(const otlp_common::AnyValue& v) {
  switch (v.value_case()) {
    case otlp_common::AnyValue::kStringValue:
      return v.string_value();
    case otlp_common::AnyValue::kBoolValue:
      return v.bool_value();
    case otlp_common::AnyValue::kIntValue:
      return v.int_value();
    case otlp_common::AnyValue::kDoubleValue:
      return v.double_value();
    case otlp_common::AnyValue::kBytesValue:
      return v.bytes_value();
    case otlp_common::AnyValue::kArrayValue:
    case otlp_common::AnyValue::kKvlistValue:
      return v.ShortDebugString();
    case otlp_common::AnyValue::VALUE_NOT_SET:
      return std::monostate{};
  }
  return std::monostate{};
}

// A variant holds one alternative, so at most one setter below runs. Nil matches none and would
// leave the value unset; Execute returns before that.
void ToAny(const Value& v, otlp_common::AnyValue* out) {
  out->Clear();
  if (auto* b = std::get_if<bool>(&v)) out->set_bool_value(*b);
  if (auto* i = std::get_if<int64_t>(&v)) out->set_int_value(*i);
  if (auto* d = std::get_if<double>(&v)) out->set_double_value(*d);
  if (auto* s = std::get_if<std::string>(&v)) out->set_string_value(*s);
}

// Either a path, read anew on each Get, or a fixed literal. A default-built operand has no path
// and a monostate literal, which is exactly nil.
struct Operand {
  std::optional<Path> path;
  Value literal;

  // Never throws for absent data: a null Env member, a missing key and a map path without a key
  // all read as nil. If a key occurs twice, the first entry wins.
  Value Get(const Env& env, ContextKind ctx) const {
    if (!path) return literal;
    switch (path->target) {
      case Target::kMetricName:
        return env.metric ? Value(env.metric->name()) : Value();
      case Target::kScopeName:
        return env.scope ? Value(env.scope->name()) : Value();
      case Target::kOwnAttributes:
      case Target::kResourceAttributes: {
        KVs* attrs = AttributesOf(env, path->target, ctx);
        if (!attrs || !path->key) return std::monostate{};
        for (const auto& kv : *attrs) {
          if (kv.key() == *path->key) return FromAny(kv.value());
        }
        return std::monostate{};
      }
    }
    return std::monostate{};
  }
};

// Booleans are left out on purpose of the comparison rules: `true == 1` finds no number on the
// left and ends up false.
std::optional<double> AsNumber(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

// The whole text must be a number: "0" gives 0, while "3 GB", " 3" and the empty text give
// nothing. std::from_chars also refuses a leading plus and ignores the locale.
std::optional<double> TextAsNumber(const std::string& s) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

// Tries the rules in order: nil, two numbers, a text against a number, then plain equality. With
// "0" and 0 the text parses to 0 and they match; "lo" does not parse, so it differs from any
// number.
bool Equal(const Value& a, const Value& b) {
  bool a_nil = std::holds_alternative<std::monostate>(a);
  bool b_nil = std::holds_alternative<std::monostate>(b);
  if (a_nil || b_nil) return a_nil && b_nil;
  auto na = AsNumber(a), nb = AsNumber(b);
  if (na && nb) return *na == *nb;
  auto* sa = std::get_if<std::string>(&a);
  auto* sb = std::get_if<std::string>(&b);
  if (sa && nb) {
    auto n = TextAsNumber(*sa);
    return n && *n == *nb;
  }
  if (sb && na) {
    auto n = TextAsNumber(*sb);
    return n && *n == *na;
  }
  // Both sides are now texts, booleans or a mix that has no common reading. Variants holding
  // different alternatives are unequal, and two texts compare byte by byte, so "0" differs from
  // "0.0".
  return a == b;
}

// ---- parser ----

class Parser {
 public:
  // Tokens own their text, so the source view is not needed once construction is done. Lex errors
  // surface here.
  Parser(std::string_view text, ContextKind ctx) : tokens_(Lex(text)), ctx_(ctx) {}

  const Token& Peek() const { return tokens_[pos_]; }
  // Returns a copy and stays on the end token once it is reached, so Peek is valid however often
  // Next is called.
  Token Next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  bool At(Tok k) const { return Peek().kind == k; }
  bool AtIdent(std::string_view word) const { return At(Tok::kIdent) && Peek().text == word; }
  void Expect(Tok k, std::string_view what) {
    if (!At(k)) throw Error(fmt::format("expected {} but found {}", what, Describe(Peek())));
    Next();
  }
  static std::string Describe(const Token& t) {
    if (t.kind == Tok::kEnd) return "the end";
    if (t.kind == Tok::kString) return fmt::format("text {:?}", t.text);
    return fmt::format("{:?}", t.text);
  }
  void ExpectEnd() {
    if (!At(Tok::kEnd)) throw Error(fmt::format("unexpected {}", Describe(Peek())));
  }
  ContextKind ctx() const { return ctx_; }

  // A path starting at the identifier just read.
  Path ParsePath(const std::string& ident) {
    Path p;
    p.text = ident;
    // The target has no value until a branch below sets it; the check on ok keeps an unset one
    // from being used.
    bool ok = false;
    if (ident == "attributes" && ctx_ != ContextKind::kMetric) {
      p.target = Target::kOwnAttributes;
      ok = true;
    } else if (ident == "resource.attributes") {
      p.target = Target::kResourceAttributes;
      ok = true;
    } else if (ident == "metric.name" &&
               (ctx_ == ContextKind::kMetric || ctx_ == ContextKind::kDataPoint)) {
      p.target = Target::kMetricName;
      ok = true;
    } else if (ident == "name" && ctx_ == ContextKind::kMetric) {
      p.target = Target::kMetricName;
      ok = true;
    } else if (ident == "name" && ctx_ == ContextKind::kScope) {
      p.target = Target::kScopeName;
      ok = true;
    } else if (ident == "instrumentation_scope.name" && ctx_ != ContextKind::kResource) {
      p.target = Target::kScopeName;
      ok = true;
    }
    if (!ok) {
      throw Error(fmt::format("unknown path {:?} in context {}", ident, ContextName(ctx_)));
    }
    if (At(Tok::kLBracket)) {
      // Names are single values, so `metric.name["a"]` is refused rather than having its key
      // ignored.
      if (p.target != Target::kOwnAttributes && p.target != Target::kResourceAttributes) {
        throw Error(fmt::format("path {:?} takes no key", ident));
      }
      Next();
      if (!At(Tok::kString)) throw Error(fmt::format("the key of {:?} must be a text", ident));
      p.key = Next().text;
      p.text += fmt::format("[{:?}]", *p.key);
      Expect(Tok::kRBracket, "\"]\"");
    }
    return p;
  }

  // Consumes one value and leaves the parser on the token after it. An identifier is tried as nil,
  // then as a boolean, then as a path.
  Operand ParseOperand() {
    Token t = Next();
    Operand o;
    switch (t.kind) {
      case Tok::kString:
        o.literal = t.text;
        return o;
      case Tok::kNumber: {
        int64_t i = 0;
        // Integers come first so that they keep their type. `3.0` stops at the dot and falls
        // through to double, as does an integer too large for int64_t.
        auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), i);
        if (ec == std::errc() && p == t.text.data() + t.text.size()) {
          o.literal = i;
          return o;
        }
        // The plus is cut off because from_chars does not accept one. `+5` therefore also takes
        // this route and becomes the double 5.
        auto d = TextAsNumber(t.text[0] == '+' ? t.text.substr(1) : t.text);
        if (!d) throw Error(fmt::format("malformed number {:?}", t.text));
        o.literal = *d;
        return o;
      }
      case Tok::kIdent:
        if (t.text == "nil") return o;
        if (t.text == "true" || t.text == "false") {
          o.literal = t.text == "true";
          return o;
        }
        // IsMatch is handled in ParseTerm as a condition of its own, so a call in the place of a
        // value is refused whatever its name.
        if (At(Tok::kLParen)) throw Error(fmt::format("unknown converter {:?}", t.text));
        o.path = ParsePath(t.text);
        return o;
      default:
        throw Error(fmt::format("expected a value but found {}", Describe(t)));
    }
  }

  // Never empty, because Lex adds the end token even for an empty text. ParseTerm reads this list
  // and pos_ directly to look one token ahead.
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  ContextKind ctx_;
};

}  // namespace

// Exact, case-sensitive match on the same names that ContextName returns.
ContextKind ParseContextKind(std::string_view name) {
  if (name == "resource") return ContextKind::kResource;
  if (name == "scope") return ContextKind::kScope;
  if (name == "metric") return ContextKind::kMetric;
  if (name == "datapoint") return ContextKind::kDataPoint;
  throw Error(fmt::format("unknown context {:?}", std::string(name)));
}

// ---- conditions ----

struct Condition::Node {
  // Decides which other fields count: children for kAnd and kOr, left and right for kEq and kNe,
  // left and re for kIsMatch, literal for kLiteral. It has no default, so whoever creates a node
  // must set it.
  enum Kind { kAnd, kOr, kEq, kNe, kIsMatch, kLiteral } kind;
  std::vector<std::unique_ptr<Node>> children;
  Operand left, right;
  std::unique_ptr<RE2> re;
  bool literal = false;

  // Walks the tree and stops at the first child that settles an `and` or an `or`. The context must
  // be the one used for parsing, since it selects the map behind `attributes`.
  bool Eval(const Env& env, ContextKind ctx) const {
    switch (kind) {
      case kAnd:
        for (const auto& c : children) {
          if (!c->Eval(env, ctx)) return false;
        }
        return true;
      case kOr:
        for (const auto& c : children) {
          if (c->Eval(env, ctx)) return true;
        }
        return false;
      case kEq:
        return Equal(left.Get(env, ctx), right.Get(env, ctx));
      // The exact negation of kEq, so a missing attribute satisfies `!= "x"`: nil is not equal to
      // a text.
      case kNe:
        return !Equal(left.Get(env, ctx), right.Get(env, ctx));
      case kIsMatch: {
        Value v = left.Get(env, ctx);
        std::string text;
        // Texts match as they are and integers by their decimal form. Nil, booleans and doubles
        // never match, not even against `.*`.
        if (auto* s = std::get_if<std::string>(&v)) {
          text = *s;
        } else if (auto* i = std::get_if<int64_t>(&v)) {
          text = std::to_string(*i);
        } else {
          return false;
        }
        // Searches for the pattern anywhere in the text; a pattern that must cover all of it needs
        // its own `^` and `$`.
        return RE2::PartialMatch(text, *re);
      }
      case kLiteral:
        return literal;
    }
    return false;
  }
};

namespace {

// RE2 reports a bad pattern through ok() and not by throwing, so it is turned into an Error here
// and later matches can use the object unchecked.
std::unique_ptr<RE2> Compile(const std::string& pattern) {
  RE2::Options opts;
  // The caller gets the reason in the Error, so RE2 need not log it as well.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) {
    throw Error(fmt::format("invalid regular expression {:?}: {}", pattern, re->error()));
  }
  return re;
}

using Node = Condition::Node;

// Declared ahead because a parenthesis in ParseTerm leads back to ParseOr.
std::unique_ptr<Node> ParseOr(Parser& p, int depth);

// Parses the smallest unit of a condition: a parenthesised condition, an IsMatch call, a
// comparison or a bare boolean.
std::unique_ptr<Node> ParseTerm(Parser& p, int depth) {
  if (p.At(Tok::kLParen)) {
    // Only parentheses raise the depth, and this bounds the recursion of the parser. At the top
    // level depth is 0, so 32 nested levels pass and the 33rd throws.
    if (depth >= kMaxDepth) {
      throw Error(fmt::format("condition nested deeper than {} levels", kMaxDepth));
    }
    p.Next();
    auto n = ParseOr(p, depth + 1);
    p.Expect(Tok::kRParen, "\")\"");
    return n;
  }
  // Looking one token ahead stays in range: the current token is an identifier, so at least the
  // end token follows it.
  if (p.At(Tok::kIdent) && p.tokens_[p.pos_ + 1].kind == Tok::kLParen) {
    std::string fn = p.Next().text;
    if (fn != "IsMatch") throw Error(fmt::format("unknown converter {:?}", fn));
    p.Next();
    auto n = std::make_unique<Node>();
    n->kind = Node::kIsMatch;
    n->left = p.ParseOperand();
    p.Expect(Tok::kComma, "\",\"");
    if (!p.At(Tok::kString)) throw Error("the pattern of IsMatch must be a text");
    n->re = Compile(p.Next().text);
    p.Expect(Tok::kRParen, "\")\"");
    return n;
  }
  Operand left = p.ParseOperand();
  if (!p.At(Tok::kEq) && !p.At(Tok::kNe)) {
    // `true` or `false` alone is a full condition. Any other value, a path included, needs a
    // comparison after it.
    if (!left.path) {
      if (auto* b = std::get_if<bool>(&left.literal)) {
        auto n = std::make_unique<Node>();
        n->kind = Node::kLiteral;
        n->literal = *b;
        return n;
      }
    }
    throw Error(fmt::format("expected \"==\" or \"!=\" but found {}", Parser::Describe(p.Peek())));
  }
  auto n = std::make_unique<Node>();
  n->kind = p.Next().kind == Tok::kEq ? Node::kEq : Node::kNe;
  n->left = std::move(left);
  n->right = p.ParseOperand();
  return n;
}

// Binds tighter than `or`, since ParseOr calls it for each of its parts: `a or b and c` groups as
// `a or (b and c)`. A single term is returned without a wrapping node.
std::unique_ptr<Node> ParseAnd(Parser& p, int depth) {
  auto first = ParseTerm(p, depth);
  if (!p.AtIdent("and")) return first;
  auto n = std::make_unique<Node>();
  n->kind = Node::kAnd;
  n->children.push_back(std::move(first));
  while (p.AtIdent("and")) {
    p.Next();
    n->children.push_back(ParseTerm(p, depth));
  }
  return n;
}

// A chain becomes one node with a flat list of children, so `a or b or c` has three children and a
// long chain does not deepen the tree.
std::unique_ptr<Node> ParseOr(Parser& p, int depth) {
  auto first = ParseAnd(p, depth);
  if (!p.AtIdent("or")) return first;
  auto n = std::make_unique<Node>();
  n->kind = Node::kOr;
  n->children.push_back(std::move(first));
  while (p.AtIdent("or")) {
    p.Next();
    n->children.push_back(ParseAnd(p, depth));
  }
  return n;
}

}  // namespace

// Defined here and not in the header because unique_ptr needs the complete Node to destroy it.
Condition::~Condition() = default;
Condition::Condition(Condition&&) noexcept = default;
Condition& Condition::operator=(Condition&&) noexcept = default;

Condition Condition::Parse(std::string_view text, ContextKind context) {
  try {
    Parser p(text, context);
    Condition c;
    c.root_ = ParseOr(p, 0);
    c.context_ = context;
    // Without this check, text left over after a valid condition would be dropped silently.
    p.ExpectEnd();
    return c;
  } catch (const std::exception& e) {
    // Puts the whole source text in front of the cause, so a caller with many conditions can tell
    // which one failed.
    throw Error(fmt::format("condition {:?}: {}", std::string(text), e.what()));
  }
}

// Needs a condition that came from Parse; one that has been moved from holds a null root_.
bool Condition::Eval(const Env& env) const { return root_->Eval(env, context_); }

// ---- statements ----

struct Statement::Impl {
  // Selects the field that holds the second argument: key for kDeleteKey, re for
  // kDeleteMatchingKeys, keep for kKeepKeys and value for kSet.
  enum Kind { kDeleteKey, kDeleteMatchingKeys, kKeepKeys, kSet } kind;
  ContextKind ctx;
  Path target;
  std::string key;
  std::unique_ptr<RE2> re;
  std::vector<std::string> keep;
  Operand value;
  std::optional<Condition> where;
};

Statement::~Statement() = default;
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;

// Reads the editor name, the target path, one argument that depends on the editor, and an optional
// `where`. Execute relies on the target checks made here.
Statement Statement::Parse(std::string_view text, ContextKind context) {
  try {
    Parser p(text, context);
    if (!p.At(Tok::kIdent)) throw Error("a statement starts with an editor");
    std::string fn = p.Next().text;
    auto impl = std::make_unique<Impl>();
    impl->ctx = context;
    if (fn == "delete_key") {
      impl->kind = Impl::kDeleteKey;
    } else if (fn == "delete_matching_keys") {
      impl->kind = Impl::kDeleteMatchingKeys;
    } else if (fn == "keep_keys") {
      impl->kind = Impl::kKeepKeys;
    } else if (fn == "set") {
      impl->kind = Impl::kSet;
    } else {
      throw Error(fmt::format("unknown function {:?}", fn));
    }
    p.Expect(Tok::kLParen, "\"(\"");
    if (!p.At(Tok::kIdent)) throw Error(fmt::format("{} needs a path first", fn));
    impl->target = p.ParsePath(p.Next().text);
    bool map_target = impl->target.target == Target::kOwnAttributes ||
                      impl->target.target == Target::kResourceAttributes;
    // The deleting editors work on a whole map, so `delete_key(attributes["a"], "b")` and a name
    // as target are refused.
    if (impl->kind != Impl::kSet && (!map_target || impl->target.key)) {
      throw Error(fmt::format("{} needs an attributes map, not {:?}", fn, impl->target.text));
    }
    // This is what allows Execute to dereference the key of a map target without a check.
    if (impl->kind == Impl::kSet && map_target && !impl->target.key) {
      throw Error("set needs an attribute key");
    }
    p.Expect(Tok::kComma, "\",\"");
    switch (impl->kind) {
      case Impl::kDeleteKey:
        if (!p.At(Tok::kString)) throw Error("the key of delete_key must be a text");
        impl->key = p.Next().text;
        break;
      case Impl::kDeleteMatchingKeys:
        if (!p.At(Tok::kString)) throw Error("the pattern of delete_matching_keys must be a text");
        impl->re = Compile(p.Next().text);
        break;
      case Impl::kKeepKeys:
        p.Expect(Tok::kLBracket, "\"[\"");
        // An empty list and a comma before the closing bracket are both accepted. With an empty
        // list, Execute removes every attribute.
        while (!p.At(Tok::kRBracket)) {
          if (!p.At(Tok::kString)) throw Error("keep_keys takes a list of texts");
          impl->keep.push_back(p.Next().text);
          if (!p.At(Tok::kComma)) break;
          p.Next();
        }
        p.Expect(Tok::kRBracket, "\"]\"");
        break;
      case Impl::kSet:
        impl->value = p.ParseOperand();
        break;
    }
    p.Expect(Tok::kRParen, "\")\"");
    if (p.AtIdent("where")) {
      p.Next();
      Condition c;
      // Continues on the same token stream, so the condition shares the statement's context and
      // ExpectEnd below covers both.
      c.root_ = ParseOr(p, 0);
      c.context_ = context;
      impl->where = std::move(c);
    }
    p.ExpectEnd();
    Statement s;
    s.impl_ = std::move(impl);
    return s;
  } catch (const std::exception& e) {
    throw Error(fmt::format("statement {:?}: {}", std::string(text), e.what()));
  }
}

// Evaluates `where` before any edit, so the condition sees the data as it was. Messages missing
// from Env make the statement a no-op and not an error.
void Statement::Execute(const Env& env) const {
  const Impl& s = *impl_;
  if (s.where && !s.where->Eval(env)) return;
  if (s.kind == Impl::kSet) {
    // A copy, so it stays valid while the map it may have been read from is changed below.
    Value v = s.value.Get(env, s.ctx);
    switch (s.target.target) {
      case Target::kMetricName:
        if (env.metric) {
          // A name is a string field; a value of any other type, nil included, leaves it as it
          // was.
          if (auto* t = std::get_if<std::string>(&v)) env.metric->set_name(*t);
        }
        return;
      case Target::kScopeName:
        if (env.scope) {
          if (auto* t = std::get_if<std::string>(&v)) env.scope->set_name(*t);
        }
        return;
      case Target::kOwnAttributes:
      case Target::kResourceAttributes:
        break;
    }
    KVs* attrs = AttributesOf(env, s.target.target, s.ctx);
    if (!attrs || std::holds_alternative<std::monostate>(v)) return;  // set to nil: no change
    // Overwrites the first entry with this key in place, which keeps its position; a new key goes
    // to the end.
    for (auto& kv : *attrs) {
      if (kv.key() == *s.target.key) {
        ToAny(v, kv.mutable_value());
        return;
      }
    }
    auto* kv = attrs->Add();
    kv->set_key(*s.target.key);
    ToAny(v, kv->mutable_value());
    return;
  }
  KVs* attrs = AttributesOf(env, s.target.target, s.ctx);
  if (!attrs) return;
  // Returns true for an entry that has to go. The kSet case only completes the switch, as that
  // kind has returned above.
  auto drop = [&](const otlp_common::KeyValue& kv) {
    switch (s.kind) {
      case Impl::kDeleteKey:
        return kv.key() == s.key;
      case Impl::kDeleteMatchingKeys:
        return RE2::PartialMatch(kv.key(), *s.re);
      case Impl::kKeepKeys:
        return std::find(s.keep.begin(), s.keep.end(), kv.key()) == s.keep.end();
      case Impl::kSet:
        return false;
    }
    return false;
  };
  // Moves the kept entries to the front in their old order, with out counting them. For a, b, c
  // without b: a stays, c swaps with b to give a, c, b, and out ends at 2.
  int out = 0;
  for (int i = 0; i < attrs->size(); ++i) {
    if (!drop(attrs->Get(i))) {
      if (out != i) attrs->SwapElements(out, i);
      ++out;
    }
  }
  // Cuts off the dropped entries gathered at the tail; the count is 0 when all were kept.
  attrs->DeleteSubrange(out, attrs->size() - out);
}

}  // namespace sentrel::platform::otelcol::ottl
