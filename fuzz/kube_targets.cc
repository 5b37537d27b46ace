// Fuzz targets of the Kubernetes resource types: decoding kinds through a
// scheme, quantities and label selectors.
#include <string>
#include <vector>

#include "apis/shared_scheme.h"
#include "base/error.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "platform/kube/meta/label_selector.h"
#include "platform/kube/meta/quantity.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::fuzz {
namespace {

using json::Json;
using platform::kube::meta::Quantity;

// Builds the scheme on the first call and hands out the same one afterwards, so the kinds are
// registered once per process and not once per input. The object is never deleted, so no
// destructor runs for it at exit.
const platform::kube::meta::Scheme& KindsScheme() {
  static const platform::kube::meta::Scheme* scheme = [] {
    auto* s = new platform::kube::meta::Scheme;
    apis::AddSharedKinds(*s);
    return s;
  }();
  return *scheme;
}

// Runs for each parsed quantity and again for the sum of two. The calls stand outside the try
// blocks of FuzzQuantity, so an Error thrown here without a catch of its own escapes as a finding.
void CheckQuantity(const Quantity& q) {
  std::string text = q.String();
  Quantity again;
  try {
    again = Quantity::Parse(text);
  } catch (const Error&) {
    SENTREL_FUZZ_CHECK(false, "the canonical text of a quantity parses");
  }
  SENTREL_FUZZ_CHECK(again == q, "a quantity's canonical text has its value");
  // A binary quantity that is no whole number of 1024 is written without a
  // suffix and reads back as decimal, as at the API server; from there on the
  // text stays.
  SENTREL_FUZZ_CHECK(Quantity::Parse(again.String()).String() == again.String(),
                     "a canonical text read back is a fixed point");
  // The results are dropped: these calls only have to return without a crash, a sanitizer report
  // or an exception.
  for (int32_t scale : {-9, -3, 0, 3, 9}) (void)q.ScaledValue(scale);
  // This compares the returned numbers themselves, so Sign and Cmp must agree on the value and not
  // only on being below or above zero.
  SENTREL_FUZZ_CHECK(q.Sign() == q.Cmp(Quantity()), "the sign is the comparison with zero");
  Json j = json::Encode(q);
  Quantity decoded = json::Decode<Quantity>(j);
  SENTREL_FUZZ_CHECK(decoded == q, "a quantity's JSON decodes to its value");
}

}  // namespace

// Compares the first encoding with the second, never with the input, so the input may be spelled
// differently from what the scheme writes. Encoding happens outside the try blocks: an object that
// decoded has to encode without an Error.
int FuzzKubeCodec(const uint8_t* data, size_t size) {
  const platform::kube::meta::Scheme& scheme = KindsScheme();
  platform::kube::meta::TypedObject object;
  try {
    object = scheme.Decode(AsText(data, size));
  } catch (const Error&) {
    return 0;
  }
  Json encoded = scheme.ToJson(object);
  platform::kube::meta::TypedObject again;
  try {
    again = scheme.FromJson(encoded);
  } catch (const Error& e) {
    std::fprintf(stderr, "re-decoding failed: %s\n", e.what());
    SENTREL_FUZZ_CHECK(false, "an encoded object decodes");
  }
  SENTREL_FUZZ_CHECK(again.gvk() == object.gvk(), "an encoded object keeps its kind");
  SENTREL_FUZZ_CHECK(scheme.ToJson(again) == encoded, "an encoded object is a fixed point");
  return 0;
}

// Checks each line that parses on its own, then the arithmetic of the pair if both did.
int FuzzQuantity(const uint8_t* data, size_t size) {
  std::string_view input = AsText(data, size);
  // Without a line break nl is npos: the first substr then takes the whole input and the second
  // text is empty. Only the first break splits, so "1\n2\n3" gives "1" and "2\n3".
  size_t nl = input.find('\n');
  std::vector<Quantity> parsed;
  for (std::string_view text :
       {input.substr(0, nl), nl == std::string_view::npos ? "" : input.substr(nl + 1)}) {
    try {
      parsed.push_back(Quantity::Parse(text));
    } catch (const Error&) {
      continue;
    }
    CheckQuantity(parsed.back());
  }
  // A refused text was skipped above, so the vector may hold fewer than two entries; both
  // references below need this check.
  if (parsed.size() != 2) return 0;
  const Quantity& a = parsed[0];
  const Quantity& b = parsed[1];
  SENTREL_FUZZ_CHECK(a.Cmp(b) == -b.Cmp(a), "comparison is antisymmetric");
  // Works on a copy, because a is needed unchanged for the comparison at the end.
  Quantity sum = a;
  try {
    // Only a range error is an accepted outcome of the arithmetic; any other Error escapes as a
    // finding.
    sum.Add(b);
  } catch (const platform::kube::meta::QuantityRangeError&) {
    return 0;
  }
  CheckQuantity(sum);
  Quantity back = sum;
  try {
    back.Sub(b);
  } catch (const platform::kube::meta::QuantityRangeError&) {
    return 0;
  }
  // A binary quantity is capped, so only uncapped sums undo exactly.
  if (sum.format() != Quantity::Format::kBinarySI && a.format() != Quantity::Format::kBinarySI) {
    SENTREL_FUZZ_CHECK(back == a, "adding and subtracting a quantity gives the value back");
  }
  return 0;
}

// Both input forms end in one Selector, so the checks after the branch are the same for each.
int FuzzLabelSelector(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  platform::kube::meta::Selector selector;
  // With exceptions turned off, text that is not JSON gives a discarded value, which is no object.
  // It goes to the selector parser, as does JSON of another type, such as a bare number.
  if (Json j = Json::parse(text, nullptr, false); j.is_object()) {
    try {
      selector = json::Decode<platform::kube::meta::LabelSelector>(j).AsSelector();
    } catch (const Error&) {
      return 0;
    }
  } else {
    try {
      selector = platform::kube::meta::Selector::Parse(text);
    } catch (const Error&) {
      return 0;
    }
  }
  std::string printed = selector.String();
  platform::kube::meta::Selector again;
  try {
    again = platform::kube::meta::Selector::Parse(printed);
  } catch (const Error& e) {
    std::fprintf(stderr, "re-parsing %s failed: %s\n", printed.c_str(), e.what());
    SENTREL_FUZZ_CHECK(false, "a printed selector parses");
  }
  SENTREL_FUZZ_CHECK(again == selector, "a printed selector parses to itself");
  // Labels built from the selector's own keys and values.
  platform::kube::meta::Labels labels;
  // A requirement without values gets an empty label value. Where two requirements share a key,
  // the later one overwrites the earlier. The labels need not satisfy the selector: "a!=x" yields
  // a=x, which it rejects. So the check below only asks that both selectors give the same answer.
  for (const auto& r : selector.requirements()) {
    labels[r.key()] = r.values().empty() ? "" : r.values().front();
  }
  bool matches = selector.Matches(labels);
  SENTREL_FUZZ_CHECK(again.Matches(labels) == matches, "equal selectors match alike");
  SENTREL_FUZZ_CHECK(platform::kube::meta::Selector().Matches(labels),
                     "the empty selector matches");
  return 0;
}

}  // namespace sentrel::fuzz
