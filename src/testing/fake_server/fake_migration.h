// The public migration service of the fake server (SentrelMigrationPublic):
// the client stream StoreExtractedSchema and the unary calls
// StoreGenericAssessmentDBQueryResults, StoreGenericAssessmentDBMetrics and
// TriggerAutomaticCorvaneProjectsCreation, each recorded and scripted like
// the other methods of FakeServer.
#pragma once

#include <grpcpp/support/status.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sentr/public/v1/migrations.pb.h"
#include "testing/fake_server/fake_server.h"

namespace grpc {
class Service;
}

namespace sentrel::testing {

// One scripted client-stream method: a call is every message the client sent
// before closing its side. The last Respond, Fail or Handle wins.
template <typename Request, typename Response>
class FakeClientStreamMethod {
 public:
  using Call = ReceivedCall<std::vector<Request>>;
  using Handler = std::function<grpc::Status(const Call& call, Response* response)>;

  void Respond(Response response) {
    Handle([response = std::move(response)](const Call&, Response* out) {
      *out = response;
      return grpc::Status::OK;
    });
  }
  void Fail(grpc::Status status) {
    Handle([status = std::move(status)](const Call&, Response*) { return status; });
  }
  void Handle(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // Every completed call so far (the client closed its side), in order.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitForCalls(const Context& ctx, size_t n) const {
    std::unique_lock lock(mu_);
    return WaitUntil(ctx, cv_, lock, [&] { return calls_.size() >= n; });
  }

  grpc::Status Serve(Call call, Response* response) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      handler = handler_;
      cv_.notify_all();
    }
    return handler ? handler(call, response) : grpc::Status::OK;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  Handler handler_;
  std::vector<Call> calls_;
};

class FakeMigrationService {
 public:
  FakeMigrationService();
  ~FakeMigrationService();
  FakeMigrationService(const FakeMigrationService&) = delete;
  FakeMigrationService& operator=(const FakeMigrationService&) = delete;

  FakeClientStreamMethod<sentr::api::v1::StoreExtractedSchemaRequest,
                         sentr::api::v1::StoreExtractedSchemaResponse>&
  store_extracted_schema() {
    return store_extracted_schema_;
  }
  FakeUnaryMethod<sentr::api::v1::StoreGenericAssessmentDBQueryResultsRequest,
                  sentr::api::v1::StoreGenericAssessmentDBQueryResultsResponse>&
  store_query_results() {
    return store_query_results_;
  }
  FakeUnaryMethod<sentr::api::v1::StoreGenericAssessmentDBMetricsRequest,
                  sentr::api::v1::StoreGenericAssessmentDBMetricsResponse>&
  store_metrics() {
    return store_metrics_;
  }
  FakeUnaryMethod<sentr::api::v1::TriggerAutomaticCorvaneProjectsCreationRequest,
                  sentr::api::v1::TriggerAutomaticCorvaneProjectsCreationResponse>&
  trigger_projects_creation() {
    return trigger_projects_creation_;
  }

  // The gRPC service to register with the server.
  grpc::Service* service();

 private:
  class Impl;
  FakeClientStreamMethod<sentr::api::v1::StoreExtractedSchemaRequest,
                         sentr::api::v1::StoreExtractedSchemaResponse>
      store_extracted_schema_;
  FakeUnaryMethod<sentr::api::v1::StoreGenericAssessmentDBQueryResultsRequest,
                  sentr::api::v1::StoreGenericAssessmentDBQueryResultsResponse>
      store_query_results_;
  FakeUnaryMethod<sentr::api::v1::StoreGenericAssessmentDBMetricsRequest,
                  sentr::api::v1::StoreGenericAssessmentDBMetricsResponse>
      store_metrics_;
  FakeUnaryMethod<sentr::api::v1::TriggerAutomaticCorvaneProjectsCreationRequest,
                  sentr::api::v1::TriggerAutomaticCorvaneProjectsCreationResponse>
      trigger_projects_creation_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sentrel::testing
