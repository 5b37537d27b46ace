/*
 * Implements the gRPC side of the fake migration service. Impl receives the calls and passes each
 * to the matching scripted method of its owner, which records it and supplies the answer. A unary
 * call goes through AnswerMigration and is finished at once or held until cancellation; an upload
 * gets an UploadReactor that gathers its messages and answers after the last.
 */
#include "testing/fake_server/fake_migration.h"

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include "sentr/public/v1/migrations.grpc.pb.h"

namespace sentrel::testing {
namespace {

namespace v1 = ::sentr::api::v1;

Headers MigrationHeadersOf(const grpc::CallbackServerContext& ctx) {
  Headers headers;
  for (const auto& [key, value] : ctx.client_metadata()) {
    headers.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return headers;
}

// A unary migration call left unanswered (Stall): finished only once the
// client is gone.
class HeldMigrationCall : public grpc::ServerUnaryReactor {
 public:
  // gRPC calls OnDone only after Finish, so this line is what leads to the delete; without it a
  // held call would never end.
  void OnCancel() override { Finish(grpc::Status(grpc::StatusCode::CANCELLED, "held call")); }
  void OnDone() override { delete this; }
};

template <typename Request, typename Response>
grpc::ServerUnaryReactor* AnswerMigration(grpc::CallbackServerContext* ctx,
                                          FakeUnaryMethod<Request, Response>& method,
                                          const Request* request, Response* response) {
  // An empty optional means the method is stalled; a scripted failure is an optional that holds a
  // status. The request is copied because the call record outlives this RPC.
  std::optional<grpc::Status> status =
      method.ServeOrStall({*request, MigrationHeadersOf(*ctx)}, response);
  if (!status) return new HeldMigrationCall();
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(*status);
  return reactor;
}

// Reads one upload to its end, then answers as scripted. gRPC owns it until
// OnDone.
class UploadReactor : public grpc::ServerReadReactor<v1::StoreExtractedSchemaRequest> {
 public:
  using Method =
      FakeClientStreamMethod<v1::StoreExtractedSchemaRequest, v1::StoreExtractedSchemaResponse>;
  UploadReactor(grpc::CallbackServerContext* ctx, Method& method,
                v1::StoreExtractedSchemaResponse* response)
      : method_(method), response_(response), headers_(MigrationHeadersOf(*ctx)) {
    StartRead(&reading_);
  }
  // One read is outstanding at a time, into reading_. An upload of three messages runs this four
  // times: three with ok true, each storing a message and starting the next read, and one with ok
  // false that answers.
  void OnReadDone(bool ok) override {
    if (ok) {
      received_.push_back(std::move(reading_));
      reading_.Clear();
      StartRead(&reading_);
      return;
    }
    // Serve runs the scripted handler on this gRPC thread, and response_ must be filled before
    // Finish sends it. No read follows, so the gathered messages and headers can be moved out.
    Finish(method_.Serve({std::move(received_), std::move(headers_)}, response_));
  }
  void OnDone() override { delete this; }

 private:
  Method& method_;
  v1::StoreExtractedSchemaResponse* response_;
  Headers headers_;
  v1::StoreExtractedSchemaRequest reading_;
  std::vector<v1::StoreExtractedSchemaRequest> received_;
};

}  // namespace

class FakeMigrationService::Impl : public v1::SentrelMigrationPublic::CallbackService {
 public:
  explicit Impl(FakeMigrationService& owner) : owner_(owner) {}

  grpc::ServerReadReactor<v1::StoreExtractedSchemaRequest>* StoreExtractedSchema(
      grpc::CallbackServerContext* ctx, v1::StoreExtractedSchemaResponse* response) override {
    return new UploadReactor(ctx, owner_.store_extracted_schema_, response);
  }
  grpc::ServerUnaryReactor* StoreGenericAssessmentDBQueryResults(
      grpc::CallbackServerContext* ctx, const v1::StoreGenericAssessmentDBQueryResultsRequest* req,
      v1::StoreGenericAssessmentDBQueryResultsResponse* response) override {
    return AnswerMigration(ctx, owner_.store_query_results_, req, response);
  }
  grpc::ServerUnaryReactor* StoreGenericAssessmentDBMetrics(
      grpc::CallbackServerContext* ctx, const v1::StoreGenericAssessmentDBMetricsRequest* req,
      v1::StoreGenericAssessmentDBMetricsResponse* response) override {
    return AnswerMigration(ctx, owner_.store_metrics_, req, response);
  }
  grpc::ServerUnaryReactor* TriggerAutomaticCorvaneProjectsCreation(
      grpc::CallbackServerContext* ctx,
      const v1::TriggerAutomaticCorvaneProjectsCreationRequest* req,
      v1::TriggerAutomaticCorvaneProjectsCreationResponse* response) override {
    return AnswerMigration(ctx, owner_.trigger_projects_creation_, req, response);
  }

 private:
  FakeMigrationService& owner_;
};

// Impl keeps only a reference to its owner. impl_ is the last member declared, so the methods it
// refers to are built before it and destroyed after it.
FakeMigrationService::FakeMigrationService() : impl_(std::make_unique<Impl>(*this)) {}
FakeMigrationService::~FakeMigrationService() = default;
grpc::Service* FakeMigrationService::service() { return impl_.get(); }

}  // namespace sentrel::testing
