#include "db/inspect/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace sentrel::db::inspect {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the digit run at the start of `s`.
size_t DigitRun(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  return n;
}

std::optional<int64_t> ToInt64(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Takes ".digits" at the front of `rest`, advancing it; nullopt without.
std::optional<std::string_view> DottedNumber(std::string_view& rest) {
  if (rest.size() < 2 || rest[0] != '.' || !IsDigit(rest[1])) return std::nullopt;
  size_t n = DigitRun(rest.substr(1));
  std::string_view digits = rest.substr(1, n);
  rest.remove_prefix(1 + n);
  return digits;
}

std::string_view FirstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

}  // namespace

std::string SemVer(std::string_view banner) {
  constexpr std::string_view kPrefix = "PostgreSQL ";
  if (!banner.starts_with(kPrefix)) return "unknown";
  std::string_view rest = banner.substr(kPrefix.size());
  size_t n = DigitRun(rest);
  if (n == 0) return "unknown";
  std::string_view tail = rest.substr(n);
  for (int i = 0; i < 2 && DottedNumber(tail); ++i) {
  }
  return std::string(rest.substr(0, rest.size() - tail.size()));
}

std::string_view Flavor(std::string_view banner) {
  std::string_view line = FirstLine(banner);
  if (!line.starts_with("PostgreSQL")) return kFlavorPostgres;
  std::string_view rest = line.substr(std::string_view("PostgreSQL").size());
  if (rest.find("Vantorel Quon Server") != std::string_view::npos) return kFlavorQuon;
  if (rest.find("VTL Postgres Korrin Server") != std::string_view::npos) return kFlavorKorrin;
  return kFlavorPostgres;
}

PgVersion ParsePostgresVersion(std::string_view text) {
  size_t n = DigitRun(text);
  if (n == 0) throw PgVersionError(fmt::format("invalid version format: {}", text));
  PgVersion v;
  std::string_view major = text.substr(0, n);
  std::string_view rest = text.substr(n);
  auto value = ToInt64(major);
  if (!value) throw PgVersionError(fmt::format("invalid major version: {}", major));
  v.major = *value;
  if (auto minor = DottedNumber(rest)) {
    value = ToInt64(*minor);
    if (!value) throw PgVersionError(fmt::format("invalid minor version: {}", *minor));
    v.minor = *value;
    if (auto patch = DottedNumber(rest)) {
      value = ToInt64(*patch);
      if (!value) throw PgVersionError(fmt::format("invalid patch version: {}", *patch));
      v.patch = *value;
    }
  }
  if (rest.size() >= 2 && rest[0] == '-' && rest[1] != '\n') {
    v.suffix = std::string(FirstLine(rest.substr(1)));
  }
  return v;
}

std::string String(const std::optional<PgVersion>& v) {
  if (!v) return "";
  std::string out = std::to_string(v->major);
  if (v->minor) {
    out += "." + std::to_string(*v->minor);
    if (v->patch) out += "." + std::to_string(*v->patch);
  }
  if (!v->suffix.empty()) out += "-" + v->suffix;
  return out;
}

std::vector<std::string> GetVersionVariants(const std::optional<PgVersion>& v) {
  std::vector<std::string> out;
  if (!v) return out;
  auto add = [&](std::string s) {
    for (const auto& have : out) {
      if (have == s) return;
    }
    out.push_back(std::move(s));
  };
  const std::string major = std::to_string(v->major);
  const bool suffixed = !v->suffix.empty();
  add(major);
  if (suffixed && !v->minor) add(major + "-" + v->suffix);
  if (v->minor) {
    const std::string minor = major + "." + std::to_string(*v->minor);
    add(minor);
    if (suffixed && !v->patch) add(minor + "-" + v->suffix);
    if (v->patch) {
      const std::string patch = minor + "." + std::to_string(*v->patch);
      add(patch);
      if (suffixed) add(patch + "-" + v->suffix);
    }
  }
  return out;
}

std::string FromImage(std::string_view image_url) {
  std::string_view ref = image_url;
  const bool has_digest = ref.find('@') != std::string_view::npos;
  if (has_digest) ref = ref.substr(0, ref.find('@'));
  size_t slash = ref.rfind('/');
  std::string_view last = slash == std::string_view::npos ? ref : ref.substr(slash + 1);
  size_t colon = last.find(':');
  std::string_view tag;
  if (colon != std::string_view::npos) {
    tag = last.substr(colon + 1);
  } else if (!has_digest) {
    tag = "latest";
  }
  try {
    return String(ParsePostgresVersion(tag));
  } catch (const PgVersionError&) {
    return "";
  }
}

ExtensionVersion NewVersion(std::string_view version) {
  ExtensionVersion v;
  v.fullversion = version.empty() ? "0.0.0" : std::string(version);
  std::string_view rest = v.fullversion;
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    const char* ws = " \t\n\r\f\v";
    size_t b = part.find_first_not_of(ws);
    part = b == std::string_view::npos ? std::string_view() : part.substr(b);
    part = part.substr(0, part.find_last_not_of(ws) + 1);
    v.str_components.emplace_back(part);
    int64_t number = 0;
    for (size_t i = 0; i < part.size(); ++i) {
      if (!IsDigit(part[i])) continue;
      number = ToInt64(part.substr(i, DigitRun(part.substr(i)))).value_or(0);
      break;
    }
    v.int_components.push_back(number);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return v;
}

int Compare(const ExtensionVersion* v, const ExtensionVersion* other) {
  static const ExtensionVersion kZero = NewVersion("0.0.0");
  const ExtensionVersion& a = v ? *v : kZero;
  const ExtensionVersion& b = other ? *other : kZero;
  size_t n = std::min(a.int_components.size(), b.int_components.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.int_components[i] < b.int_components[i]) return 1;
    if (a.int_components[i] > b.int_components[i]) return -1;
  }
  return 0;
}

int ExtensionVersion::Compare(const ExtensionVersion* other) const {
  return db::inspect::Compare(this, other);
}

}  // namespace sentrel::db::inspect
