#!/usr/bin/env python3
"""Measures a logistic-regression fit at 128 bits against compile's run estimate: the README's
training table.

    PYTHONPATH=python /usr/bin/python3 bench/training_memory.py [--small] [--cases 0 2 ...] [--threads 1 3 8]

--cases picks rows of the table by their index (from 0), --threads the thread counts. With --small it
measures fits on insecure small rings instead (iris, one class against the others,
besides wine and breast cancer; the slot count compile's search picks and 512, 1024 and 2048 fixed),
with threads that wait passively (OMP_WAIT_POLICY=passive), which spreads compile's search of layouts
over most of them: what the further threads' allocator arenas keep after it weighs most there.

Each case runs in a child process: standardised data (wine's first two classes, 130 x 13, or breast
cancer, 569 x 30), zero weights, all samples in one fit batch; it compiles, then encrypts the
model and the training data, fits and decrypts, and reports the run estimate and the peak resident
memory the whole run added (VmHWM after /proc/self/clear_refs resets it, less VmRSS before), on 1, 3
and 8 OpenMP threads (the estimate counts each thread's work buffers). Run it under flock
/work/notes/heavy.lock (or alone on the machine): it measures memory.
"""
import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, re, sys
import numpy as np
import pyorvane as pv
from sklearn.datasets import load_iris, load_wine, load_breast_cancer
from sklearn.preprocessing import StandardScaler
name, degree, lr, epochs, slots = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
def status(field):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(field)) / 1024
if name == "wine":
    x, y = load_wine(return_X_y=True); keep = y < 2; positive = 1
elif name.startswith("iris"):
    x, y = load_iris(return_X_y=True); keep = y >= 0; positive = int(name[4:])
else:
    x, y = load_breast_cancer(return_X_y=True); keep = y >= 0; positive = 1
x, y = StandardScaler().fit_transform(x[keep]), (y[keep] == positive).astype(float).reshape(-1, 1)
hp = pv.PlainModelHyperParams()
hp.trainable = True
hp.number_of_features = x.shape[1]
hp.logistic_regression_activation = {3: pv.LRActivation.SIGMOID_POLY_3, 7: pv.LRActivation.SIGMOID_POLY_7,
                                     9: pv.LRActivation.SIGMOID_POLY_9}[degree]
hp.init_random_weights = False
hp.fit_hyper_params.learning_rate = lr
hp.fit_hyper_params.number_of_epochs = epochs
hp.fit_hyper_params.fit_batch_size = x.shape[0]
plain = pv.PlainModel.create(hp, [])
req = pv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
if slots != "128-bit":
    req.set_not_secure()
    if slots != "search":
        req.set_fixed_num_slots(int(slots))
before = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
profile = pv.HeModel.compile(plain, req)
if profile is None:
    print(json.dumps({"refused": True}))
    sys.exit()
text = str(profile)
est = float(re.search(r"Estimated run memory: ([0-9.]+) MiB", text).group(1))
found = re.search(r"([0-9]+) slots", text)
he = pv.HeModel.create_context(profile)
model = plain.get_empty_he_model(he)
model.encode_encrypt(plain, profile)
data = pv.EncryptedData(he)
pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
model.fit(data)
model.decrypt_decode()
print(json.dumps({"estimate": est, "peak": status("VmHWM:") - before, "slots": found.group(1) if found else slots}))
"""
# CASES: data, sigmoid degree, learning rate, epochs (settings the fit's score bound accepts).
CASES = [("wine", 3, 0.5, 1), ("wine", 3, 0.5, 2), ("breast", 3, 0.1, 1), ("breast", 9, 0.1, 2)]
# SMALL_CASES: the same, on insecure rings: compile's own pick of the slots, or a fixed count.
SMALL_CASES = [(data, degree, lr, 1, slots) for data, lr in (("iris0", 0.2), ("iris1", 0.2), ("iris2", 0.2),
                                                               ("wine", 0.5), ("breast", 0.1))
               for degree in (3, 7, 9) for slots in ("search", 512, 1024, 2048)]
THREADS = (1, 3, 8)


def measure(case, threads, passive=False):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    if passive:
        env["OMP_WAIT_POLICY"] = "passive"
    child = subprocess.run([sys.executable, "-c", CHILD] + [str(v) for v in case], capture_output=True, text=True,
                           env=env, timeout=3600)
    lines = [line for line in child.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise SystemExit(child.stderr)
    return json.loads(lines[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true", help="the fits on insecure small rings")
    parser.add_argument("--cases", type=int, nargs="+", help="the rows to measure, by index (default: all)")
    parser.add_argument("--threads", type=int, nargs="+", default=list(THREADS))
    args = parser.parse_args()
    small = args.small
    cases = SMALL_CASES if small else [c + ("128-bit",) for c in CASES]
    print("| data | activation, learning rate, epochs | slots | threads | run memory estimated | peak measured | "
          "peak / estimate |")
    print("|---|---|---|---|---|---|---|")
    for case in cases if args.cases is None else [cases[i] for i in args.cases]:
        for threads in args.threads:
            m = measure(case, threads, passive=small)
            if m.get("refused"):
                print(f"| {case[0]} | degree {case[1]}, {case[2]}, {case[3]} | {case[4]} | {threads} | refused | | |")
                continue
            print(f"| {case[0]} | degree {case[1]}, {case[2]}, {case[3]} | {m['slots']} | {threads} | "
                  f"{m['estimate']:.0f} MiB | {m['peak']:.0f} MiB | {m['peak'] / m['estimate']:.2f} |", flush=True)


if __name__ == "__main__":
    main()
