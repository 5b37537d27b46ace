/*
 * Validates metric and label names and builds the immutable descriptors that samples share. The
 * constructor records the first problem it finds instead of throwing, then computes two hashes:
 * one for identity, one for the help text and label names. LabelPairs later joins a sample's
 * values with the constant labels.
 */
#include "platform/prom/desc.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"

namespace sentrel::platform::prom {

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
// Separates the hashed parts, so that ("ab", "c") and ("a", "bc") differ; it
// cannot occur in valid UTF-8.
constexpr char kSeparator = '\xff';

// FNV-1a: each byte is XORed in before the multiplication, and `h` carries over from one part to
// the next, so the order of the parts matters.
void HashAdd(uint64_t& h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
  h ^= static_cast<unsigned char>(kSeparator);
  h *= kFnvPrime;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    // Testing `out` rather than the position avoids a leading underscore: ("", "http", "requests")
    // gives "http_requests".
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit is accepted from the second character on, so "x9" passes and "9x" does not.
    bool ok = IsAlpha(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = IsAlpha(c) || c == '_' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

// Decodes each sequence to its code point, because the bit patterns of the bytes alone do not rule
// out every invalid form. Empty text is valid.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233,
      // U+00E9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // `kMin` is indexed by sequence length. C0 80 decodes to 0, below the 0x80 that two bytes
    // need, and is refused; ED A0 80 decodes to the surrogate 0xD800.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Desc::Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
           Labels const_labels)
    : fq_name_(std::move(fq_name)),
      help_(std::move(help)),
      variable_labels_(std::move(variable_labels)) {
  // The map yields its entries by name, so `const_labels_` is sorted and the hash below does not
  // depend on how the caller listed them.
  for (auto& [k, v] : const_labels) const_labels_.push_back({k, v});

  if (!IsValidMetricName(fq_name_)) {
    error_ = fmt::format("{} is not a valid metric name", Quote(fq_name_));
  }
  std::set<std::string> names;
  for (const auto& p : const_labels_) {
    // The `error_.empty()` tests keep the first reason found; later checks never overwrite it.
    if (error_.empty() && !IsValidLabelName(p.name)) {
      error_ =
          fmt::format("{} is not a valid label name for metric {}", Quote(p.name), Quote(fq_name_));
    }
    if (error_.empty() && !IsValidUtf8(p.value)) {
      error_ = fmt::format("label value {} is not valid UTF-8", Quote(p.value));
    }
    names.insert(p.name);
  }
  for (const auto& l : variable_labels_) {
    if (error_.empty() && !IsValidLabelName(l)) {
      error_ = fmt::format("{} is not a valid label name for metric {}", Quote(l), Quote(fq_name_));
    }
    // The insert stands first in the condition so that the name joins the set even when an error
    // is already recorded; `dim_hash_` is built from that set.
    if (!names.insert(l).second && error_.empty()) {
      error_ = fmt::format("duplicate label names in constant and variable labels for metric {}",
                           Quote(fq_name_));
    }
  }

  id_ = kFnvOffset;
  HashAdd(id_, fq_name_);
  // Only the values go into the identity. {a="1"} and {b="1"} under one name share an id, and
  // differ in `dim_hash_` through their label names.
  for (const auto& p : const_labels_) HashAdd(id_, p.value);
  dim_hash_ = kFnvOffset;
  HashAdd(dim_hash_, help_);
  for (const auto& n : names) HashAdd(dim_hash_, n);  // sorted: the set, not the order
}

std::vector<LabelPair> Desc::LabelPairs(const std::vector<std::string>& values) const {
  std::vector<LabelPair> out;
  out.reserve(const_labels_.size() + values.size());
  out.insert(out.end(), const_labels_.begin(), const_labels_.end());
  for (size_t i = 0; i < variable_labels_.size() && i < values.size(); ++i) {
    out.push_back({variable_labels_[i], values[i]});
  }
  // Constant and variable labels interleave by name: constant "m" with variables "z" and "a" comes
  // out as a, m, z.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Desc::String() const {
  std::string consts;
  for (const auto& p : const_labels_) {
    if (!consts.empty()) consts += ",";
    consts += p.name + "=" + Quote(p.value);
  }
  std::string vars;
  for (const auto& l : variable_labels_) {
    if (!vars.empty()) vars += " ";
    vars += l;
  }
  return fmt::format("Desc{{fqName: {}, help: {}, constLabels: {{{}}}, variableLabels: [{}]}}",
                     Quote(fq_name_), Quote(help_), consts, vars);
}

DescPtr NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
                Labels const_labels) {
  return std::make_shared<const Desc>(std::move(fq_name), std::move(help),
                                      std::move(variable_labels), std::move(const_labels));
}

}  // namespace sentrel::platform::prom
