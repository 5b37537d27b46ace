#!/usr/bin/env bash
# Wall time of `configure-onprem-dbs` importing a large tnsnames.ora of N
# entries into a new file (each entry is looked up among those already
# there). The baseline, measured in the same run, is the same command at N/10
# entries: the ratio is about 10 when the command is linear in the entries
# and about 100 when it is quadratic. Each figure is the median of RUNS runs.
# (At 100,000 entries the written file is larger than the configuration
# files the agent and the command read, so a merge into it is not timed.)
#
# Usage: bench/onprem_import.sh [AGENT_BINARY] [N] [RUNS]
set -euo pipefail

agent=${1:-build/src/agent/sentrel-agent}
n=${2:-100000}
runs=${3:-3}
[[ -x $agent ]] || { echo "no agent binary at $agent" >&2; exit 2; }
work=$(mktemp -d /tmp/sentrel-import-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; print m}'; }

# COUNT entries, one alias each, on two lines as files usually have them.
tnsnames() {
  awk -v n="$1" 'BEGIN {
    for (i = 0; i < n; i++) {
      printf "db%06d.example.com =\n", i
      printf "  (DESCRIPTION = (ADDRESS = (PROTOCOL = TCP)(HOST = ora%d.example.com)(PORT = 1521))" \
             "(CONNECT_DATA = (SERVICE_NAME = svc%d)))\n", i % 97, i
    }
  }'
}

# Median seconds of importing COUNT entries into a new file.
measure() {
  local count=$1 input="$work/tnsnames-$1.ora" times=() start end
  tnsnames "$count" >"$input"
  for ((r = 0; r < runs; r++)); do
    start=$(date +%s.%N)
    "$agent" configure-onprem-dbs --source-type tns --input "$input" \
      --output-yaml "$work/out-$count-$r.yaml" >/dev/null
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')")
  done
  printf '%s\n' "${times[@]}" | median
}

base=$(measure $((n / 10)))
big=$(measure "$n")
awk -v n="$n" -v b="$base" -v t="$big" 'BEGIN {
  printf "%8d entries: %8.3f s (baseline)\n", n / 10, b
  printf "%8d entries: %8.3f s\n", n, t
  printf "ratio: %.1f (linear ~10, quadratic ~100)\n", (b > 0 ? t / b : 0)
}'
