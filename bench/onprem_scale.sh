#!/usr/bin/env bash
# How the real on-premises agent scales with the number of databases it
# serves. For each N it starts a throwaway PostgreSQL 15 cluster
# (scripts/test-postgres; max_connections 6 N + 100, autovacuum off,
# log_connections on) with N databases, bench/onprem_scale_server as the
# platform server, and build/src/agent/sentrel-agent with the "onprem"
# provider listing the N databases (each the one node of a cluster of its
# own, so that its settings are polled) with runner, schema, settings and
# table streaming enabled, and the dispatcher serving the runners (location
# heartbeat every 2 s). The agent's login gets pg_read_all_data,
# pg_read_all_settings and pg_hba_file_rules(), as the DDL extraction and the
# access rules need. One row per N:
#   - thr, thr_pk: the agent's threads at the window's end and their peak
#     during start-up (/proc/PID/status Threads);
#   - rss, anon: its VmRSS and RssAnon at the window's end (MiB);
#   - a_cpu: its user + system CPU seconds per minute in the measured window
#     (STEADY_SECONDS, default 60, starting SETTLE_SECONDS, default 10, after
#     start-up); a_chld: that of its children reaped in the window (the
#     pg_dump runs of the schema export);
#   - pg_cpu: CPU seconds per minute of the agent's backends (utime + stime
#     from /proc of the pg_stat_activity backends of the agent's login alive
#     at the window's end); pg_all: that of the whole cluster (postmaster with
#     its reaped children plus the live ones), which also counts the backends
#     that came and went within the window;
#   - conn/m: backends started per minute in the window;
#   - bk: the agent's backends at the window's end; pg_pss: their summed PSS
#     (MiB);
#   - t_ing, t_run, t_set: seconds from the agent's exec until the server had
#     an "onprem/postgres-db" record of every database, a location heartbeat
#     listing a runner of every database, and the settings of every database;
#     t_sch: the same for the schemas when all arrived by the window's end,
#     else how many had.
# The agent's backends by application_name follow the table, then its
# connections per minute in the window by application_name.
#
# Start-up is done when t_ing, t_run and t_set are known, then waits up to
# SCHEMA_WAIT (default 120) more seconds for the schemas. An N is reported
# as not runnable, with the reason, when the machine cannot hold it (tasks
# under kernel.pid_max, memory maps under vm.max_map_count, file
# descriptors, memory: extrapolated from the previous N of the run, or from
# 24 threads and 4 backends per database), when start-up would take longer
# than STARTUP_TIMEOUT (default 600 + 10 N s, at most 7200) at the previous
# N's time per database, when the agent dies, or when start-up is not done
# within STARTUP_TIMEOUT.
#
# Everything runs pinned to the cores CPUS (taskset list, default the last
# three). Every process and the cluster are removed on exit, also on
# failure. KEEP_LOGS=DIR keeps the agent's log and the server's output.
#
# Usage: bench/onprem_scale.sh [N...]      (default 10 100 300 1000)
#        BUILD=DIR STEADY_SECONDS=20 CPUS=12-14 bench/onprem_scale.sh 10 100
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
agent_bin=$build/src/agent/sentrel-agent
server_bin=$build/bench/onprem_scale_server
pg_bin=${SENTREL_PG_BIN:-/usr/lib/postgresql/15/bin}
steady=${STEADY_SECONDS:-60}
settle=${SETTLE_SECONDS:-10}
ncpu=$(nproc)
cpus=${CPUS:-$((ncpu > 3 ? ncpu - 3 : 0))-$((ncpu - 1))}
[[ -x $agent_bin ]] || { echo "build the sentrel-agent target first ($agent_bin)" >&2; exit 2; }
[[ -x $server_bin ]] || { echo "build the onprem_scale_server target first ($server_bin)" >&2; exit 2; }
[[ -x $pg_bin/psql ]] || { echo "PostgreSQL 15 not found in $pg_bin" >&2; exit 2; }
(($# > 0)) || set -- 10 100 300 1000
for n in "$@"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a database count: $n" >&2; exit 2; }
done
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/sentrel-onprem-scale-XXXXXX)
chmod 755 "$work"  # the cluster's owner must reach its directory
pg_dir=
agent_pid=
server_pid=

cleanup() {
  if [[ -n $agent_pid ]]; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    for _ in $(seq 1 600); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$agent_pid" 2>/dev/null || true
  fi
  if [[ -n $server_pid ]]; then kill -TERM "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  agent_pid='' server_pid=''
  if [[ -n $pg_dir ]]; then "$root/scripts/test-postgres" stop "$pg_dir" >/dev/null 2>&1 || true; fi
  pg_dir=
}
on_exit() {
  cleanup
  if [[ -n ${KEEP_LOGS:-} ]]; then
    mkdir -p "$KEEP_LOGS"
    cp "$work"/run/*.log "$work"/run/*.out "$KEEP_LOGS"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pinned() { taskset -c "$cpus" "$@"; }
free_port() {  # a random port with no listener on loopback, below the kernel's outgoing range
  local p
  while true; do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
calc() { awk "BEGIN {print $1}"; }
say() { echo "[onprem_scale $(date +%H:%M:%S)] $*" >&2; }

# Reads of /proc for many processes at once; processes that end meanwhile are
# left out.
cat >"$work/procs.py" <<'PY'
import os, sys

def fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        s = f.read()
    return s[s.rindex(")") + 2:].split()  # field 3 (state) first

def kib(path, key):
    with open(path) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0

mode, args = sys.argv[1], sys.argv[2:]
if mode == "ticks":  # "pid:starttime utime+stime" per process
    for pid in args:
        try:
            f = fields(pid)
            print(f"{pid}:{f[19]} {int(f[11]) + int(f[12])}")
        except (OSError, IndexError, ValueError):
            pass
elif mode == "cluster":  # postmaster with reaped children, plus its live children
    pm = args[0]
    f = fields(pm)
    total = sum(int(x) for x in f[11:15])
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or pid == pm:
            continue
        try:
            c = fields(pid)
            if c[1] == pm:
                total += int(c[11]) + int(c[12])
        except (OSError, IndexError, ValueError):
            pass
    print(total)
elif mode == "mem":  # "rss_kib pss_kib" summed
    rss = pss = 0
    for pid in args:
        try:
            rss += kib(f"/proc/{pid}/status", "VmRSS")
            pss += kib(f"/proc/{pid}/smaps_rollup", "Pss")
        except OSError:
            pass
    print(rss, pss)
elif mode == "agent":  # threads rss_kib anon_kib ticks child_ticks fds maps
    pid = args[0]
    f = fields(pid)
    st = f"/proc/{pid}/status"
    with open(f"/proc/{pid}/maps") as m:
        maps = sum(1 for _ in m)
    print(kib(st, "Threads"), kib(st, "VmRSS"), kib(st, "RssAnon"),
          int(f[11]) + int(f[12]), int(f[13]) + int(f[14]),
          len(os.listdir(f"/proc/{pid}/fd")), maps)
PY
procs() { python3 "$work/procs.py" "$@"; }

# psql as the cluster's bootstrap superuser over its owner-only socket.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u sentrel-test -- "$@"; else "$@"; fi
}
pg_port=
psql_su() {
  as_owner timeout 600 "$pg_bin/psql" -h "$pg_dir/socket" -p "$pg_port" -U postgres -d postgres \
    -X -q -A -t -v ON_ERROR_STOP=1 "$@"
}
agent_backends_sql="FROM pg_stat_activity WHERE usename = 'sentrel_test' AND backend_type = 'client backend'"

# Estimates for the feasibility check, replaced by what each run measured.
per_db_threads=24
per_db_backends=4
per_db_maps=50
per_db_fds=12
per_db_kib=$((10 * 1024))
base_threads=100
base_maps=2000

rows=()
breakdowns=()
conn_breakdowns=()
not_runnable() {
  rows+=("$(printf '%5s  not runnable: %s' "$1" "$2")")
  say "N=$1 not runnable: $2"
}

# Seconds the required part of start-up may take at N databases.
startup_timeout() {
  local t=$((600 + 10 * $1))
  echo "${STARTUP_TIMEOUT:-$((t < 7200 ? t : 7200))}"
}
prev_n=
prev_startup=
prev_startup_text=

# "" when N looks runnable on this machine now, else why not.
feasibility() {
  local n=$1 limit
  limit=$(startup_timeout "$n")
  # Start-up opens the databases one after the other, so it takes at least
  # as long per database as it did at the previous N.
  if [[ -n $prev_n ]] && ((prev_startup * n / prev_n > limit)); then
    echo "start-up took $prev_startup_text s at N=$prev_n and opens the databases one after the other: at least $((prev_startup * n / prev_n)) s at N=$n, beyond the start-up limit of $limit s (STARTUP_TIMEOUT)"
    return
  fi
  local tasks pid_max threads_max maps_max need_tasks need_maps need_fds need_kib avail_kib
  tasks=$(awk '{split($4, a, "/"); print a[2]}' /proc/loadavg)
  pid_max=$(cat /proc/sys/kernel/pid_max)
  threads_max=$(cat /proc/sys/kernel/threads-max)
  ((threads_max < pid_max)) && pid_max=$threads_max
  maps_max=$(cat /proc/sys/vm/max_map_count)
  need_tasks=$((base_threads + n * (per_db_threads + per_db_backends) + 100))
  if ((tasks + need_tasks + 1000 > pid_max)); then
    echo "needs about $need_tasks tasks ($((n * per_db_threads)) agent threads at $per_db_threads a database, $((n * per_db_backends)) backends); $tasks of $pid_max are in use"
    return
  fi
  need_maps=$((base_maps + n * per_db_maps))
  if ((need_maps > maps_max)); then
    echo "the agent needs about $need_maps memory maps ($per_db_maps a database, two per thread stack); vm.max_map_count is $maps_max"
    return
  fi
  need_fds=$((200 + n * per_db_fds))
  if ((need_fds > $(ulimit -n))); then
    echo "the agent needs about $need_fds file descriptors; the limit is $(ulimit -n)"
    return
  fi
  need_kib=$((n * per_db_kib))
  avail_kib=$(awk '$1 == "MemAvailable:" {print $2}' /proc/meminfo)
  if ((need_kib > avail_kib * 8 / 10)); then
    echo "needs about $((need_kib / 1024)) MiB (agent and backends); $((avail_kib / 1024)) MiB available"
    return
  fi
}

# Counts the lines of the server's output that start with the given words.
arrived() { grep -c "^$1 " "$work/run/server.out" 2>/dev/null || true; }
all_at() { awk -v k="$1" '$1 == "all" && $2 == k {print $3}' "$work/run/server.out"; }
progress() {
  echo "$(arrived ingested)/$n ingested, $(arrived runner)/$n runners, $(arrived settings)/$n settings, $(arrived schema)/$n schemas"
}
# Reaps the agent; sets `exit_text` to its status and its last entry above info.
agent_exit() {
  local rc=0
  wait "$agent_pid" || rc=$?
  agent_pid=
  exit_text="status $rc, $(grep -v '"level":"info"' "$work/run/agent.log" | tail -1 | cut -c1-300)"
}
since_start() { [[ -n $1 ]] && calc "$1 - $t0" | awk '{printf "%.1f", $1}' || echo "-"; }

run_one() {
  local n=$1 dsn i id mp hp rp
  rm -rf "$work/run"
  mkdir -m 700 "$work/run" "$work/run/home" "$work/run/tmp"
  pg_dir=$work/pg
  local max_conn=$((n * 6 + 100))
  say "N=$n: starting PostgreSQL (max_connections=$max_conn)"
  dsn=$(pinned "$root/scripts/test-postgres" start "$pg_dir" -c "max_connections=$max_conn" \
    -c autovacuum=off -c log_connections=on | tail -1)
  pg_port=$(sed -n 's/^port = //p' "$pg_dir/data/port.conf")
  local pm_pid
  pm_pid=$(head -1 "$pg_dir/data/postmaster.pid")
  say "N=$n: creating $n databases"
  {
    # What the schema export's DDL extraction and the settings' access rules
    # ask of the login; the function's grant is copied with template1.
    echo "GRANT pg_read_all_data, pg_read_all_settings TO sentrel_test;"
    echo "\\connect template1"
    echo "GRANT EXECUTE ON FUNCTION pg_hba_file_rules() TO sentrel_test;"
    echo "\\connect postgres"
  } >"$work/run/create.sql"
  for ((i = 1; i <= n; i++)); do
    printf 'CREATE DATABASE bench_%04d OWNER sentrel_test STRATEGY file_copy;\n' "$i"
  done >>"$work/run/create.sql"
  psql_su -f - <"$work/run/create.sql"

  # The DSN's login and password, each database in turn.
  local base=${dsn%%\?*}
  base=${base%/*}
  : >"$work/run/ids"
  {
    mp=$(free_port); hp=$(free_port); rp=$(free_port)
    echo "general:"
    echo "  metrics:"
    echo "    port: $mp"
    echo "  http:"
    echo "    listen_port: $hp"
    echo "agent:"
    echo "  sentrel_server: \"@SERVER@\""
    echo "  plaintext: true"
    echo "  project_id: bench-project"
    echo "  access_key: bench-key"
    echo "  providers: [onprem]"
    echo "  schema_providers: [onprem-schema]"
    echo "  settings_providers: [onprem-settings]"
    echo "dispatcher:"
    echo "  enabled: true"
    echo "  location_id: bench-location"
    echo "  listen_port: $rp"
    echo "  heartbeat_interval: 2s"
    echo "provider:"
    echo "  onprem:"
    echo "    host:"
    echo "      skip_data_source: true"
    echo "    runner:"
    echo "      enabled: true"
    echo "      dispatcher_server: \"127.0.0.1:$rp\""
    echo "    clusters:"
    for ((i = 1; i <= n; i++)); do
      id=$(printf 'db%04d' "$i")
      echo "$id" >>"$work/run/ids"
      printf '      - resource_id: cl%04d\n        manager: other\n        nodes:\n' "$i"
      printf '          - resource_id: %s\n' "$id"
      printf '            dsn: "%s/bench_%04d?sslmode=disable"\n' "$base" "$i"
      printf '            pg_bin_path: %s\n' "$pg_bin"
      printf '            schema: {enabled: true}\n'
      printf '            settings: {enabled: true}\n'
      printf '            table_streaming: {enabled: true}\n'
    done
  } >"$work/run/agent.yaml.in"

  say "N=$n: starting the platform server"
  taskset -c "$cpus" "$server_bin" "$work/run/ids" >"$work/run/server.out" 2>"$work/run/server.log" &
  server_pid=$!
  local server=
  for _ in $(seq 1 300); do
    server=$(awk '$1 == "server" {print $2}' "$work/run/server.out" 2>/dev/null)
    [[ -n $server ]] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $server ]] || { cat "$work/run/server.log" >&2; echo "the server did not start" >&2; exit 1; }
  sed "s/@SERVER@/$server/" "$work/run/agent.yaml.in" >"$work/run/agent.yaml"

  say "N=$n: starting the agent"
  t0=$(date +%s.%N)
  HOME=$work/run/home TMPDIR=$work/run/tmp taskset -c "$cpus" "$agent_bin" agent \
    -c "$work/run/agent.yaml" >"$work/run/agent.out" 2>"$work/run/agent.log" &
  agent_pid=$!

  # Start-up: until every database is ingested, has its runner listed and
  # its settings sent (STARTUP_TIMEOUT), then until every schema arrived or
  # SCHEMA_WAIT more seconds passed: the schema export runs at most
  # schema_export_max_workers databases at once, and a large N is still at it
  # when the window starts.
  local timeout schema_wait=${SCHEMA_WAIT:-120}
  timeout=$(startup_timeout "$n")
  local peak=0 th elapsed=0 last_report=0 why='' ready_at=''
  while :; do
    if ! kill -0 "$agent_pid" 2>/dev/null; then
      agent_exit
      why="the agent exited during start-up: $exit_text"
      break
    fi
    th=$(awk '$1 == "Threads:" {print $2}' "/proc/$agent_pid/status" 2>/dev/null || echo 0)
    ((th > peak)) && peak=$th
    elapsed=$(calc "int($(date +%s.%N) - $t0)")
    if [[ -z $ready_at && -n $(all_at ingested) && -n $(all_at runner) && -n $(all_at settings) ]]; then
      ready_at=$elapsed
    fi
    if [[ -n $ready_at ]]; then
      [[ -n $(all_at schema) ]] && break
      ((elapsed - ready_at >= schema_wait)) && break
    fi
    if [[ -z $ready_at ]] && ((elapsed >= timeout)); then
      why="start-up not done after ${timeout} s: $(progress), $peak threads"
      prev_n=$n prev_startup=$timeout prev_startup_text="more than $timeout"
      break
    fi
    if ((elapsed - last_report >= 30)); then
      last_report=$elapsed
      say "N=$n: ${elapsed} s: $(progress), $th threads"
    fi
    sleep 1
  done
  if [[ -n $why ]]; then
    not_runnable "$n" "$why"
    return
  fi
  prev_n=$n prev_startup=$ready_at prev_startup_text=$ready_at
  local t_ing t_run t_sch t_set
  t_ing=$(since_start "$(all_at ingested)")
  t_run=$(since_start "$(all_at runner)")
  t_set=$(since_start "$(all_at settings)")
  say "N=$n: start-up done (ingested ${t_ing} s, runners ${t_run} s, settings ${t_set} s, $(arrived schema)/$n schemas); settling ${settle} s"
  sleep "$settle"

  # The measured window.
  say "N=$n: measuring ${steady} s"
  local a0 a1 b0 b1 c0 c1 l0 l1
  mapfile -t b0 < <(psql_su -c "SELECT pid $agent_backends_sql" | xargs -r python3 "$work/procs.py" ticks)
  a0=$(procs agent "$agent_pid")
  c0=$(procs cluster "$pm_pid")
  l0=$(grep -c 'connection authorized' "$pg_dir/server.log" || true)
  sleep "$steady"
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    agent_exit
    not_runnable "$n" "the agent exited in the measured window: $exit_text"
    return
  fi
  a1=$(procs agent "$agent_pid")
  c1=$(procs cluster "$pm_pid")
  l1=$(grep -c 'connection authorized' "$pg_dir/server.log" || true)
  local pids
  pids=$(psql_su -c "SELECT pid $agent_backends_sql")
  mapfile -t b1 < <(echo "$pids" | xargs -r python3 "$work/procs.py" ticks)
  local mem
  mem=$(echo "$pids" | xargs -r python3 "$work/procs.py" mem)
  local backends
  backends=$(echo "$pids" | grep -c . || true)
  breakdowns+=("N=$n: $(psql_su -F= -c "SELECT coalesce(nullif(application_name, ''), '(none)'), count(*) $agent_backends_sql GROUP BY 1 ORDER BY 2 DESC, 1" | paste -sd' ')")
  # The window's connections of the agent's login, by application_name.
  # (A window without any leaves the line empty; it must not end the run.)
  conn_breakdowns+=("N=$n: $({ grep 'connection authorized' "$pg_dir/server.log" || true; } |
    sed -n "$((l0 + 1)),${l1}p" | { grep 'user=sentrel_test ' || true; } |
    awk '{a = "(none)"; if (match($0, /application_name=.*/)) a = substr($0, RSTART + 17)
          c[a]++} END {for (a in c) printf "%d %s\n", c[a], a}' |
    sort -k1,1nr -k2 | awk -v s="$steady" '{printf "%s=%.0f ", $2, $1 * 60 / s}')")

  local ticks
  ticks=$(getconf CLK_TCK)
  local pg_ticks
  pg_ticks=$(printf '%s\n' "${b0[@]}" "--" "${b1[@]}" | awk '
    $0 == "--" {end = 1; next}
    !end {start[$1] = $2; next}
    {sum += $2 - (($1 in start) ? start[$1] : 0)}
    END {print sum + 0}')
  # The schema time when every schema arrived by the window's end, else how many did.
  t_sch=$(since_start "$(all_at schema)")
  [[ $t_sch == - ]] && t_sch="$(arrived schema)/$n"
  read -r thr rss anon at ach fds maps <<<"$a1"
  read -r _ _ _ at0 ach0 _ _ <<<"$a0"
  read -r _ mem_pss <<<"$mem"
  local per_min="* 60 / $steady / $ticks"
  rows+=("$(printf '%5d %5d %6d %7.1f %7.1f %6.2f %6.2f %6.2f %6.2f %7.0f %5d %7.1f %6s %6s %7s %6s' \
    "$n" "$thr" "$peak" "$(calc "$rss / 1024")" "$(calc "$anon / 1024")" \
    "$(calc "($at - $at0) $per_min")" "$(calc "($ach - $ach0) $per_min")" \
    "$(calc "$pg_ticks $per_min")" "$(calc "($c1 - $c0) $per_min")" \
    "$(calc "($l1 - $l0) * 60 / $steady")" "$backends" \
    "$(calc "$mem_pss / 1024")" \
    "$t_ing" "$t_run" "$t_sch" "$t_set")")
  say "N=$n: ${rows[-1]}"

  # What the next N is extrapolated from.
  per_db_threads=$(((thr > peak ? thr : peak) / n + 1))
  per_db_backends=$((backends / n + 1))
  per_db_maps=$((maps / n + 1))
  per_db_fds=$((fds / n + 1))
  per_db_kib=$(((rss + mem_pss) / n + 1))
}

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
say "cores $cpus; agent $agent_bin (${build_type:-RelWithDebInfo, the default} build); window ${steady} s"
for n in "$@"; do
  why=$(feasibility "$n")
  if [[ -n $why ]]; then
    not_runnable "$n" "$why"
    continue
  fi
  run_one "$n"
  if [[ -n ${KEEP_LOGS:-} ]]; then
    mkdir -p "$KEEP_LOGS"
    cp "$work/run/agent.log" "$KEEP_LOGS/agent-$n.log" 2>/dev/null || true
    cp "$work/run/server.out" "$KEEP_LOGS/server-$n.out" 2>/dev/null || true
  fi
  cleanup
done

echo "onprem agent scale, cores $cpus, window ${steady} s (CPU in s/min, memory in MiB, times in s)"
printf '%5s %5s %6s %7s %7s %6s %6s %6s %6s %7s %5s %7s %6s %6s %7s %6s\n' \
  N thr thr_pk rss anon a_cpu a_chld pg_cpu pg_all conn/m bk pg_pss t_ing t_run t_sch t_set
printf '%s\n' "${rows[@]}"
if ((${#breakdowns[@]} > 0)); then
  echo "the agent's backends by application_name:"
  printf '  %s\n' "${breakdowns[@]}"
  echo "the agent's connections per minute in the window by application_name:"
  printf '  %s\n' "${conn_breakdowns[@]}"
fi
