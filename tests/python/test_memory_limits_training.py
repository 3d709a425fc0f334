"""Memory limits met by training: a logistic-regression fit, and the linear-regression estimator's
encryption of its training data.

At the smallest address-space limit (RLIMIT_AS) under which compile accepts the logistic-regression
fit, and a little above it, the whole fit runs to its end. The fit is breast cancer's 569 standardised
samples of 30 features, the degree-3 sigmoid, learning rate 0.1, one epoch of one batch, on an insecure
context (where the context and its keys are small beside the fit's ciphertexts). The estimator's
encode_encrypt is refused below what it needs and completes above, under the address-space and the
data-segment limit (RLIMIT_DATA). Each point runs in a child process that limits its own address space
or data segment to what it has mapped plus a room."""
import functools
import json
import math
import os
import re
import subprocess
import sys

import pytest

import pyorvane as pv
from conftest import measures_process_memory, run_resident_peak_child, tightest_room, under_memory_limit

pytest.importorskip("sklearn")

SEAL = pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                          reason="the SEAL CKKS context is not registered")

# argv: MODE ROOM; the samples and labels on stdin (JSON, from fit_samples). "compile" only compiles
# under the limit; "run" compiles and, when accepted, runs the whole fit (context, encrypted model and
# data, fit, decryption) and compares the weights with the plain fit's; "tight" compiles and encrypts
# with no limit and fits under one. Prints one JSON line.
FIT_CHILD = r"""
import json, resource, sys
import numpy as np
import pyorvane as pv

mode, room = sys.argv[1], int(sys.argv[2])
samples = json.load(sys.stdin)
x = np.array(samples["x"])
y = np.array(samples["y"]).reshape(-1, 1)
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


@functools.cache
def fit_samples():
    """Breast cancer's samples, standardised, and its labels as FIT_CHILD reads them: made here once
    rather than in every child, whose import of scikit-learn took seconds of CPU each."""
    from sklearn.datasets import load_breast_cancer
    from sklearn.preprocessing import StandardScaler
    x, y = load_breast_cancer(return_X_y=True)
    # JSON keeps each double exactly (repr round-trips).
    return json.dumps({"x": StandardScaler().fit_transform(x).tolist(), "y": y.astype(float).tolist()})


def run_child(threads, mode, room):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = subprocess.run([sys.executable, "-c", FIT_CHILD, mode, str(room)], input=fit_samples(),
                           capture_output=True, text=True, env=env, timeout=300)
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
# Compile read the room before its search, which left 2.3 MiB of heap mapped that it did not price:
# the one-thread fit then failed once at 31 MiB, the smallest room compile accepted.
@under_memory_limit
@SEAL
@pytest.mark.parametrize("threads", [1, 3])
def test_fit_completes_at_the_smallest_room_compile_accepts(threads):
    accepted = smallest_accepted_room(threads)
    # What the threads' arenas leave mapped moves compile's smallest accepted room by up to half a MiB
    # from process to process: where this run's compile refuses the room the bisection found, its own
    # smallest is the MiB above.
    first = run_child(threads, "run", accepted)
    if first["status"] == "refused":
        first = run_child(threads, "run", accepted + 1)
    points = [first] + [run_child(threads, "run", room) for room in (accepted + 2, accepted + 4, accepted + 7)]
    assert [p for p in points if p["status"] != "completed"] == [], points
    assert max(p["error"] for p in points) < 1e-6, points


# Under a limit that leaves the fit no room, running out of memory is the fit's MemoryError, naming
# the call and the fix: it was "RuntimeError: CTileTensor: out of memory while saving; what was
# written is incomplete", from the digest of the weights the fit took, which the user never saved.
@under_memory_limit
@SEAL
@pytest.mark.parametrize("room", [0, 2])
def test_a_fit_without_room_says_so_as_the_fits_memory_error(room):
    point = run_child(1, "tight", room)
    assert point["status"] == "failed", point
    assert point["error"].startswith("fit: MemoryError: HeModel.fit: out of memory"), point
    assert "To fit: compile the plain model under the limits the fit runs with" in point["error"], point
    assert "CTileTensor" not in point["error"] and "saving" not in point["error"], point


# Limits LIMIT (RLIMIT_AS or RLIMIT_DATA) to what the process holds of it (FIELD of /proc/self/status)
# plus ROOM MiB, then has LinearRegressionEstimator.encode_encrypt encrypt SAMPLES samples of FEATURES
# features and their targets on an insecure ring of 1024 slots and depth 20 (5000 samples of 8 features:
# 45 ciphertexts of 0.66 MiB, x's 40 beside their plaintexts, 20 ciphertexts' worth), whose context has
# no rotation keys, which the encryption does not use (making them took most of a child's time). Prints
# one JSON line: "completed" with the largest error of the decrypted x (encrypted centred), or the
# exception's type and text.
LINEAR_CHILD = r"""
import json, resource, sys
import numpy as np
import pyorvane as pv

