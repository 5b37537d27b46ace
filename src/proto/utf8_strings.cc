#include "proto/utf8_strings.h"

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace sentrel::proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool IsText(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_STRING; }
bool IsMessage(const FieldDescriptor* f) {
  return f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
}

// Only fields that can hold text, directly or below, are listed: most
// messages have few.
std::vector<const FieldDescriptor*> TextBearingFields(const Message& m) {
  std::vector<const FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::erase_if(fields, [](const FieldDescriptor* f) { return !IsText(f) && !IsMessage(f); });
  return fields;
}

}  // namespace

bool HasInvalidUTF8(const Message& m) {
  const Reflection* r = m.GetReflection();
  std::string scratch;
  for (const FieldDescriptor* f : TextBearingFields(m)) {
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int i = 0; i < n; ++i) {
        if (IsText(f) ? !IsValidUTF8(r->GetRepeatedStringReference(m, f, i, &scratch))
                      : HasInvalidUTF8(r->GetRepeatedMessage(m, f, i))) {
          return true;
        }
      }
    } else if (IsText(f) ? !IsValidUTF8(r->GetStringReference(m, f, &scratch))
                         : HasInvalidUTF8(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

size_t ReplaceInvalidUTF8(Message& m) {
  const Reflection* r = m.GetReflection();
  size_t changed = 0;
  std::string scratch;
  for (const FieldDescriptor* f : TextBearingFields(m)) {
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int i = 0; i < n; ++i) {
        if (IsMessage(f)) {
          // Map entries too: editing them through the repeated view is what
          // reflection offers, and the map follows.
          if (HasInvalidUTF8(r->GetRepeatedMessage(m, f, i))) {
            changed += ReplaceInvalidUTF8(*r->MutableRepeatedMessage(&m, f, i));
          }
          continue;
        }
        const std::string& text = r->GetRepeatedStringReference(m, f, i, &scratch);
        if (IsValidUTF8(text)) continue;
        r->SetRepeatedString(&m, f, i, ToValidUTF8(text));
        ++changed;
      }
    } else if (IsMessage(f)) {
      if (HasInvalidUTF8(r->GetMessage(m, f)))
        changed += ReplaceInvalidUTF8(*r->MutableMessage(&m, f));
    } else {
      const std::string& text = r->GetStringReference(m, f, &scratch);
      if (IsValidUTF8(text)) continue;
      r->SetString(&m, f, ToValidUTF8(text));
      ++changed;
    }
  }
  return changed;
}

}  // namespace sentrel::proto
