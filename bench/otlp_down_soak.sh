#!/usr/bin/env bash
# Memory of the standalone agent while its OTLP destination is down, and
# after it comes back. Three agents run side by side on one throwaway
# PostgreSQL (scripts/test-postgres), each with one database, the embedded
# collector's Prometheus exporter on (plain HTTP) and scraped every
# SCRAPE_SECONDS:
#   - down: pushing on, `push_endpoint` a port where nothing listens for
#     DOWN_MINUTES, then an OTLP sink (bench/otlp_sink) there for UP_MINUTES;
#   - up:   pushing on, to a sink that listens from the start (baseline);
#   - off:  pushing off (baseline).
# It prints each agent's anonymous memory (RssAnon of /proc/PID/status) at
# every minute, then the down agent's figures against the up agent's: at the
# end of the down window, its growth over the last half of that window, and
# at the end, once the queue has drained to the sink; then the batches and
# points the down agent sent against those its destination received (and
# those it dropped, refused or still held, from its log), and how long after
# its destination came back the first export reached it.
#
# Usage: bench/otlp_down_soak.sh [AGENT_BINARY]
# Environment: DOWN_MINUTES (default 30), UP_MINUTES (default 5),
# SCRAPE_SECONDS (default 30); HEAPTRACK=FILE runs the down agent under
# heaptrack, writing FILE.zst (read it with heaptrack_print).
set -euo pipefail

agent=${1:-build/src/agent/sentrel-agent}
down_minutes=${DOWN_MINUTES:-30}
up_minutes=${UP_MINUTES:-5}
scrape_seconds=${SCRAPE_SECONDS:-30}
sink=$(dirname "$agent")/../../bench/otlp_sink
[[ -x $agent ]] || { echo "no agent at $agent" >&2; exit 2; }
[[ -x $sink ]] || { echo "build the otlp_sink target first ($sink)" >&2; exit 2; }
pg_script=$(dirname "$0")/../scripts/test-postgres
# free_port
source "$(dirname "$0")/bench_common.sh"

work=$(mktemp -d /tmp/sentrel-soak-XXXXXX)
pg_parent=$(mktemp -d /tmp/sentrel-soak-pg-XXXXXX)
chmod 0711 "$pg_parent"
cleanup() {
  local p
  for p in $(jobs -p); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$pg_script" stop "$pg_parent/pg" >/dev/null 2>&1 || true
  rm -rf "$work" "$pg_parent"
}
trap cleanup EXIT

dsn=$("$pg_script" start "$pg_parent/pg" | tail -1)

# Writes the configuration of agent $1 (pushing "on" or "off") pushing to
# port $3; its ports are taken here.
configure() {
  local name=$1 push=$2 dest=$3 mp pp ip prom
  free_port mp; free_port pp; free_port ip; free_port prom
  {
    printf 'general:\n  metrics:\n    port: %s\n' "$mp"
    printf '    push:\n      enabled: %s\n      port: %s\n' "$([[ $push == on ]] && echo true || echo false)" "$ip"
    printf '      push_endpoint: "127.0.0.1:%s"\n      plaintext: true\n' "$dest"
    printf '      prometheus:\n        enabled: true\n        port: %s\n        disable_tls: true\n' "$prom"
    printf '  http:\n    listen_port: %s\n' "$pp"
    printf 'provider:\n  onprem:\n    host:\n      resource_id: soak-host-%s\n' "$name"
    printf '    databases:\n      - resource_id: soak-db-%s\n        dsn: "%s"\n' "$name" "$dsn"
  } >"$work/$name.yaml"
  echo "$prom" >"$work/$name.prom"
}

declare -A sink_pid
start_sink() {
  "$sink" "$1" >"$work/sink-$1.out" &
  sink_pid[$1]=$!
  until grep -q ready "$work/sink-$1.out" 2>/dev/null; do sleep 0.05; done
}

free_port down_dest; free_port up_dest
configure down on "$down_dest"
configure up on "$up_dest"
configure off off "$up_dest"
start_sink "$up_dest"

declare -A pid
for name in down up off; do
  mkdir -p "$work/home-$name"
  wrap=()
  if [[ $name == down && -n ${HEAPTRACK:-} ]]; then wrap=(heaptrack -o "$HEAPTRACK"); fi
  HOME=$work/home-$name TMPDIR=$work/home-$name \
    "${wrap[@]}" "$agent" agent -c "$work/$name.yaml" >"$work/$name.log" 2>&1 &
  pid[$name]=$!
done
if [[ -n ${HEAPTRACK:-} ]]; then
  # heaptrack's launcher forks the agent; follow the agent itself.
  for _ in $(seq 100); do
    child=$(pgrep -P "${pid[down]}" -f sentrel-agent | head -1 || true)
    [[ -n $child ]] && break
    sleep 0.1
  done
  [[ -n $child ]] || { echo "the agent under heaptrack did not start" >&2; exit 1; }
  pid[down]=$child
fi

scraper() {
  local port
  port=$(cat "$work/$1.prom")
  while sleep "$scrape_seconds"; do curl -s -o /dev/null "http://127.0.0.1:$port/metrics" || true; done
}
for name in down up off; do scraper "$name" & done