limit, field, room = getattr(resource, sys.argv[1]), sys.argv[2], float(sys.argv[3])
samples, features = int(sys.argv[4]), int(sys.argv[5])
req = pv.HeConfigRequirement.insecure(1024, 20, 36, 12)
functions = req.public_functions
functions.rotate = pv.RotationSetType.NO_ROTATIONS
functions.conjugate = pv.ConjugationSupport.FALSE
req.public_functions = functions
he = pv.HeContext.create("SEAL_CKKS", req)
x = np.random.default_rng(0).normal(0, 1, (samples, features))
x *= (5 / np.linalg.det(np.cov(x, rowvar=False, bias=True)) ** 2) ** (1 / (4 * features))
y = x.sum(axis=1, keepdims=True)
estimator = pv.LinearRegressionEstimator(he)
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) << 10 for line in status if line.startswith(field))
resource.setrlimit(limit, (held + int(room * 2**20), resource.getrlimit(limit)[1]))
try:
    xs, ys, means = estimator.encode_encrypt([x, y])
    resource.setrlimit(limit, (resource.getrlimit(limit)[1], resource.getrlimit(limit)[1]))
    decrypted = pv.TTEncoder(he).decrypt_decode_double(xs)
    out = {"status": "completed", "error": float(np.abs(decrypted - (x - x.mean(axis=0))).max())}
except Exception as e:
    out = {"status": type(e).__name__, "text": str(e)}
print(json.dumps(out), flush=True)
"""

LINEAR_LIMITS = {"RLIMIT_AS": ("VmSize:", "of address space this process may still map (the address-space limit "
                                          "(ulimit -v, RLIMIT_AS)"),
                 "RLIMIT_DATA": ("VmData:", "this process may still add to its data segment (the data-segment "
                                            "limit (ulimit -d, RLIMIT_DATA)")}
LINEAR_REFUSAL = ("Can't encrypt the training data: x_train of %d samples and %d features with y_train would take "
                  "about ")


def linear_encode(limit, threads, room, samples=5000, features=8):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = subprocess.run([sys.executable, "-c", LINEAR_CHILD, limit, LINEAR_LIMITS[limit][0], str(room),
                            str(samples), str(features)], capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    out = json.loads(child.stdout.strip().splitlines()[-1])
    # Each room either is refused, before anything is encrypted, by the estimator's MemoryError naming
    # the limit that binds, or holds the whole encryption.
    if out["status"] == "completed":
        assert out["error"] < 1e-5, out
    else:
        assert out["status"] == "MemoryError", (room, out)
        assert out["text"].startswith(LINEAR_REFUSAL % (samples, features)), (room, out)
        assert LINEAR_LIMITS[limit][1] in out["text"], (room, out)
    return out


# The estimator's encode_encrypt encrypted with no estimate first: under a room too small it failed
# mid-way with "out of memory: an allocation failed; ...". Now the rooms below the smallest that holds
# the encryption are refused with the estimate, the room and the fix; from that room on (searched by
# bisection, then 1 and 2 MiB above it, 2 MiB below refused) the encryption completes: no room is accepted where
# the encryption then runs out of memory. With three threads the room holds their stacks and arenas
# too (146 MiB of address space). Under the data-segment limit with eight threads, the room the estimate
# was checked in counted the 7 threads still to start as 63 MiB of stacks and the start of the threads as
# 91: 2000 samples of 3 features were accepted from 80 MiB on, then refused as their threads started,
# up to 92 MiB. 15360 samples of 4 features on three threads under the data-segment limit were refused
# below 80 MiB, then failed with MemoryError now and then up to 2.5 MiB above that edge (1 to 2 runs of
# 30 to 45 at each of 81.5, 82 and 82.5), as their threads' allocations went.
@under_memory_limit
@SEAL
@pytest.mark.parametrize("limit, threads, samples, features", [("RLIMIT_AS", 1, 5000, 8), ("RLIMIT_DATA", 1, 5000, 8),
                                                               ("RLIMIT_AS", 3, 5000, 8), ("RLIMIT_DATA", 8, 2000, 3),
                                                               ("RLIMIT_DATA", 3, 15360, 4)])
def test_linear_regression_encryption_is_refused_below_its_need_and_completes_above(limit, threads, samples, features):
    outcomes = {}

    def completes(room):
        if room not in outcomes:
            outcomes[room] = linear_encode(limit, threads, room, samples, features)["status"] == "completed"
        return outcomes[room]

    high = tightest_room(completes, 8, 256)
    # What the process maps before the call moves by up to a MiB from run to run, so the room where the
    # refusal starts does too (a run refused at 41.5 MiB between two that completed at 41 and 42): half a
    # MiB above the boundary is held only to the rule that every room is refused cleanly or completes.
    completes(high + 0.5)
    for room in (high - 2, high + 1, high + 2):
        assert completes(room) == (room >= high), (room, sorted(outcomes.items()))


# The advice of a refusal names the samples and the features that fit; either applied once, at the same
# room, completes. Where neither fewer threads nor less data alone fits (three threads under an
# address-space limit, whose arenas take the room), it names both together: one thread and at most so
# many samples or features.
@under_memory_limit
@SEAL
@pytest.mark.parametrize("threads, opening", [(1, "Give encode_encrypt"),
                                              (3, r"Run with one thread \(OMP_NUM_THREADS=1\) and give encode_encrypt")])
def test_linear_regression_encryption_advice_applied_once_completes(threads, opening):
    room = 25 if threads == 1 else 34
    out = linear_encode("RLIMIT_AS", threads, room)
    assert out["status"] == "MemoryError", out
    advice = re.search(r"\. " + opening + r" at most (\d+) samples \(each column takes a ciphertext per 1024 "
                       r"samples\) or at most (\d+) features?, or give the process about ([0-9.]+) MiB more "
                       r"memory\.$", out["text"])
    assert advice, out
    samples, features = int(advice.group(1)), int(advice.group(2))
    assert 1024 <= samples < 5000 and 1 <= features < 8, out
    assert linear_encode("RLIMIT_AS", 1, room, samples=samples)["status"] == "completed"
    assert linear_encode("RLIMIT_AS", 1, room, features=features)["status"] == "completed"
    # The memory more, which the advice did not say, for all the data on the run's threads (and a MiB
    # for what the child maps from run to run).
    more = float(advice.group(3))
    assert linear_encode("RLIMIT_AS", threads, room + math.ceil(more) + 1)["status"] == "completed"


# Limits RLIMIT_AS to what the process maps plus ROOM MiB, then has LinearRegressionEstimator encrypt
# the samples and targets on stdin (JSON, from diabetes_samples) on an insecure ring of 1024 slots and
# depth 20, and fit them. Prints one JSON line: "completed" with the largest difference of the
# coefficients from numpy's least squares, or the stage that failed ("encode" or "fit"), the
# exception's type and text.
LINEAR_FIT_CHILD = r"""
import json, resource, sys
import numpy as np
import pyorvane as pv

