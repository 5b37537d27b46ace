#!/usr/bin/env bash
# Scrapes of the query-driven exporter against Debian's
# prometheus-postgres-exporter, both run as black boxes over loopback, on one
# throwaway cluster of 20 databases with 50 tables each (plus the test
# database and postgres), with one query set written in both formats:
# table statistics per database; pg_stat_database, numeric settings and
# locks once per instance. Both auto-discover the databases.
#
# Figures, each as the ratio ours / theirs (lower is better for us):
#   - scrape time, p50 and p99 over 30 scrapes (after one warm-up scrape);
#   - CPU seconds per scrape (user + system of the exporter process);
#   - anonymous memory (Private_Dirty of smaps_rollup) and VmRSS after the
#     scrapes.
#
# Usage: bench/exporter_vs_postgres_exporter.sh [BUILD_DIR] [SCRAPES]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
scrapes=${2:-30}
ours_bin=$build/bench/exporter_bench_server
theirs_bin=$(command -v prometheus-postgres-exporter || true)
[[ -x $ours_bin ]] || { echo "build the exporter_bench_server target first ($ours_bin)" >&2; exit 2; }
[[ -n $theirs_bin ]] || { echo "prometheus-postgres-exporter is not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/sentrel-exporter-bench-XXXXXX)
chmod 755 "$work"
pg_dir=$work/pg
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  "$root/scripts/test-postgres" stop "$pg_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# free_port, wait_idle
source "$root/bench/bench_common.sh"

kib() { awk -v k="$2" '$1==k":" {print $2}' "$1"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
calc() { awk "BEGIN {printf \"%.3f\", $1}"; }

echo "setting up the cluster: 20 databases of 50 tables each..." >&2
dsn=$("$root/scripts/test-postgres" start "$pg_dir")
for d in $(seq -w 1 20); do
  psql "$dsn" -X -q -v ON_ERROR_STOP=1 -c "CREATE DATABASE bench_$d" >/dev/null
  db_dsn=${dsn/\/sentrel_test\?//bench_$d?}
  {
    echo "BEGIN;"
    for t in $(seq -w 1 50); do
      echo "CREATE TABLE t$t (id int PRIMARY KEY, v text);"
      echo "INSERT INTO t$t SELECT i, md5(i::text) FROM generate_series(1, 20) i;"
    done
    echo "COMMIT;"
    for t in $(seq -w 1 50); do echo "ANALYZE t$t;"; done
  } | psql "$db_dsn" -X -q -v ON_ERROR_STOP=1 >/dev/null
done

# One query set, in both formats. Per-database queries carry the database
# as a label; instance-wide ones run on the primary database only (our
# `cluster` tag, their `master` flag).
table_sql="SELECT current_database() AS datname, schemaname, relname, seq_scan, seq_tup_read, COALESCE(idx_scan, 0) AS idx_scan, n_tup_ins, n_tup_upd, n_tup_del, n_live_tup, n_dead_tup FROM pg_stat_user_tables"
database_sql="SELECT datname, numbackends, xact_commit, xact_rollback, blks_read, blks_hit, tup_returned, tup_fetched, tup_inserted, deadlocks FROM pg_stat_database WHERE datname IS NOT NULL"
settings_sql="SELECT name, setting::float8 AS value FROM pg_settings WHERE vartype IN ('integer', 'real')"
locks_sql="SELECT mode, count(*) AS count FROM pg_locks GROUP BY mode"

write_defs() {  # $1: "ours" or "theirs"
  local once
  if [[ $1 == ours ]]; then once="  tags: [cluster]"; else once="  master: true"; fi
  cat <<YAML
bench_table:
  query: "$table_sql"
  metrics:
    - datname: {usage: LABEL, description: database}
    - schemaname: {usage: LABEL, description: schema}
    - relname: {usage: LABEL, description: table}
    - seq_scan: {usage: COUNTER, description: sequential scans}
    - seq_tup_read: {usage: COUNTER, description: rows read by sequential scans}
    - idx_scan: {usage: COUNTER, description: index scans}
    - n_tup_ins: {usage: COUNTER, description: rows inserted}
    - n_tup_upd: {usage: COUNTER, description: rows updated}
    - n_tup_del: {usage: COUNTER, description: rows deleted}
    - n_live_tup: {usage: GAUGE, description: live rows}
    - n_dead_tup: {usage: GAUGE, description: dead rows}
bench_database:
$once
  query: "$database_sql"
  metrics:
    - datname: {usage: LABEL, description: database}
    - numbackends: {usage: GAUGE, description: backends}
    - xact_commit: {usage: COUNTER, description: commits}
    - xact_rollback: {usage: COUNTER, description: rollbacks}
    - blks_read: {usage: COUNTER, description: blocks read}
    - blks_hit: {usage: COUNTER, description: buffer hits}
    - tup_returned: {usage: COUNTER, description: rows returned}
    - tup_fetched: {usage: COUNTER, description: rows fetched}
    - tup_inserted: {usage: COUNTER, description: rows inserted}
    - deadlocks: {usage: COUNTER, description: deadlocks}
bench_setting:
$once
  query: "$settings_sql"
  metrics:
    - name: {usage: LABEL, description: setting}
    - value: {usage: GAUGE, description: numeric value}
bench_locks:
$once
  query: "$locks_sql"
  metrics:
    - mode: {usage: LABEL, description: lock mode}
    - count: {usage: GAUGE, description: locks held or awaited}
YAML
}
write_defs ours >"$work/ours.yaml"
write_defs theirs >"$work/theirs.yaml"

# Measures one running exporter: prints "p50 p99 cpu_per_scrape anon_kib rss_kib samples".
measure() {
  local pid=$1 url=$2 t0 t1
  curl -sf -o "$work/warm.txt" "$url"
  local samples
  samples=$(grep -vc '^#' "$work/warm.txt" || true)
  t0=$(cpu_ticks "$pid")
  : >"$work/times"
  for _ in $(seq 1 "$scrapes"); do
    curl -sf -o /dev/null -w '%{time_total}\n' "$url" >>"$work/times"
  done
  t1=$(cpu_ticks "$pid")
  wait_idle "$pid"
  local hz p50 p99
  hz=$(getconf CLK_TCK)
  p50=$(sort -g "$work/times" | awk -v n="$scrapes" '{a[NR]=$1} END {i=int((n+1)/2); print a[i]}')
  p99=$(sort -g "$work/times" | awk -v n="$scrapes" '{a[NR]=$1} END {i=int(n*0.99); if (i<n*0.99) i++; print a[i]}')
  echo "$p50 $p99 $(calc "($t1 - $t0) / $hz / $scrapes") $(kib /proc/"$pid"/smaps_rollup Private_Dirty) $(kib /proc/"$pid"/status VmRSS) $samples"
}

wait_port() {
  for _ in $(seq 1 300); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/metrics" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

# Ours binds a port the kernel picks and prints it.
env ${OURS_ENV:-} "$ours_bin" "$dsn" "$work/ours.yaml" >"$work/ours.port" 2>"$work/ours.log" &
ours_pid=$!
for _ in $(seq 1 300); do
  [[ -s $work/ours.port ]] && break
  kill -0 "$ours_pid" 2>/dev/null || { echo "exporter_bench_server failed:" >&2; cat "$work/ours.log" >&2; exit 1; }
  sleep 0.1
done
read -r port <"$work/ours.port"
wait_port "$port"
read -r o50 o99 ocpu oanon orss osamples < <(measure "$ours_pid" "http://127.0.0.1:$port/metrics")
kill "$ours_pid"; wait "$ours_pid" 2>/dev/null || true

free_port tport
# It reads only the "postgresql://" spelling of the scheme.
DATA_SOURCE_NAME="postgresql://${dsn#postgres://}" "$theirs_bin" --web.listen-address="127.0.0.1:$tport" \
  --disable-default-metrics --disable-settings-metrics --no-collector.database \
  --no-collector.bgwriter --auto-discover-databases --extend.query-path="$work/theirs.yaml" \
  >"$work/theirs.log" 2>&1 &
theirs_pid=$!
wait_port "$tport"
read -r t50 t99 tcpu tanon trss tsamples < <(measure "$theirs_pid" "http://127.0.0.1:$tport/metrics")
kill "$theirs_pid"; wait "$theirs_pid" 2>/dev/null || true
[[ -n ${KEEP_LOGS:-} ]] && cp "$work"/theirs.log "$work"/warm.txt "$work"/ours.log /tmp/ 2>/dev/null

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }
printf '%-34s %12s %12s %8s\n' "" ours theirs ratio
printf '%-34s %12s %12s %8s\n' "samples per scrape" "$osamples" "$tsamples" ""
printf '%-34s %12.1f %12.1f %8s\n' "scrape time p50 (ms)" "$(calc "$o50 * 1000")" "$(calc "$t50 * 1000")" "$(ratio "$o50" "$t50")"
printf '%-34s %12.1f %12.1f %8s\n' "scrape time p99 (ms)" "$(calc "$o99 * 1000")" "$(calc "$t99 * 1000")" "$(ratio "$o99" "$t99")"
printf '%-34s %12.4f %12.4f %8s\n' "CPU seconds per scrape" "$ocpu" "$tcpu" "$(ratio "$ocpu" "$tcpu")"
printf '%-34s %12.1f %12.1f %8s\n' "anonymous memory after (MiB)" "$(calc "$oanon / 1024")" "$(calc "$tanon / 1024")" "$(ratio "$oanon" "$tanon")"
printf '%-34s %12.1f %12.1f %8s\n' "VmRSS after (MiB)" "$(calc "$orss / 1024")" "$(calc "$trss / 1024")" "$(ratio "$orss" "$trss")"
