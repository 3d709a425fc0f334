#!/usr/bin/env python3
"""Measures the README's encrypted-model blocks against compile's run estimate: the README's table of
"Memory: what compile bounds".

    PYTHONPATH=python /usr/bin/python3 bench/readme_memory.py [--threads 1 3 8] [--repeat 1]
        [title ... | cnn_latency | cnn_throughput]

Each block runs as written (128-bit), after the block of "The flow every model shares", in a child
process with OMP_NUM_THREADS set and only PYTHONPATH added, in a fresh temporary folder (the blocks
that bench/readme_snippets.py runs). cnn_latency and cnn_throughput run the steps of
examples/encrypted_cnn/run.py alone: the latency profile's prediction of one image, or the
throughput profile's prediction of the 1000 test images in one batch. The child resets the peak of
its resident memory (VmHWM, through /proc/self/clear_refs) when the first compile starts and reads
what it adds from then to the end, less VmRSS then, against the run memory that the last profile
compile returned estimates (the address space it prints besides is what bench/memory_limits.py checks
under the limits: without them the engine's pool keeps its freed blocks mapped). Run it under flock
/work/notes/heavy.lock (or alone on the machine): it measures memory.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]

CHILD = r"""
import json, re, sys, tempfile
import numpy as np
sys.path.insert(0, sys.argv[2])
import pyorvane as pv


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field)) / 1024


state = {"before": None, "profile": None}
original_compile = pv.HeModel.compile


def compile_measured(*args, **kwargs):
    if state["before"] is None:
        state["before"] = status("VmRSS:")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    profile = original_compile(*args, **kwargs)
    if profile is not None:
        state["profile"] = profile
    return profile


pv.HeModel.compile = staticmethod(compile_measured)
title = sys.argv[1]
if title.startswith("cnn_"):
    sys.path.insert(0, sys.argv[3])
    import run as cnn
    x, labels, logits, _ = cnn.load_images(1000)
    plain = cnn.plain_network("cnn.onnx")
    if title == "cnn_latency":
        profile = pv.HeModel.compile(plain, cnn.seal_requirements(batch_size=1))
        cnn.EncryptedNetwork(plain, profile).predict(x[:1])
    else:
        profile = pv.HeModel.compile(plain, cnn.seal_requirements(model_encrypted=False))
        out = cnn.EncryptedNetwork(plain, profile).predict(x)
        assert (out.argmax(1) == logits.argmax(1)).mean() > 0.99
else:
    import readme_snippets as rs
    blocks = dict(rs.snippets())
    with tempfile.TemporaryDirectory() as folder:
        rs.run(title, blocks[title], blocks[rs.PRELUDE], folder)
peak = status("VmHWM:") - state["before"]
found = re.search(r"Estimated run memory: ([0-9.]+) MiB \(([0-9.]+) MiB of address space\)", str(state["profile"]))
conf = json.loads(state["profile"].to_string())
print(json.dumps({"estimate": float(found.group(1)), "address_space": float(found.group(2)), "peak": peak,
                  "slots": conf["he_conf_req"]["num_slots"],
                  "depth": conf["he_conf_req"]["multiplication_depth"], "batch": conf["optimal_batch_size"]}))
"""


def measure(title, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(str(pathlib.Path(p).resolve()) for p in env["PYTHONPATH"].split(os.pathsep)
                                            if p)
    child = subprocess.run([sys.executable, "-c", CHILD, title, str(ROOT / "bench"),
                            str(ROOT / "examples" / "encrypted_cnn")], capture_output=True, text=True, env=env,
                           cwd=os.environ.get("TMPDIR", "/tmp"), timeout=3600)
    lines = [line for line in child.stdout.splitlines() if line.startswith("{")]
    if child.returncode != 0 or not lines:
        raise RuntimeError(f"{title} on {threads} threads: exit {child.returncode}: {child.stderr[-2000:]}")
    return json.loads(lines[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 3, 8])
    parser.add_argument("--repeat", type=int, default=1, help="runs of each block and thread count")
    parser.add_argument("titles", nargs="+", help="the README blocks, cnn_latency or cnn_throughput")
    args = parser.parse_args()
    print("| block | threads | slots, depth, batch | estimate (address space) | peak resident | peak / estimate |")
    print("|---|---|---|---|---|---|")
    for title in args.titles:
        for threads in args.threads:
            for _ in range(args.repeat):
                r = measure(title, threads)
                print(f"| {title} | {threads} | {r['slots']}, {r['depth']}, {r['batch']} | {r['estimate']:.1f} MiB "
                      f"({r['address_space']:.1f}) | {r['peak']:.1f} MiB | {r['peak'] / r['estimate']:.2f} |",
                      flush=True)


if __name__ == "__main__":
    main()
