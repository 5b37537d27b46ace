#include "platform/otelcol/otlp_decode.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;

namespace otlp_logs = ::opentelemetry::proto::logs::v1;
namespace {

namespace pb = ::google::protobuf;

// ---- gzip ----

// zlib's windowBits for the gzip wrapper only.
constexpr int kGzipBits = 15 + 16;
constexpr size_t kInflateChunk = 64 << 10;

class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&z_, kGzipBits) != Z_OK) throw Error("cannot start gzip decoding");
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
};

// ---- decoded size ----

// What the allocator hands out for `n` bytes: its header, 16-byte rounding
// and smallest chunk (glibc's malloc on 64-bit systems).
constexpr size_t Alloc(size_t n) { return std::max<size_t>(32, (n + 8 + 15) / 16 * 16); }

// A set string or bytes field: the string object protobuf allocates, and its
// characters past the short-string room.
constexpr size_t StringBytes(size_t len) {
  return Alloc(sizeof(std::string)) + (len > 15 ? Alloc(len + 1) : 0);
}

// A repeated field's array: its first allocation (a header and four
// elements), and twice each element, since the array doubles as it grows.
constexpr size_t ArrayFirst(size_t elem) { return Alloc(8 + 4 * elem); }
constexpr size_t ArrayEach(size_t elem) { return 2 * elem; }

// Unknown fields, which the parser keeps: the set (allocated with the
// first), each entry of its vector (doubling) and what the entry points to.
constexpr size_t kUnknownSet = Alloc(48);
constexpr size_t kUnknownField = 2 * 16;

// Deeper than protobuf's own parser goes (100), so that every message it
// parses is reckoned, and bounded.
constexpr int kMaxDepth = 128;

struct TypeInfo;

struct FieldInfo {
  enum Kind : uint8_t { kNone, kMessage, kString, kScalar };
  Kind kind = kNone;
  bool repeated = false;
  uint8_t wire_type = 0;           // of one scalar (0, 1 or 5); 2 for messages and strings
  uint8_t elem_bytes = 0;          // of one scalar in memory
  int index = 0;                   // among its message's fields
  const TypeInfo* type = nullptr;  // kMessage
};

struct TypeInfo {
  size_t object_bytes = 0;
  std::vector<FieldInfo> by_number;      // holes are kNone
  std::map<uint32_t, FieldInfo> sparse;  // numbers past by_number

  const FieldInfo* Find(uint32_t number) const {
    if (number < by_number.size()) {
      const FieldInfo& f = by_number[number];
      return f.kind == FieldInfo::kNone ? nullptr : &f;
    }
    auto it = sparse.find(number);
    return it == sparse.end() ? nullptr : &it->second;
  }
};

FieldInfo ScalarInfo(const pb::FieldDescriptor& f) {
  FieldInfo i;
  i.kind = FieldInfo::kScalar;
  switch (f.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      i.wire_type = 1;
      i.elem_bytes = 8;
      break;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      i.wire_type = 5;
      i.elem_bytes = 4;
      break;
    case pb::FieldDescriptor::TYPE_INT64:
    case pb::FieldDescriptor::TYPE_UINT64:
    case pb::FieldDescriptor::TYPE_SINT64:
      i.elem_bytes = 8;
      break;
    case pb::FieldDescriptor::TYPE_BOOL:
      i.elem_bytes = 1;
      break;
    default:  // the 32-bit varints and enums
      i.elem_bytes = 4;
      break;
  }
  return i;
}

// The types reachable from MetricsData and LogsData, made once.
class Types {
 public:
  Types() {
    metrics_ = Of(otlp_metrics::MetricsData::descriptor());
    logs_ = Of(otlp_logs::LogsData::descriptor());
  }
  const TypeInfo& root(Signal s) const { return s == Signal::kMetrics ? *metrics_ : *logs_; }

