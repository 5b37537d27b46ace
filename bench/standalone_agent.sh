#!/usr/bin/env bash
# Whole-process figures of the standalone agent, each the median of several
# runs, with Debian's prometheus-postgres-exporter as the yardstick for
# memory (measured in the same run, against a database that is not there):
#   - time from exec to the first 200 from /readyz;
#   - idle VmRSS and anonymous memory (Private_Dirty of smaps_rollup), at
#     rest and after three scrapes;
#   - /metrics response time (one scrape, whole request, over loopback);
#   - with DB_COUNT databases (default 10) on a throwaway PostgreSQL
#     (scripts/test-postgres, max_connections 12 DB_COUNT, at least 200),
#     one entry each: VmRSS, anonymous memory, CPU seconds per minute and
#     the PostgreSQL backends of the agent with pushing enabled (exporters,
#     on-host collectors, host metrics and the embedded collector, sending to
#     a port where nothing listens) beside the same agent with pushing
#     disabled, over a window of DB_WINDOW seconds (default 60) after a
#     warm-up of 5 s; the backends are counted at the window's end.
#     DB_RUNS=0 skips it.
#
# Start-up is timed by bench/first_ready (built with the benchmarks), which
# polls every 100 µs; both processes are timed the same way.
#
# Usage: bench/standalone_agent.sh [AGENT_BINARY] [RUNS]
# Environment: DB_RUNS (runs of the database comparison, default 1),
# DB_COUNT (databases, default 10), DB_WINDOW (seconds measured per run,
# default 60).
set -euo pipefail

