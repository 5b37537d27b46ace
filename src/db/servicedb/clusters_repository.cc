/*
 * Reads clusters with one SELECT over the cluster table and three left joins, built anew for each
 * call. The public methods fill a `ClusterQueryInput`, `ClusterQuery` turns it into SQL and bound
 * values, and the rows are mapped to `Cluster` by column name inside a transaction. Both lookback
 * windows are measured from a single reading of the injected clock, not from the server's now().
 */
#include "db/servicedb/clusters_repository.h"

#include "db/select.h"
#include "log/log.h"

namespace sentrel::db::servicedb {
namespace {

// A field left at its default adds no condition to the query.
struct ClusterQueryInput {
  std::vector<std::string> project_ids;
  std::vector<std::string> allowed_state_ids;
  std::vector<std::string> excluded_state_ids;
  Duration status_lookback{};
  Duration deleted_lookback{};
  SystemClock::time_point last_update{};
};

// The stored port is text. A CAST of anything but a decimal number would
// fail the whole statement, so only up to nine digits (which fit an
// integer) are converted and everything else reads as 0.
constexpr const char* kDBPortColumn =
    "CASE WHEN btrim(cluster.db_port) ~ '^[0-9]{1,9}$' THEN CAST(btrim(cluster.db_port) AS "
    "INTEGER) ELSE 0 END AS db_port";

// The order of the `Where` calls sets the numbering. With projects and a last update given, the
// projects are $1, the state window $2, the last update $3 and $4, and the deletion window $5.
db::SelectBuilder::Statement ClusterQuery(const ClusterQueryInput& in,
                                          SystemClock::time_point now) {
  db::SelectBuilder q;
  std::vector<std::string> columns;
  for (const char* c : {"pg_cluster_id",
                        "pg_cluster_name",
                        "project_id",
                        "region",
                        "provider",
                        "instance_id",
                        "instance_ram",
                        "instance_cpu",
                        "instance_type",
                        "pg_version",
                        "pg_flavor",
                        "volume_type_id",
                        "volume_properties_id",
                        "storage_class",
                        "storage_size",
                        "num_backups",
                        "private_networking",
                        "schedule_backup",
                        "source_pg_id",
                        "replicas",
                        "db_name",
                        "db_svc_name",
                        "db_username",
                        "backup_retention_period",
                        "storage_iops",
                        "storage_throughput",
                        "nodes",
                        "replica_source_pg_id",
                        "cluster_type",
                        "image_size"}) {
    // The prefix keeps names such as pg_cluster_id, which a joined table also has, unambiguous.
    // The result column still carries the bare name, which is what `Cluster::kColumns` is matched
    // against; a name that differs there leaves its member at the default without an error.
    columns.push_back(std::string("cluster.") + c);
  }
  // Expressions need an alias to be matched by name. The left joins yield NULL where nothing
  // matches, and a plain string or integer member cannot take NULL, hence the COALESCE defaults.
  columns.insert(
      columns.end(),
      {kDBPortColumn, "COALESCE(mvk.mvk_id, '') AS mvk_id", "COALESCE(mvk.name, '') AS mvk_name",
       "COALESCE(mvk.group_id, '') AS mvk_group_id", "COALESCE(uccs.state_id, 0) AS status_id",
       "COALESCE(pgcs.name, '') AS status", "cluster.arch_id AS arch_id"});
  q.Columns(std::move(columns))
      .From("kvo_api_provisioning.cluster cluster")
      .Join(
          "LEFT JOIN kvo_api_provisioning.mvk_clusters mvk ON cluster.pg_cluster_id = mvk.group_id")
      .Join("LEFT JOIN kvo_api_provisioning.pg_clusters_current_states uccs USING (pg_cluster_id)")
      .Join("LEFT JOIN kvo_api_provisioning.pg_cluster_states pgcs ON uccs.state_id = pgcs.id");
  if (!in.project_ids.empty()) q.Where("cluster.project_id = ANY(?)", {in.project_ids});
  if (!in.allowed_state_ids.empty())
    q.Where("uccs.state_id::text = ANY(?)", {in.allowed_state_ids});
  if (!in.excluded_state_ids.empty())
    q.Where("NOT (uccs.state_id::text = ANY(?))", {in.excluded_state_ids});
  // This condition also drops clusters without a current state: the left join gives them a NULL
  // effective_time, and a comparison with NULL is not true. With 60 days and a clock at 2 March
  // 2026, the bound is 1 January 2026.
  if (in.status_lookback > Duration::zero()) {
    q.Where("uccs.effective_time >= ?",
            {now - std::chrono::duration_cast<SystemClock::duration>(in.status_lookback)});
  }
  // The value is passed twice because each "?" gets a number of its own. Either time is enough, so
  // a cluster whose row is unchanged still appears when its state is new.
  if (in.last_update != SystemClock::time_point{}) {
    q.Where("cluster.update_time >= ? OR uccs.effective_time >= ?",
            {in.last_update, in.last_update});
  }
  // The NULL test is what keeps clusters that were not deleted; the comparison alone would reject
  // them.
  if (in.deleted_lookback > Duration::zero()) {
    q.Where("cluster.delete_time IS NULL OR cluster.delete_time > ?",
            {now - std::chrono::duration_cast<SystemClock::duration>(in.deleted_lookback)});
  }
  return q.ToSql();
}

}  // namespace

// The empty list adds no project condition, so this covers all projects.
std::vector<Cluster> PgClustersRepository::FindActiveClusters(const Context& ctx,
                                                              SystemClock::time_point last_update) {
  return FindActiveClustersByProjectID(ctx, {}, last_update);
}

// Sets both windows on every call, so `last_update` can only narrow the result, never reach past
// them.
std::vector<Cluster> PgClustersRepository::FindActiveClustersByProjectID(
    const Context& ctx, const std::vector<std::string>& project_ids,
    SystemClock::time_point last_update) {
  ClusterQueryInput in;
  in.project_ids = project_ids;
  in.status_lookback = kStatusLookback;
  in.deleted_lookback = kDeletedLookback;
  in.last_update = last_update;
  const db::SelectBuilder::Statement s = ClusterQuery(in, clock_.SystemNow());
  // The statement and the number of its values; the values stay out of the log.
  log::Debug()
      .Str("q", s.sql)
      .Int("args", static_cast<int64_t>(s.args.size()))
      .Msg("fetch active clusters query");
  // The rows are read to the end inside the transaction, since an open `Rows` holds its
  // connection. An error while streaming leaves by exception and the rows gathered so far are
  // dropped.
  return db::WithTx(ctx, pool_, [&](db::Tx& tx) {
    return db::CollectRows<Cluster>(tx.Query(ctx, s.sql, s.args));
  });
}

}  // namespace sentrel::db::servicedb