 private:
  const TypeInfo* Of(const pb::Descriptor* d) {
    auto& slot = types_[d];
    if (slot) return slot.get();
    slot = std::make_unique<TypeInfo>();
    TypeInfo* t = slot.get();
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
    t->object_bytes = Alloc(prototype->SpaceUsedLong());
    int max_number = 0;
    for (int i = 0; i < d->field_count(); ++i)
      max_number = std::max(max_number, d->field(i)->number());
    t->by_number.resize(static_cast<size_t>(std::min(max_number, 1023)) + 1);
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor& f = *d->field(i);
      FieldInfo info;
      switch (f.cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          info.kind = FieldInfo::kMessage;
          info.wire_type = 2;
          info.elem_bytes = sizeof(void*);
          info.type = Of(f.message_type());
          break;
        case pb::FieldDescriptor::CPPTYPE_STRING:
          info.kind = FieldInfo::kString;
          info.wire_type = 2;
          info.elem_bytes = sizeof(void*);
          break;
        default:
          info = ScalarInfo(f);
          break;
      }
      info.repeated = f.is_repeated();
      info.index = i;
      auto number = static_cast<uint32_t>(f.number());
      if (number < t->by_number.size()) {
        t->by_number[number] = info;
      } else {
        t->sparse[number] = info;
      }
    }
    return t;
  }

  std::map<const pb::Descriptor*, std::unique_ptr<TypeInfo>> types_;
  const TypeInfo* metrics_ = nullptr;
  const TypeInfo* logs_ = nullptr;
};

const Types& AllTypes() {
  static const Types types;
  return types;
}

