/*
 * Parses JSON into a JsonValue tree and writes it back, keeping numbers as text from end to end.
 * nlohmann's SAX parser drives TreeBuilder, which grows the tree on a stack of open containers and
 * refuses input by returning false; ParseJsonKeepingNumbers turns that into an Error. WriteJson
 * walks the tree recursively, and QueryIDOf parses a whole sample to read one key.
 */
#include "stats/query_text_json.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace sentrel::stats {

namespace {

using nlohmann::json;

class TreeBuilder : public nlohmann::json_sax<json> {
 public:
  JsonValue root;
  std::string error;

  bool null() override { return Put(JsonValue{}); }
  bool boolean(bool b) override {
    return Put(JsonValue{.kind = JsonValue::Kind::kBool, .text = b ? "true" : "false"});
  }
  bool number_integer(number_integer_t n) override {
    return Put(JsonValue{.kind = JsonValue::Kind::kNumber, .text = std::to_string(n)});
  }
  bool number_unsigned(number_unsigned_t n) override {
    return Put(JsonValue{.kind = JsonValue::Kind::kNumber, .text = std::to_string(n)});
  }
  // The double is ignored in favour of the source text, which it could not reproduce. An integer
  // too large for 64 bits also arrives here and keeps its digits.
  bool number_float(number_float_t, const string_t& s) override {
    return Put(JsonValue{.kind = JsonValue::Kind::kNumber, .text = s});
  }
  bool string(string_t& s) override {
    return Put(JsonValue{.kind = JsonValue::Kind::kString, .text = std::move(s)});
  }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override {
    return Open(JsonValue{.kind = JsonValue::Kind::kObject});
  }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    return Open(JsonValue{.kind = JsonValue::Kind::kArray});
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // Refuses a 65th open container: with 64 on the stack the size check already holds. Each level
  // gets its own key slot, unused for arrays, so stack_ and keys_ stay the same length.
  bool Open(JsonValue v) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      error = fmt::format("JSON nesting exceeds the limit of {}", kMaxJsonDepth);
      return false;
    }
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  // Both stacks are popped before Put so that the finished value lands in its parent. For
  // {"a":{"b":1}}, closing the inner object brings "a" back to keys_.back(), and the object is
  // stored under it.
  bool Close() {
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return Put(std::move(v));
  }
  bool Put(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
    } else if (stack_.back().kind == JsonValue::Kind::kArray) {
      stack_.back().items.push_back(std::move(v));
    } else {
      // A repeated key overwrites: the last value wins.
      stack_.back().members[keys_.back()] = std::move(v);
    }
    return true;
  }

  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
};

void Write(const JsonValue& v, std::string& out) {
  switch (v.kind) {
    case JsonValue::Kind::kNull:
      out += "null";
      return;
    case JsonValue::Kind::kBool:
    case JsonValue::Kind::kNumber:
      out += v.text;
      return;
    case JsonValue::Kind::kString:
      // dump() adds the quotes and escapes, and throws on invalid UTF-8.
      out += json(v.text).dump();
      return;
    case JsonValue::Kind::kArray: {
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        Write(v.items[i], out);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.members) {
        if (!first) out += ',';
        first = false;
        out += json(k).dump();
        out += ':';
        Write(m, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

JsonValue ParseJsonKeepingNumbers(std::string_view text) {
  TreeBuilder b;
  if (!json::sax_parse(text, &b)) throw Error(b.error.empty() ? "malformed JSON" : b.error);
  return std::move(b.root);
}

std::string WriteJson(const JsonValue& v) {
  std::string out;
  Write(v, out);
  return out;
}

int64_t QueryIDOf(std::string_view text) {
  JsonValue v = ParseJsonKeepingNumbers(text);
  if (v.kind != JsonValue::Kind::kObject) throw Error("json_data is not an object");
  auto it = v.members.find("query_id");
  if (it == v.members.end()) return 0;
  const std::string& t = it->second.text;
  int64_t id = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
  // Each check catches a different input: the string "12" fails on kind, 9223372036854775808 on
  // ec, and 1.5 on p, since from_chars stops at the dot.
  if (it->second.kind != JsonValue::Kind::kNumber || ec != std::errc() ||
      p != t.data() + t.size()) {
    throw Error(fmt::format("query_id is not a 64-bit integer: {}", t));
  }
  return id;
}

}  // namespace sentrel::stats
