#!/usr/bin/env bash
# Memory and start-up of the protocol schema set: a process linking the core
# protocol only against one linking the whole set (bench/proto_footprint.cc).
# Prints exec-to-ready time, idle VmRSS and anonymous memory of both, the
# ratios, and the anonymous memory once every descriptor is built.
#
# Usage: bench/proto_footprint.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-15}
dir=$build/bench
for b in proto_footprint proto_footprint_core proto_footprint_all; do
  [[ -x $dir/$b ]] || { echo "build the $b target first ($dir/$b)" >&2; exit 2; }
done
"$dir/proto_footprint" "$dir/proto_footprint_core" "$dir/proto_footprint_all" "$runs"
