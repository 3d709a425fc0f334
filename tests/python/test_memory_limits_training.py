"""Memory limits met by a logistic-regression fit: at the smallest address-space limit (RLIMIT_AS)
under which compile accepts the fit, and a little above it, the whole fit runs to its end.

The fit is breast cancer's 569 standardised samples of 30 features, the degree-3 sigmoid, learning
rate 0.1, one epoch of one batch, on an insecure context (where the context and its keys are small
beside the fit's ciphertexts). Each point runs in a child process that limits its own address space
to what it has mapped plus a room."""
import json
import os
import subprocess
import sys

import pytest

import pyorvane as pv

pytest.importorskip("sklearn")

SEAL = pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                          reason="the SEAL CKKS context is not registered")

# argv: MODE ROOM. "compile" only compiles under the limit; "run" compiles and, when accepted, runs
# the whole fit (context, encrypted model and data, fit, decryption) and compares the weights with
# the plain fit's; "tight" compiles and encrypts with no limit and fits under one. Prints one JSON
# line.
FIT_CHILD = r"""
import json, resource, sys
import numpy as np
import pyorvane as pv
from sklearn.datasets import load_breast_cancer
from sklearn.preprocessing import StandardScaler

mode, room = sys.argv[1], int(sys.argv[2])
x, y = load_breast_cancer(return_X_y=True)
x = StandardScaler().fit_transform(x)
y = y.astype(float).reshape(-1, 1)
hp = pv.PlainModelHyperParams()
hp.trainable = True
hp.number_of_features = x.shape[1]
hp.init_random_weights = False
hp.logistic_regression_activation = pv.LRActivation.SIGMOID_POLY_3
hp.fit_hyper_params.learning_rate = 0.1
hp.fit_hyper_params.fit_batch_size = len(x)
plain = pv.PlainModel.create(hp, [])


def limit():
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (room << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))


if mode != "tight":
    limit()
out = {"room": room}
stage = "compile"
try:
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    profile = pv.HeModel.compile(plain, req)
    if profile is None:
        out["status"] = "refused"
    elif mode == "compile":
        out["status"] = "accepted"
    else:
        stage = "create_context"
        he = pv.HeModel.create_context(profile)
        stage = "encode_encrypt"
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        data = pv.EncryptedData(he)
        pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
        stage = "fit"
        if mode == "tight":
            limit()
        model.fit(data)
        stage = "decrypt_decode"
        trained = model.decrypt_decode()
        plain.fit([x, y])
        out["error"] = float(np.abs(trained.get_weights().ravel() - plain.get_weights().ravel()).max())
        out["status"] = "completed"
except Exception as e:
    out["status"] = "failed"
    out["error"] = stage + ": " + type(e).__name__ + ": " + str(e)
print(json.dumps(out), flush=True)
"""


def run_child(threads, mode, room):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = subprocess.run([sys.executable, "-c", FIT_CHILD, mode, str(room)], capture_output=True, text=True,
                           env=env, timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    return json.loads(child.stdout.strip().splitlines()[-1])


def smallest_accepted_room(threads):
    low, high = 0, 64
    while run_child(threads, "compile", high)["status"] != "accepted":
        low, high = high, high * 2
        assert high <= 2048, "compile accepts no room up to 2 GiB"
    while high - low > 1:
        mid = (low + high) // 2
        if run_child(threads, "compile", mid)["status"] == "accepted":
            high = mid
        else:
            low = mid
    return high


# The fit took 8 to 10 MiB that compile did not price (the whole saved form of the encrypted
# weights, taken for their digest, and the heap it grew): compile accepted from 38 MiB on one thread
# and from 186 on three, where the fit then failed with MemoryError up to 7 MiB higher. At the
# smallest room compile accepts and a few above it, the fit completes and matches the plain fit.
@SEAL
@pytest.mark.parametrize("threads", [1, 3])
def test_fit_completes_at_the_smallest_room_compile_accepts(threads):
    accepted = smallest_accepted_room(threads)
    points = [run_child(threads, "run", room) for room in (accepted, accepted + 2, accepted + 4, accepted + 7)]
    assert [p for p in points if p["status"] != "completed"] == [], points
    assert max(p["error"] for p in points) < 1e-6, points


# Under a limit that leaves the fit no room, running out of memory is the fit's MemoryError, naming
# the call and the fix: it was "RuntimeError: CTileTensor: out of memory while saving; what was
# written is incomplete", from the digest of the weights the fit took, which the user never saved.
@SEAL
@pytest.mark.parametrize("room", [0, 2])
def test_a_fit_without_room_says_so_as_the_fits_memory_error(room):
    point = run_child(1, "tight", room)
    assert point["status"] == "failed", point
    assert point["error"].startswith("fit: MemoryError: HeModel.fit: out of memory"), point
    assert "To fit: compile the plain model under the limits the fit runs with" in point["error"], point
    assert "CTileTensor" not in point["error"] and "saving" not in point["error"], point
