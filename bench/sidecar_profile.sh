#!/usr/bin/env bash
# Where the idle sidecar's anonymous memory goes: the real agent as sidecar
# (bench/sidecar_common.sh: runner, table-schema streaming, schema and
# settings polls, statistics and the embedded collector, against
# bench/sidecar_fakes), IDLE_WAIT seconds (default 65) after /readyz first
# answers 200, its Private_Dirty (smaps) by kind of mapping:
#   - the main heap and other anonymous mappings (malloc arenas, mmap'd
#     blocks);
#   - thread stacks (anonymous mappings of a stack's size), with the threads
#     by name;
#   - the relocated data of the executable and of each shared library
#     (pages the dynamic loader wrote to), the largest libraries by name;
# beside the total of smaps_rollup. Run it for two builds one after the
# other to see what a change moved; for the live heap by call stack, run the
# agent under heaptrack the same way.
#
# Usage: bench/sidecar_profile.sh [BUILD_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
idle_wait=${IDLE_WAIT:-65}

work=$(mktemp -d /tmp/sentrel-sidecar-profile-XXXXXX)
chmod 755 "$work"
# shellcheck source=bench/sidecar_common.sh
source "$root/bench/sidecar_common.sh"
trap sidecar_cleanup EXIT

sidecar_setup
sidecar_start
sleep "$idle_wait"
cp "/proc/$agent_pid/smaps" "$work/smaps"
total=$(kib "/proc/$agent_pid/smaps_rollup" Private_Dirty)
for t in /proc/"$agent_pid"/task/*; do cat "$t/comm"; done | sort | uniq -c | sort -rn >"$work/threads"
sidecar_stop

# glibc gives a new thread a stack of the process's stack limit (8 MiB when
# unlimited), its guard page a mapping of its own.
stack_kib=$(ulimit -s)
[[ $stack_kib == unlimited ]] && stack_kib=8192
awk -v exe="$(readlink -f "$agent_bin")" -v stack="$stack_kib" -v total="$total" '
  /^[0-9a-f]+-[0-9a-f]+ / { path = $6; next }
  /^Size:/ {
    size = $2
    if (path == "") kind = (size >= stack - 8 && size <= stack + 8) ? "thread stacks" : "other anonymous"
    else if (path == "[heap]") kind = "main heap"
    else if (path == "[stack]") kind = "main thread stack"
    else if (path == exe) kind = "executable: relocated data"
    else if (path ~ /^\//) { n = split(path, p, "/"); kind = "lib " p[n] }
    else kind = "other " path
    next
  }
  /^Private_Dirty:/ { kib[kind] += $2 }
  END {  # "<group> <KiB> <line>", sorted below
    for (k in kib) {
      if (k ~ /^lib /) { libs += kib[k]; if (kib[k] >= 32) printf "2 %d %8d KiB    %s\n", kib[k], kib[k], substr(k, 5) }
      else if (kib[k] > 0) printf "0 %d %8d KiB  %s\n", kib[k], kib[k], k
    }
    printf "1 0 %8d KiB  shared libraries: relocated data, of which (32 KiB or more)\n", libs
    printf "3 0 %8d KiB  in all (smaps_rollup Private_Dirty)\n", total
  }' "$work/smaps" | sort -k1,1n -k2,2nr | cut -d' ' -f3-
echo "threads: $(awk '{s += $1} END {print s}' "$work/threads")"
awk '{printf "%8d  %s\n", $1, $2}' "$work/threads"
