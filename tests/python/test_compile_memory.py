"""Compile bounds the memory of the whole run by what this process may use: under an address-space
limit (ulimit -v) a profile whose run would not fit is refused, naming the limit, and one that fits is
found."""
import os
import pathlib
import subprocess
import sys

import pytest

import pyorvane as pv

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures" / "classical" / "xgboost"
# The address space the child leaves itself above what it has mapped once pyorvane is imported.
ROOM_MIB = 600

# Imports pyorvane, limits its own address space to what it has mapped plus the room, then compiles
# the XGBoost fixture on insecure "SEAL_CKKS" with the smallest ring the search picks and with 16384
# slots; prints "fits" or "refused" for each, and compile's printout.
CHILD = r"""
import resource, sys
import pyorvane as pv

fixture, room = sys.argv[1], int(sys.argv[2])
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, ((mapped + room) << 20, resource.RLIM_INFINITY))
hp = pv.PlainModelHyperParams()
hp.store_thresholds = True
plain = pv.PlainModel.create(hp, [fixture])
for slots in (None, 16384):
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    if slots:
        req.set_fixed_num_slots(slots)
    print("slots", slots, "fits" if pv.HeModel.compile(plain, req) is not None else "refused", flush=True)
"""


@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
def test_compile_refuses_a_run_above_the_address_space_limit():
    env = dict(os.environ, OMP_NUM_THREADS="2", ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    child = subprocess.run([sys.executable, "-c", CHILD, str(FIXTURES / "binary.json"), str(ROOM_MIB)],
                           capture_output=True, text=True, env=env, timeout=600)
    assert child.returncode == 0, child.stderr
    out = child.stdout
    # The smallest ring fits in the room; 16384 slots hold the model alone in about 1 GB.
    assert "slots None fits" in out, out
    assert "slots 16384 refused" in out, out
    assert "The estimated run memory, " in out, out
    assert "exceeds its limit of " in out, out
    assert "the address-space limit (ulimit -v, RLIMIT_AS)" in out, out
    assert "fewer trees or a smaller depth" in out, out
