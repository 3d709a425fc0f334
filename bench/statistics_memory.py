#!/usr/bin/env python3
"""Measures the statistics' memory against the estimate set_metadata checks: the README's table.

    PYTHONPATH=python /usr/bin/python3 bench/statistics_memory.py [--columns 2 6 14] [--rows name ...]

Each cell runs in a child process: it encrypts the first columns of scikit-learn's wine data (178
rows) as the README's flow does, reads the estimate from set_metadata's refusal under an address
space of what is mapped plus 1 MiB, lifts the limit, then runs the README's flow
(`set_metadata`, `add_data(data)`, `compute`, `decrypt_decode`) and reports the peak
resident memory it added (VmHWM after /proc/self/clear_refs resets it, less VmRSS before). Run it
under flock /work/notes/heavy.lock (or alone on the machine): it measures memory.
"""
import argparse
import json
import os
import subprocess
import sys

# ROWS: name, slots, depth, the calculator's settings.
BOUNDS = "bounds"
ROWS = [
    ("heat map", 8192, 4, {"heatmap": {}}),
    ("moments", 8192, 4, {"simpleStats": {}}),
    ("heat map", 16384, 15, {"heatmap": {}}),
    ("moments", 16384, 15, {"simpleStats": {}}),
    ("histogram, 5 bins, bounds", 16384, 15, {"histogram": {"bins": 5, BOUNDS: True}}),
    ("all three, one calculator", 16384, 15,
     {"heatmap": {}, "simpleStats": {}, "histogram": {"bins": 5, BOUNDS: True}}),
]

CHILD = r"""
import json, re, resource, sys
import numpy as np
import pyorvane as pv
from sklearn.datasets import load_wine

slots, depth, columns, settings = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
wine = load_wine()
x = np.column_stack([wine.data, wine.target])[:, :columns]
names = ["c%d" % i for i in range(columns)]
np.savetxt("table.csv", x, delimiter=",", header=",".join(names), comments="")
if "histogram" in settings and settings["histogram"].pop("bounds", False):
    settings["histogram"]["lower_bounds"] = {n: float(np.floor(x[:, i].min())) for i, n in enumerate(names)}
    settings["histogram"]["upper_bounds"] = {n: float(np.ceil(x[:, i].max())) + 1 for i, n in enumerate(names)}
req = pv.HeConfigRequirement(slots, depth, 40, 20)
pf = req.public_functions
pf.rotate = pv.RotationSetType.NO_ROTATIONS
pf.conjugate = pv.ConjugationSupport.FALSE
req.public_functions = pf
he = pv.HeContext.create("SEAL_CKKS", req)
data = pv.AnalysisData(he)
data.encode_encrypt(pv.AnalysisDataPlain("table.csv"))


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field)) / 1024


soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (int(status("VmSize:") + 1) << 20, hard))
try:
    pv.StatisticsCalculator(he, settings).set_metadata(data.get_metadata())
    estimate = None
except MemoryError as e:
    estimate = float(re.search(r"would take about ([0-9.]+) MiB", str(e)).group(1))
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

calc = pv.StatisticsCalculator(he, settings)
before = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
calc.set_metadata(data.get_metadata())
calc.add_data(data)
calc.compute().decrypt_decode()
print(json.dumps({"estimate": estimate, "peak": status("VmHWM:") - before}))
"""


def measure(slots, depth, columns, settings):
    child = subprocess.run([sys.executable, "-c", CHILD, str(slots), str(depth), str(columns), json.dumps(settings)],
                           capture_output=True, text=True, timeout=3600, cwd=os.environ.get("TMPDIR", "/tmp"))
    if child.returncode != 0:
        raise SystemExit(child.stderr)
    return json.loads(child.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--columns", type=int, nargs="+", default=[2, 6, 14])
    parser.add_argument("--rows", nargs="*", default=None, help="row names to measure (all by default)")
    args = parser.parse_args()
    print("| statistic | context | " + " | ".join(f"{c} columns" for c in args.columns) + " |")
    print("|---|---|" + "---|" * len(args.columns))
    for name, slots, depth, settings in ROWS:
        if args.rows and name not in args.rows:
            continue
        cells = []
        for columns in args.columns:
            m = measure(slots, depth, columns, settings)
            cells.append(f"{m['peak']:.0f} MiB ({m['estimate']:.0f})")
        print(f"| {name} | {slots} slots, depth {depth} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
