#!/usr/bin/env python3
"""Where the build time goes, from a build directory's .ninja_log.

    scripts/build_times.py <build-dir> [<other-build-dir>] [--top N]

Prints the serial time (sum over the build steps, in seconds) per area:
compiling (every object and precompiled header of the area's targets) and
linking (archives, executables, shared objects), then the N slowest units.
With two build directories the tables stand side by side (the first is
"before", the second "after").

Each output counts once, with its most recent run; a step with several
outputs (a precompiled header and its object) counts once. Measure a clean
build (an empty build directory) with the compiler cache empty or disabled
(CCACHE_DISABLE=1) to see what the compiler costs.
"""
import argparse
import os
import re
import sys
from collections import defaultdict

# Order in which the areas are listed: the library chain, then what sits on it.
AREA_ORDER = ["ckks", "hebase/utils", "hebase", "hebase/seal", "hebase/mockup", "math", "circuit", "ai", "db", "er",
              "orvane (shared)", "bindings", "tests", "bench", "examples", "other"]


def read_log(build_dir):
    """Returns the steps of the last run of every output: [(start_ms, end_ms, output)]."""
    path = os.path.join(build_dir, ".ninja_log")
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError as e:
        sys.exit(f"build_times.py: cannot read {path}: {e.strerror}")
    if not lines or not lines[0].startswith("# ninja log v"):
        sys.exit(f"build_times.py: {path} is not a ninja log")
    last = {}
    for line in lines[1:]:
        fields = line.split("\t")
        if len(fields) < 5:
            continue
        start, end, _mtime, output, cmd_hash = fields[:5]
        last[output] = (int(start), int(end), cmd_hash)
    # One step with several outputs is listed once per output: count it once.
    steps = {}
    for output, (start, end, cmd_hash) in last.items():
        key = (start, end, cmd_hash)
        if key not in steps or is_unit(output):
            steps[key] = output
    return [(start, end, output) for (start, end, _), output in steps.items()]


def is_unit(output):
    return output.endswith((".o", ".obj", ".gch", ".pch"))


def target_of(output):
    """The CMake target an output belongs to (from CMakeFiles/<target>.dir/ or the file name)."""
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    if m:
        return m.group(1)
    name = os.path.basename(output)
    name = re.sub(r"\.cpython.*$|\.so(\..*)?$|\.a$", "", name)
    return name[3:] if name.startswith("lib") else name


def area_of(output):
    """(area, sub-area) of an output: ("tests", "hebase/utils"), ("math", "math/tensor"), ..."""
    target = target_of(output)
    if target == "orvane":
        return "orvane (shared)", None
    if target == "orvane_test_pch":
        return "tests", "(precompiled header)"
    if target.startswith("orvane_"):
        name = target[len("orvane_"):].replace("_", "/")
        if name.startswith("math"):
            return "math", name
        return name, None
    if target.startswith("test_"):
        return "tests", target[len("test_"):].replace("_", "/")
    if target.startswith("_pyorvane"):
        return "bindings", None
    if target.startswith("bench_") or target == "seal_cost_measure":
        return "bench", None
    if target.startswith("example_"):
        return "examples", None
    return "other", None


def unit_name(build_dir, output):
    """A readable name for a compiled unit: its source path below the target folder, or for a
    unity batch the names of the files it includes."""
    m = re.search(r"^(.*?)CMakeFiles/([^/]+)\.dir/(.*)$", output)
    if not m:
        return output
    prefix, target, rest = m.groups()
    rest = re.sub(r"\.(o|obj)$", "", rest)
    if rest.startswith("unity/"):
        try:
            with open(os.path.join(build_dir, prefix, rest)) as f:
                files = re.findall(r'^#include "(.*)"', f.read(), re.M)
        except OSError:
            files = []
        if files:
            names = ", ".join(os.path.splitext(os.path.basename(f))[0] for f in files)
            return f"{target}: {os.path.basename(rest)} ({names})"
    return f"{target}: {rest}"


def summarise(build_dir):
    steps = read_log(build_dir)
    rows = defaultdict(lambda: {"compile": 0.0, "units": 0, "link": 0.0})
    units = []
    wall_start = min((s for s, _, _ in steps), default=0)
    wall_end = max((e for _, e, _ in steps), default=0)
    for start, end, output in steps:
        seconds = (end - start) / 1000.0
        area, sub = area_of(output)
        keys = [area] + ([f"{area}: {sub}" if area == "tests" else sub] if sub else [])
        for key in keys:
            if is_unit(output):
                rows[key]["compile"] += seconds
                rows[key]["units"] += 1
            else:
                rows[key]["link"] += seconds
        if is_unit(output):
            units.append((seconds, unit_name(build_dir, output)))
    units.sort(reverse=True)
    return {"rows": rows, "units": units, "wall": (wall_end - wall_start) / 1000.0}


def ordered_keys(summaries):
    keys = set()
    for s in summaries:
        keys.update(s["rows"])

    def rank(key):
        top = key.split(":")[0]
        if top.startswith("math/"):
            top = "math"
        return (AREA_ORDER.index(top) if top in AREA_ORDER else len(AREA_ORDER), key != top, key)

    return sorted(keys, key=rank)


def print_tables(dirs, summaries, top):
    width = 28
    head = f"{'area':<{width}}"
    for d in dirs:
        label = os.path.basename(os.path.normpath(d))[:24]
        head += f" | {label:>24}"
    print("Serial time in seconds: compile (units) + link")
    print(head)
    print("-" * len(head))
    for key in ordered_keys(summaries):
        indent = "  " if (":" in key or key.startswith("math/")) else ""
        line = f"{indent + key:<{width}}"
        for s in summaries:
            r = s["rows"].get(key)
            cell = f"{r['compile']:7.1f} ({r['units']:3d}) +{r['link']:5.1f}" if r else "-"
            line += f" | {cell:>24}"
        print(line)
    print("-" * len(head))
    for label, fn in (("all compile", lambda s: sum(r["compile"] for k, r in s["rows"].items() if is_top(k))),
                      ("all link", lambda s: sum(r["link"] for k, r in s["rows"].items() if is_top(k))),
                      ("wall (first start-last end)", lambda s: s["wall"])):
        line = f"{label:<{width}}"
        for s in summaries:
            line += f" | {fn(s):24.1f}"
        print(line)
    for d, s in zip(dirs, summaries):
        print(f"\n{top} slowest units in {d}:")
        for seconds, name in s["units"][:top]:
            print(f"  {seconds:6.1f}  {name}")


def is_top(key):
    return ":" not in key and not key.startswith("math/")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dirs", nargs="+", metavar="build-dir")
    parser.add_argument("--top", type=int, default=15, help="how many of the slowest units to list (15)")
    args = parser.parse_args()
    summaries = [summarise(d) for d in args.build_dirs]
    print_tables(args.build_dirs, summaries, args.top)


if __name__ == "__main__":
    main()
