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

}  // namespace

bool SerializeSpent(google::protobuf::Message& message, grpc::ByteBuffer* buffer) {
  std::optional<proto::SplitEncoding> split = proto::SplitLargeWireField(message, kOwnSliceBytes);
  if (!split) return false;
  auto* tail = new std::string(std::move(split->tail));
  grpc::Slice slices[] = {grpc::Slice(split->head),
                          grpc::Slice(tail->data(), tail->size(), &FreeOwnSlice, tail)};
  grpc::ByteBuffer(slices, 2).Swap(buffer);
  return true;
}

}  // namespace sentrel::link::stream
