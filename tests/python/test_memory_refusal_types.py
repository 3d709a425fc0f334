"""Refusals for lack of memory raise MemoryError, whichever call meets them.

Each row runs in a child process that limits its own address space (RLIMIT_AS) to what it has
mapped plus a room, then makes one call that the room cannot hold: the refusal's type and the start
of its text are the row's."""
import json
import math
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

SEAL = pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                          reason="the SEAL CKKS context is not registered")

# argv: FLOW ROOM. Prints one JSON line last: the refusal's type and text, or "none".
CHILD = r"""
import ctypes, json, os, pathlib, resource, sys, tempfile
import numpy as np
import pyorvane as pv

flow, room = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(0)


def limit():
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, ((mapped + room) << 20, resource.RLIM_INFINITY))


def forest(trees):
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(256, 4, 40, 10))
    crf = pv.Crf(he)
    crf.set_hyper_params(trees, 8, [{0, 1, 2}, {3, 4}], [], 7)
    x = np.zeros((64, 5))
    x[np.arange(64), rng.integers(0, 3, 64)] = 1
    x[np.arange(64), 3 + rng.integers(0, 2, 64)] = 1
    return crf, x, (x[:, :1] > 0).astype(float)


def heatmap_data(columns):
    # A 128-bit ring whose ciphertexts make the heat map's pairs of columns weigh tens of MiB.
    req = pv.HeConfigRequirement(8192, 4, 40, 20)
    functions = req.public_functions
    functions.rotate = pv.RotationSetType.NO_ROTATIONS
    functions.conjugate = pv.ConjugationSupport.FALSE
    req.public_functions = functions
    he = pv.HeContext.create("SEAL_CKKS", req)
    names = ["c%d" % i for i in range(columns)]
    path = os.path.join(tempfile.mkdtemp(), "data.csv")
    np.savetxt(path, rng.normal(0, 1, (200, columns)), delimiter=",", header=",".join(names), comments="")
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(path))
    return he, data


def compiled_tree():
    # A tree on insecure 1024-slot SEAL_CKKS, compiled for one batch; what compile prints is dropped.
    hp = pv.PlainModelHyperParams()
    hp.store_thresholds = True
    trees = pathlib.Path(sys.argv[3]) / "tests" / "fixtures" / "classical" / "trees"
    plain = pv.PlainModel.create(hp, [str(trees / "tree_depth3.json")])
    x = np.resize(np.loadtxt(trees / "samples.csv", delimiter=",", ndmin=2), (3000, 6))
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_num_slots(1024)
    req.optimize_for_batch_size(3000)
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 1)
        try:
            profile = pv.HeModel.compile(plain, req)
        finally:
            ctypes.CDLL(None).fflush(None)
            os.dup2(saved, 1)
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return he, model, x


out = {"type": "none", "text": ""}
try:
    if flow == "forest_encode":
        crf, x, y = forest(400)
        limit()
        crf.encode_encrypt_input(x, y)
    elif flow == "forest_fit":
        crf, x, y = forest(400)
        inputs = crf.encode_encrypt_input(x, y)
        limit()
        crf.fit(*inputs)
    elif flow in ("heatmap", "calculator"):
        he, data = heatmap_data(12)
        statistic = pv.Heatmap(he) if flow == "heatmap" else pv.StatisticsCalculator(he, {"heatmap": {}})
        limit()
        statistic.set_metadata(data.get_metadata())
    elif flow == "threads":
        he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(64, 3, 40, 10))
        x = rng.uniform(-1, 1, (64, 32))
        limit()
        pv.TTEncoder(he).encode_encrypt(pv.TTShape(np.array([8, 8])), x)
    elif flow == "linear_fit":
        # 5 features of det(C)^2 near 5: 2^5 - 6 minors besides the normal equations.
        he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, 20, 36, 12))
        x = rng.normal(0, 1, (200, 5))
        x *= (5 / np.linalg.det(np.cov(x, rowvar=False, bias=True)) ** 2) ** (1 / 20)
        estimator = pv.LinearRegressionEstimator(he)
        inputs = estimator.encode_encrypt([x, x.sum(axis=1, keepdims=True)])
        limit()
        estimator.fit_multiple_linear_regression(inputs)
    elif flow == "context":
        limit()
        pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(16384, 10, 40, 10))
    elif flow == "batches":
        he, model, x = compiled_tree()
        data = pv.EncryptedData(he)
        limit()
        pv.ModelIoEncoder(model).encode_encrypt(data, [x])
except Exception as e:
    out = {"type": type(e).__name__, "text": str(e)}
print(json.dumps(out), flush=True)
"""


def refusal_of(flow, threads, room):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    child = subprocess.run([sys.executable, "-c", CHILD, flow, str(room), str(ROOT)], capture_output=True, text=True,
                           env=env, timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    return json.loads(child.stdout.strip().splitlines()[-1])


# flow, OpenMP threads, room (MiB), start of the refusal.
ROWS = [
    # The forest's estimate, before the samples are encrypted and before a fit.
    ("forest_encode", 1, 30, "Can't encrypt the training data: training 400 trees of depth 8"),
    ("forest_fit", 1, 30, "Can't fit: training 400 trees of depth 8"),
    # The statistics' estimate of what they hold and work with.
    ("heatmap", 1, 40, "Can't set the metadata: the heat map of 12 columns would take about "),
    ("calculator", 1, 40, "Can't set the metadata: the heat map of 12 columns would take about "),
    # The OpenMP threads of a run, which the room leaves no stacks and arenas for.
    ("threads", 5, 24, "Can't start the 5 OpenMP threads of this run"),
    # The linear-regression estimator's fit, before its determinants keep their minors.
    ("linear_fit", 1, 40, "Can't fit the linear regression: the fit of 5 features would take about "),
    # More batches of a prediction than the room holds beside the rest of the run.
    ("batches", 1, 4, "ModelIoEncoder.encode_encrypt: the inputs hold 3000 samples, "),
    # An allocation that fails where no estimate refused first still says what to change (before:
    # "out of memory: an allocation failed" alone).
    ("context", 1, 1, "out of memory: an allocation failed; give the process more memory"),
]


@SEAL
@pytest.mark.parametrize("flow, threads, room, start", ROWS, ids=[row[0] for row in ROWS])
def test_a_refusal_for_lack_of_memory_is_a_memory_error(flow, threads, room, start):
    out = refusal_of(flow, threads, room)
    assert out["type"] == "MemoryError", out
    assert out["text"].startswith(start), out
    assert "give the process more memory" in out["text"] or "MiB" in out["text"], out
    if flow == "linear_fit":
        # Fewer slots or a smaller depth cannot hold a fit that needs its levels, and fewer slots
        # make more tiles of rows: the advice names fewer features or more memory only (one thread,
        # and one tile of rows). The number of features that fits depends on what the child has
        # mapped (1 or 2 here). The memory more is named (it said "more memory" alone): given that
        # much more, and a MiB for what the child maps from run to run, the fit runs.
        more = re.search(r"Fit at most \d+ features? at once, or give the process about ([0-9.]+) MiB more memory\.$",
                         out["text"])
        assert more, out
        assert refusal_of(flow, threads, room + math.ceil(float(more.group(1))) + 1)["type"] == "none"
