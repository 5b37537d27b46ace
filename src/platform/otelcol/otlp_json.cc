/*
 * Reads an OTLP JSON request once, left to right, and writes protobuf wire bytes as it goes,
 * without building a JSON tree or a message object. OtlpJsonToProto picks the root descriptor and
 * hands the text to a Transcoder. There Message, Field and Single call one another down the nested
 * objects, looking up keys in a table of descriptors shared by all calls, while a read position
 * and an output buffer carry the state between them. A message's length is unknown until its body
 * is written, so it is put in afterwards. The status functions at the end write their small
 * replies by hand, apart from the Transcoder.
 */
#include "platform/otelcol/otlp_json.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "base/text.h"
#include "platform/otelcol/otlp_decode.h"

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;

namespace otlp_logs = ::opentelemetry::proto::logs::v1;
namespace {

namespace pb = ::google::protobuf;
using FD = pb::FieldDescriptor;

// protobuf parses no deeper.
constexpr int kMaxMessageDepth = 100;

// Every type reachable from the two roots, each with its fields by JSON name
// and by declared name, made once.
class JsonNames {
 public:
  JsonNames() {
    Add(otlp_metrics::MetricsData::descriptor());
    Add(otlp_logs::LogsData::descriptor());
  }
  // The type must be one that Add has reached, or at() throws. Message keeps to this, since it
  // gets either a root or the message type of a field found here. A null result means an unknown
  // key, which the caller skips.
  const FD* Find(const pb::Descriptor* d, std::string_view key) const {
    const auto& fields = by_type_.at(d);
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : it->second;
  }

 private:
  void Add(const pb::Descriptor* d) {
    // Types can contain themselves, as AnyValue does through ArrayValue. The entry made on the
    // next line, before the recursion, is what ends such a cycle.
    if (by_type_.count(d)) return;
    auto& fields = by_type_[d];
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      fields.emplace(f->json_name(), f);
      // For a name such as "key" both spellings are equal; emplace then keeps the first entry and
      // this one does nothing.
      fields.emplace(f->name(), f);
    }
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->message_type()) Add(d->field(i)->message_type());
    }
  }
  // std::less<> lets Find look up a string_view without making a std::string of it.
  std::map<const pb::Descriptor*, std::map<std::string, const FD*, std::less<>>> by_type_;
};

const JsonNames& Names() {
  // The language makes a function's static once even when several threads arrive together, and the
  // table is const from then on.
  static const JsonNames names;
  return names;
}

