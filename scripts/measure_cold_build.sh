#!/usr/bin/env bash
# Measures what CI costs for one commit: .ci/run (setup, build, every test) on a few cores,
#  - cold: a fresh clone and an empty compiler cache of its own;
#  - warm: a second fresh clone, in another folder, with the cache the cold run filled.
# Then prints scripts/build_times.py for both builds (serial time per area, slowest units).
#
#   scripts/measure_cold_build.sh <commit> [<cpu list>]      cpu list for taskset, default 0,1
#
# Everything goes into a new folder under /tmp (printed first); the shared compiler cache is
# not touched. .ci/run points /usr/bin/python3's pyorvane.pth at the clone: the file is put
# back as it was when the script ends.
set -euo pipefail
commit=${1:?usage: scripts/measure_cold_build.sh <commit> [<cpu list>]}
cpus=${2:-0,1}
repo=$(cd "$(dirname "$0")/.." && git rev-parse --show-toplevel)
sha=$(git -C "$repo" rev-parse --short "$commit")
work=$(mktemp -d "/tmp/orvane-measure-$sha.XXXX")
echo "commit $sha, cpus $cpus, work folder $work"

site=$(/usr/bin/python3 -c 'import site; print(site.getsitepackages()[0])')
pth=$site/pyorvane.pth
saved_pth=$work/pyorvane.pth.saved
if [ -f "$pth" ]; then cp "$pth" "$saved_pth"; fi
restore_pth() {
  if [ -f "$saved_pth" ]; then cp "$saved_pth" "$pth"; else rm -f "$pth"; fi
}
trap restore_pth EXIT

export CCACHE_DIR=$work/ccache
mkdir -p "$CCACHE_DIR"
unset CCACHE_DISABLE CCACHE_BASEDIR CCACHE_SLOPPINESS

bt_script=$repo/scripts/build_times.py
for run in cold warm; do
  clone=$work/$run
  git clone -q --no-local "$repo" "$clone"
  git -C "$clone" -c advice.detachedHead=false checkout -q "$sha"
  ccache -z > /dev/null
  echo "$run: load before $(cut -d' ' -f1-3 /proc/loadavg)"
  status=0
  /usr/bin/time -f "%e %U %S" -o "$work/$run.time" taskset -c "$cpus" "$clone/.ci/run" > "$work/$run.log" 2>&1 || status=$?
  read -r wall user sys < <(tail -n 1 "$work/$run.time")
  echo "$run: ${wall} s wall, ${user} s user + ${sys} s system CPU, exit $status," \
       "load after $(cut -d' ' -f1-3 /proc/loadavg), ctest: $(grep -E 'tests passed|tests failed' "$work/$run.log" | tail -n 1)"
  ccache -s | grep -E '^ *(Hits|Misses):' | sed "s/^/$run ccache: /"
done

echo
"$bt_script" "$work/cold/build" "$work/warm/build"
