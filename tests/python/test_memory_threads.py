"""The OpenMP threads of a run under memory limits: a parallel loop whose threads the address-space
limit leaves no room for refuses with MemoryError, naming the threads and the fix, where a thread the C
library cannot create would end the process; with the advice applied the same work completes."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import pyorvane as pv
from conftest import under_memory_limit

pytestmark = under_memory_limit

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Creates a small context, then limits its own address space to what it has mapped plus the room
# (or, for a room written "=N", to N MiB in all) and runs the flow named by argv[1] (its first
# parallel loops start the threads); prints "done", or the refusal's type and text.
CHILD = r"""
import resource, sys
import numpy as np
import pyorvane as pv

flow, room = sys.argv[1], sys.argv[2]
columns = int(sys.argv[3]) if flow in ("heatmap", "table", "histogram") else 0
rng = np.random.default_rng(0)


def context_without_rotations(slots, depth):
    req = pv.HeConfigRequirement(slots, depth, 40, 20)
    functions = req.public_functions
    functions.rotate = pv.RotationSetType.NO_ROTATIONS
    functions.conjugate = pv.ConjugationSupport.FALSE
    req.public_functions = functions
    return pv.HeContext.create("SEAL_CKKS", req)


if flow == "histogram":
    # The README's histogram context: 16384 slots and depth 15 at 128 bits, 8 MiB ciphertexts.
    he = context_without_rotations(16384, 15)
    names = ["c%d" % i for i in range(columns)]
    values = rng.normal(0, 1, (150, columns))
    np.savetxt("data.csv", values, delimiter=",", header=",".join(names), comments="")
    plain = pv.AnalysisDataPlain("data.csv")
    bounds = {"lower_bounds": {n: float(values[:, i].min()) for i, n in enumerate(names)},
              "upper_bounds": {n: float(values[:, i].max()) + 1 for i, n in enumerate(names)},
              "bins": int(sys.argv[4])}
elif flow in ("heatmap", "table"):
    # A 128-bit ring whose ciphertexts make the heat map's pairs of columns weigh tens of MiB.
    he = context_without_rotations(8192, 4)
else:
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(64, 4, 40, 10))
if flow == "heatmap":
    names = ["c%d" % i for i in range(columns)]
    np.savetxt("data.csv", rng.normal(0, 1, (200, columns)), delimiter=",", header=",".join(names), comments="")
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain("data.csv"))
    calc = pv.StatisticsCalculator(he, {"heatmap": {}})
if flow == "table":
    # wine's size: 178 rows, here of columns normal columns, read before the limit.
    names = ["c%d" % i for i in range(columns)]
    np.savetxt("data.csv", rng.normal(0, 1, (178, columns)), delimiter=",", header=",".join(names), comments="")
    plain = pv.AnalysisDataPlain("data.csv")
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmSize:"))
limit = int(room[1:]) if room.startswith("=") else mapped + int(room)
resource.setrlimit(resource.RLIMIT_AS, (limit << 20, resource.RLIM_INFINITY))
try:
    if flow == "statistics":
        np.savetxt("data.csv", rng.normal(0, 1, (40, 3)), delimiter=",", header="a,b,c", comments="")
        data = pv.AnalysisData(he)
        data.encode_encrypt(pv.AnalysisDataPlain("data.csv"))
    elif flow == "histogram":
        data = pv.AnalysisData(he)
        data.encode_encrypt(plain)
        calc = pv.StatisticsCalculator(he, {"histogram": bounds})
        calc.set_metadata(data.get_metadata())
        calc.add_data(data)
        calc.compute().decrypt_decode()
    elif flow == "heatmap":
        calc.set_metadata(data.get_metadata())
        calc.add_data(data)
        calc.compute()
    elif flow == "table":
        # The README's flow from the encryption on: the heat map and the moments.
        data = pv.AnalysisData(he)
        data.encode_encrypt(plain)
        print("encrypted", flush=True)
        calc = pv.StatisticsCalculator(he, {"heatmap": {}, "simpleStats": {}})
        calc.set_metadata(data.get_metadata())
        calc.add_data(data)
        calc.compute().decrypt_decode()
    elif flow == "plain":
        # The plain model's matrix product is the first parallel loop of this flow.
        hp = pv.PlainModelHyperParams()
        hp.logistic_regression_activation = pv.LRActivation.NONE
        model = pv.PlainModel.create(hp, [sys.argv[3]])
        model.predict([rng.uniform(-1, 1, (20000, 5))])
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
HEATMAP_ROOM_MIB = 40
# Room for the table of 40 columns neither on the run's threads nor on one (about 360 MiB).
TABLE_ROOM_MIB = 200


