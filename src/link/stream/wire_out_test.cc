#include "link/stream/wire_out.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvo-api-sentrel-stream/stream.pb.h"
#include "proto/wire_field.h"

namespace sentrel::link::stream {
namespace {

namespace v1 = ::sentrel_stream::v1;

// A result of about `bytes` bytes in its wire form.
v1::SQLMessageResponseMessage Result(size_t bytes) {
  v1::SQLMessageResponseMessage r;
  r.add_columns("g");
  r.add_column_data_types("TEXT");
  for (size_t done = 0; done < bytes; done += 1000) {
    r.add_rows()->add_row(std::string(996, static_cast<char>('a' + done % 26)));
  }
  r.set_total_row_count(r.rows_size());
  return r;
}

// What gRPC sends of `message`; `kept` as a stream passes it for a message
// that goes back to its sender.
template <typename S>
std::vector<grpc::Slice> Serialize(S& message, bool spent,
                                   std::shared_ptr<KeptField>* kept = nullptr) {
  grpc::ByteBuffer buffer;
  bool own = false;
  grpc::Status status = grpc::SerializationTraits<WireOut<S>>::Serialize(
      {.message = &message, .spent = spent, .kept = kept}, &buffer, &own);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(own);
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  return slices;
}

std::string Joined(const std::vector<grpc::Slice>& slices) {
  std::string out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A spent message's result goes to gRPC as the very bytes the message held,
// at the top of the runner's message and within the dispatcher's, and what
// gRPC sends is the message as it would have been with its field set.
TEST(WireOutTest, ASpentMessagesLargeResultIsItsOwnSliceOfTheSameBytes) {
  const v1::SQLMessageResponseMessage result = Result(2 << 20);
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "in the dispatcher's message" : "in the runner's message");
    std::string bytes = result.SerializeAsString();
    const char* at = bytes.data();
    std::vector<grpc::Slice> slices;
    std::string sent, expected;
    if (nested) {
      v1::DispatcherMessage m;
      v1::DispatcherRunnerMessage* r = m.mutable_runner_message();
      r->set_message_id("m-1");
      r->set_correlation_id("c-1");
      r->set_runner_id("run");
      r->mutable_selector();
      proto::SetWireField(*r, v1::DispatcherRunnerMessage::kSqlFieldNumber, std::move(bytes));
      v1::DispatcherMessage want = m;
      want.mutable_runner_message()
          ->GetReflection()
          ->MutableUnknownFields(want.mutable_runner_message())
          ->Clear();
      *want.mutable_runner_message()->mutable_sql() = result;
      expected = want.SerializeAsString();
      slices = Serialize(m, /*spent=*/true);
      v1::DispatcherMessage got;
      ASSERT_TRUE(got.ParseFromString(Joined(slices)));
      sent = got.SerializeAsString();
    } else {
      v1::RunnerMessage m;
      m.set_message_id("m-1");
      m.set_correlation_id("c-1");
      proto::SetWireField(m, v1::RunnerMessage::kSqlFieldNumber, std::move(bytes));
      v1::RunnerMessage want;
      want.set_message_id("m-1");
      want.set_correlation_id("c-1");
      *want.mutable_sql() = result;
      expected = want.SerializeAsString();
      slices = Serialize(m, /*spent=*/true);
      v1::RunnerMessage got;
      ASSERT_TRUE(got.ParseFromString(Joined(slices)));
      sent = got.SerializeAsString();
    }
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_LT(slices[0].size(), 64u);
    EXPECT_EQ(reinterpret_cast<const char*>(slices[1].begin()), at);
    EXPECT_EQ(sent, expected);
  }
}

// A message that goes back to its sender (a cached result) lends its result
// to gRPC and gets the same bytes back, moved, once gRPC has let go of them;
// it is sent as it would be whole.
TEST(WireOutTest, AMessageHandedBackGetsItsResultBackOnceGrpcLetsGo) {
  v1::RunnerMessage m;
  m.set_message_id("m-1");
  std::string bytes = Result(2 << 20).SerializeAsString();
  const char* at = bytes.data();
  proto::SetWireField(m, v1::RunnerMessage::kSqlFieldNumber, std::move(bytes));
  const std::string before = m.SerializeAsString();
  std::shared_ptr<KeptField> kept;
  {
    std::vector<grpc::Slice> slices = Serialize(m, /*spent=*/false, &kept);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(reinterpret_cast<const char*>(slices[1].begin()), at);
    EXPECT_EQ(Joined(slices), before);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->released.load());
  }
  // The slices are gone: the bytes come back as they were.
  EXPECT_TRUE(kept->released.load());
  RestoreKept(m, std::move(kept));
  EXPECT_EQ(m.SerializeAsString(), before);
  std::optional<std::string> back = proto::TakeWireField(m, v1::RunnerMessage::kSqlFieldNumber);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data(), at);
}

// A result still held by gRPC when its write ends is copied back, and gRPC's
// share stays valid; a small result is serialized whole.
TEST(WireOutTest, AResultStillHeldIsCopiedBackAndASmallOneIsSerializedWhole) {
  v1::RunnerMessage m;
  proto::SetWireField(m, v1::RunnerMessage::kSqlFieldNumber, Result(2 << 20).SerializeAsString());
  const std::string before = m.SerializeAsString();
  std::shared_ptr<KeptField> kept;
  std::vector<grpc::Slice> slices = Serialize(m, /*spent=*/false, &kept);
  RestoreKept(m, kept);
  EXPECT_EQ(m.SerializeAsString(), before);
  m.Clear();
  kept.reset();
  EXPECT_EQ(Joined(slices), before);

  v1::RunnerMessage small;
  proto::SetWireField(small, v1::RunnerMessage::kSqlFieldNumber,
                      Result(100 << 10).SerializeAsString());
  const std::string whole = small.SerializeAsString();
  for (bool spent : {false, true}) {
    SCOPED_TRACE(spent ? "spent" : "handed back");
    std::shared_ptr<KeptField> none;
    EXPECT_EQ(Joined(Serialize(small, spent, &none)), whole);
    EXPECT_FALSE(none);
    EXPECT_EQ(small.SerializeAsString(), whole);
  }
}

}  // namespace
}  // namespace sentrel::link::stream
