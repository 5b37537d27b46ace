// The reflection service over real gRPC on loopback: what it answers, and
// the bounds that keep anyone who reaches the port from holding it.
#include "platform/grpcserver/reflection.h"

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <set>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "testing/threads.h"

namespace sentrel::platform::grpcserver {
namespace {

using namespace std::chrono_literals;
namespace rv = ::grpc::reflection::v1alpha;
using Stream = grpc::ClientReaderWriter<rv::ServerReflectionRequest, rv::ServerReflectionResponse>;

// Runs the service in a real server inside the test process, so client and server threads both
// count when a test measures threads.
class ReflectionTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port. BuildAndStart writes the chosen one into `port`, so
  // the channel can be created only after it.
  void Serve(ReflectionService::Options options) {
    service_ = std::make_unique<ReflectionService>(std::move(options));
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(service_.get());
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = rv::ServerReflection::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                              grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // A deadline of now cancels calls still open on the server instead of waiting for them to
    // finish. The check covers a test whose Serve did not get as far as a server.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  // The stream works on the context, so the context is declared first and destroyed last.
  // OpenStream hands this out by pointer because a ClientContext can be neither copied nor moved.
  struct Open {
    grpc::ClientContext ctx;
    std::unique_ptr<Stream> stream;
  };
  std::unique_ptr<Open> OpenStream() {
    auto o = std::make_unique<Open>();
    // Bounds the blocking Read and Finish calls: a server that never answers fails the test after
    // a minute instead of hanging it.
    o->ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    o->stream = stub_->ServerReflectionInfo(&o->ctx);
    return o;
  }

  // Declaration order matters: members are destroyed in reverse, so the stub goes first, then the
  // server, and last the service the server holds by raw pointer.
  std::unique_ptr<ReflectionService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<rv::ServerReflection::Stub> stub_;
};

// Keeps the order of the response. A response of another kind, such as an error, yields an empty
// list.
std::vector<std::string> FileNames(const rv::ServerReflectionResponse& r) {
  std::vector<std::string> out;
  for (const auto& bytes : r.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto f;
    EXPECT_TRUE(f.ParseFromString(bytes));
    out.push_back(f.name());
  }
  return out;
}

TEST_F(ReflectionTest, AnswersLookupsOnOneStreamSendingEachImportOnce) {
  // The generated file must be linked in for the pool to know it.
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest keep;
  Serve({.services = {"sentrel_stream.v1.Runner"}});
  auto o = OpenStream();
  // One request, one response, in lockstep. Each answer must echo the host and the whole request,
  // which is compared as serialized bytes because messages have no operator==.
  auto ask = [&](rv::ServerReflectionRequest req) {
    req.set_host("h");
    EXPECT_TRUE(o->stream->Write(req));
    rv::ServerReflectionResponse resp;
    EXPECT_TRUE(o->stream->Read(&resp));
    EXPECT_EQ(resp.valid_host(), "h");
    EXPECT_EQ(resp.original_request().SerializeAsString(), req.SerializeAsString());
    return resp;
  };
  rv::ServerReflectionRequest list;
  list.set_list_services("*");
  std::vector<std::string> services;
  // Kept in a variable because a range-for directly over
  // ask(list).list_services_response().service() would iterate into a destroyed temporary.
  const auto listed = ask(list);
  for (const auto& s : listed.list_services_response().service()) services.push_back(s.name());
  EXPECT_EQ(services, (std::vector<std::string>{"sentrel_stream.v1.Runner",
                                                "grpc.reflection.v1alpha.ServerReflection"}));

  rv::ServerReflectionRequest symbol;
  symbol.set_file_containing_symbol("opentelemetry.proto.collector.metrics.v1.MetricsService");
  auto first = FileNames(ask(symbol));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], "opentelemetry/proto/collector/metrics/v1/metrics_service.proto");
  std::set<std::string> files(first.begin(), first.end());
  // Equal sizes mean that no file was sent twice within the one answer.
  EXPECT_EQ(files.size(), first.size());
  // metrics_service.proto does not import this file itself, so its presence shows that imports are
  // followed transitively.
  EXPECT_TRUE(files.count("opentelemetry/proto/common/v1/common.proto"));
  // Asked again on the same stream: the file, not its imports.
  rv::ServerReflectionRequest by_name;
  // This file already went out as an import in the first answer. Being asked for by name, it is
  // sent again, alone.
  by_name.set_file_by_filename("opentelemetry/proto/metrics/v1/metrics.proto");
  EXPECT_EQ(FileNames(ask(by_name)),
            std::vector<std::string>{"opentelemetry/proto/metrics/v1/metrics.proto"});

