// The table hashes the server holds for one database resource, read with
// the private Schema service's ListTableHashes.
//
// `LoadTableHashes` asks for pages of 250 from page 0 on and goes on to the
// next page while the answer carries `next_page_index` (its value is not
// used); a later entry for the same table replaces an earlier one. Any
// failed call fails the whole load. A server that never stops announcing
// pages is cut off after kMaxTableHashPages with an error naming the limit.
//
// Thread-safety: the gRPC client holds no mutable state.
#pragma once

#include <grpcpp/channel.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "base/context.h"
#include "link/grpccall/call_context.h"
#include "sentr/private/schema.pb.h"

namespace sentrel::schema::tables {

// Database name, table name, schema name (compared as a whole).
using TableID = std::tuple<std::string, std::string, std::string>;
using TableHashes = std::map<TableID, std::string>;

// "<database>.<schema>.<table>", for log entries.
std::string TableIDText(const TableID& id);

class TableHashClient {
 public:
  virtual ~TableHashClient() = default;
  // Throws Error "rpc error: code = <n> desc = <text>" when the call fails.
  virtual ::sentr::api::private_::ListTableHashesResponse ListTableHashes(
      const Context& ctx, const ::sentr::api::private_::ListTableHashesRequest& request) const = 0;
};

// Each call ends `call_timeout` after it starts at the latest.
std::shared_ptr<const TableHashClient> NewGrpcTableHashClient(
    std::shared_ptr<grpc::Channel> channel,
    Duration call_timeout = link::grpccall::kDefaultCallTimeout);

struct ResourceIDs {
  std::string project_id;
  std::string cluster_id;
  std::string resource_id;
};

inline constexpr uint32_t kTableHashPageSize = 250;
inline constexpr uint32_t kMaxTableHashPages = 100000;

TableHashes LoadTableHashes(const Context& ctx, const TableHashClient& client,
                            const ResourceIDs& ids);

// One page of that load, for callers that spread it over several runs: asks
// for page `page` and adds its entries to `out`; true when a next page
// follows. Throws as LoadTableHashes does.
bool LoadTableHashPage(const Context& ctx, const TableHashClient& client, const ResourceIDs& ids,
                       uint32_t page, TableHashes& out);

}  // namespace sentrel::schema::tables
