#!/usr/bin/env bash
# Peak memory of the agent's gRPC ports under a hostile HTTP/2 peer
# (src/testing/h2abuse/h2abuse.py), each scenario in a fresh agent process:
# the runner port of an agent whose dispatcher waits for a server that never
# answers, and the embedded collector's OTLP gRPC port of a standalone
# agent (memory limiter 256 MiB, spike 50 MiB: a soft budget of 206 MiB).
# Printed per scenario: the agent's resident memory at rest before it (the
# baseline, measured in the same run), its peak (VmHWM) and resident memory
# after the peer left, in MiB, and what the peer saw.
#
# Usage: bench/grpc_port_abuse.sh [AGENT_BINARY]
set -euo pipefail

agent=${1:-build/src/agent/sentrel-agent}
abuse="$(cd "$(dirname "$0")/.." && pwd)/src/testing/h2abuse/h2abuse.py"
work=$(mktemp -d /tmp/sentrel-bench-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# free_port, wait_idle
source "$(dirname "$0")/bench_common.sh"

mib() { awk -v k="$2" '$1==k":" {printf "%.0f", $2/1024}' "/proc/$1/status"; }

# start_agent KIND: starts an agent serving the port of KIND (otlp or
# runner); sets `pid` and `port`.
start_agent() {
  free_port port
  free_port metrics
  free_port probe
  free_port push
  free_port dead
  if [[ $1 == otlp ]]; then
    cat >"$work/agent.yaml" <<YAML
general:
  metrics:
    port: $metrics
    push:
      enabled: true
      port: $push
      plaintext: true
      push_endpoint: "127.0.0.1:$dead"
      receiver:
        port: $port
  http:
    listen_port: $probe
agent:
  project_id: p1
YAML
    HOME=$work TMPDIR=$work "$agent" agent -c "$work/agent.yaml" 2>"$work/log" &
    ready="OTLP receiver listens"
  else
    HOME=$work TMPDIR=$work SENTREL_AGENT_SENTREL_SERVER=127.0.0.1:$dead \
      SENTREL_AGENT_PLAINTEXT=true SENTREL_AGENT_ACCESS_KEY=k SENTREL_DISPATCHER_ENABLED=true \
      SENTREL_DISPATCHER_LOCATION_ID=loc SENTREL_DISPATCHER_LISTEN_PORT=$port \
      SENTREL_GENERAL_METRICS_PORT=$metrics SENTREL_GENERAL_HTTP_LISTEN_PORT=$probe \
      "$agent" agent 2>"$work/log" &
    ready="starting dispatcher runner grpc server"
  fi
  pid=$!
  for _ in $(seq 300); do
    grep -q "$ready" "$work/log" && break
    sleep 0.1
  done
  wait_idle "$pid"
}

# scenario KIND NAME ARGS...: one fresh agent, one abuse run (ARGS after
# host and port; `xN` before them runs N peers at once).
scenario() {
  local kind=$1 name=$2 peers=1
  shift 2
  if [[ $1 == x* ]]; then peers=${1#x}; shift; fi
  start_agent "$kind"
  local rest
  rest=$(mib "$pid" VmRSS)
  local case=$1
  shift
  local peer_pids=()
  for i in $(seq "$peers"); do
    /usr/bin/python3 "$abuse" "$case" 127.0.0.1 "$port" "$@" >"$work/out.$i" 2>&1 &
    peer_pids+=($!)
  done
  wait "${peer_pids[@]}" || true
  cat "$work"/out.* >"$work/out"
  rm -f "$work"/out.*
  local seen
  seen=$(sort "$work/out" | uniq -c | awk '{printf "%s%s×%s", (NR>1?", ":""), $1, $2 ($3!=""?" "$3:"")}')
  : >"$work/out"
  printf "%-7s %-40s %8s %9s %9s  %s\n" "$kind" "$name" "$rest" "$(mib "$pid" VmHWM)" \
    "$(mib "$pid" VmRSS)" "$seen"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
}

printf "%-7s %-40s %8s %9s %9s  %s\n" port scenario "rest MiB" "peak MiB" "after MiB" "peer saw"
for kind in runner otlp; do
  scenario "$kind" "CONTINUATION, tiny fields, 512 MiB" continuation 512
  scenario "$kind" "CONTINUATION, endless value, 16 MiB" literal 16
  scenario "$kind" "one 2 GiB message, 256 MiB sent" data 256 \
    /opentelemetry.proto.collector.metrics.v1.MetricsService/Export
done
scenario otlp "256 partial 4 MiB exports (4 peers)" x4 partial 64 \
  /opentelemetry.proto.collector.metrics.v1.MetricsService/Export
scenario runner "64 partial 4 MiB reflection requests" partial 64 \
  /grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo
