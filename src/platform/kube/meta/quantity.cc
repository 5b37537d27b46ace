#include "platform/kube/meta/quantity.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace sentrel::platform::kube::meta {

namespace {

using Int = __int128;
using UInt = unsigned __int128;

constexpr int kMaxDigits = 36;
// Exact reading costs time quadratic in the length of the text; real
// quantities are a few characters long, so longer texts are refused rather
// than read at any cost.
constexpr size_t kMaxTextLength = 256;
constexpr Int kInt128Max = static_cast<Int>(~UInt(0) >> 1);

constexpr Int Pow10(int n) {
  Int v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}
constexpr Int kMantissaLimit = Pow10(kMaxDigits);

UInt Magnitude(Int v) { return v < 0 ? -static_cast<UInt>(v) : static_cast<UInt>(v); }

int DigitCount(UInt v) {
  int n = 0;
  while (v != 0) {
    v /= 10;
    ++n;
  }
  return n;
}

std::string IntText(Int v) {
  std::string s;
  UInt u = Magnitude(v);
  do {
    s.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  if (v < 0) s.push_back('-');
  std::reverse(s.begin(), s.end());
  return s;
}

// `m` × 10^k when it fits in `limit`, else nullopt.
std::optional<Int> Scale10(Int m, int64_t k, UInt limit) {
  if (m == 0) return Int(0);
  if (k < 0 || k > 38) return std::nullopt;
  UInt p = static_cast<UInt>(Pow10(static_cast<int>(k)));
  if (Magnitude(m) > limit / p) return std::nullopt;
  return m * static_cast<Int>(p);
}

// A non-negative integer of any size, for reading quantity texts exactly
// before they are rounded to what a Quantity holds. Base 10^9, least
// significant limb first, no leading zero limbs.
class BigUint {
 public:
  static BigUint FromDecimal(std::string_view digits) {
    BigUint n;
    for (char c : digits) {
      n.MulSmall(10);
      n.AddSmall(static_cast<uint32_t>(c - '0'));
    }
    return n;
  }
  bool IsZero() const { return limbs_.empty(); }
  void MulSmall(uint32_t m) {
    uint64_t carry = 0;
    for (auto& l : limbs_) {
      uint64_t v = static_cast<uint64_t>(l) * m + carry;
      l = static_cast<uint32_t>(v % kBase);
      carry = v / kBase;
    }
    while (carry != 0) {
      limbs_.push_back(static_cast<uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  void AddSmall(uint32_t a) {
    uint64_t carry = a;
    for (size_t i = 0; carry != 0; ++i) {
      if (i == limbs_.size()) limbs_.push_back(0);
      uint64_t v = limbs_[i] + carry;
      limbs_[i] = static_cast<uint32_t>(v % kBase);
      carry = v / kBase;
    }
  }
  // Divides in place and returns the remainder.
  uint32_t DivSmall(uint32_t d) {
    uint64_t rem = 0;
    for (size_t i = limbs_.size(); i-- > 0;) {
      uint64_t v = rem * kBase + limbs_[i];
      limbs_[i] = static_cast<uint32_t>(v / d);
      rem = v % d;
    }
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    return static_cast<uint32_t>(rem);
  }
  int Compare(const BigUint& o) const {
    if (limbs_.size() != o.limbs_.size()) return limbs_.size() < o.limbs_.size() ? -1 : 1;
    for (size_t i = limbs_.size(); i-- > 0;)
      if (limbs_[i] != o.limbs_[i]) return limbs_[i] < o.limbs_[i] ? -1 : 1;
    return 0;
  }
  // The value when it is below `limit`.
  std::optional<UInt> Below(UInt limit) const {
    UInt v = 0;
    for (size_t i = limbs_.size(); i-- > 0;) {
      if (v > (limit - limbs_[i]) / kBase) return std::nullopt;
      v = v * kBase + limbs_[i];
    }
    if (v >= limit) return std::nullopt;
    return v;
  }

 private:
  static constexpr uint64_t kBase = 1'000'000'000;
  std::vector<uint32_t> limbs_;
};

struct Suffix {
  const char* text;
  int base;
  int exponent;
};
constexpr Suffix kSuffixes[] = {
    {"n", 10, -9}, {"u", 10, -6}, {"m", 10, -3}, {"k", 10, 3},  {"M", 10, 6},
    {"G", 10, 9},  {"T", 10, 12}, {"P", 10, 15}, {"E", 10, 18}, {"Ki", 2, 10},
    {"Mi", 2, 20}, {"Gi", 2, 30}, {"Ti", 2, 40}, {"Pi", 2, 50}, {"Ei", 2, 60},
};
constexpr const char* kBinarySuffixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};

const char* DecimalSuffix(int64_t exponent) {
  switch (exponent) {
    case -9:
      return "n";
    case -6:
      return "u";
    case -3:
      return "m";
    case 3:
      return "k";
    case 6:
      return "M";
    case 9:
      return "G";
    case 12:
      return "T";
    case 15:
      return "P";
    case 18:
      return "E";
    default:
      return "";
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void RangeFailure(std::string_view what) {
  throw QuantityRangeError(fmt::format("quantity {} is out of range", what));
}

}  // namespace

Quantity::Quantity(Int mantissa, int32_t exponent, Format format)
    : mantissa_(mantissa), exponent_(exponent), format_(format) {
  Normalize();
}

void Quantity::Normalize() {
  if (mantissa_ == 0) {
    exponent_ = 0;
    return;
  }
  while (mantissa_ % 10 == 0) {
    mantissa_ /= 10;
    ++exponent_;
  }
}

Quantity Quantity::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) -> void {
    throw QuantityParseError(fmt::format("invalid quantity \"{}\": {}", text, why));
  };
  if (text.size() > kMaxTextLength) fail("text too long");
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  size_t start = pos;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  std::string digits(text.substr(start, pos - start));
  size_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    start = ++pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    fraction = pos - start;
    digits.append(text.substr(start, fraction));
  }
  if (digits.empty()) fail("no number");

  std::string_view suffix = text.substr(pos);
  int base = 10;
  int64_t exponent = 0;
  Format format = Format::kDecimalSI;
  if (!suffix.empty()) {
    bool known = false;
    for (const auto& s : kSuffixes) {
      if (suffix == s.text) {
        base = s.base;
        exponent = s.exponent;
        format = base == 2 ? Format::kBinarySI : Format::kDecimalSI;
        known = true;
        break;
      }
    }
    if (!known) {
      // A decimal exponent: [eE][+-]?digits.
      size_t i = 1;
      bool exp_negative = false;
      if (i < suffix.size() && (suffix[i] == '+' || suffix[i] == '-')) {
        exp_negative = suffix[i] == '-';
        ++i;
      }
      if ((suffix[0] != 'e' && suffix[0] != 'E') || i == suffix.size())
        fail(fmt::format("unknown suffix \"{}\"", suffix));
      for (; i < suffix.size(); ++i) {
        if (!IsDigit(suffix[i])) fail(fmt::format("unknown suffix \"{}\"", suffix));
        exponent = exponent * 10 + (suffix[i] - '0');
        if (exponent > std::numeric_limits<int32_t>::max()) fail("exponent out of range");
      }
      if (exp_negative) exponent = -exponent;
      format = Format::kDecimalExponent;
    }
  }

  BigUint n = BigUint::FromDecimal(digits);
  int64_t exp10 = -static_cast<int64_t>(fraction);
  if (base == 2) {
    for (int64_t i = 0; i < exponent / 10; ++i) n.MulSmall(1024);
  } else {
    exp10 += exponent;
  }
  // Round up to the nano scale; whoever asks for a tiny amount of a resource
  // gets the smallest one, not none.
  if (exp10 < -9) {
    bool rest = false;
    for (int64_t drop = -9 - exp10; drop > 0 && !n.IsZero(); --drop) rest |= n.DivSmall(10) != 0;
    if (rest) n.AddSmall(1);
    exp10 = -9;
  }
  if (format == Format::kBinarySI) {
    std::string zeros(static_cast<size_t>(-exp10), '0');
    if (n.Compare(BigUint::FromDecimal("9223372036854775807" + zeros)) > 0) {
      n = BigUint::FromDecimal("9223372036854775807");
      exp10 = 0;
    } else if (!n.IsZero() && n.Compare(BigUint::FromDecimal("1" + zeros)) < 0) {
      format = Format::kDecimalSI;
    }
  }
  if (n.IsZero()) return Quantity(0, 0, format);
  for (;;) {
    BigUint q = n;
    if (q.DivSmall(10) != 0) break;
    n = std::move(q);
    ++exp10;
  }
  auto mantissa = n.Below(static_cast<UInt>(kMantissaLimit));
  if (!mantissa || exp10 > std::numeric_limits<int32_t>::max())
    RangeFailure(fmt::format("\"{}\"", text));
  Int m = static_cast<Int>(*mantissa);
  return Quantity(negative ? -m : m, static_cast<int32_t>(exp10), format);
}

Quantity Quantity::FromScaled(int64_t value, int32_t scale, Format format) {
  Int m = value;
  int64_t e = scale;
  if (e < -9) {
    int64_t drop = -9 - e;
    UInt mag = Magnitude(m);
    UInt p = drop > 38 ? 0 : static_cast<UInt>(Pow10(static_cast<int>(drop)));
    UInt q = p == 0 ? 0 : mag / p;
    if (p == 0 ? mag != 0 : mag % p != 0) ++q;
    m = m < 0 ? -static_cast<Int>(q) : static_cast<Int>(q);
    e = -9;
  }
  return Quantity(m, static_cast<int32_t>(e), format);
}

std::string Quantity::String() const {
  if (mantissa_ == 0) return "0";
  Format format = format_;
  if (format == Format::kBinarySI) {
    // Whole numbers of 1024 up to the cap of binary texts only; anything
    // else would need rounding or would read back capped.
    constexpr UInt kCap = static_cast<UInt>(std::numeric_limits<int64_t>::max());
    auto whole = exponent_ >= 0 ? Scale10(mantissa_, exponent_, kCap) : std::nullopt;
    if (!whole || Magnitude(*whole) < 1024) {
      format = Format::kDecimalSI;
    } else {
      Int amount = *whole;
      int times = 0;
      while (amount % 1024 == 0) {
        amount /= 1024;
        ++times;
      }
      for (; times > 6; --times) amount *= 1024;
      return IntText(amount) + kBinarySuffixes[times];
    }
  }
  // Decimal notations: the exponent goes down to a multiple of three.
  Int amount = mantissa_;
  int64_t exponent = exponent_;
  int r = static_cast<int>(((exponent % 3) + 3) % 3);
  amount *= Pow10(r);
  exponent -= r;
  if (format == Format::kDecimalSI) {
    if (exponent > 18) {
      auto scaled = Scale10(amount, exponent - 18, static_cast<UInt>(kInt128Max));
      if (scaled) {
        amount = *scaled;
        exponent = 18;
      } else {
        format = Format::kDecimalExponent;
      }
    }
    if (format == Format::kDecimalSI) return IntText(amount) + DecimalSuffix(exponent);
  }
  if (exponent == 0) return IntText(amount);
  return fmt::format("{}e{}", IntText(amount), exponent);
}

int64_t Quantity::ScaledValue(int32_t scale) const {
  if (mantissa_ == 0) return 0;
  bool negative = mantissa_ < 0;
  UInt mag = Magnitude(mantissa_);
  int64_t k = static_cast<int64_t>(exponent_) - scale;
  constexpr UInt kInt64Limit = static_cast<UInt>(std::numeric_limits<int64_t>::max());
  UInt result;
  if (k >= 0) {
    auto scaled = Scale10(mantissa_, k, static_cast<UInt>(kInt128Max));
    result = scaled ? Magnitude(*scaled) : ~UInt(0);
  } else if (-k > 38) {
    result = 1;
  } else {
    UInt p = static_cast<UInt>(Pow10(static_cast<int>(-k)));
    result = mag / p + (mag % p != 0 ? 1 : 0);
  }
  if (negative) {
    if (result > kInt64Limit) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(result);
  }
  if (result > kInt64Limit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(result);
}

int Quantity::Cmp(const Quantity& other) const {
  int sa = Sign(), sb = other.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  UInt a = Magnitude(mantissa_), b = Magnitude(other.mantissa_);
  // Orders of magnitude first; equal ones leave the exponents at most 36
  // apart, so the aligned mantissa fits.
  int64_t ma = DigitCount(a) + static_cast<int64_t>(exponent_);
  int64_t mb = DigitCount(b) + static_cast<int64_t>(other.exponent_);
  int c;
  if (ma != mb) {
    c = ma < mb ? -1 : 1;
  } else {
    if (exponent_ > other.exponent_)
      a *= static_cast<UInt>(Pow10(exponent_ - other.exponent_));
    else if (other.exponent_ > exponent_)
      b *= static_cast<UInt>(Pow10(other.exponent_ - exponent_));
    c = a < b ? -1 : a > b ? 1 : 0;
  }
  return sa * c;
}

void Quantity::Add(const Quantity& other) {
  if (mantissa_ == 0) format_ = other.format_;
  if (other.mantissa_ == 0) return;
  if (mantissa_ == 0) {
    mantissa_ = other.mantissa_;
    exponent_ = other.exponent_;
    return;
  }
  int32_t e = std::min(exponent_, other.exponent_);
  constexpr UInt kAlignLimit = static_cast<UInt>(Pow10(kMaxDigits + 1));
  auto a = Scale10(mantissa_, static_cast<int64_t>(exponent_) - e, kAlignLimit);
  auto b = Scale10(other.mantissa_, static_cast<int64_t>(other.exponent_) - e, kAlignLimit);
  if (!a || !b) RangeFailure("sum");
  Quantity sum(*a + *b, e, format_);
  if (Magnitude(sum.mantissa_) >= static_cast<UInt>(kMantissaLimit)) RangeFailure("sum");
  *this = sum;
}

void Quantity::Sub(const Quantity& other) {
  Quantity negated = other;
  negated.Neg();
  Add(negated);
}

}  // namespace sentrel::platform::kube::meta

namespace sentrel::json {

void Codec<platform::kube::meta::Quantity>::Decode(const Json& j,
                                                   platform::kube::meta::Quantity& out,
                                                   const DecodeOptions&, const internal::Path& p) {
  std::string text;
  if (j.is_null()) {
    out = {};
    return;
  }
  if (j.is_string()) {
    std::string_view s = j.get_ref<const std::string&>();
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    text = s;
  } else if (j.is_number()) {
    text = j.dump();
  } else {
    internal::TypeMismatch(p, "quantity", j);
  }
  try {
    out = platform::kube::meta::Quantity::Parse(text);
  } catch (const Error& e) {
    internal::Fail(p, e.what());
  }
}

}  // namespace sentrel::json
