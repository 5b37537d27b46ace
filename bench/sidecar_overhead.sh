#!/usr/bin/env bash
# What the sidecar costs the database next to it: pgbench throughput against
# a throwaway PostgreSQL with and without the real agent running as sidecar
# (bench/sidecar_common.sh: runner, table-schema streaming, schema and
# settings polls, statistics and SQL metrics with the embedded collector, all
# at their default intervals, against bench/sidecar_fakes), its SQL metrics
# page also scraped every 15 s as a Prometheus server would.
#
# Two workloads, select-only and TPC-B-like, each as PAIRS (default 5)
# interleaved pairs of DURATION-second (default 60) runs with CLIENTS
# (default 8) clients, the order inside a pair alternating so that drift of
# a shared machine falls on both sides. Every run follows a rest of WARMUP
# seconds (default 10); in a "with" run the agent starts at the beginning of
# that rest, so its start-up stays out of the window, and stops after it.
#
# Figures per workload: the median tps with and without, the throughput lost
# (1 - with / without, median over the pairs, and the range), and the
# agent's CPU seconds (user + system) per minute over the pgbench windows.
#
# While the agent answers 404 on its SQL metrics page, the 15 s scrapes are
# skipped (and said so).
#
# Usage: bench/sidecar_overhead.sh [BUILD_DIR]
# Environment: PAIRS, DURATION, CLIENTS, WARMUP, SCALE (pgbench scale, default 10).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
pairs=${PAIRS:-5}
duration=${DURATION:-60}
clients=${CLIENTS:-8}
warmup=${WARMUP:-10}
scale=${SCALE:-10}
command -v pgbench >/dev/null || { echo "pgbench is not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/sentrel-sidecar-bench-XXXXXX)
chmod 755 "$work"
# shellcheck source=bench/sidecar_common.sh
source "$root/bench/sidecar_common.sh"
trap sidecar_cleanup EXIT

median() { sort -g | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; print m}'; }

sidecar_setup
echo "initialising pgbench tables at scale $scale..." >&2
pgbench -i -q -s "$scale" "$dsn" >"$work/pgbench_init.log" 2>&1

# One pgbench run; prints its tps (without connection time).
pgbench_run() {  # $1: "select-only" or "tpcb-like"
  pgbench -b "$1" -c "$clients" -j "$clients" -T "$duration" "$dsn" >"$work/pgbench.out" 2>"$work/pgbench.err" ||
    { cat "$work/pgbench.err" >&2; exit 1; }
  awk '/^tps = / {print $3; exit}' "$work/pgbench.out"
}

# Scrapes the SQL metrics page every 15 s until killed.
scrape_every_15s() {
  while sleep 15; do
    curl -s -o /dev/null "http://127.0.0.1:$push_port$sql_metrics_path" || true
  done
}

scrape_note=
# One run with the sidecar; prints "tps cpu_seconds_per_minute".
with_sidecar() {
  sidecar_start
  sleep "$warmup"
  local scraper='' c0 c1 t0 t1 tps
  if sql_metrics_served; then
    scrape_every_15s &
    scraper=$!
  else
    scrape_note="note: the agent answers 404 on $sql_metrics_path: its 15 s SQL metrics scrapes skipped"
  fi
  c0=$(cpu_seconds "$agent_pid"); t0=$(date +%s.%N)
  tps=$(pgbench_run "$1")
  c1=$(cpu_seconds "$agent_pid"); t1=$(date +%s.%N)
  [[ -n $scraper ]] && { kill "$scraper"; wait "$scraper" 2>/dev/null || true; }
  sidecar_stop
  echo "$tps $(calc "($c1 - $c0) * 60 / ($t1 - $t0)")"
}

for mode in select-only tpcb-like; do
  for f in with without lost; do : >"$work/$mode.$f"; done
  for pair in $(seq "$pairs"); do
    if ((pair % 2)); then order="with without"; else order="without with"; fi
    for side in $order; do
      if [[ $side == with ]]; then
        with_sidecar "$mode" >>"$work/$mode.with"
      else
        sleep "$warmup"
        pgbench_run "$mode" >>"$work/$mode.without"
      fi
    done
    w=$(tail -1 "$work/$mode.with" | awk '{print $1}')
    wo=$(tail -1 "$work/$mode.without")
    calc "(1 - $w / $wo) * 100" >>"$work/$mode.lost"
    printf '%s pair %d: with %.0f tps, without %.0f tps\n' "$mode" "$pair" "$w" "$wo" >&2
  done
done
[[ -n $scrape_note ]] && echo "$scrape_note" >&2
fakes_report

echo "pgbench, $clients clients, $pairs interleaved pairs of ${duration}s, scale $scale:"
printf '%-12s %12s %12s %10s %16s %14s\n' "" "with (tps)" "without" "lost %" "lost range %" "agent CPU s/min"
for mode in select-only tpcb-like; do
  printf '%-12s %12.0f %12.0f %10.2f %16s %14.3f\n' "$mode" \
    "$(awk '{print $1}' "$work/$mode.with" | median)" "$(median <"$work/$mode.without")" \
    "$(median <"$work/$mode.lost")" \
    "$(sort -g "$work/$mode.lost" | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%.2f..%.2f", lo, hi}')" \
    "$(awk '{print $2}' "$work/$mode.with" | median)"
done
echo "agent's traffic to the fakes over all runs: $sent"
for mode in select-only tpcb-like; do
  echo "note: $mode loses $(printf '%.2f' "$(median <"$work/$mode.lost")") % of its throughput" \
    "with the sidecar (median of $pairs pairs), which uses" \
    "$(printf '%.3f' "$(awk '{print $2}' "$work/$mode.with" | median)") CPU seconds per minute"
done