  // One failing lookup of each kind. The errors arrive as responses, not as the end of the stream,
  // so the same stream serves the next request.
  std::vector<rv::ServerReflectionRequest> missing(4);
  missing[0].set_file_by_filename("no/such.proto");
  missing[1].set_file_containing_symbol("no.such.Symbol");
  missing[2].mutable_file_containing_extension()->set_containing_type("no.such.Type");
  missing[3].set_all_extension_numbers_of_type("no.such.Type");
  for (const auto& req : missing) {
    auto resp = ask(req);
    EXPECT_EQ(resp.error_response().error_code(), grpc::StatusCode::NOT_FOUND)
        << req.ShortDebugString();
  }
  rv::ServerReflectionRequest extensions;
  extensions.set_all_extension_numbers_of_type("google.protobuf.FileOptions");
  EXPECT_EQ(ask(extensions).all_extension_numbers_response().base_type_name(),
            "google.protobuf.FileOptions");
  // Half-closing from the client is the normal end of a stream and gives OK.
  o->stream->WritesDone();
  EXPECT_TRUE(o->stream->Finish().ok());
}

TEST_F(ReflectionTest, StreamsTakeNoThreadAndAreBounded) {
  // `warm` takes one place and the loop, starting at 1, takes 199 more, so exactly 200 streams are
  // open when the next one is tried.
  constexpr int kMax = 200;
  Serve({.max_streams = kMax});
  // One served stream first, so that gRPC's own threads are up.
  auto warm = OpenStream();
  rv::ServerReflectionRequest list;
  list.set_list_services("*");
  rv::ServerReflectionResponse resp;
  ASSERT_TRUE(warm->stream->Write(list));
  ASSERT_TRUE(warm->stream->Read(&resp));
  const size_t before = testing::ThreadsOfThisProcess();
  std::vector<std::unique_ptr<Open>> open;
  for (int i = 1; i < kMax; ++i) {
    open.push_back(OpenStream());
    ASSERT_TRUE(open.back()->stream->Write(list));
    // Waiting for the answer proves that the server has accepted this stream before the next is
    // opened or the threads are counted.
    ASSERT_TRUE(open.back()->stream->Read(&resp));
  }
  // A thread per stream would add 199 here; the slack of 4 leaves room for gRPC's own pools to
  // grow a little.
  EXPECT_LE(testing::ThreadsOfThisProcess(), before + 4);
  // One past the bound is refused, and served again once a stream ends.
  auto refused = OpenStream();
  EXPECT_FALSE(refused->stream->Read(&resp));
  EXPECT_EQ(refused->stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  open.back()->stream->WritesDone();
  EXPECT_TRUE(open.back()->stream->Finish().ok());
  open.pop_back();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {  // the end reaches the server on its own time
    auto again = OpenStream();
    // Write can succeed locally on a stream the server refuses, so it is the Read that shows
    // whether it was served.
    served = again->stream->Write(list) && again->stream->Read(&resp);
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(ReflectionTest, AStreamThatSendsNothingIsEnded) {
  Serve({.idle_deadline = 200ms});
  auto o = OpenStream();
  rv::ServerReflectionRequest list;
  list.set_list_services("*");
  rv::ServerReflectionResponse resp;
  // Served while it asks, ended once it stops.
  ASSERT_TRUE(o->stream->Write(list));
  ASSERT_TRUE(o->stream->Read(&resp));
  // No request is outstanding, so this Read blocks until the server ends the stream.
  EXPECT_FALSE(o->stream->Read(&resp));
  EXPECT_EQ(o->stream->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

}  // namespace
}  // namespace sentrel::platform::grpcserver
