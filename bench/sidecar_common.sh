# shellcheck shell=bash
# shellcheck disable=SC2154  # root, build and work come from the sourcing script
# Shared by bench/sidecar_footprint.sh and bench/sidecar_overhead.sh (sourced,
# not run): the real agent as sidecar next to a throwaway PostgreSQL
# (scripts/test-postgres), as the pod-injection webhook lays it out — pod
# metadata files in a projected-volume directory, a kubeconfig for the pod's
# API server — with bench/sidecar_fakes standing in for the platform server,
# the Kubernetes API server and the OTLP endpoint the embedded collector
# pushes to.
#
# The sourcing script sets `root` (the source tree), `build` (the build
# directory) and `work` (a fresh directory, mode 755), and calls
# sidecar_cleanup from its EXIT trap. KEEP_LOGS=DIR keeps the logs of the
# agent, the fakes and the exporter there.

agent_bin=$build/src/agent/sentrel-agent
fakes_bin=$build/bench/sidecar_fakes
[[ -x $agent_bin ]] || { echo "build the sentrel-agent target first ($agent_bin)" >&2; exit 2; }
[[ -x $fakes_bin ]] || { echo "build the sidecar_fakes target first ($fakes_bin)" >&2; exit 2; }

pg_dir=$work/pg
agent_pid=
fakes_pid=

free_port() {  # a random port with no listener on loopback, below the kernel's outgoing range
  local p
  while true; do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
kib() { awk -v k="$2" '$1==k":" {print $2}' "$1"; }
# Memory of a process: "VmRSS_KiB PrivateDirty_KiB".
memory() { echo "$(kib /proc/"$1"/status VmRSS) $(kib /proc/"$1"/smaps_rollup Private_Dirty)"; }
ticks=$(getconf CLK_TCK)
# User + system CPU seconds of a process so far.
cpu_seconds() { awk -v t="$ticks" '{sub(/.*\) /, ""); print ($12 + $13) / t}' "/proc/$1/stat"; }
calc() { awk "BEGIN {print $1}"; }

# The serving path of the default SQL metrics configuration, the only one
# configured here: "/" and the lower-case hex CRC-32 of its position (the
# byte 0) followed by its one path.
sql_metrics_path=/$(python3 -c 'import zlib; print("%x" % zlib.crc32(b"\x00" + b"embed/exporter_config.yaml"))')

sidecar_cleanup() {
  if [[ -n $agent_pid ]]; then kill -TERM "$agent_pid" 2>/dev/null || true; fi
  if [[ -n $fakes_pid ]]; then kill -TERM "$fakes_pid" 2>/dev/null || true; fi
  # shellcheck disable=SC2046
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  "$root/scripts/test-postgres" stop "$pg_dir" >/dev/null 2>&1 || true
  if [[ -n ${KEEP_LOGS:-} ]]; then
    mkdir -p "$KEEP_LOGS"
    cp "$work"/*.log "$work"/*.out "$work"/*.txt "$KEEP_LOGS"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}

# Starts the cluster (sets `dsn`), the fakes (sets `server` and `otlp`) and
# writes the pod's metadata files.
sidecar_setup() {
  # smaps counts a mapped page as dirty while the page cache still holds it
  # unwritten, as it does for a binary just linked: write it out first.
  sync "$agent_bin" "$fakes_bin"
  dsn=$("$root/scripts/test-postgres" start "$pg_dir" | tail -1)
  "$fakes_bin" "$work/kubeconfig" >"$work/fakes.out" 2>"$work/fakes.err" &
  fakes_pid=$!
  for _ in $(seq 1 300); do
    grep -q '^otlp ' "$work/fakes.out" 2>/dev/null && break
    kill -0 "$fakes_pid" 2>/dev/null || { cat "$work/fakes.err" >&2; exit 1; }
    sleep 0.1
  done
  server=$(awk '$1 == "server" {print $2}' "$work/fakes.out")
  otlp=$(awk '$1 == "otlp" {print $2}' "$work/fakes.out")
  [[ -n $server && -n $otlp ]] || { echo "the fakes did not start" >&2; exit 1; }
  mkdir -p "$work/podmeta" "$work/home"
  printf '%s\n' 'app="shop"' 'sentrel.kvo.io/clusterwrapper-name="shop-cw"' 'role="primary"' \
    >"$work/podmeta/labels"
  printf 'shop-1' >"$work/podmeta/name"
  printf 'shop' >"$work/podmeta/namespace"
  printf '0f3c8a52-6d1e-4b7a-9c2f-5e8d1a4b7c30' >"$work/podmeta/uid"
}

# Starts the agent as sidecar with every collection on at its default
# intervals: the runner, table-schema streaming (the pod matches the
# selector), schema and settings polls, the statistics collector, and the
# SQL metrics with the embedded collector pushing to the fake OTLP server.
# Sets `agent_pid` and `push_port` once /readyz answers 200.
sidecar_start() {
  local mp pp run
  mp=$(free_port); pp=$(free_port); push_port=$(free_port); run=$(free_port)
  cat >"$work/agent.yaml" <<YAML
general:
  metrics:
    port: $mp
    push:
      enabled: true
      port: $push_port
      push_endpoint: "$otlp"
      plaintext: true
  http:
    listen_port: $pp
agent:
  sentrel_server: "$server"
  plaintext: true
  project_id: bench-project
  access_key: bench-key
  providers: [sidecar]
  schema_providers: [sidecar-schema]
  settings_providers: [sidecar-settings]
dispatcher:
  enabled: true
  location_id: bench-location
  listen_port: $run
provider:
  sidecar:
    runner:
      enabled: true
      resource_id: bench-db
      runner_id: bench-db
      dispatcher_server: "127.0.0.1:$run"
      local_dsn: "$dsn"
    container:
      resource_id: bench-db
      local_dsn: "$dsn"
      schema_collection_selector: "app=shop"
      pod_metadata_projected_volume_path: "$work/podmeta"
YAML
  HOME=$work/home TMPDIR=$work KUBECONFIG=$work/kubeconfig \
    "$agent_bin" agent -c "$work/agent.yaml" >"$work/agent.out" 2>>"$work/agent.log" &
  agent_pid=$!
  for _ in $(seq 1 600); do
    curl -sf -o /dev/null "http://127.0.0.1:$pp/readyz" && return 0
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the agent did not become ready; its log:" >&2
  tail -20 "$work/agent.log" >&2
  exit 1
}

sidecar_stop() {
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
  agent_pid=
}

# Whether the agent serves its SQL metrics page (false while it answers 404).
sql_metrics_served() {
  [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$push_port$sql_metrics_path") == 200 ]]
}

# Stops the fakes; sets `sent` to their closing line of what the agent sent.
# shellcheck disable=SC2034  # read by the sourcing script
fakes_report() {
  kill -TERM "$fakes_pid"
  wait "$fakes_pid" || true
  fakes_pid=
  sent=$(awk '$1 == "calls" {sub(/^calls /, ""); print}' "$work/fakes.out")
}
