#include "proto/utf8_strings.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/text.h"
#include "proto/text_fields.h"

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

bool ReflectedHasInvalidUTF8(const Message& m) {
  const Reflection* r = m.GetReflection();
  std::string scratch;
  for (const FieldDescriptor* f : TextBearingFields(m)) {
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int i = 0; i < n; ++i) {
        if (IsText(f) ? !IsValidUTF8(r->GetRepeatedStringReference(m, f, i, &scratch))
                      : ReflectedHasInvalidUTF8(r->GetRepeatedMessage(m, f, i))) {
          return true;
        }
      }
    } else if (IsText(f) ? !IsValidUTF8(r->GetStringReference(m, f, &scratch))
                         : ReflectedHasInvalidUTF8(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

enum class Verdict { kValid, kInvalid, kUnknown };

// Reads the wire form of a message as protobuf writes it, one buffer at a
// time, and checks the text of the fields that the table lists as it goes:
// nothing of the message is kept. The wire form is this process's own
// serialization, so anything it cannot follow (which would be a bug) gives
// kUnknown and the caller walks the message instead.
class TextScanner final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit TextScanner(uint32_t root) { frames_.push_back({kNoEnd, root}); }

  bool Next(void** data, int* size) override {
    Scan(pending_);
    *data = buffer_;
    *size = kBufferBytes;
    pending_ = kBufferBytes;
    return true;
  }
  void BackUp(int count) override { pending_ -= static_cast<size_t>(count); }
  int64_t ByteCount() const override { return static_cast<int64_t>(pos_ + pending_); }

  // After the last byte is written.
  Verdict Finish() {
    Scan(pending_);
    pending_ = 0;
    if (verdict_ != Verdict::kValid) return verdict_;
    if (phase_ != Phase::kTag || shift_ != 0) return Verdict::kUnknown;
    while (frames_.back().end == pos_) frames_.pop_back();
    return frames_.size() == 1 ? Verdict::kValid : Verdict::kUnknown;
  }

 private:
  static constexpr int kBufferBytes = 8192;
  static constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();
  // Frame::type of a group: its fields are not looked at.
  static constexpr uint32_t kNoType = std::numeric_limits<uint32_t>::max();

  enum class Phase { kTag, kLength, kVarint, kSkip, kText };
  struct Frame {
    uint64_t end;   // offset just past the message; kNoEnd for the root and groups
    uint32_t type;  // index into textfields::kTypes, or kNoType
  };

  void Fail() { verdict_ = Verdict::kUnknown; }

  void Skip(uint64_t n) {
    remaining_ = n;
    phase_ = n == 0 ? Phase::kTag : Phase::kSkip;
  }

  // Whether the varint under way ended with byte `b` (then its value is in
  // acc_).
  bool VarintByte(uint8_t b) {
    acc_ |= static_cast<uint64_t>(b & 0x7F) << shift_;
    if ((b & 0x80) == 0) {
      shift_ = 0;
      return true;
    }
    shift_ += 7;
    if (shift_ > 63) Fail();
    return false;
  }

  const textfields::Field* Lookup(uint32_t type, uint64_t number) const {
    if (type == kNoType) return nullptr;
    const textfields::Type& t = textfields::kTypes[type];
    const textfields::Field* first = textfields::kFields + t.first_field;
    const textfields::Field* last = first + t.fields;
    const textfields::Field* f = std::lower_bound(
        first, last, number, [](const textfields::Field& f, uint64_t n) { return f.number < n; });
    return f != last && f->number == number ? f : nullptr;
  }

  void Scan(size_t n) {
    const uint8_t* p = buffer_;
    const uint8_t* const end = buffer_ + n;
    while (p < end && verdict_ == Verdict::kValid) {
      switch (phase_) {
        case Phase::kTag: {
          if (shift_ == 0) {
            while (frames_.back().end == pos_) frames_.pop_back();
            if (frames_.back().end < pos_) return Fail();
          }
          ++pos_;
          if (!VarintByte(*p++)) break;
          const uint64_t tag = std::exchange(acc_, 0);
          number_ = tag >> 3;
          switch (tag & 7) {
            case 0:
              phase_ = Phase::kVarint;
              break;
            case 1:
              Skip(8);
              break;
            case 2:
              phase_ = Phase::kLength;
              break;
            case 3:
              frames_.push_back({kNoEnd, kNoType});
              break;
            case 4:
              if (frames_.size() < 2 || frames_.back().type != kNoType) return Fail();
              frames_.pop_back();
              break;
            case 5:
              Skip(4);
              break;
            default:
              return Fail();
          }
          break;
        }
        case Phase::kVarint:
          ++pos_;
          if ((*p++ & 0x80) == 0) phase_ = Phase::kTag;
          break;
        case Phase::kLength: {
          ++pos_;
          if (!VarintByte(*p++)) break;
          const uint64_t length = std::exchange(acc_, 0);
          if (length > (uint64_t{1} << 32)) return Fail();
          const textfields::Field* f = Lookup(frames_.back().type, number_);
          if (f == nullptr) {
            Skip(length);
          } else if (f->child == textfields::kText) {
            remaining_ = length;
            text_ = UTF8Stream();
            phase_ = length == 0 ? Phase::kTag : Phase::kText;
          } else {
            frames_.push_back({pos_ + length, f->child});
            phase_ = Phase::kTag;
          }
          break;
        }
        case Phase::kSkip:
        case Phase::kText: {
          const size_t k =
              static_cast<size_t>(std::min<uint64_t>(remaining_, static_cast<uint64_t>(end - p)));
          if (phase_ == Phase::kText &&
              !text_.Feed(std::string_view(reinterpret_cast<const char*>(p), k))) {
            verdict_ = Verdict::kInvalid;
            return;
          }
          p += k;
          pos_ += k;
          remaining_ -= k;
          if (remaining_ == 0) {
            if (phase_ == Phase::kText && !text_.Ends()) {
              verdict_ = Verdict::kInvalid;
              return;
            }
            phase_ = Phase::kTag;
          }
          break;
        }
      }
    }
  }

  uint8_t buffer_[kBufferBytes];
  size_t pending_ = 0;  // bytes of buffer_ handed out and not yet scanned
  uint64_t pos_ = 0;    // offset of the next byte to scan
  std::vector<Frame> frames_;
  Phase phase_ = Phase::kTag;
  uint64_t acc_ = 0;
  int shift_ = 0;
  uint64_t number_ = 0;
  uint64_t remaining_ = 0;
  UTF8Stream text_;  // the text field under way
  Verdict verdict_ = Verdict::kValid;
};

Verdict CheckWireText(const Message& m) {
  const textfields::Type* type = textfields::Find(typeid(m).name());
  if (type == nullptr) return Verdict::kUnknown;
  if (type->fields == 0) return Verdict::kValid;
  TextScanner scanner(static_cast<uint32_t>(type - textfields::kTypes));
  {
    // protobuf logs an error for each invalid text field it serializes;
    // here that is the finding, not a fault: silence it (all of protobuf's
    // non-fatal log entries, on any thread, while the check runs).
    google::protobuf::LogSilencer quiet;
    if (!m.SerializePartialToZeroCopyStream(&scanner)) return Verdict::kUnknown;
  }
  return scanner.Finish();
}

}  // namespace

// The table answers for the protocol's own messages without building their
// descriptors; any other message is walked by reflection.
bool HasInvalidUTF8(const Message& m) {
  switch (CheckWireText(m)) {
    case Verdict::kValid:
      return false;
    case Verdict::kInvalid:
      return true;
    case Verdict::kUnknown:
      break;
  }
  return ReflectedHasInvalidUTF8(m);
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
