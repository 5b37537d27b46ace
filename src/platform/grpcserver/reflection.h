// The server reflection service (protocol v1alpha) over the process's
// generated descriptor pool, on gRPC's callback API: no thread per stream.
// Anyone who reaches the port may open reflection streams, so they are
// bounded: at most `max_streams` at once (past it a new one is answered
// UNAVAILABLE), and a stream whose client sends no request for
// `idle_deadline` is ended with DEADLINE_EXCEEDED. A request's size is
// bounded by the server's receive limit.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "platform/grpcserver/call_deadlines.h"

namespace sentrel::platform::grpcserver {

class ReflectionService final
    : public ::grpc::reflection::v1alpha::ServerReflection::CallbackService {
 public:
  struct Options {
    // The services that list_services names, besides reflection itself.
    std::vector<std::string> services;
    int max_streams = 32;
    Duration idle_deadline = std::chrono::seconds(30);
  };
  explicit ReflectionService(Options options);
  ~ReflectionService() override;

  grpc::ServerBidiReactor<::grpc::reflection::v1alpha::ServerReflectionRequest,
                          ::grpc::reflection::v1alpha::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* context) override;

  // The answer to one request; `sent` holds the files this stream has sent
  // already (a file's imports go along once per stream).
  static ::grpc::reflection::v1alpha::ServerReflectionResponse Answer(
      const ::grpc::reflection::v1alpha::ServerReflectionRequest& request,
      const std::vector<std::string>& services, std::vector<std::string>& sent);

 private:
  class Stream;
  const Options options_;
  std::vector<std::string> services_;
  std::atomic<int> open_{0};
  CallDeadlines deadlines_;
};

}  // namespace sentrel::platform::grpcserver