// OTLP writes these bytes fields in hex.
bool IsId(const FD& f) {
  // Compares the declared name, so the answer is the same whether the sender wrote "traceId" or
  // "trace_id".
  return f.type() == FD::TYPE_BYTES &&
         (f.name() == "trace_id" || f.name() == "span_id" || f.name() == "parent_span_id");
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes both alphabets, even mixed in one string. '=' is no digit here, so Base64 has to strip the
// padding first.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Good for one Run, which moves the output away. The input is held as a view, so its text must
// outlive the object. Between calls pos_ stands just after the last token read.
class Transcoder {
 public:
  Transcoder(std::string_view in, size_t max_bytes) : in_(in), max_(max_bytes) {}

  std::string Run(const pb::Descriptor* root) {
    // The root object is itself the first level of JSON nesting and the first message.
    Message(root, 1, 1);
    Space();
    if (pos_ != in_.size()) Fail("text after the request");
    return std::move(out_);
  }

 private:
  // Reports pos_, which is where reading stopped and may lie behind the token at fault. As it does
  // not return, the code after a failed check can rely on that check.
  [[noreturn]] void Fail(std::string_view what) const {
    throw Error(fmt::format("invalid OTLP JSON at byte {}: {}", pos_, what));
  }

  void Space() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // '\0' stands for the end of the input. A NUL byte in the text looks the same, but neither
  // matches a character that a caller expects, so both end in an error.
  char Peek() {
    Space();
    return pos_ < in_.size() ? in_[pos_] : '\0';
  }
  void Expect(char c) {
    if (Peek() != c) Fail(fmt::format("expected '{}'", c));
    ++pos_;
  }
  bool Literal(std::string_view word) {
    Space();
    // substr cuts off at the end of the input, so a short rest just compares unequal. Only the
    // prefix is compared: in "truex" the word matches, and the 'x' fails at the caller's next
    // check for a comma or bracket.
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  static void CheckNesting(int nesting) {
    if (nesting > kMaxJsonNesting) {
      throw Error(fmt::format("invalid OTLP JSON: nested deeper than {} levels", kMaxJsonNesting));
    }
  }

  // Walks the members of an object: `member` gets each key and reads its
  // value.
  template <typename Member>
  void Members(int nesting, Member member) {
    // Checked before going down, since each level of JSON is also a level of recursion on the
    // stack.
    CheckNesting(nesting);
    Expect('{');
    if (Peek() == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      // Also what refuses a trailing comma: after ',' the loop comes back here and wants another
      // name, not '}'.
      if (Peek() != '"') Fail("expected a member name");
      std::string key = String();
      Expect(':');
      member(key);
      char c = Peek();
      // Steps before checking. At the end of the input pos_ passes the size by one, but c is then
      // '\0' and Fail does no more than print pos_.
      ++pos_;
      if (c == '}') return;
      if (c != ',') Fail("expected ',' or '}'");
    }
  }
  template <typename Element>
  void Elements(int nesting, Element element) {
    CheckNesting(nesting);
    Expect('[');
    if (Peek() == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      // Has to consume exactly one value. None of the readers passed in accepts ']', so "[1,]"
      // fails inside this call.
      element();
      char c = Peek();
      ++pos_;
      if (c == ']') return;
      if (c != ',') Fail("expected ',' or ']'");
    }
  }

  // `nesting` counts JSON arrays and objects, `depth` counts messages. In {"resourceLogs":[{}]}
  // the root is at 1 and 1, the array at nesting 2, and the inner object at nesting 3 but depth 2.
  void Message(const pb::Descriptor* d, int nesting, int depth) {
    if (depth > kMaxMessageDepth) {
      throw Error(
          fmt::format("invalid OTLP JSON: messages nested deeper than {}", kMaxMessageDepth));
    }
    Members(nesting, [&](const std::string& key) {
      const FD* f = Names().Find(d, key);
      if (f) {
        Field(*f, nesting, depth);
      } else {
        Skip(nesting + 1);
      }
    });
  }

  void Field(const FD& f, int nesting, int depth) {
    // Covers a null in place of the whole field, repeated or not. Elements of an array do not pass
    // here, so a null among them is refused.
    if (Literal("null")) return;
    if (!f.is_repeated()) return Single(f, nesting, depth);
    // Strings, bytes and messages carry a length of their own and cannot be packed; numbers, bools
    // and enums go into one run under a single tag.
    bool packed = f.cpp_type() != FD::CPPTYPE_MESSAGE && f.cpp_type() != FD::CPPTYPE_STRING;
    // tag_at is the way back if the array turns out empty; start marks the first byte after the
    // tag, where Close later puts the length.
    size_t tag_at = out_.size(), start = 0;
    if (packed) {
      Tag(f.number(), 2);
      start = out_.size();
    }
    Elements(nesting + 1, [&] {
      if (packed) {
        Scalar(f);
      } else {
        Single(f, nesting + 1, depth);
      }
    });
    if (!packed) return;
    if (out_.size() == start) {
      // An empty array leaves no trace, so the tag already written is taken back.
      out_.resize(tag_at);
    } else {
      Close(start);
    }
  }

  void Single(const FD& f, int nesting, int depth) {
    switch (f.cpp_type()) {
      case FD::CPPTYPE_MESSAGE: {
        Tag(f.number(), 2);
        size_t start = out_.size();
        Message(f.message_type(), nesting + 1, depth + 1);
        // Runs for an empty object too and writes length 0, so "value":{} still gives a present,
        // empty message.
        Close(start);
        return;
      }
      case FD::CPPTYPE_STRING: {
        if (Peek() != '"') Fail("expected a string");
        // Decoded in full before the tag is written, because the length in front must count the
        // decoded bytes, not the JSON text.
        std::string s = String();
        if (f.type() == FD::TYPE_BYTES) {
          s = IsId(f) ? Hex(s) : Base64(s);
        } else if (!IsValidUTF8(s)) {
          // String copies bytes from 0x80 up unchecked, and protobuf's parser refuses a proto3
          // string that is not UTF-8. Checking here gives the sender an error with an offset.
          Fail("a string that is not UTF-8");
        }
        Tag(f.number(), 2);
        Varint(s.size());
        Append(s);
        return;
      }
      default:
        // Zero and false are written out like other values. In a oneof or an optional field that
        // is what tells "intValue":0 from no value at all.
        Tag(f.number(), WireType(f));
        Scalar(f);
        return;
    }
  }

  // The wire type for fields that Scalar writes: 1 is eight bytes, 5 is four bytes, 0 is a varint.
  // Length-delimited fields get their 2 directly in Single.
  static int WireType(const FD& f) {
    switch (f.type()) {
      case FD::TYPE_DOUBLE:
      case FD::TYPE_FIXED64:
      case FD::TYPE_SFIXED64:
        return 1;
      case FD::TYPE_FLOAT:
      case FD::TYPE_FIXED32:
      case FD::TYPE_SFIXED32:
        return 5;
      default:
        return 0;
    }
  }

  // One value of a numeric, bool or enum field, without its tag.
  void Scalar(const FD& f) {
    switch (f.type()) {
      case FD::TYPE_BOOL:
        if (Literal("true")) return Varint(1);
        if (Literal("false")) return Varint(0);
        Fail("expected true or false");
      case FD::TYPE_ENUM: {
        // Quoted text is taken as a name, so "13" in quotes is looked up as one and refused. A
        // bare number passes if it fits an int32, whether or not the enum has a value for it.
        if (Peek() == '"') {
          std::string name = String();
          const pb::EnumValueDescriptor* v = f.enum_type()->FindValueByName(name);
          if (!v) Fail("an unknown enum value name");
          return Varint(static_cast<uint64_t>(static_cast<int64_t>(v->number())));
        }
        return Varint(static_cast<uint64_t>(
            Signed(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
      }
      case FD::TYPE_INT32:
        // A negative value is widened to 64 bits with its sign, as protobuf encodes int32, so -1
        // takes ten bytes.
        return Varint(static_cast<uint64_t>(
            Signed(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
      case FD::TYPE_SINT32: {
        auto v = static_cast<int32_t>(
            Signed(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
        // Zigzag keeps small negative numbers short: for -3 the shift gives 0xfffffffa, the sign
        // mask is 0xffffffff, and their XOR is 5.
        return Varint((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
      }
      case FD::TYPE_SFIXED32:
        return Fixed(static_cast<uint32_t>(Signed(std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max())),
                     4);
      case FD::TYPE_INT64:
        return Varint(static_cast<uint64_t>(
            Signed(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())));
      case FD::TYPE_SINT64: {
        int64_t v =
            Signed(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
        return Varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
      }
      case FD::TYPE_SFIXED64:
        return Fixed(static_cast<uint64_t>(Signed(std::numeric_limits<int64_t>::min(),
                                                  std::numeric_limits<int64_t>::max())),
                     8);
      case FD::TYPE_UINT32:
        return Varint(Unsigned(std::numeric_limits<uint32_t>::max()));
      case FD::TYPE_FIXED32:
        return Fixed(Unsigned(std::numeric_limits<uint32_t>::max()), 4);
      case FD::TYPE_UINT64:
        return Varint(Unsigned(std::numeric_limits<uint64_t>::max()));
      case FD::TYPE_FIXED64:
        return Fixed(Unsigned(std::numeric_limits<uint64_t>::max()), 8);
      case FD::TYPE_DOUBLE: {
        double d = Double();
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return Fixed(bits, 8);
      }
      case FD::TYPE_FLOAT: {
        double d = Double();
        // Converting a finite double beyond the float range is undefined, so it is refused first.
        // Infinity and NaN do convert and pass.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
          Fail("a float out of range");
        }
        auto fl = static_cast<float>(d);
        uint32_t bits;
        std::memcpy(&bits, &fl, 4);
        return Fixed(bits, 4);
      }
      default:
        Fail("a field of an unexpected type");
    }
  }

  // The text of a number, bare or quoted.
  std::string_view NumberText(bool& quoted) {
    // Quoted text comes back as it stands, with no escapes undone and possibly empty, so each
    // caller must check that its parse used all of it.
    quoted = Peek() == '"';
    if (quoted) {
      ++pos_;
      size_t end = in_.find('"', pos_);
      if (end == std::string_view::npos) Fail("an unterminated string");
      std::string_view t = in_.substr(pos_, end - pos_);
      pos_ = end + 1;
      return t;
    }
    size_t start = pos_;
    // strchr also finds the terminating '\0' of its list, hence the extra test for a NUL byte in
    // the input.
    while (pos_ < in_.size() && std::strchr("+-0123456789.eE", in_[pos_]) && in_[pos_] != '\0') {
      ++pos_;
    }
    if (pos_ == start) Fail("expected a number");
    return in_.substr(start, pos_ - start);
  }

  // A whole number written with a fraction or an exponent ("1e3", "2.0").
  std::optional<double> WholeDouble(std::string_view t) {
    double d;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // from_chars also reads "inf" and "nan", which isfinite turns away.
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d) ||
        d != std::floor(d)) {
      return std::nullopt;
    }
    return d;
  }

  int64_t Signed(int64_t lo, int64_t hi) {
    bool quoted;
    std::string_view t = NumberText(quoted);
    int64_t v;
    // Tried before the double because a double holds 53 bits exactly: 9223372036854775807 would
    // come out one higher.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size()) {
      if (v < lo || v > hi) Fail("an integer out of range");
      return v;
    }
    // Reached for "1e3" or "2.0", and for digits too large for 64 bits. INT64_MAX as a double
    // rounds up to 2^63, so comparing with hi alone would let 2^63 through to a cast that is
    // undefined; -lo is exactly that bound.
    auto d = WholeDouble(t);
    // Doubles past 2^63 do not convert.
    if (!d || *d < static_cast<double>(lo) || *d >= -static_cast<double>(lo) ||
        *d > static_cast<double>(hi)) {
      Fail("expected an integer");
    }
    return static_cast<int64_t>(*d);
  }

  uint64_t Unsigned(uint64_t hi) {
    bool quoted;
    std::string_view t = NumberText(quoted);
    uint64_t v;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size()) {
      if (v > hi) Fail("an integer out of range");
      return v;
    }
    // "-1" lands here, as from_chars takes no minus sign for an unsigned type, and is refused as
    // negative. UINT64_MAX rounds up to 2^64 as a double, hence the separate bound.
    auto d = WholeDouble(t);
    if (!d || *d < 0 || *d >= 18446744073709551616.0 || *d > static_cast<double>(hi)) {
      Fail("expected a non-negative integer");
    }
    return static_cast<uint64_t>(*d);
  }

  double Double() {
    bool quoted;
    std::string_view t = NumberText(quoted);
    // The three names count only in quotes; a bare NaN has already failed in NumberText.
    if (quoted) {
      if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (t == "Infinity") return std::numeric_limits<double>::infinity();
      if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
    }
    double d;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d)) {
      Fail("expected a number");
    }
    return d;
  }

  // A JSON string at pos_, its escapes undone.
  std::string String() {
    Expect('"');
    std::string s;
    for (;;) {
      size_t stop = pos_;
      // Copies plain runs in one go. Without the unsigned cast, bytes from 0x80 up would be
      // negative where char is signed and be taken for control characters.
      while (stop < in_.size() && in_[stop] != '"' && in_[stop] != '\\' &&
             static_cast<unsigned char>(in_[stop]) >= 0x20) {
        ++stop;
      }
      s.append(in_.substr(pos_, stop - pos_));
      pos_ = stop;
      if (pos_ == in_.size()) Fail("an unterminated string");
      char c = in_[pos_++];
      if (c == '"') return s;
      if (c != '\\') Fail("a control character in a string");
      if (pos_ == in_.size()) Fail("an unterminated string");
      switch (in_[pos_++]) {
        case '"':
          s += '"';
          break;
        case '\\':
          s += '\\';
          break;
        case '/':
          s += '/';
          break;
        case 'b':
          s += '\b';
          break;
        case 'f':
          s += '\f';
          break;
        case 'n':
          s += '\n';
          break;
        case 'r':
          s += '\r';
          break;
        case 't':
          s += '\t';
          break;
        case 'u': {
          uint32_t cp = Hex4();
          if (cp >= 0xd800 && cp < 0xdc00) {
            if (in_.substr(pos_, 2) != "\\u") Fail("a lone surrogate");
            pos_ += 2;
            uint32_t low = Hex4();
            if (low < 0xdc00 || low >= 0xe000) Fail("a lone surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            Fail("a lone surrogate");
          }
          AppendRune(s, cp);
          break;
        }
        default:
          Fail("an unknown escape");
      }
    }
  }

  uint32_t Hex4() {
    // pos_ is at most the size here, so the subtraction does not wrap.
    if (in_.size() - pos_ < 4) Fail("a short \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = HexDigit(in_[pos_++]);
      if (d < 0) Fail("a bad \\u escape");
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
  }

  // Checks for pairs of hex digits but not for the length of an id; an empty string gives empty
  // bytes.
  std::string Hex(std::string_view s) const {
    if (s.size() % 2 != 0) Fail("an id that is not a hex string");
    std::string out(s.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
      int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
      if (hi < 0 || lo < 0) Fail("an id that is not a hex string");
      out[i] = static_cast<char>(hi << 4 | lo);
    }
    return out;
  }

  std::string Base64(std::string_view s) const {
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    // One digit left over holds six bits, too few for a byte. Two or three left over give one or
    // two bytes, so "AAEC/w" makes four.
    if (s.size() % 4 == 1) Fail("bytes that are not base64");
    std::string out;
    out.reserve(s.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
      int d = Base64Digit(c);
      if (d < 0) Fail("bytes that are not base64");
      // Old bits run off the top of acc unmasked; at most twelve of the low ones are still needed.
      // Bits left at the end of the text are dropped.
      acc = acc << 6 | static_cast<uint32_t>(d);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((acc >> bits) & 0xff);
      }
    }
    return out;
  }

  // Any value, read and dropped.
  void Skip(int nesting) {
    // An unknown value still has to be well-formed and within the nesting limit, since the reader
    // must find where it ends.
    switch (Peek()) {
      case '{':
        return Members(nesting, [&](const std::string&) { Skip(nesting + 1); });
      case '[':
        return Elements(nesting, [&] { Skip(nesting + 1); });
      case '"':
        String();
        return;
      default:
        if (Literal("true") || Literal("false") || Literal("null")) return;
        bool quoted;
        std::string_view t = NumberText(quoted);
        double d;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        // A number such as 1e999 fits no double but is still a number, and its value is not
        // needed.
        if (end != t.data() + t.size() ||
            (ec != std::errc() && ec != std::errc::result_out_of_range)) {
          Fail("expected a value");
        }
    }
  }

  // Runs after each write, so the output can pass the limit by one piece at most before the throw.
  void Grown() {
    if (out_.size() > max_) {
      throw BodyTooLargeError(
          fmt::format("the request's protobuf encoding passes the limit of {} bytes", max_));
    }
  }
  void Append(std::string_view bytes) {
    out_.append(bytes);
    Grown();
  }
  void Varint(uint64_t v) {
    char buf[10];
    Append(std::string_view(buf, EncodeVarint(v, buf)));
  }
  static size_t EncodeVarint(uint64_t v, char* buf) {
    size_t n = 0;
    // Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xac
    // 0x02. 64 bits need ten bytes, the size of the callers' buffers.
    while (v >= 0x80) {
      buf[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    return n;
  }
  void Fixed(uint64_t v, int bytes) {
    char buf[8];
    // Shifting gives little-endian order, as the wire format wants, whatever the host's own order.
    for (int i = 0; i < bytes; ++i) buf[i] = static_cast<char>(v >> (8 * i));
    Append(std::string_view(buf, static_cast<size_t>(bytes)));
  }
  void Tag(int number, int wire) { Varint(static_cast<uint64_t>(number) << 3 | wire); }
  // Puts the length of what was written since `start` in front of it.
  void Close(size_t start) {
    char buf[10];
    size_t n = EncodeVarint(out_.size() - start, buf);
    // Moves the whole body up to make room. Inner messages close before outer ones, so an outer
    // length already counts the inner length bytes.
    out_.insert(start, buf, n);
    Grown();
  }

  std::string_view in_;
  size_t max_;
  size_t pos_ = 0;
  std::string out_;
};

// Appends without the surrounding quotes. Bytes from 0x80 up pass unchanged, so the text has to be
// valid UTF-8 already.
void JsonEscaped(std::string_view s, std::string& out) {
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

std::string OtlpJsonToProto(Signal signal, std::string_view json, size_t max_bytes) {
  // Any signal other than kMetrics is read as logs.
  const pb::Descriptor* root = signal == Signal::kMetrics ? otlp_metrics::MetricsData::descriptor()
                                                          : otlp_logs::LogsData::descriptor();
  return Transcoder(json, max_bytes).Run(root);
}

std::string StatusProto(int code, std::string_view message) {
  std::string out;
  if (code != 0) {
    // Tag of field 1 as a varint. Code 0 is the proto3 default and is left out, so status 0 with
    // no message encodes to an empty string.
    out += '\x08';
    for (auto v = static_cast<uint64_t>(static_cast<int64_t>(code));; v >>= 7) {
      if (v < 0x80) {
        out += static_cast<char>(v);
        break;
      }
      out += static_cast<char>(v | 0x80);
    }
  }
  if (!message.empty()) {
    // Tag of field 2, length-delimited; the loop below writes the message's size as a varint.
    out += '\x12';
    for (size_t n = message.size();; n >>= 7) {
      if (n < 0x80) {
        out += static_cast<char>(n);
        break;
      }
      out += static_cast<char>(n | 0x80);
    }
    out += message;
  }
  return out;
}

std::string StatusJson(int code, std::string_view message) {
  std::string out = fmt::format("{{\"code\":{},\"message\":\"", code);
  // Made valid UTF-8 before escaping, because JsonEscaped copies high bytes as they are.
  JsonEscaped(ToValidUTF8(message), out);
  out += "\"}";
  return out;
}

}  // namespace sentrel::platform::otelcol
