#!/usr/bin/env bash
# Time to a connection for DSNs of several servers: psql against every
# connect path of the agent (bench/failover_connect.cc), each DSN row once.
# A primary and its hot standby (scripts/test-postgres), a listener that
# never answers and a refused port stand in front of one another as each
# row says. Prints, per row: psql's seconds and the port it reached, then
# each agent path's.
#
#   bench/failover_connect.sh [BUILD_DIR]     (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
bin=${FAILOVER_CONNECT_BIN:-$build/bench/failover_connect}
[[ -x $bin ]] || { echo "build $bin first (cmake --build $build --target failover_connect)" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
silent_pid=
silent6_pid=
cleanup() {
  [[ -n $silent_pid ]] && kill "$silent_pid" 2>/dev/null || true
  [[ -n $silent6_pid ]] && kill "$silent6_pid" 2>/dev/null || true
  "$root/scripts/test-postgres" stop "$work/standby" >/dev/null 2>&1 || true
  "$root/scripts/test-postgres" stop "$work/primary" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

primary_dsn=$("$root/scripts/test-postgres" start "$work/primary" | tail -1)
"$root/scripts/test-postgres" standby "$work/standby" "$work/primary" >"$work/standby.dsn"
standby_dsn=$(tail -1 "$work/standby.dsn")
read -r user password primary dbname < <(python3 -c '
import sys, urllib.parse as u
p = u.urlsplit(sys.argv[1])
print(p.username, p.password, p.port, p.path.lstrip("/"))' "$primary_dsn")
standby=$(python3 -c 'import sys, urllib.parse as u; print(u.urlsplit(sys.argv[1]).port)' "$standby_dsn")

# A listener that never answers, and a port on which nothing listens.
python3 - >"$work/silent.port" <<'PY' &
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(64)
print(s.getsockname()[1], flush=True)
while True: time.sleep(3600)
PY
silent_pid=$!
while [[ ! -s $work/silent.port ]]; do sleep 0.1; done
silent=$(cat "$work/silent.port")
refused=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

login="user=$user password=$password dbname=$dbname sslmode=disable"
rows=(
  "silent first host, connect_timeout=2|host=127.0.0.1,127.0.0.1 port=$silent,$primary connect_timeout=2"
  "refused first host|host=127.0.0.1,127.0.0.1 port=$refused,$primary"
  "read-write, standby first|host=127.0.0.1,127.0.0.1 port=$standby,$primary target_session_attrs=read-write"
  "silent, standby, primary; read-write, connect_timeout=2|host=127.0.0.1,127.0.0.1,127.0.0.1 port=$silent,$standby,$primary target_session_attrs=read-write connect_timeout=2"
  "prefer-standby, primary first|host=127.0.0.1,127.0.0.1 port=$primary,$standby target_session_attrs=prefer-standby"
  "silent first host, no connect_timeout (agent deadline 10 s, psql cut at 15 s)|host=127.0.0.1,127.0.0.1 port=$silent,$primary"
)
echo "primary port $primary, standby port $standby, silent port $silent, refused port $refused"

# One row: psql's time and port, then the agent's paths; with a hosts file
# as $3, both run in a mount namespace of their own that has it.
run_row() {
  local name=$1 dsn=$2 hosts=${3:-} wrap=()
  [[ -n $hosts ]] && wrap=(unshare -rm sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts")
  echo "== $name"
  start=$(date +%s.%N)
  got=$(env -u PGCONNECT_TIMEOUT "${wrap[@]}" timeout 15 psql -X -At \
    -c "SELECT current_setting('port')" "$dsn" 2>&1 | tr '\n' ' ' || true)
  end=$(date +%s.%N)
  [[ -z $got ]] && got="(no answer: cut by timeout)"
  printf 'psql\t%.2f\t%s\n' "$(echo "$end - $start" | bc)" "$got"
  "${wrap[@]}" "$bin" --deadline 10 "$dsn" | sed "s/$password/xxxxx/g"
}

for row in "${rows[@]}"; do
  run_row "${row%%|*}" "${row#*|} $login"
done

# A name with two addresses, the first (::1, which getaddrinfo puts first)
# silent on the primary's port, which the primary holds on 127.0.0.1 only.
if unshare -rm true 2>/dev/null; then
  python3 - "$primary" >"$work/silent6.ready" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_INET6); s.bind(("::1", int(sys.argv[1]))); s.listen(64)
print("ready", flush=True)
while True: time.sleep(3600)
PY
  silent6_pid=$!
  while [[ ! -s $work/silent6.ready ]]; do sleep 0.1; done
  printf '::1 sentrel-failover.test\n127.0.0.1 sentrel-failover.test\n' >"$work/hosts"
  run_row "a name with two addresses, the first silent, connect_timeout=2" \
    "host=sentrel-failover.test port=$primary connect_timeout=2 $login" "$work/hosts"
fi
