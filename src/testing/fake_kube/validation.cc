/*
 * Checks an object and collects what is wrong as FieldErrors instead of stopping at the first
 * problem. ValidateCreate tests the name by the kind's rule, then a built-in
 * CustomResourceDefinition's name against its spec, then the labels; ValidateUpdate tests only the
 * labels. An object without a name is the exception: it gets that one error and nothing further is
 * tested.
 */
#include "testing/fake_kube/validation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "platform/kube/meta/label_selector.h"

namespace sentrel::testing::fake_kube {
namespace {

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Tests the characters and both ends but not the length, which is left to the caller. The empty
// test comes first because front() and back() need a character; "a" passes, "a-" fails.
bool IsLabel(std::string_view s, bool letter_first) {
  return !s.empty() &&
         (letter_first ? (s.front() >= 'a' && s.front() <= 'z') : LowerAlnum(s.front())) &&
         LowerAlnum(s.back()) &&
         std::all_of(s.begin(), s.end(), [](char c) { return LowerAlnum(c) || c == '-'; });
}

// The messages a real server gives for a name that breaks `rule`; none when
// the name is valid.
std::vector<std::string> NameProblems(FakeNameRule rule, const std::string& name) {
  std::vector<std::string> out;
  switch (rule) {
    case FakeNameRule::kDnsSubdomain: {
      if (name.size() > 253) out.push_back("must be no more than 253 characters");
      bool ok = true;
      // Tests one dot-separated part at a time and stops at the first bad one. For "a..b" the part
      // "a" passes, then start = 2 finds the dot at 2, giving an empty part that fails. A trailing
      // dot also leaves an empty last part.
      for (size_t start = 0; ok;) {
        size_t dot = name.find('.', start);
        ok = IsLabel(
            std::string_view(name).substr(start, dot == std::string::npos ? dot : dot - start),
            false);
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      if (!ok) {
        out.push_back(
            "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, "
            "'-' or '.', and must start and end with an alphanumeric character (e.g. "
            "'example.com', regex used for validation is "
            "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')");
      }
      break;
    }
    case FakeNameRule::kDnsLabel:
      if (name.size() > 63) out.push_back("must be no more than 63 characters");
      if (!IsLabel(name, false)) {
        out.push_back(
            "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or "
            "'-', and must start and end with an alphanumeric character (e.g. 'my-name',  or "
            "'123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')");
      }
      break;
    case FakeNameRule::kDns1035Label:
      if (name.size() > 63) out.push_back("must be no more than 63 characters");
      if (!IsLabel(name, true)) {
        out.push_back(
            "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start "
            "with an alphabetic character, and end with an alphanumeric character (e.g. "
            "'my-name',  or 'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')");
      }
      break;
    case FakeNameRule::kPathSegment:
      // These names and characters would change the meaning of a URL path. Each bad character adds
      // its own message, so "a/b%c" gives two.
      if (name == "." || name == "..") out.push_back(fmt::format("may not be '{}'", name));
      for (const char* bad : {"/", "%"}) {
        if (name.find(bad) != std::string::npos) {
          out.push_back(fmt::format("may not contain '{}'", bad));
        }
      }
      break;
  }
  return out;
}

void CheckLabels(const Json& object, FieldErrors& errors) {
  Json labels = MetaValue(object, "labels");
  if (!labels.is_object()) return;
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    if (!it.value().is_string()) continue;
    try {
      // Built only for the checks in its constructor, which reports a refusal by throwing.
      // Catching inside the loop gives each refused label its own error.
      platform::kube::meta::Requirement(it.key(), platform::kube::meta::SelectorOperator::kEquals,
                                        {it.value().get<std::string>()});
    } catch (const platform::kube::meta::LabelSelectorError& e) {
      errors.Add({"FieldValueInvalid", "metadata.labels", e.what()}, it.value());
    }
  }
}

}  // namespace

FieldErrors ValidateCreate(const FakeKind& kind, const Json& object) {
  FieldErrors errors;
  std::string name = MetaText(object, "name");
  // Only metadata.name is read, so a name made from generateName must be filled in before this
  // call.
  if (name.empty()) {
    errors.Add({"FieldValueRequired", "metadata.name", "name or generateName is required"});
    return errors;
  }
  std::vector<std::string> problems = NameProblems(kind.name_rule, name);
  if (!problems.empty()) {
    // The broken rules of one name share one error: 64 capital letters under kDnsLabel join the
    // length and the character messages with "; ".
    errors.Add({"FieldValueInvalid", "metadata.name", fmt::format("{}", fmt::join(problems, "; "))},
               name);
  }
  if (kind.built_in && kind.group == "apiextensions.k8s.io" &&
      kind.kind == "CustomResourceDefinition") {
    const Json* plural = At(object, {"spec", "names", "plural"});
    const Json* group = At(object, {"spec", "group"});
    // A missing or non-string part counts as empty: plural "widgets" with group "example.com"
    // expects "widgets.example.com", and without a group "widgets.".
    std::string expected = (plural && plural->is_string() ? plural->get<std::string>() : "") + "." +
                           (group && group->is_string() ? group->get<std::string>() : "");
    if (name != expected) {
      errors.Add(
          {"FieldValueInvalid", "metadata.name", "must be spec.names.plural+\".\"+spec.group"},
          name);
    }
  }
  CheckLabels(object, errors);
  return errors;
}

FieldErrors ValidateUpdate(const FakeKind& kind, const Json& object) {
  FieldErrors errors;
  CheckLabels(object, errors);
  return errors;
}

}  // namespace sentrel::testing::fake_kube