def run_child(flow, threads, folder, room=ROOM_MIB, *extra):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    return subprocess.run([sys.executable, "-c", CHILD, flow, str(room), *map(str, extra)], capture_output=True,
                          text=True, env=env, cwd=folder, timeout=300)


def advised(out, before, after):
    return int(out.split(before)[1].split(after)[0])


SEAL = pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                          reason="the SEAL CKKS context is not registered")
LR_MODEL = ROOT / "tests/fixtures/classical/logistic_regression/logistic_regression.json"


# Five threads need four more stacks and arenas, far above the room: refused, not ended, by the
# first parallel loop or by the table's or the forest's estimate, which count the threads (the most
# that fit with their own working set, not only their stacks); the advice applied once completes.
@SEAL
@pytest.mark.parametrize("flow, room, extra, refusal", [
    ("statistics", ROOM_MIB, (), "MemoryError: Can't encrypt the table: the encrypted table of 40 rows and 3 columns"),
    ("plain", ROOM_MIB, (LR_MODEL,), "MemoryError: Can't start the 5 OpenMP threads of this run"),
    ("forest", ROOM_MIB, (), "MemoryError: Can't encrypt the training data: training 4 trees"),
    ("forest", 200, (), "MemoryError: Can't encrypt the training data: training 4 trees"),
])
def test_threads_without_room_are_refused_and_the_advice_completes(flow, room, extra, refusal, tmp_path):
    child = run_child(flow, 5, tmp_path, room, *extra)
    assert child.returncode == 0, child.stdout + child.stderr
    out = child.stdout.strip()
    assert out.startswith(refusal), out
    assert "the address-space limit (ulimit -v, RLIMIT_AS)" in out, out
    threads = advised(out, "OMP_NUM_THREADS=", ")")
    assert 1 <= threads < 5, out
    assert "at most %d thread" % threads in out, out
    again = run_child(flow, threads, tmp_path, room, *extra)
    assert again.returncode == 0, again.stdout + again.stderr
    assert again.stdout.strip() == "done", again.stdout


# A heat map whose pairs of columns do not fit is refused naming the most columns that fit at a
# time; that many columns, under the same limit, are accepted and computed (the columns left out
# are not encrypted either, so the same limit leaves that run more room).
@SEAL
def test_statistics_advice_names_the_columns_that_fit(tmp_path):
    child = run_child("heatmap", 1, tmp_path, HEATMAP_ROOM_MIB, 12)
    assert child.returncode == 0, child.stdout + child.stderr
    out = child.stdout.strip()
    assert out.startswith("MemoryError: Can't set the metadata: the heat map of 12 columns"), out
    columns = advised(out, "Run at most ", " columns at a time")
    assert 1 <= columns < 12, out
    limit = advised(out, "(ulimit -v, RLIMIT_AS) of ", " MiB")
    again = run_child("heatmap", 1, tmp_path, "=%d" % limit, columns)
    assert again.returncode == 0, again.stdout + again.stderr
    assert again.stdout.strip() == "done", again.stdout


# A histogram of which not even one column fits with its bins is refused naming the bins, and the
# columns at a time, that fit, and the threads where not even one bin fits on the run's (each thread
# evaluates the sign over its own tiles and maps its stack and arena); applied once, under the same
# room, it completes.
HISTOGRAM_ROOM_MIB = 400
BINS = r"at most (?P<bins>[0-9]+) bins? \(\"bins\": (?P=bins) in the histogram's settings\)"


