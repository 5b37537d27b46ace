/*
 * Builds the operator configuration and answers questions about it. Defaults come first, then the
 * generic reader lays ConfigMap entries and environment variables over them through
 * Data::ReadConfigMap. Inheritance queries run the configured patterns through a small glob
 * matcher, which compiles a pattern to tokens and matches them against the decoded name. Patterns
 * and comma-separated settings are interpreted again on each query, so a changed member takes
 * effect at once.
 */
#include "carried/apis/postgres/operator_configuration.h"

#include <chrono>
#include <cstdint>

#include "log/log.h"

namespace sentrel::apis::postgres::configuration {

namespace {

// The default images live in the operator's registry; their tags are what
// the rest of the system relies on (the Postgres tag gives the default major
// version).
constexpr const char* kDefaultOperatorImageName = "registry.kvo.io/pg/operator:1.28.1";
constexpr const char* kDefaultPostgresImageName =
    "registry.kvo.io/pg/postgresql:18.1-standard-ubi9";
constexpr const char* kDefaultPgbouncerImageName = "registry.kvo.io/pg/pgbouncer:1.25.1-ubi9";
constexpr const char* kDefaultPullSecretName = "postgresql-operator-pull-secret";
constexpr const char* kDefaultPluginSocketDir = "/plugins";
constexpr const char* kDefaultKubernetesClusterDomain = "cluster.local";

// Drops the empty items that SplitAndTrim keeps, so "a,,b," gives two items and empty text gives
// an empty list.
std::vector<std::string> CleanList(std::string_view text) {
  std::vector<std::string> out;
  for (auto& item : configparser::SplitAndTrim(text))
    if (!item.empty()) out.push_back(std::move(item));
  return out;
}

// Stops at the first pattern that matches; an empty list inherits nothing. A malformed pattern is
// logged and passed over, so it does not disable those after it.
bool EvaluateGlobPatterns(const std::vector<std::string>& patterns, std::string_view name) {
  for (const auto& pattern : patterns) {
    std::optional<bool> match = MatchGlob(pattern, name);
    if (!match) {
      log::Default()
          .Named("configuration")
          .Info()
          .Str("pattern", pattern)
          .Msg("Skipping invalid glob pattern during labels/annotations inheritance");
      continue;
    }
    if (*match) return true;
  }
  return false;
}

// ---- glob patterns ----------------------------------------------------------

// One code point of UTF-8 text (a stray byte stands for itself).
char32_t NextChar(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one, such
  // as a continuation byte.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is read as a single byte. Each path moves i forward
  // by at least one, which the callers' loops need to finish; i must be inside the text on entry.
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  // Masks off the length bits, keeping the payload. For the bytes C3 A9, len is 2 and the mask
  // 0x1F, so c starts as 3 and the next byte makes it 0xE9.
  char32_t c = b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    auto n = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed here, so the bytes after it are decoded afresh.
    if ((n & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    c = (c << 6) | (n & 0x3F);
  }
  i += len;
  return c;
}

// One step of a compiled pattern. c has meaning for kLiteral only, negate and ranges for kClass
// only; range ends are inclusive.
struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind;
  char32_t c = 0;
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// A character inside a class: a literal or an escaped one; "-" and "]"
// cannot stand where a range end is expected.
bool ClassChar(std::string_view p, size_t& i, char32_t* out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  *out = NextChar(p, i);
  return true;
}

// Gives nullopt for a trailing backslash or a class that is unclosed or malformed. The whole
// pattern is checked before matching starts, so the verdict on a pattern does not depend on the
// name.
std::optional<std::vector<Token>> Compile(std::string_view p) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      ++i;
      tokens.push_back({Token::kStar});
    } else if (c == '?') {
      ++i;
      tokens.push_back({Token::kAny});
    } else if (c == '[') {
      ++i;
      Token t{Token::kClass};
      if (i < p.size() && p[i] == '^') {
        t.negate = true;
        ++i;
      }
      while (true) {
        // A class closes only once it holds a range, so "[]" and "[^]" fall through to ClassChar,
        // which refuses the bracket.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo, hi;
        if (!ClassChar(p, i, &lo)) return std::nullopt;
        // A single character is stored as a range of itself: "[a-cx]" becomes a to c and x to x.
        // In "[a-]" the second ClassChar call meets the bracket and the pattern is refused.
        hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!ClassChar(p, i, &hi)) return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
      }
      tokens.push_back(std::move(t));
    } else if (c == '\\') {
      ++i;
      if (i >= p.size()) return std::nullopt;
      tokens.push_back({Token::kLiteral, NextChar(p, i)});
    } else {
      tokens.push_back({Token::kLiteral, NextChar(p, i)});
    }
  }
  return tokens;
}

