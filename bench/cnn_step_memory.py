#!/usr/bin/env python3
"""Measures each step of examples/encrypted_cnn/run.py under a limit: the example's per-step table.

    PYTHONPATH=python /usr/bin/python3 bench/cnn_step_memory.py [--limit as|data|none] [--mib 6144]

Runs run.py --images 1000 in a fresh temporary folder on 8 OpenMP threads (PYTHONPATH the only
variable besides), under an address-space limit (RLIMIT_AS, ulimit -v), a data limit (RLIMIT_DATA,
prlimit --data) of --mib MiB, or none. It samples the child's resident memory (VmRSS) every half
second and reads, at the line that ends each step, the time since the previous step ended (the
step with its compile), the most resident memory sampled during it, and what the child maps
(VmSize) then; the step's estimate is the one its profile line prints. Run it under flock
/work/notes/heavy.lock (or alone on the machine): it measures memory.
"""
import argparse
import os
import pathlib
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "encrypted_cnn"
# The line that ends each step, and the step's name.
STEP_ENDS = [("latency:", "latency"), ("throughput:", "throughput"), ("deep_cnn.onnx: plain accuracy", "deep network")]
LIMITS = {"as": resource.RLIMIT_AS, "data": resource.RLIMIT_DATA}


def status(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field)) / 1024
    except (OSError, StopIteration):
        return 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", choices=["as", "data", "none"], default="none")
    parser.add_argument("--mib", type=int, default=6144)
    args = parser.parse_args()
    env = {"PYTHONPATH": os.environ.get("PYTHONPATH", ""), "PATH": os.environ.get("PATH", ""), "OMP_NUM_THREADS": "8"}

    def limit():
        if args.limit != "none":
            resource.setrlimit(LIMITS[args.limit], (args.mib << 20, args.mib << 20))

    with tempfile.TemporaryDirectory() as folder:
        copy = pathlib.Path(folder) / "encrypted_cnn"
        shutil.copytree(EXAMPLE, copy)
        start = time.perf_counter()
        child = subprocess.Popen([sys.executable, str(copy / "run.py"), "--images", "1000"], cwd=folder, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, preexec_fn=limit)
        peak = [0.0]

        def sample():
            while child.poll() is None:
                peak[0] = max(peak[0], status(child.pid, "VmRSS:"))
                time.sleep(0.5)

        threading.Thread(target=sample, daemon=True).start()
        last, estimate, whole = start, "", 0.0
        for line in child.stdout:
            print(line, end="", flush=True)
            found = re.search(r"run memory estimated at ([0-9]+) MiB", line)
            if found:
                estimate = f", {found.group(1)} MiB estimated, batch {re.search(r'batch ([0-9]+)', line).group(1)}"
            for marker, name in STEP_ENDS:
                if line.startswith(marker):
                    now = time.perf_counter()
                    whole = max(whole, peak[0])
                    print(f"STEP {name}{estimate}: {now - last:.1f} s, {peak[0]:.0f} MiB resident at the peak, "
                          f"{status(child.pid, 'VmSize:'):.0f} MiB mapped", flush=True)
                    last, estimate, peak[0] = now, "", status(child.pid, "VmRSS:")
        child.wait()
        print(f"WHOLE {args.limit}: exit {child.returncode}, {time.perf_counter() - start:.0f} s, peak "
              f"{max(whole, peak[0]):.0f} MiB resident", flush=True)


if __name__ == "__main__":
    main()