@SEAL
@pytest.mark.parametrize("threads, columns, bins, refusal, advice", [
    (1, 3, 10, "the histogram of 3 columns and 10 bins", r"Run at most (?P<columns>[0-9]+) columns? at a time with " + BINS),
    (1, 1, 10, "the histogram of 1 column and 10 bins", r"Use " + BINS),
    (3, 1, 10, "the histogram of 1 column and 10 bins",
     r"Run with at most (?P<threads>[0-9]+) threads? \(OMP_NUM_THREADS=(?P=threads)\) and " + BINS),
])
def test_histogram_advice_names_the_bins_that_fit(threads, columns, bins, refusal, advice, tmp_path):
    out = run_child("histogram", threads, tmp_path, HISTOGRAM_ROOM_MIB, columns, bins).stdout.strip()
    assert out.startswith("MemoryError: Can't set the metadata: " + refusal + " would take about "), out
    assert "or give the process more memory (about " in out, out
    fewer = re.search(advice, out)
    assert fewer, out
    named = fewer.groupdict()
    columns = int(named.get("columns") or columns)
    fewer_threads = int(named.get("threads") or threads)
    fewer_bins = int(named["bins"])
    assert 1 <= fewer_bins < bins and 1 <= fewer_threads <= threads, out
    child = run_child("histogram", fewer_threads, tmp_path, HISTOGRAM_ROOM_MIB, columns, fewer_bins)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.strip() == "done", child.stdout


# A table too wide for the room is refused by encode_encrypt before any column is encrypted, naming
# the threads and the columns at a time that fit (with 8 threads, whose stacks and arenas take the
# room, both), counting the heat map and the moments that this context holds the levels for on
# those columns: applied once, the table is encrypted and set_metadata, add_data and compute of
# both statistics complete, with no second advice.
@SEAL
@pytest.mark.parametrize("threads", [1, 3, 8])
def test_wide_table_is_refused_by_encode_encrypt_and_the_advice_completes(threads, tmp_path):
    columns = 40
    out = run_child("table", threads, tmp_path, TABLE_ROOM_MIB, columns).stdout.strip()
    assert out.startswith("MemoryError: Can't encrypt the table: the encrypted table of 178 rows and 40 columns would "
                          "take about "), out
    assert "of address space this process may still map (the address-space limit (ulimit -v, RLIMIT_AS)" in out, out
    advice = out.split(" MiB are mapped")[-1]
    if "OMP_NUM_THREADS=" in advice:
        threads = advised(advice, "OMP_NUM_THREADS=", ")")
    else:
        assert "the heat map and the simple statistics then work on them" in advice, out
    fewer = re.search(r"at most ([0-9]+) columns? at a time", advice)
    assert fewer, out
    columns = int(fewer.group(1))
    assert 1 <= columns < 40, out
    child = run_child("table", threads, tmp_path, TABLE_ROOM_MIB, columns)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.strip().splitlines() == ["encrypted", "done"], child.stdout


# A room in which not even one column of the table fits on one thread is refused saying so, with
# the memory more that one thread needs for all the columns at once and for one at a time: each
# applied once (one thread, the limit raised by that much), under the same room otherwise, the
# table is encrypted and the heat map and the moments complete.
@SEAL
@pytest.mark.parametrize("threads", [1, 3, 8])
def test_table_that_fits_nowhere_names_the_memory_that_completes(threads, tmp_path):
    room, columns = 8, 12
    out = run_child("table", threads, tmp_path, room, columns).stdout.strip()
    assert out.startswith("MemoryError: Can't encrypt the table: the encrypted table of 178 rows and 12 columns"), out
    advice = out.split(" MiB are mapped")[-1]
    one = "run with 1 thread (OMP_NUM_THREADS=1) and give" if threads > 1 else "give"
    found = re.search(r"\)\. Not even 1 column at a time fits on 1 thread: " + re.escape(one) +
                      r" the process about ([0-9]+) MiB more memory for the 12 columns at once \(at least ([0-9]+) "
                      r"MiB more, for 1 column at a time\), or use a context of less depth and fewer slots\.$", advice)
    assert found, out
    for more, count in ((int(found.group(1)), columns), (int(found.group(2)), 1)):
        child = run_child("table", 1, tmp_path, room + more, count)
        assert child.returncode == 0, child.stdout + child.stderr
        assert child.stdout.strip().splitlines() == ["encrypted", "done"], (more, count, child.stdout)
