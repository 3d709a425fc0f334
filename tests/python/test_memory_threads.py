"""The OpenMP threads of a run under memory limits: a parallel loop whose threads the address-space
limit leaves no room for refuses with MemoryError, naming the threads and the fix, where a thread the C
library cannot create would end the process; with the advice applied the same work completes."""
import os
import pathlib
import subprocess
import sys

import pytest

import pyorvane as pv

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Creates a small context, then limits its own address space to what it has mapped plus the room
# and runs the flow named by argv[1] (its first parallel loops start the threads); prints "done", or
# the refusal's type and text.
CHILD = r"""
import resource, sys
import numpy as np
import pyorvane as pv

flow, room = sys.argv[1], int(sys.argv[2])
he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(64, 4, 40, 10))
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, ((mapped + room) << 20, resource.RLIM_INFINITY))
rng = np.random.default_rng(0)
try:
    if flow == "statistics":
        np.savetxt("data.csv", rng.normal(0, 1, (40, 3)), delimiter=",", header="a,b,c", comments="")
        data = pv.AnalysisData(he)
        data.encode_encrypt(pv.AnalysisDataPlain("data.csv"))
    else:
        x = np.zeros((32, 5))
        x[np.arange(32), rng.integers(0, 3, 32)] = 1
        x[np.arange(32), 3 + rng.integers(0, 2, 32)] = 1
        crf = pv.Crf(he)
        crf.set_hyper_params(4, 2, [{0, 1, 2}, {3, 4}], [], 7)
        crf.fit(*crf.encode_encrypt_input(x, (x[:, :1] > 0).astype(float)))
    print("done", flush=True)
except Exception as e:
    print(type(e).__name__ + ": " + str(e), flush=True)
"""

ROOM_MIB = 24


def run_child(flow, threads, folder):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    return subprocess.run([sys.executable, "-c", CHILD, flow, str(ROOM_MIB)], capture_output=True, text=True,
                          env=env, cwd=folder, timeout=300)


@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("flow", ["statistics", "forest"])
def test_threads_without_room_are_refused_and_the_advice_completes(flow, tmp_path):
    # Five threads need four more stacks and arenas, far above the room: refused, not ended.
    child = run_child(flow, 5, tmp_path)
    assert child.returncode == 0, child.stdout + child.stderr
    out = child.stdout.strip()
    assert out.startswith("MemoryError: Can't start the 5 OpenMP threads of this run"), out
    assert "the address-space limit (ulimit -v, RLIMIT_AS)" in out, out
    advice = out.split("OMP_NUM_THREADS=")[1].split(")")[0]
    assert 1 <= int(advice) < 5, out
    # The advice applied once: the same work under the same room completes.
    again = run_child(flow, int(advice), tmp_path)
    assert again.returncode == 0, again.stdout + again.stderr
    assert again.stdout.strip() == "done", again.stdout
