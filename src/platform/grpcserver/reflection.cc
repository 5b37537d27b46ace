/*
 * Answers gRPC server reflection requests from the protobuf descriptors linked into the process.
 * Each call gets a Stream that alternates one read with one write, so answers leave in the order
 * of their requests. What has been sent is remembered per stream, while the count of open streams
 * and the idle deadlines are shared through the service. A failed lookup is an answer like the
 * others and leaves the stream open.
 */
#include "platform/grpcserver/reflection.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <mutex>

namespace sentrel::platform::grpcserver {
namespace {

namespace rv = ::grpc::reflection::v1alpha;
namespace pb = ::google::protobuf;

using Request = rv::ServerReflectionRequest;
using Response = rv::ServerReflectionResponse;

// Adds `file` and, depth first, what it imports. The name is recorded before the recursion, so
// where a imports b and c, and both import d, d goes out once.
void AddFile(const pb::FileDescriptor* file, std::vector<std::string>& sent,
             rv::FileDescriptorResponse* out) {
  if (std::find(sent.begin(), sent.end(), file->name()) != sent.end()) return;
  sent.push_back(file->name());
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  out->add_file_descriptor_proto(proto.SerializeAsString());
  for (int i = 0; i < file->dependency_count(); ++i) AddFile(file->dependency(i), sent, out);
}

// The error is one of the response's alternative answers, so setting it replaces any other.
void Fail(Response& r, grpc::StatusCode code, std::string message) {
  auto* e = r.mutable_error_response();
  e->set_error_code(code);
  e->set_error_message(std::move(message));
}

}  // namespace

Response ReflectionService::Answer(const Request& request, const std::vector<std::string>& services,
                                   std::vector<std::string>& sent) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  Response r;
  r.set_valid_host(request.host());
  *r.mutable_original_request() = request;
  // A file the client asks for by name goes whole even if sent before: it
  // asked again.
  auto file = [&](const pb::FileDescriptor* f) {
    // Without this AddFile would return at once and the answer would carry no file. Imports sent
    // earlier stay recorded and are left out.
    std::erase(sent, f->name());
    AddFile(f, sent, r.mutable_file_descriptor_response());
  };
  switch (request.message_request_case()) {
    case Request::kFileByFilename:
      if (const auto* f = pool->FindFileByName(request.file_by_filename())) {
        file(f);
      } else {
        Fail(r, grpc::StatusCode::NOT_FOUND, "file not found");
      }
      break;
    case Request::kFileContainingSymbol:
      if (const auto* f = pool->FindFileContainingSymbol(request.file_containing_symbol())) {
        file(f);
      } else {
        Fail(r, grpc::StatusCode::NOT_FOUND, "symbol not found");
      }
      break;
    case Request::kFileContainingExtension: {
      const auto& ext = request.file_containing_extension();
      const auto* type = pool->FindMessageTypeByName(ext.containing_type());
      // An unknown type and an unknown number both end as a null field, hence one error.
      const auto* field =
          type != nullptr ? pool->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
      if (field != nullptr) {
        file(field->file());
      } else {
        Fail(r, grpc::StatusCode::NOT_FOUND, "extension not found");
      }
      break;
    }
    case Request::kAllExtensionNumbersOfType:
      if (const auto* type = pool->FindMessageTypeByName(request.all_extension_numbers_of_type())) {
        std::vector<const pb::FieldDescriptor*> fields;
        pool->FindAllExtensions(type, &fields);
        auto* out = r.mutable_all_extension_numbers_response();
        // A known type without extensions gets its name and an empty list, not an error.
        out->set_base_type_name(type->full_name());
        for (const auto* f : fields) out->add_extension_number(f->number());
      } else {
        Fail(r, grpc::StatusCode::NOT_FOUND, "type not found");
      }
      break;
    case Request::kListServices:
      for (const auto& name : services) {
        r.mutable_list_services_response()->add_service()->set_name(name);
      }
      break;
    case Request::MESSAGE_REQUEST_NOT_SET:
      Fail(r, grpc::StatusCode::INVALID_ARGUMENT, "the request names nothing to look up");
      break;
  }
  return r;
}

class ReflectionService::Stream final : public grpc::ServerBidiReactor<Request, Response>,
                                        public CallDeadlines::Call {
 public:
  explicit Stream(ReflectionService* service) : service_(service) {
    // fetch_add returns the count before this stream: with a maximum of 2, the third sees 2 and is
    // refused. Refused streams are counted too, since OnDone subtracts for them as well.
    if (service_->open_.fetch_add(1) >= service_->options_.max_streams) {
      FinishOnce(grpc::Status(grpc::StatusCode::UNAVAILABLE, "too many reflection streams"));
      return;
    }
    Await();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      FinishOnce(grpc::Status::OK);
      return;
    }
    // From here until the next read nothing else finishes the stream.
    service_->deadlines_.Unwatch(this);
    // The deadline may have finished the stream before Unwatch, and no write may start after
    // Finish.
    if (Finished()) return;
    response_ = Answer(request_, service_->services_, sent_);
    StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
      return;
    }
    Await();
  }

  void Expire() override {
    FinishOnce(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                            fmt::format("no reflection request within {}",
                                        FormatDuration(service_->options_.idle_deadline))));
  }

  // Runs last, once no operation is outstanding. The stream must leave the deadlines before it is
  // deleted, or Expire could be called on freed memory.
  void OnDone() override {
    service_->deadlines_.Unwatch(this);
    service_->open_.fetch_sub(1);
    delete this;
  }

 private:
  // Watch comes first: OnReadDone may run on another thread as soon as the read starts, and a
  // Watch after its Unwatch would leave a deadline on a stream no longer waiting.
  void Await() {
    service_->deadlines_.Watch(this, SteadyClock::now() + service_->options_.idle_deadline);
    StartRead(&request_);
  }
  bool Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  // A reactor may be finished only once, but a deadline and a read or write callback can race to
  // do it: the first status wins. Finish is called outside the lock because OnDone may then delete
  // the stream, mutex included.
  void FinishOnce(const grpc::Status& status) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(status);
  }

  ReflectionService* const service_;
  // gRPC works on request_ and response_ until the matching callback, so they live in the stream.
  Request request_;
  Response response_;
  std::vector<std::string> sent_;
  std::mutex mu_;  // guards finished_
  bool finished_ = false;
};

ReflectionService::ReflectionService(Options options)
    : options_(std::move(options)),
      deadlines_(std::max<Duration>(options_.idle_deadline / 4, std::chrono::milliseconds(10))) {
  services_ = options_.services;
  services_.push_back(rv::ServerReflection::service_full_name());
}

ReflectionService::~ReflectionService() = default;

grpc::ServerBidiReactor<Request, Response>* ReflectionService::ServerReflectionInfo(
    grpc::CallbackServerContext*) {
  // The stream deletes itself in OnDone; one over the limit is returned too, already finished with
  // its status.
  return new Stream(this);
}

}  // namespace sentrel::platform::grpcserver
