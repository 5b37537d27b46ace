#include "link/stream/wire_out.h"

#include <malloc.h>

#include <optional>
#include <utility>

#include "proto/wire_field.h"

namespace sentrel::link::stream {
namespace {

// Runs when the transport is done with the bytes, on a thread of gRPC's:
// what they took goes back to the system, not to the heap's free lists.
void FreeOwnSlice(void* bytes) {
  delete static_cast<std::string*>(bytes);
  malloc_trim(0);
}

// The same for bytes kept for their sender: the slice lets go of its share.
void ReleaseKept(void* share) {
  auto* kept = static_cast<std::shared_ptr<KeptField>*>(share);
  const bool large = (*kept)->bytes.size() >= kOwnSliceBytes;
  (*kept)->released.store(true, std::memory_order_release);
  delete kept;
  if (large) malloc_trim(0);
}

// `buffer` becomes the message's head, copied, then its large field's
// bytes as the slice `tail`.
void Fill(grpc::ByteBuffer* buffer, const std::string& head, grpc::Slice tail) {
  grpc::Slice slices[] = {grpc::Slice(head), std::move(tail)};
  grpc::ByteBuffer(slices, 2).Swap(buffer);
}

}  // namespace

bool SerializeKept(google::protobuf::Message& message, grpc::ByteBuffer* buffer,
                   std::shared_ptr<KeptField>& kept) {
  std::optional<std::pair<int, std::string>> field =
      proto::TakeLargeWireField(message, kOwnSliceBytes);
  if (!field) return false;
  kept = std::make_shared<KeptField>();
  kept->number = field->first;
  kept->bytes = std::move(field->second);
  std::string head = message.SerializeAsString();
  proto::AppendWireFieldHeader(head, kept->number, kept->bytes.size());
  auto* share = new std::shared_ptr<KeptField>(kept);
  Fill(buffer, head, grpc::Slice(kept->bytes.data(), kept->bytes.size(), &ReleaseKept, share));
  return true;
}

void RestoreKept(google::protobuf::Message& message, std::shared_ptr<KeptField> kept) {
  if (kept->released.load(std::memory_order_acquire)) {
    proto::SetWireField(message, kept->number, std::move(kept->bytes));
  } else {
    proto::SetWireField(message, kept->number, kept->bytes);
  }
}

bool SerializeSpent(google::protobuf::Message& message, grpc::ByteBuffer* buffer) {
  std::optional<proto::SplitEncoding> split = proto::SplitLargeWireField(message, kOwnSliceBytes);
  if (!split) return false;
  auto* tail = new std::string(std::move(split->tail));
  Fill(buffer, split->head, grpc::Slice(tail->data(), tail->size(), &FreeOwnSlice, tail));
  return true;
}

}  // namespace sentrel::link::stream
