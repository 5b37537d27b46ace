// The estate repository over the service database's `sentrel.estate` table:
// every ingestion of an item adds a row, and the row with the newest
// `created_at` of a resource is its current state. The repository never
// creates the table or the `sentrel.estates_with_cores` view.
//
// Every read runs in a transaction of its own; `SaveAll` writes a batch with
// COPY in one transaction. Failures are returned (thrown) unchanged and never
// retried. Every statement is fixed text: inputs travel as bound parameters
// only. The repository holds no mutable state and may be used concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "carried/db/estate/metadata_column.h"
#include "db/pgx.h"
#include "db/value.h"
#include "kvo-api-sentrel/kvo_api_sentrel.pb.h"
#include "sentr/public/v1/estate.pb.h"

namespace sentrel::db::estate {

struct Resource {
  int64_t id = 0;
  int64_t ingestion_id = 0;
  std::string project_id;
  Timestamp created_at{};
  std::string type;
  std::string resource_id;
  std::vector<std::string> tags;
  bool active = false;
  MetadataColumn metadata;

  static constexpr auto kColumns = std::tuple{Column{"id", &Resource::id},
                                              Column{"ingestion_id", &Resource::ingestion_id},
                                              Column{"project_id", &Resource::project_id},
                                              Column{"created_at", &Resource::created_at},
                                              Column{"type", &Resource::type},
                                              Column{"resource_id", &Resource::resource_id},
                                              Column{"tags", &Resource::tags},
                                              Column{"active", &Resource::active},
                                              Column{"metadata", &Resource::metadata}};

  // The seven written values, in the order of WriteColumns().
  std::vector<Value> ToRow() const;
};

// The projects a query covers: the listed ones (an empty list covers none),
// or, explicitly, every project.
struct ProjectScope {
  std::vector<std::string> ids;
  bool all = false;

  ProjectScope() = default;
  ProjectScope(std::vector<std::string> project_ids) : ids(std::move(project_ids)) {}
  static ProjectScope All() {
    ProjectScope s;
    s.all = true;
    return s;
  }
};

// "postgresql" or "oracle" (and "unknown" from IdentifyDatabaseType).
using DatabaseType = std::string;
inline constexpr const char* kDatabaseTypePostgres = "postgresql";
inline constexpr const char* kDatabaseTypeOracle = "oracle";

struct UsagePage {
  std::vector<::sentrel::v1::EstateUsage> usages;
  int64_t next_page_token = 0;  // 0 when the page is empty
};

struct ListQuery {
  std::vector<std::string> project_ids;
  std::optional<Timestamp> at;
  std::optional<Duration> tolerance;
  std::optional<std::string> fulltext;
  std::vector<::sentr::api::v1::Filter> filters;
  std::shared_ptr<const ::sentr::api::v1::QuerySortParams> sort;  // null: no order
  std::optional<uint32_t> page_index;
  std::optional<uint32_t> page_size;  // 10 when absent
  bool include_deleted = false;
};

class Repository {
 public:
  explicit Repository(Pgx& pool) : pool_(pool) {}

  // The latest row per resource at a point in time (now when absent), among
  // rows of the projects, created within [at - tolerance (or the epoch), at],
  // sharing a tag with `tags` when tags are given; active ones only.
  std::vector<Resource> Get(const Context& ctx, const std::vector<std::string>& project_ids,
                            const std::vector<std::string>& tags, std::optional<Timestamp> at,
                            std::optional<Duration> tolerance);
  // The latest active row per resource of an on-premises Postgres cluster.
  std::vector<Resource> GetClusterResources(const Context& ctx, const std::string& project_id,
                                            const std::string& cluster_id, Duration tolerance);
  // The current estate: the latest row per resource among rows of the
  // projects whose tags equal `tags` (when given), whose type is one of
  // `types` (when given) and created within the tolerance (when given);
  // active ones only.
  std::vector<Resource> GetCurrent(const Context& ctx, const ProjectScope& projects,
                                   const std::vector<std::string>& tags,
                                   const std::vector<std::string>& types,
                                   std::optional<Duration> tolerance);
  // The newest row of a resource; NoRowsError when there is none.
  Resource GetEstate(const Context& ctx, const std::string& project_id,
                     const std::string& resource_id);
  std::vector<Resource> GetMVKGroupComponents(const Context& ctx, const std::string& project_id,
                                              const std::string& cluster_id, Duration tolerance);
  // One page of the usage report: each estate's latest row of
  // `sentrel.estates_with_cores` in [start, end), ordered by id, after
  // `page_token` (0: from the start), at most `page_size` rows (0: all).
  UsagePage GetUsages(const Context& ctx, Timestamp start, Timestamp end, int64_t page_size,
                      int64_t page_token);
  // The browsing listing: see estate_listing.cc.
  std::vector<Resource> GetV2(const Context& ctx, const ListQuery& query);
  DatabaseType IdentifyDatabaseType(const Context& ctx, const std::string& project_id,
                                    const std::string& resource_id);
  // `status` is the DatabaseMigrationStatus enumerator's name ("IN_PROGRESS").
  void PatchMigrationStatus(const Context& ctx, const std::string& project_id,
                            const std::string& resource_id, const std::string& status,
                            const DatabaseType& database_type);
  void Save(const Context& ctx, const Resource* resource);
  void SaveAll(const Context& ctx, const std::vector<Resource>& resources);

  static Identifier TableIdentifier() { return Identifier{"sentrel", "estate"}; }
  static std::vector<std::string> WriteColumns();

 private:
  std::vector<Resource> ReadAll(const Context& ctx, const std::string& sql, const Args& args);

  Pgx& pool_;
};

// The statement and named arguments of a listing, as GetV2 runs them.
struct ListStatement {
  std::string sql;
  NamedArgs args;
};
ListStatement BuildListStatement(const ListQuery& query, Timestamp now);

}  // namespace sentrel::db::estate