agent=${1:-build/src/agent/sentrel-agent}
runs=${2:-7}
first_ready=$(dirname "$agent")/../../bench/first_ready
[[ -x $first_ready ]] || { echo "build the first_ready target first ($first_ready)" >&2; exit 2; }
exporter=$(command -v prometheus-postgres-exporter || true)
work=$(mktemp -d /tmp/sentrel-bench-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# free_port, wait_idle
source "$(dirname "$0")/bench_common.sh"

median() { sort -g | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; print m}'; }
kib() { awk -v k="$2" '$1==k":" {print $2}' "$1"; }

# Memory of a process: "VmRSS_KiB PrivateDirty_KiB".
memory() {
  echo "$(kib /proc/"$1"/status VmRSS) $(kib /proc/"$1"/smaps_rollup Private_Dirty)"
}

scrape3() { for _ in 1 2 3; do curl -s -o /dev/null "$1"; done; }

# Runs first_ready in the background: sets `us` and `pid` once the process
# answers; `stop` ends it.
timed_start() {
  "$first_ready" "$@" >"$work/ready" &
  timer=$!
  until [[ -s $work/ready ]]; do
    kill -0 "$timer" 2>/dev/null || { echo "start-up failed: $*" >&2; exit 1; }
    sleep 0.01
  done
  read -r us pid <"$work/ready"
  rm -f "$work/ready"
}
stop() { kill -TERM "$pid"; wait "$timer" || true; }

: >"$work/agent_ready" >"$work/agent_idle" >"$work/agent_scraped" >"$work/agent_scrape"
: >"$work/exp_ready" >"$work/exp_idle" >"$work/exp_scraped" >"$work/exp_scrape"

for run in $(seq "$runs"); do
  free_port mp; free_port pp
  printf 'general:\n  metrics:\n    port: %s\n  http:\n    listen_port: %s\n' "$mp" "$pp" \
    >"$work/sentrel_agent.yaml"
  HOME=$work timed_start "$pp" /readyz -- "$agent" agent -c "$work/sentrel_agent.yaml"
  echo "$us" >>"$work/agent_ready"
  wait_idle "$pid"
  memory "$pid" >>"$work/agent_idle"
  for _ in $(seq 20); do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$mp/metrics" >>"$work/agent_scrape"
  done
  scrape3 "http://127.0.0.1:$mp/metrics"
  wait_idle "$pid"
  memory "$pid" >>"$work/agent_scraped"
  stop

  if [[ -n "$exporter" ]]; then
    free_port ep
    DATA_SOURCE_NAME="postgresql://bench@127.0.0.1:1/postgres?sslmode=disable" \
      timed_start "$ep" / -- "$exporter" --web.listen-address="127.0.0.1:$ep"
    echo "$us" >>"$work/exp_ready"
    wait_idle "$pid"
    memory "$pid" >>"$work/exp_idle"
    for _ in $(seq 20); do
      curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$ep/metrics" >>"$work/exp_scrape"
    done
    scrape3 "http://127.0.0.1:$ep/metrics"
    wait_idle "$pid"
    memory "$pid" >>"$work/exp_scraped"
    stop
  fi
done

col() { awk -v c="$2" '{print $c}' "$1" | median; }
calc() { awk "BEGIN {print $1}"; }
echo "runs: $runs"
printf 'agent exec to /readyz 200:        %8.1f ms\n' "$(calc "$(median <"$work/agent_ready") / 1000")"
printf 'agent /metrics response:          %8.3f ms\n' "$(calc "$(median <"$work/agent_scrape") * 1000")"
printf 'agent idle VmRSS / anonymous:     %8.1f / %.1f MiB\n' \
  "$(calc "$(col "$work/agent_idle" 1) / 1024")" "$(calc "$(col "$work/agent_idle" 2) / 1024")"
printf 'agent after 3 scrapes:            %8.1f / %.1f MiB\n' \
  "$(calc "$(col "$work/agent_scraped" 1) / 1024")" "$(calc "$(col "$work/agent_scraped" 2) / 1024")"
if [[ -n "$exporter" ]]; then
  printf 'exporter exec to / 200:           %8.1f ms\n' "$(calc "$(median <"$work/exp_ready") / 1000")"
  printf 'ratio agent/exporter, start-up:   %8.2f\n' \
    "$(calc "$(median <"$work/agent_ready") / $(median <"$work/exp_ready")")"
  printf 'ratio agent/exporter, idle anonymous: %.2f\n' \
    "$(calc "$(col "$work/agent_idle" 2) / $(col "$work/exp_idle" 2)")"
  printf 'exporter /metrics response:       %8.3f ms\n' "$(calc "$(median <"$work/exp_scrape") * 1000")"
  printf 'exporter idle VmRSS / anonymous:  %8.1f / %.1f MiB\n' \
    "$(calc "$(col "$work/exp_idle" 1) / 1024")" "$(calc "$(col "$work/exp_idle" 2) / 1024")"
  printf 'exporter after 3 scrapes:         %8.1f / %.1f MiB\n' \
    "$(calc "$(col "$work/exp_scraped" 1) / 1024")" "$(calc "$(col "$work/exp_scraped" 2) / 1024")"
  printf 'ratio agent/exporter, anonymous after scrapes: %.2f\n' \
    "$(calc "$(col "$work/agent_scraped" 2) / $(col "$work/exp_scraped" 2)")"
fi

# ---- DB_COUNT local databases: pushing enabled against pushing disabled ----
db_runs=${DB_RUNS:-1}
db_count=${DB_COUNT:-10}
window=${DB_WINDOW:-60}
pg_script=$(dirname "$0")/../scripts/test-postgres
if [[ $db_runs -gt 0 && -x $pg_script ]] && command -v psql >/dev/null; then
  pg_parent=$(mktemp -d /tmp/sentrel-bench-pg-XXXXXX)
  chmod 0711 "$pg_parent"
  trap 'kill $(jobs -p) 2>/dev/null || true; "$pg_script" stop "$pg_parent/pg" >/dev/null 2>&1 || true; rm -rf "$work" "$pg_parent"' EXIT
  max_connections=$((12 * db_count > 200 ? 12 * db_count : 200))
  dsn=$("$pg_script" start "$pg_parent/pg" -c "max_connections=$max_connections" | tail -1)
  for i in $(seq "$db_count"); do psql -X -q "$dsn" -c "CREATE DATABASE bench$i" >/dev/null; done
  base=${dsn%%\?*}; base=${base%/*}; query=${dsn#*\?}
  pg_port=${base##*:}
  ticks=$(getconf CLK_TCK)
  cpu_seconds() { awk -v t="$ticks" '{sub(/.*\) /, ""); print ($12 + $13) / t}' "/proc/$1/stat"; }
  : >"$work/db_on" >"$work/db_off"
  for run in $(seq "$db_runs"); do
    for mode in on off; do
      free_port mp; free_port pp; free_port push
      {
        printf 'general:\n  metrics:\n    port: %s\n' "$mp"
        printf '    push:\n      enabled: %s\n      port: %s\n' "$([[ $mode == on ]] && echo true || echo false)" "$push"
        printf '      push_endpoint: "127.0.0.1:1"\n      plaintext: true\n'
        printf '  http:\n    listen_port: %s\nprovider:\n  onprem:\n    host:\n      resource_id: bench-host\n    databases:\n' "$pp"
        for i in $(seq "$db_count"); do
          printf '      - resource_id: bench-db-%s\n        dsn: "%s/bench%s?%s"\n' "$i" "$base" "$i" "$query"
        done
      } >"$work/db_agent.yaml"
      HOME=$work TMPDIR=$work timed_start "$pp" /readyz -- "$agent" agent -c "$work/db_agent.yaml"
      sleep 5
      c0=$(cpu_seconds "$pid")
      sleep "$window"
      c1=$(cpu_seconds "$pid")
      # As the superuser over the socket: its reserved slots answer when the
      # agent holds every other one.
      backends=$(psql -X -At -h "$pg_parent/pg/socket" -p "$pg_port" -U postgres -d postgres \
        -c "SELECT count(*) FROM pg_catalog.pg_stat_activity
            WHERE backend_type = 'client backend' AND pid <> pg_catalog.pg_backend_pid()")
      echo "$(memory "$pid") $(calc "($c1 - $c0) * 60 / $window") $backends" >>"$work/db_$mode"
      stop
    done
  done
  echo "$db_count databases, $db_runs run(s) of ${window}s:"
  for mode in on off; do
    printf 'push %-3s VmRSS %8.1f MiB, anonymous %6.1f MiB, CPU %.3f s/min, backends %d\n' \
      "$mode:" "$(calc "$(col "$work/db_$mode" 1) / 1024")" \
      "$(calc "$(col "$work/db_$mode" 2) / 1024")" "$(col "$work/db_$mode" 3)" \
      "$(col "$work/db_$mode" 4)"
  done
  printf 'ratio on/off, VmRSS: %.2f, anonymous: %.2f\n' \
    "$(calc "$(col "$work/db_on" 1) / $(col "$work/db_off" 1)")" \
    "$(calc "$(col "$work/db_on" 2) / $(col "$work/db_off" 2)")"
  # An idle agent with pushing off uses next to no CPU: its ratio says little.
  off_cpu=$(col "$work/db_off" 3)
  if awk "BEGIN {exit !($off_cpu > 0.001)}"; then
    printf 'ratio on/off, CPU: %.2f\n' "$(calc "$(col "$work/db_on" 3) / $off_cpu")"
  else
    echo "ratio on/off, CPU: n/a (pushing off: $off_cpu s/min)"
  fi
fi