// Matches the tokens from t against the name from n, and succeeds only if both run out together.
bool Match(const std::vector<Token>& tokens, size_t t, const std::vector<char32_t>& name,
           size_t n) {
  for (; t < tokens.size(); ++t) {
    const Token& tok = tokens[t];
    if (tok.kind == Token::kStar) {
      // The star takes as few characters as will do, never a slash.
      for (size_t k = n;; ++k) {
        if (Match(tokens, t + 1, name, k)) return true;
        if (k >= name.size() || name[k] == U'/') return false;
      }
    }
    if (n >= name.size()) return false;
    char32_t c = name[n];
    switch (tok.kind) {
      case Token::kLiteral:
        if (c != tok.c) return false;
        break;
      case Token::kAny:
        if (c == U'/') return false;
        break;
      case Token::kClass: {
        bool in = false;
        for (auto [lo, hi] : tok.ranges)
          if (lo <= c && c <= hi) in = true;
        // Rejects a character inside a negated class or outside a plain one. There is no slash
        // test here, so "[^a]" does accept a slash, unlike "?" and the star.
        if (in == tok.negate) return false;
        break;
      }
      case Token::kStar:
        break;
    }
    ++n;
  }
  return n == name.size();
}

}  // namespace

std::optional<bool> MatchGlob(std::string_view pattern, std::string_view name) {
  std::optional<std::vector<Token>> tokens = Compile(pattern);
  if (!tokens) return std::nullopt;
  std::vector<char32_t> chars;
  // Decoding the name to code points, as Compile does for the pattern, lets "?" and a class range
  // consume one multi-byte character as a unit.
  for (size_t i = 0; i < name.size();) chars.push_back(NextChar(name, i));
  return Match(*tokens, 0, chars, 0);
}

std::vector<std::string> DefaultDrainTaints() {
  return {"node.kubernetes.io/unschedulable", "ToBeDeletedByClusterAutoscaler",
          "karpenter.sh/disrupted", "karpenter.sh/disruption"};
}

Data NewDefaultConfig() {
  Data d;
  d.operator_pull_secret_name = kDefaultPullSecretName;
  d.operator_image_name = kDefaultOperatorImageName;
  d.postgres_image_name = kDefaultPostgresImageName;
  d.pgbouncer_image_name = kDefaultPgbouncerImageName;
  d.plugin_socket_dir = kDefaultPluginSocketDir;
  d.certificate_duration = 90;
  d.expiring_check_threshold = 7;
  d.enable_redwood_by_default = true;
  d.enable_cluster_name_pooler_label = true;
  d.kubernetes_cluster_domain = kDefaultKubernetesClusterDomain;
  d.drain_taints = DefaultDrainTaints();
  return d;
}

Data NewConfiguration() {
  Data d = NewDefaultConfig();
  // With no map, only environment variables can override the defaults.
  d.ReadConfigMap(nullptr);
  return d;
}

void Data::ReadConfigMap(const std::map<std::string, std::string>* data) {
  // Built afresh so that a listed member with neither a map entry nor a variable returns to its
  // default, even if an earlier read had changed it. Boolean or integer text that does not parse
  // leaves the current value instead.
  const Data defaults = NewDefaultConfig();
  configparser::ReadConfigMap(*this, defaults, data);
}

bool Data::IsAnnotationInherited(std::string_view name) const {
  return EvaluateGlobPatterns(inherited_annotations, name);
}

bool Data::IsLabelInherited(std::string_view name) const {
  return EvaluateGlobPatterns(inherited_labels, name);
}

Duration Data::GetClustersRolloutDelay() const {
  return std::chrono::seconds(clusters_rollout_delay);
}

Duration Data::GetInstancesRolloutDelay() const {
  return std::chrono::seconds(instances_rollout_delay);
}

// Returns an empty list when the setting is empty or holds nothing but commas and white space.
std::vector<std::string> Data::WatchedNamespaces() const { return CleanList(watch_namespace); }

std::vector<std::string> Data::GetIncludePlugins() const { return CleanList(include_plugins); }

}  // namespace sentrel::apis::postgres::configuration
