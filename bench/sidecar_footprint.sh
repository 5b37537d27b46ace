#!/usr/bin/env bash
# Memory of the real agent as sidecar next to a throwaway PostgreSQL, with
# Debian's prometheus-postgres-exporter (default collectors) on the same
# database as the yardstick, one after the other in the same run:
#   - anonymous memory (Private_Dirty of smaps_rollup) and VmRSS when idle,
#     IDLE_WAIT seconds (default 65: past the first schema and settings
#     polls) after /readyz first answers 200;
#   - the same after three scrapes of the SQL metrics page (for the agent the
#     default configuration's page on the push-metrics port, for the exporter
#     /metrics).
# The agent runs all a sidecar collects (bench/sidecar_common.sh):
# runner, table-schema streaming, schema and settings polls, statistics and
# the embedded collector, against bench/sidecar_fakes. The closing note gives
# both ratios agent / exporter after the scrapes.
#
# While the agent answers 404 on its SQL metrics page, its scrapes are
# skipped (and said so) and its "after" figures are those of an idle agent.
#
# Usage: bench/sidecar_footprint.sh [BUILD_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
idle_wait=${IDLE_WAIT:-65}
exporter=$(command -v prometheus-postgres-exporter || true)
[[ -n $exporter ]] || { echo "prometheus-postgres-exporter is not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/sentrel-sidecar-bench-XXXXXX)
chmod 755 "$work"
# shellcheck source=bench/sidecar_common.sh
source "$root/bench/sidecar_common.sh"
trap sidecar_cleanup EXIT

samples() { grep -vc '^#' "$1" || true; }

sidecar_setup

# ---- the agent ----
sidecar_start
sleep "$idle_wait"
read -r a_idle_rss a_idle_anon < <(memory "$agent_pid")
a_samples=0
if sql_metrics_served; then
  for _ in 1 2 3; do
    curl -sf -o "$work/agent_page.txt" "http://127.0.0.1:$push_port$sql_metrics_path"
  done
  a_samples=$(samples "$work/agent_page.txt")
  scraped=yes
else
  echo "note: the agent answers 404 on $sql_metrics_path: SQL metrics scrapes skipped" >&2
  scraped=no
fi
read -r a_rss a_anon < <(memory "$agent_pid")
sidecar_stop

# ---- the exporter, on the same database ----
ep=$(free_port)
# It reads only the "postgresql://" spelling of the scheme.
DATA_SOURCE_NAME="postgresql://${dsn#postgres://}" "$exporter" --web.listen-address="127.0.0.1:$ep" \
  >"$work/exporter.log" 2>&1 &
exporter_pid=$!
for _ in $(seq 1 300); do
  curl -sf -o /dev/null "http://127.0.0.1:$ep/" && break
  kill -0 "$exporter_pid" 2>/dev/null || { cat "$work/exporter.log" >&2; exit 1; }
  sleep 0.05
done
sleep "$idle_wait"
read -r e_idle_rss e_idle_anon < <(memory "$exporter_pid")
for _ in 1 2 3; do curl -sf -o "$work/exporter_page.txt" "http://127.0.0.1:$ep/metrics"; done
e_samples=$(samples "$work/exporter_page.txt")
read -r e_rss e_anon < <(memory "$exporter_pid")
kill -TERM "$exporter_pid"; wait "$exporter_pid" 2>/dev/null || true

fakes_report

mib() { calc "$1 / 1024"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }
row() { printf '%-36s %10.1f %10.1f %8s\n' "$1" "$(mib "$2")" "$(mib "$3")" "$(ratio "$2" "$3")"; }
printf '%-36s %10s %10s %8s\n' "" agent exporter ratio
printf '%-36s %10s %10s %8s\n' "samples per SQL metrics scrape" "$a_samples" "$e_samples" ""
row "idle anonymous memory (MiB)" "$a_idle_anon" "$e_idle_anon"
row "idle VmRSS (MiB)" "$a_idle_rss" "$e_idle_rss"
row "anonymous after 3 scrapes (MiB)" "$a_anon" "$e_anon"
row "VmRSS after 3 scrapes (MiB)" "$a_rss" "$e_rss"
echo "agent's traffic to the fakes: $sent"
if [[ $scraped == yes ]]; then
  echo "note: after three scrapes, the agent uses $(ratio "$a_anon" "$e_anon") times the exporter's" \
    "anonymous memory and $(ratio "$a_rss" "$e_rss") times its VmRSS"
else
  echo "note: SQL metrics not served by this agent (404): idle agent against the exporter after" \
    "its scrapes, anonymous memory $(ratio "$a_anon" "$e_anon"), VmRSS $(ratio "$a_rss" "$e_rss")"
fi