// A tag as protobuf reads it: at most five bytes, the bits past 32 dropped.
bool ReadTag(const char*& p, const char* end, uint32_t& tag) {
  tag = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (p == end) return false;
    auto b = static_cast<uint8_t>(*p++);
    tag |= static_cast<uint32_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

bool ReadVarint(const char*& p, const char* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (p == end) return false;
    auto b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Walks one message's encoding (or, with `type` null, an unknown group's up
// to its end tag `group`), adding what it will take decoded to `total`.
class Reckoner {
 public:
  explicit Reckoner(size_t& total) : total_(total) {}

  // [p, end) is the message; for a group, p is moved past its end tag.
  bool Walk(const TypeInfo* type, const char*& p, const char* end, int depth, uint32_t group = 0) {
    if (depth > kMaxDepth) return false;
    uint64_t seen = 0;  // repeated fields met, by index
    bool unknowns = false;
    while (p < end) {
      uint32_t tag;
      if (!ReadTag(p, end, tag)) return false;
      uint32_t number = tag >> 3;
      int wire = static_cast<int>(tag & 7);
      if (number == 0) return false;
      if (wire == 4) return group != 0 && number == group;
      const FieldInfo* f = type ? type->Find(number) : nullptr;
      if (f && Known(*f, wire, p, end, depth, seen)) continue;
      if (f && !ok_) return false;
      // An unknown field, or a known one with a wire type not its own.
      if (!unknowns) total_ += kUnknownSet;
      unknowns = true;
      total_ += kUnknownField;
      if (!Unknown(number, wire, p, end, depth)) return false;
    }
    return group == 0;
  }

 private:
  // Handles the field when its wire type fits it; false otherwise (or with
  // ok_ false, for a bad encoding).
  bool Known(const FieldInfo& f, int wire, const char*& p, const char* end, int depth,
             uint64_t& seen) {
    bool first = true;
    if (f.repeated && f.index < 64) {
      first = (seen & (uint64_t{1} << f.index)) == 0;
      seen |= uint64_t{1} << f.index;
    }
    auto slots = [&](size_t n) {
      if (!f.repeated || n == 0) return;
      total_ += (first ? ArrayFirst(f.elem_bytes) : 0) + n * ArrayEach(f.elem_bytes);
    };
    if (f.kind == FieldInfo::kScalar && wire == f.wire_type) {
      if (!Skip(wire, p, end)) return ok_ = false;
      slots(1);
      return true;
    }
    if (wire != 2 || (f.kind == FieldInfo::kScalar && !f.repeated)) {
      if (f.repeated && f.index < 64 && first) seen &= ~(uint64_t{1} << f.index);
      return false;
    }
    uint64_t len;
    if (!ReadVarint(p, end, len) || len > static_cast<uint64_t>(end - p)) return ok_ = false;
    const char* body_end = p + len;
    switch (f.kind) {
      case FieldInfo::kMessage: {
        total_ += f.type->object_bytes;
        slots(1);
        const char* q = p;
        if (!Walk(f.type, q, body_end, depth + 1)) return ok_ = false;
        break;
      }
      case FieldInfo::kString:
        total_ += StringBytes(len);
        slots(1);
        break;
      case FieldInfo::kScalar: {
        // Packed.
        size_t n = 0;
        if (f.wire_type == 0) {
          for (const char* q = p; q < body_end; ++q) {
            if ((static_cast<uint8_t>(*q) & 0x80) == 0) ++n;
          }
          if (len > 0 && (static_cast<uint8_t>(body_end[-1]) & 0x80) != 0) return ok_ = false;
        } else {
          n = len / (f.wire_type == 1 ? 8 : 4) + 1;
        }
        slots(n);
        break;
      }
      case FieldInfo::kNone:
        break;
    }
    p = body_end;
    return true;
  }

  bool Unknown(uint32_t number, int wire, const char*& p, const char* end, int depth) {
    if (wire == 2) {
      uint64_t len;
      if (!ReadVarint(p, end, len) || len > static_cast<uint64_t>(end - p)) return false;
      total_ += StringBytes(len);
      p += len;
      return true;
    }
    if (wire == 3) {
      total_ += Alloc(24);
      return Walk(nullptr, p, end, depth + 1, number);
    }
    return Skip(wire, p, end);
  }

  static bool Skip(int wire, const char*& p, const char* end) {
    uint64_t v;
    switch (wire) {
      case 0:
        return ReadVarint(p, end, v);
      case 1:
        if (end - p < 8) return false;
        p += 8;
        return true;
      case 5:
        if (end - p < 4) return false;
        p += 4;
        return true;
      default:
        return false;
    }
  }

  size_t& total_;
  bool ok_ = true;
};

}  // namespace

std::string Gunzip(std::string_view data, size_t max_bytes) {
  if (data.empty()) throw Error("gzip: empty body");
  Inflater inflater;
  z_stream* z = inflater.get();
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  std::string out;
  for (;;) {
    // Room for one more byte than allowed tells a body that passes it.
    size_t room = std::min(kInflateChunk, max_bytes + 1 - out.size());
    size_t had = out.size();
    out.resize(had + room);
    z->next_out = reinterpret_cast<Bytef*>(out.data() + had);
    z->avail_out = static_cast<uInt>(room);
    int rc = inflate(z, Z_NO_FLUSH);
    out.resize(out.size() - z->avail_out);
    if (out.size() > max_bytes) {
      throw BodyTooLargeError(
          fmt::format("the decompressed body passes the limit of {} bytes", max_bytes));
    }
    if (rc == Z_STREAM_END) {
      if (z->avail_in == 0) return out;
      // Another member follows.
      if (inflateReset(z) != Z_OK) throw Error("gzip: cannot read the next member");
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z->avail_in == 0) throw Error("gzip: unexpected end of the body");
    throw Error(fmt::format("gzip: {}", z->msg ? z->msg : "corrupt body"));
  }
}

std::optional<size_t> DecodedBytes(Signal signal, std::string_view wire) {
  const TypeInfo& root = AllTypes().root(signal);
  size_t total = root.object_bytes;
  const char* p = wire.data();
  if (!Reckoner(total).Walk(&root, p, wire.data() + wire.size(), 0)) return std::nullopt;
  return total;
}

}  // namespace sentrel::platform::otelcol
