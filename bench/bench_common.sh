# Helpers sourced by the whole-process benchmark scripts.
#
# free_port VAR: sets VAR to a TCP port that no socket holds now, taken
# below the kernel's ephemeral range (ip_local_port_range), so that neither
# an outgoing connection nor a socket bound to port 0 takes it before the
# server under test binds it. Like src/testing/free_port.cc, it claims the
# port with a lock on a file named after it in $TMPDIR/sentrel-test-ports,
# held by this shell until it exits, so neither a test nor another call
# here is handed the same port meanwhile. It runs in the calling shell (not
# in $(...)), which keeps the lock.
#
# wait_idle PID: returns once the process has used no CPU and its VmRSS has
# not moved for half a second (at most 20 s), for memory readings at rest.

_bench_ports_dir=${TMPDIR:-/tmp}/sentrel-test-ports

_bench_bindable() {
  python3 -c 'import socket, sys
s = socket.socket()
s.bind(("0.0.0.0", int(sys.argv[1])))' "$1" 2>/dev/null
}

free_port() {
  local low first=16384 p fd
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  if ((low - first < 1024)); then
    # No room below the ephemeral range: a port the kernel picked.
    p=$(python3 -c 'import socket
s = socket.socket()
s.bind(("0.0.0.0", 0))
print(s.getsockname()[1])')
    printf -v "$1" %s "$p"
    return
  fi
  mkdir -p "$_bench_ports_dir"
  chmod 1777 "$_bench_ports_dir" 2>/dev/null || true
  while true; do
    p=$((first + (RANDOM * 32768 + RANDOM) % (low - first)))
    exec {fd}<>"$_bench_ports_dir/$p"
    if flock -n "$fd" && _bench_bindable "$p"; then
      printf -v "$1" %s "$p"
      return
    fi
    exec {fd}>&-
  done
}

_bench_cpu_ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
_bench_rss() { awk '$1 == "VmRSS:" {print $2}' "/proc/$1/status"; }

wait_idle() {
  local pid=$1 ticks rss prev_ticks= prev_rss= still=0
  for _ in $(seq 200); do
    ticks=$(_bench_cpu_ticks "$pid") && rss=$(_bench_rss "$pid") || return 0
    if [[ $ticks == "$prev_ticks" && $rss == "$prev_rss" ]]; then
      ((++still < 5)) || return 0
    else
      still=0
    fi
    prev_ticks=$ticks prev_rss=$rss
    sleep 0.1
  done
  echo "warning: process $pid was still busy after 20 s" >&2
}