room = float(sys.argv[1])
samples = json.load(sys.stdin)
x, y = np.array(samples["x"]), np.array(samples["y"]).reshape(-1, 1)
he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, 20, 36, 12))
estimator = pv.LinearRegressionEstimator(he)
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (held + int(room * 2**20), hard))
stage = "encode"
try:
    data = estimator.encode_encrypt([x, y])
    stage = "fit"
    estimator.fit_multiple_linear_regression(data)
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    reference, *_ = np.linalg.lstsq(np.hstack([np.ones((len(x), 1)), x]), y[:, 0], rcond=None)
    out = {"status": "completed", "error": float(np.abs(np.array(estimator.decrypt_decode_phi()) - reference).max())}
except Exception as e:
    out = {"status": stage, "type": type(e).__name__, "text": str(e)}
print(json.dumps(out), flush=True)
"""


@functools.cache
def diabetes_samples():
    """Diabetes' body mass index and s5 (442 samples, scaled into the range the fit assumes) and its
    targets / 100, as LINEAR_FIT_CHILD reads them: made here once rather than in every child, whose
    import of scikit-learn took a CPU second each."""
    import numpy as np
    from sklearn.datasets import load_diabetes
    x, y = load_diabetes(return_X_y=True)
    x, y = x[:, [2, 8]], y / 100
    x = x * (5 / np.linalg.det(np.cov(x, rowvar=False, bias=True)) ** 2) ** (1 / 8)
    # JSON keeps each double exactly (repr round-trips).
    return json.dumps({"x": x.tolist(), "y": y.tolist()})


def linear_fit(threads, room):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = subprocess.run([sys.executable, "-c", LINEAR_FIT_CHILD, str(room)], input=diabetes_samples(),
                           capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    return json.loads(child.stdout.strip().splitlines()[-1])


# The estimator's encode_encrypt priced the encryption alone: on 8 threads under an address-space limit
# it was accepted from a room of 514 MiB and the fit was then refused, cleanly, up to 608 (4.1 and 44.5 on
# one thread). It now prices the fit that follows too, with the fit's figure and the fix: every room is
# either refused by encode_encrypt or holds the fit, whose coefficients are numpy's (searched by
# bisection to half a MiB from a room that the encryption's own estimate refuses, then 2 MiB below and
# 1 and 2 above the edge). The fit's estimate then counted 30 temporaries for each thread of a loop over
# the matrix's 4 tiles, beside columns and products counted three times over: refused up to 613.3 MiB
# on 8 threads and 45.1 on one. A room 8% below those holds the fit.
@under_memory_limit
@SEAL
@pytest.mark.parametrize("threads, low, refused_before", [(1, 8, 45.1), (8, 300, 613.3)])
def test_linear_regression_encryption_accepted_is_followed_by_a_fit_that_runs(threads, low, refused_before):
    outcomes = {}

    def completes(room):
        if room not in outcomes:
            out = linear_fit(threads, room)
            if out["status"] == "completed":
                assert out["error"] < 1e-4, out
            else:
                assert (out["status"], out["type"]) == ("encode", "MemoryError"), (room, out)
                assert out["text"].startswith(
                    "Can't encrypt the training data for the fit that follows: x_train of 442 samples and 2 "
                    "features with y_train, then the fit of 2 features on them would take about ") or \
                    out["text"].startswith("Can't encrypt the training data: x_train of 442 samples"), (room, out)
            outcomes[room] = out["status"] == "completed"
        return outcomes[room]

    high = tightest_room(completes, low, 1024)
    for room in (high - 2, high + 1, high + 2):
        assert completes(room) == (room >= high), (room, sorted(outcomes.items()))
    assert completes(round(refused_before * 0.92, 1)), sorted(outcomes.items())


# Compiles a logistic-regression fit of iris (class 1 against the others: every STEP-th of the 150 samples,
# their first FEATURES features, standardised, the sigmoid of DEGREE, learning rate 0.2, one epoch of one
# batch) for an insecure context, where compile searches the slot counts and picks a ring of 512, then runs
# it: context, encrypted model and data, fit, decryption. Prints one JSON line: the run memory compile estimated and the peak
# resident memory the whole run added (VmHWM after /proc/self/clear_refs resets it, less VmRSS before),
# in MiB.
RESIDENT_CHILD = r"""
from sklearn.datasets import load_iris
from sklearn.preprocessing import StandardScaler

