/*
 * Reads and writes the AWS region and service lists of projects. The three finders share `Query`,
 * which adds conditions by its arguments, reads flat `ProjectRow` records in a transaction and
 * then nests them into `Project`. Writing is a single upsert that bypasses the builder.
 */
#include "db/servicedb/projects_repository.h"

#include "db/select.h"

namespace sentrel::db::servicedb {
namespace {

// EXCLUDED is the row proposed for insertion, so on a conflict both stored lists are replaced, not
// merged. One statement covers new and existing projects without a prior lookup.
constexpr const char* kUpsertAWSSettings =
    "INSERT INTO sentrel.projects (project_id, aws_regions, aws_services) VALUES ($1, $2, $3) "
    "ON CONFLICT (project_id) DO UPDATE SET aws_regions = EXCLUDED.aws_regions, "
    "aws_services = EXCLUDED.aws_services";

// Flat because the column table maps a column to a direct member, while `Project` keeps the lists
// inside `aws`.
struct ProjectRow {
  std::string project_id;
  std::vector<std::string> aws_regions;  // NULL reads as empty
  std::vector<std::string> aws_services;
  static constexpr auto kColumns = std::tuple{
      db::Column{"project_id", &ProjectRow::project_id},
      db::Column{"aws_regions", &ProjectRow::aws_regions},
      db::Column{"aws_services", &ProjectRow::aws_services},
  };
};

}  // namespace

// An empty `project_ids` means no restriction here; callers for whom it means "none" must return
// before calling.
std::vector<Project> PgProjectsRepository::Query(const Context& ctx,
                                                 const std::vector<std::string>& project_ids,
                                                 bool aws_enabled) {
  db::SelectBuilder q;
  q.Columns({"project_id", "aws_regions", "aws_services"}).From("sentrel.projects");
  if (!project_ids.empty()) q.Where("project_id = ANY(?)", {project_ids});
  if (aws_enabled) {
    // array_length is NULL, not 0, for an empty array as well as for a NULL column. Neither passes
    // the comparison, so both kinds of row are left out.
    q.Where("array_length(aws_regions, 1) > ?", {0});
    q.Where("array_length(aws_services, 1) > ?", {0});
  }
  const db::SelectBuilder::Statement s = q.ToSql();
  std::vector<ProjectRow> rows = db::WithTx(ctx, pool_, [&](db::Tx& tx) {
    return db::CollectRows<ProjectRow>(tx.Query(ctx, s.sql, s.args));
  });
  std::vector<Project> out;
  out.reserve(rows.size());
  for (ProjectRow& r : rows) {
    // Both lists have the same type, so swapping them would still compile; the order follows
    // `AWSSettings`, regions first.
    out.push_back({std::move(r.project_id), {std::move(r.aws_regions), std::move(r.aws_services)}});
  }
  return out;
}

std::vector<Project> PgProjectsRepository::Find(const Context& ctx) {
  return Query(ctx, {}, false);
}

std::vector<Project> PgProjectsRepository::FindAWSEnabled(const Context& ctx) {
  return Query(ctx, {}, true);
}

std::vector<Project> PgProjectsRepository::FindByProjectID(
    const Context& ctx, const std::vector<std::string>& project_ids) {
  // Without this return, the empty list would reach `Query` as no restriction and yield every
  // project.
  if (project_ids.empty()) return {};
  return Query(ctx, project_ids, false);
}

void PgProjectsRepository::UpdateAWSSettings(const Context& ctx, const std::string& project_id,
                                             const AWSSettings& settings) {
  db::WithTx(ctx, pool_, [&](db::Tx& tx) {
    // The values follow $1 to $3 of the statement. An empty list is written too and clears what
    // was stored.
    tx.Exec(ctx, kUpsertAWSSettings, {project_id, settings.regions, settings.services});
  });
}

}  // namespace sentrel::db::servicedb
