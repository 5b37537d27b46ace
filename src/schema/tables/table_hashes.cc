/*
 * Reads a resource's table hashes page by page over gRPC and merges them into one sorted map. The
 * full load drives the single-page function, which builds the request, hands it to the client and
 * reports whether to go on. Failures travel as exceptions from the client up through both, so the
 * full load never returns a partial map.
 */
#include "schema/tables/table_hashes.h"

#include <fmt/format.h>

#include "base/error.h"
#include "link/grpccall/call_context.h"
#include "sentr/private/schema.grpc.pb.h"

namespace sentrel::schema::tables {
namespace {

namespace pb = ::sentr::api::private_;

class GrpcTableHashClient : public TableHashClient {
 public:
  GrpcTableHashClient(std::shared_ptr<grpc::Channel> channel, Duration call_timeout)
      : stub_(pb::Schema::NewStub(std::move(channel))), call_timeout_(call_timeout) {}

  pb::ListTableHashesResponse ListTableHashes(
      const Context& ctx, const pb::ListTableHashesRequest& request) const override {
    // Built anew for each call, because gRPC does not allow a client context to be reused.
    link::grpccall::CallContext call(ctx, call_timeout_);
    pb::ListTableHashesResponse response;
    grpc::Status status = stub_->ListTableHashes(call.get(), request, &response);
    if (!status.ok()) {
      throw Error(fmt::format("rpc error: code = {} desc = {}",
                              static_cast<int>(status.error_code()), status.error_message()));
    }
    return response;
  }

 private:
  std::unique_ptr<pb::Schema::Stub> stub_;
  const Duration call_timeout_;
};

}  // namespace

std::string TableIDText(const TableID& id) {
  // The key order is database, table, schema, so the indexes run 0, 2, 1: {"app", "t0", "public"}
  // gives "app.public.t0".
  return fmt::format("{}.{}.{}", std::get<0>(id), std::get<2>(id), std::get<1>(id));
}

std::shared_ptr<const TableHashClient> NewGrpcTableHashClient(
    std::shared_ptr<grpc::Channel> channel, Duration call_timeout) {
  return std::make_shared<GrpcTableHashClient>(std::move(channel), call_timeout);
}

bool LoadTableHashPage(const Context& ctx, const TableHashClient& client, const ResourceIDs& ids,
                       uint32_t page, TableHashes& out) {
  // Checked before the request is sent, so pages 0 to 99999 can be asked for and page 100000
  // throws, leaving `out` untouched.
  if (page >= kMaxTableHashPages) {
    throw Error(fmt::format("table hash listing exceeds {} pages", kMaxTableHashPages));
  }
  pb::ListTableHashesRequest request;
  request.set_project_id(ids.project_id);
  request.set_cluster_id(ids.cluster_id);
  request.set_resource_id(ids.resource_id);
  request.set_page_index(page);
  request.set_page_size(kTableHashPageSize);
  pb::ListTableHashesResponse response = client.ListTableHashes(ctx, request);
  for (const auto& e : response.data()) {
    out[TableID{e.database_name(), e.table_name(), e.schema_name()}] = e.hash();
  }
  return response.has_next_page_index();
}

TableHashes LoadTableHashes(const Context& ctx, const TableHashClient& client,
                            const ResourceIDs& ids) {
  TableHashes out;
  // The condition does the work, so the body stays empty; `page` advances only after an answer
  // that announces another page.
  for (uint32_t page = 0; LoadTableHashPage(ctx, client, ids, page, out); ++page) {
  }
  return out;
}

}  // namespace sentrel::schema::tables
