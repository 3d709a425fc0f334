#!/usr/bin/env bash
# Measures what CI costs for one commit: what .ci/run does (configure, build, every test through
# ctest, as many jobs as cores) on a few cores,
#  - cold: a fresh clone and an empty compiler cache of its own;
#  - warm: a second fresh clone, in another folder, with the cache the cold run filled.
# Then prints scripts/build_times.py for both builds (serial time per area, slowest units).
#
#   scripts/measure_cold_build.sh <commit> [<cpu list>]      cpu list for taskset, default 0,1
#
# Everything goes into a new folder under /tmp (printed first); the shared compiler cache is
# not touched. The steps are those of scripts/setup.sh and scripts/run_tests.sh without the
# package check and without pointing the interpreter's pyorvane.pth at the clone (that file is
# shared with every other checkout on the machine); ctest gives the Python tests their path.
set -euo pipefail
commit=${1:?usage: scripts/measure_cold_build.sh <commit> [<cpu list>]}
cpus=${2:-0,1}
repo=$(cd "$(dirname "$0")/.." && git rev-parse --show-toplevel)
sha=$(git -C "$repo" rev-parse --short "$commit")
work=$(mktemp -d "/tmp/orvane-measure-$sha.XXXX")
echo "commit $sha, cpus $cpus, work folder $work"

export CCACHE_DIR=$work/ccache
mkdir -p "$CCACHE_DIR"
unset CCACHE_DISABLE CCACHE_BASEDIR CCACHE_SLOPPINESS

# One CI run in the clone $1: configure and build as scripts/setup.sh does, then ctest as
# scripts/run_tests.sh does; run under taskset, so nproc counts the given cores only.
ci_run() {
  local root=$1
  export CCACHE_BASEDIR=$root
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=/usr/bin/python3 \
    > "$root/configure.log" 2>&1 || { cat "$root/configure.log"; return 1; }
  cmake --build "$root/build" -j "$(nproc)"
  cd "$root/build"
  ctest --output-on-failure -j "$(nproc)"
}
export -f ci_run

bt_script=$repo/scripts/build_times.py
for run in cold warm; do
  clone=$work/$run
  git clone -q --no-local "$repo" "$clone"
  git -C "$clone" -c advice.detachedHead=false checkout -q "$sha"
  ccache -z > /dev/null
  echo "$run: load before $(cut -d' ' -f1-3 /proc/loadavg)"
  status=0
  /usr/bin/time -f "%e %U %S" -o "$work/$run.time" taskset -c "$cpus" bash -c 'ci_run "$1"' ci_run "$clone" \
    > "$work/$run.log" 2>&1 || status=$?
  read -r wall user sys < <(tail -n 1 "$work/$run.time")
  echo "$run: ${wall} s wall, ${user} s user + ${sys} s system CPU, exit $status," \
       "load after $(cut -d' ' -f1-3 /proc/loadavg), ctest: $(grep -E 'tests passed|tests failed' "$work/$run.log" | tail -n 1)"
  ccache -s | grep -E '^ *(Hits|Misses):' | sed "s/^/$run ccache: /"
done

echo
"$bt_script" "$work/cold/build" "$work/warm/build"