step, features, degree = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
x, y = load_iris(return_X_y=True)
x, y = x[::step, :features], y[::step]
x, y = StandardScaler().fit_transform(x), (y == 1).astype(float).reshape(-1, 1)
hp = pv.PlainModelHyperParams()
hp.trainable = True
hp.number_of_features = x.shape[1]
hp.init_random_weights = False
hp.logistic_regression_activation = {3: pv.LRActivation.SIGMOID_POLY_3, 9: pv.LRActivation.SIGMOID_POLY_9}[degree]
hp.fit_hyper_params.learning_rate = 0.2
hp.fit_hyper_params.fit_batch_size = len(x)
plain = pv.PlainModel.create(hp, [])
req = pv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
req.set_not_secure()
before = start_peak()
profile = pv.HeModel.compile(plain, req)
estimate = run_estimate(profile)
model, he = encrypted_on_profile(plain, profile)
data = encrypted_inputs(he, pv.ModelIoEncoder(model), [x, y])
model.fit(data)
model.decrypt_decode()
print(json.dumps({"estimate": estimate, "peak": status("VmHWM:") - before}), flush=True)
"""


# Compile simulates its candidate layouts on all the run's threads, and the allocator arena of each
# thread that simulated one keeps about 1.4 MiB resident after it, beside ciphertexts of a few hundred
# KiB on this ring. The estimate counted only each thread's work buffers there (under a MiB): on eight
# threads that wait passively, so that the layouts spread over most of them, the fit peaked at 26.5 to
# 28.4 MiB against an estimate of 25.8. Fits of a few ciphertexts (every 6th or 12th sample of 2 or 4
# features, the degree-3 sigmoid) on one thread peaked up to 0.16 MiB above an estimate that counted an
# eighth of their working memory for the allocator's small blocks, under a tenth of a MiB there.
@measures_process_memory
@SEAL
@pytest.mark.parametrize("threads, step, features, degree", [(1, 1, 4, 9), (3, 1, 4, 9), (8, 1, 4, 9), (1, 6, 2, 3),
                                                             (1, 12, 2, 3), (1, 12, 4, 3)])
def test_a_small_fit_stays_within_its_resident_estimate(threads, step, features, degree):
    out = run_resident_peak_child(RESIDENT_CHILD, [step, features, degree], threads)
    assert out["peak"] <= out["estimate"], out
