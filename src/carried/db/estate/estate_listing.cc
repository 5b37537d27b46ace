// The browsing listing (GetV2): the latest row per resource over the whole
// table, narrowed in an outer query by filters, projects, activity, a time
// window and a full-text text, optionally sorted, one page at a time.
//
// The statement is joined from fixed fragments only. Every input value is a
// named parameter; filter values are named by the key's parameter name, the
// filter's index and the value's index (status0_1), so two filters with one
// key never share a name. Values of one filter are alternatives (OR); the
// filters, and the other conditions, must all hold (AND).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "carried/db/estate/repository.h"
#include "db/inspect/version.h"
#include "log/log.h"
#include "sentr/public/v1/estate.pb.h"

namespace sentrel::db::estate {

namespace {

using ::sentr::api::v1::Filter;
using ::sentr::api::v1::QuerySortParams;

// The first element of the appliance wrapper's list.
constexpr const char* kListingAppliance =
    "metadata->'applianceClusterMetadata'->'applianceClusterMetadata'->0";
constexpr const char* kListingWrapper = "metadata->'applianceClusterMetadata'";
constexpr const char* kListingNodes =
    "jsonb_array_elements(CASE WHEN jsonb_typeof(metadata->'onPremClusterMetadata'->'nodes') = "
    "'array' THEN metadata->'onPremClusterMetadata'->'nodes' ELSE '[]'::jsonb END)";

// "<expr> = @param" for filter keys compared with one expression; null for
// keys without a condition and for VERSION (built apart).
std::optional<std::pair<std::string, const char*>> ListingFilterTerm(Filter::FilterKey key) {
  using P = std::pair<std::string, const char*>;
  switch (key) {
    case Filter::NAME:
      return P{fmt::format("{}->>'clusterName'", kListingWrapper), "clustername"};
    case Filter::STATUS:
      return P{fmt::format("{}->>'status'", kListingAppliance), "status"};
    case Filter::ENGINE:
      return P{fmt::format("{}->>'pgType'", kListingAppliance), "pgtype"};
    case Filter::LOCATION:
      return P{fmt::format("{}->>'locationId'", kListingAppliance), "location"};
    case Filter::ESTATE_RESOURCE_TYPE:
      return P{"type", "type"};
    case Filter::ESTATE_CLUSTER_TYPE:
      return P{fmt::format("{}->>'archId'", kListingWrapper), "arch"};
    case Filter::PROJECT_ID:
      return P{"project_id", "project"};
    default:
      return std::nullopt;
  }
}

std::string ListingVersionTerm(const std::string& param) {
  return fmt::format(
      "({0}->>'pgVersion' = @{1} OR metadata->'onPremPostgresqlMetadata'->>'pgSemver' = @{1} "
      "OR EXISTS (SELECT 1 FROM {2} node WHERE node->'postgres'->>'pgSemver' = @{1}))",
      kListingAppliance, param, kListingNodes);
}

std::optional<std::string> ListingSortExpr(QuerySortParams::SortKey key) {
  switch (key) {
    case QuerySortParams::NAME:
      return fmt::format("{}->>'clusterName'", kListingWrapper);
    case QuerySortParams::STATUS:
      return fmt::format("{}->>'status'", kListingAppliance);
    case QuerySortParams::ENGINE:
      return fmt::format("{}->>'pgType'", kListingAppliance);
    case QuerySortParams::LOCATION:
      return fmt::format("{}->>'locationId'", kListingAppliance);
    case QuerySortParams::VERSION:
      return fmt::format("{}->>'pgVersion'", kListingAppliance);
    case QuerySortParams::ESTATE_RESOURCE_TYPE:
      return std::string("type");
    case QuerySortParams::CLUSTER_TYPE:
      return fmt::format("{}->>'archId'", kListingWrapper);
    case QuerySortParams::LAST_UPDATED:
      return std::string("created_at");
    default:
      return std::nullopt;
  }
}

std::string ListingFulltextTerm() {
  std::vector<std::string> terms = {
      "project_id ILIKE @fulltext",
      "type ILIKE @fulltext",
      "resource_id ILIKE @fulltext",
      fmt::format("{}->>'pgType' ILIKE @fulltext", kListingAppliance),
      fmt::format("{}->>'pgVersion' ILIKE @fulltext", kListingAppliance),
      fmt::format("{}->>'status' ILIKE @fulltext", kListingAppliance),
      fmt::format("{}->>'locationId' ILIKE @fulltext", kListingAppliance),
      fmt::format("{}->>'clusterName' ILIKE @fulltext", kListingWrapper),
      fmt::format("EXISTS (SELECT 1 FROM {} node WHERE node->>'nodeId' ILIKE @fulltext "
                  "OR node->'postgres'->>'clusterId' ILIKE @fulltext)",
                  kListingNodes),
      "metadata->'onPremClusterMetadata'->>'clusterId' ILIKE @fulltext",
      "metadata->'onPremClusterMetadata'->>'manager' ILIKE @fulltext",
      "array_to_string(tags, ',') ILIKE @fulltext",
  };
  return fmt::format("({})", fmt::join(terms, " OR "));
}

}  // namespace

ListStatement BuildListStatement(const ListQuery& query, Timestamp now) {
  ListStatement out;
  std::vector<std::string> conditions;
  for (size_t fi = 0; fi < query.filters.size(); ++fi) {
    const Filter& filter = query.filters[fi];
    std::vector<std::string> alternatives;
    if (filter.key() == Filter::VERSION) {
      for (int vi = 0; vi < filter.values_size(); ++vi) {
        const std::string& value = filter.values(vi);
        std::optional<db::inspect::PgVersion> parsed;
        try {
          parsed = db::inspect::ParsePostgresVersion(value);
        } catch (const db::inspect::PgVersionError&) {
        }
        std::string base = fmt::format("pgversion{}_{}", fi, vi);
        if (!parsed) {
          out.args[base] = value;
          alternatives.push_back(ListingVersionTerm(base));
          continue;
        }
        std::vector<std::string> variants = db::inspect::GetVersionVariants(parsed);
        for (size_t k = 0; k < variants.size(); ++k) {
          std::string name = fmt::format("{}_{}", base, k);
          out.args[name] = variants[k];
          alternatives.push_back(ListingVersionTerm(name));
        }
      }
    } else if (auto term = ListingFilterTerm(filter.key())) {
      for (int vi = 0; vi < filter.values_size(); ++vi) {
        std::string name = fmt::format("{}{}_{}", term->second, fi, vi);
        out.args[name] = filter.values(vi);
        alternatives.push_back(fmt::format("{} = @{}", term->first, name));
      }
    }
    if (!alternatives.empty()) {
      conditions.push_back(fmt::format("({})", fmt::join(alternatives, " OR ")));
    }
  }
  if (!query.project_ids.empty()) {
    conditions.push_back("project_id = ANY(@project_id::text[])");
    out.args["project_id"] = query.project_ids;
  }
  if (!query.include_deleted) conditions.push_back("active");
  Timestamp end = query.at ? *query.at : now;
  Timestamp start =
      query.tolerance
          ? end - std::chrono::duration_cast<std::chrono::microseconds>(*query.tolerance)
          : Timestamp{};
  conditions.push_back(
      "created_at <= @end_time::timestamptz AND created_at >= @start_time::timestamptz");
  out.args["end_time"] = end;
  out.args["start_time"] = start;
  if (query.fulltext) {
    conditions.push_back(ListingFulltextTerm());
    out.args["fulltext"] = "%" + *query.fulltext + "%";
  }

  out.sql = fmt::format(
      "SELECT * FROM (SELECT DISTINCT ON (resource_id) id, ingestion_id, project_id, created_at, "
      "type, resource_id, tags, active, metadata FROM sentrel.estate "
      "ORDER BY resource_id, created_at DESC) latest WHERE {}",
      fmt::join(conditions, " AND "));
  if (query.sort) {
    if (auto expr = ListingSortExpr(query.sort->sort_key())) {
      out.sql += fmt::format(" ORDER BY {} {}", *expr,
                             query.sort->sort_dir() == QuerySortParams::DESC ? "DESC" : "ASC");
    }
  }
  // 64-bit: page size times page index must not wrap to an early page.
  int64_t size = query.page_size ? static_cast<int64_t>(*query.page_size) : 10;
  int64_t index = query.page_index ? static_cast<int64_t>(*query.page_index) : 0;
  out.sql += " LIMIT @limit::int8 OFFSET @offset::int8";
  out.args["limit"] = size;
  out.args["offset"] = size * index;
  return out;
}

std::vector<Resource> Repository::GetV2(const Context& ctx, const ListQuery& query) {
  ListStatement statement = BuildListStatement(
      query,
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  log::Debug().Str("query", statement.sql).Msg("get estate query");
  // The planner cannot see how soon the page fills, so over a large table the
  // estimated cost passes the JIT threshold and compiling costs more than the
  // page: a page is read without JIT.
  TxOptions options;
  options.set_up = "SET LOCAL jit = off";
  return WithTx(
      ctx, pool_,
      [&](Tx& tx) {
        return CollectRows<Resource>(tx.Query(ctx, statement.sql, Args(statement.args)));
      },
      options);
}

}  // namespace sentrel::db::estate