anon() { awk '$1 == "RssAnon:" {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

total=$((down_minutes + up_minutes))
echo "minute  phase  down_KiB  up_KiB  off_KiB"
: >"$work/series"
start=$SECONDS
for minute in $(seq 0 "$total"); do
  while ((SECONDS - start < minute * 60)); do sleep 1; done
  if ((minute == down_minutes)); then start_sink "$down_dest"; fi
  for name in down up off; do
    kill -0 "${pid[$name]}" 2>/dev/null || { echo "agent $name exited; its log:" >&2; tail -20 "$work/$name.log" >&2; exit 1; }
  done
  phase=$([[ $minute -lt $down_minutes ]] && echo down || echo up)
  line="$minute $phase $(anon "${pid[down]}") $(anon "${pid[up]}") $(anon "${pid[off]}")"
  echo "$line" >>"$work/series"
  printf '%6s  %-5s  %8s  %6s  %7s\n' $line
done

# The median of column $3 over minutes $1..$2: the agents' periodic work
# (statistics passes every few minutes) lifts single readings for a minute.
median() {
  awk -v a="$1" -v b="$2" -v c="$3" '$1 >= a && $1 <= b {print $c}' "$work/series" |
    sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
span=$(( down_minutes >= 10 ? 5 : 2 ))
tail_from=$((down_minutes - span)) tail_to=$((down_minutes - 1))
mid_from=$((down_minutes / 2 - span / 2)) mid_to=$((down_minutes / 2 - span / 2 + span - 1))
end_from=$(( total - (up_minutes >= 6 ? 2 : up_minutes / 2) ))
echo
echo "down ${down_minutes} min, then up ${up_minutes} min; scrapes every ${scrape_seconds} s; medians of the minutes named"
for name_col in "down 3" "up 4" "off 5"; do
  read -r name col <<<"$name_col"
  mid=$(median "$mid_from" "$mid_to" "$col") late=$(median "$tail_from" "$tail_to" "$col")
  end=$(median "$end_from" "$total" "$col")
  printf '%-4s minutes %s-%s: %5s MiB; %s-%s: %5s MiB (%+.0f KiB/min); after, minutes %s-%s: %5s MiB\n' \
    "$name" "$mid_from" "$mid_to" "$(mib "$mid")" "$tail_from" "$tail_to" "$(mib "$late")" \
    "$(awk -v a="$mid" -v b="$late" -v n=$((tail_from - mid_from)) 'BEGIN {print (n > 0 ? (b - a) / n : 0)}')" \
    "$end_from" "$total" "$(mib "$end")"
done
printf 'peak while down: down %s MiB, up %s MiB\n' \
  "$(mib "$(awk -v m="$down_minutes" 'BEGIN {x = 0} $1 < m && $3 + 0 > x {x = $3} END {print x}' "$work/series")")" \
  "$(mib "$(awk -v m="$down_minutes" 'BEGIN {x = 0} $1 < m && $4 + 0 > x {x = $4} END {print x}' "$work/series")")"
printf 'after the destination came back: ratio down/up %.2f\n' \
  "$(awk -v a="$(median "$end_from" "$total" 3)" -v b="$(median "$end_from" "$total" 4)" 'BEGIN {print a / b}')"
kill -TERM "${pid[down]}" "${pid[up]}" "${pid[off]}" 2>/dev/null || true
for name in down up off; do wait "${pid[$name]}" 2>/dev/null || true; done
for dest in "$down_dest" "$up_dest"; do
  if [[ -n ${sink_pid[$dest]:-} ]]; then
    kill -TERM "${sink_pid[$dest]}"
    wait "${sink_pid[$dest]}" || true
  fi
done
# What the sink on port $1 received: "requests N" and "points N".
received() {
  awk '$1 == "requests" {r = $2} $1 == "points" {p = $2} END {print r + 0, p + 0}' \
    "$work/sink-$1.out" 2>/dev/null || echo 0 0
}
# The batches and items of the down agent's log lines with message $1.
logged() {
  grep -F "\"msg\":\"$1\"" "$work/down.log" |
    grep -o '"dropped_items":[0-9]*' | awk -F: '{n++; s += $2} END {print n + 0, s + 0}'
}
read -r down_batches down_points <<<"$(received "$down_dest")"
read -r up_batches up_points <<<"$(received "$up_dest")"
read -r retried_batches retried_points <<<"$(logged "Exporting failed. Dropping data.")"
read -r full_batches full_points <<<"$(logged "Dropping data because sending_queue is full")"
read -r _ shutdown_points <<<"$(logged "Shutdown: dropping the queued data")"
echo
echo "batches and points (data points and log records) the down agent sent, and where they went:"
printf '  sent:     %6d batches  %9d points\n' \
  $((down_batches + retried_batches + full_batches)) \
  $((down_points + retried_points + full_points + shutdown_points))
printf '  received: %6d batches  %9d points  (at its destination, after it came back)\n' \
  "$down_batches" "$down_points"
printf '  dropped:  %6d batches  %9d points  after max_elapsed_time of retries\n' \
  "$retried_batches" "$retried_points"
printf '  refused:  %6d batches  %9d points  while the sending queue was full\n' \
  "$full_batches" "$full_points"
printf '  at stop:  %6s          %9d points  still queued\n' "" "$shutdown_points"
printf 'the up agent over the same time (baseline): %d batches, %d points received\n' \
  "$up_batches" "$up_points"
first_ms=$(awk '$1 == "first_request_ms" {print $2}' "$work/sink-$down_dest.out" 2>/dev/null)
if [[ -z $first_ms || $first_ms -lt 0 ]]; then
  echo "first export after the destination came back: none"
else
  printf 'first export after the destination came back: %.1f s\n' \
    "$(awk -v ms="$first_ms" 'BEGIN {print ms / 1000}')"
fi
