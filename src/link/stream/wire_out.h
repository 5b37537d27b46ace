// How a client stream hands gRPC the message it writes. `WireOut` is the
// type a stream's calls are opened with: it points at the queued message and
// says whether anyone reads that message after its write. A message nobody
// reads again is spent by its serialization: a large field it holds in its
// wire form (a SQL result, proto/wire_field.h) goes to gRPC as a slice of
// its own that owns those bytes, rather than being copied into gRPC's buffer
// beside the message's copy. The bytes are let go of once the transport has
// written them, and the pages they took go back to the system then. A
// message that goes back to its sender (a cached result) lends such a field
// at its top the same way, and gets the same bytes back when its write ends.
// Every other message is serialized as a protobuf message always is.
//
// `BidiOpener` opens a two-way method of a channel by its path with that
// type, as a generated stub opens it with the message's own.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace sentrel::link::stream {

// Fields held in their wire form from this size on travel as their own slice.
inline constexpr size_t kOwnSliceBytes = size_t{1} << 20;

// A large wire-form field taken out of a message that goes back to its
// sender, while gRPC sends it as a slice of its own.
struct KeptField {
  int number = 0;
  std::string bytes;
  std::atomic<bool> released{false};  // the slice has let go of the bytes
};

template <typename S>
struct WireOut {
  S* message = nullptr;
  bool spent = false;  // the message is not read after its write
  // Otherwise, where its large field is kept while gRPC sends it; null:
  // serialized whole.
  std::shared_ptr<KeptField>* kept = nullptr;
};

// Fills `buffer` with `message`'s encoding, its large wire-form field as a
// slice of its own, and spends the message; false, the message untouched,
// when it holds no such field.
bool SerializeSpent(google::protobuf::Message& message, grpc::ByteBuffer* buffer);

// As SerializeSpent for a field at the top of `message`, which is otherwise
// left whole: the field goes to `kept`, shared with the slice, until
// RestoreKept puts it back.
bool SerializeKept(google::protobuf::Message& message, grpc::ByteBuffer* buffer,
                   std::shared_ptr<KeptField>& kept);

// Puts the kept field back into `message` once its write has ended: the
// bytes are moved when the transport has let go of them, and copied in the
// rare case that it still holds them.
void RestoreKept(google::protobuf::Message& message, std::shared_ptr<KeptField> kept);

// Binds a call to its context and its reactor to it, without starting it.
template <typename S, typename R>
using BidiOpen = std::function<void(grpc::ClientContext*, grpc::ClientBidiReactor<WireOut<S>, R>*)>;

// What opens `method` ("/package.Service/Method") of `channel`.
template <typename S, typename R>
BidiOpen<S, R> BidiOpener(std::shared_ptr<grpc::ChannelInterface> channel, std::string method) {
  auto stub = std::make_shared<grpc::TemplatedGenericStub<WireOut<S>, R>>(std::move(channel));
  return [stub, method = std::move(method)](grpc::ClientContext* context,
                                            grpc::ClientBidiReactor<WireOut<S>, R>* reactor) {
    stub->PrepareBidiStreamingCall(context, method, grpc::StubOptions(), reactor);
  };
}

}  // namespace sentrel::link::stream

// gRPC's serialization of the type, declared from outside its namespace.
template <typename S>
class grpc::SerializationTraits<sentrel::link::stream::WireOut<S>, void> {
 public:
  static grpc::Status Serialize(const sentrel::link::stream::WireOut<S>& out,
                                grpc::ByteBuffer* buffer, bool* own_buffer) {
    if (out.spent ? sentrel::link::stream::SerializeSpent(*out.message, buffer)
                  : out.kept != nullptr &&
                        sentrel::link::stream::SerializeKept(*out.message, buffer, *out.kept)) {
      *own_buffer = true;
      return grpc::Status::OK;
    }
    return grpc::SerializationTraits<S>::Serialize(*out.message, buffer, own_buffer);
  }
};
