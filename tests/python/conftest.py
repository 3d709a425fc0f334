"""Shared fixtures of the Python tests: small insecure contexts of the registered backends."""
import contextlib
import json
import os
import pathlib
import subprocess
import sys

import numpy
import pytest

import pyorvane as pv
from predict_flow import child_env, encrypted_on_profile, predict_on_profile

MOCKUP = "Mockup_Mockup"
SEAL = "SEAL_CKKS"
# The network fixtures (tests/fixtures/nn and their makers there).
NN_FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "nn"

seal_only = pytest.mark.skipif(not pv.HeContext.is_registered_context(SEAL),
                               reason="the SEAL CKKS context is not registered")

# The sanitizer build preloads AddressSanitizer's runtime into the interpreter (tests/CMakeLists.txt).
# Two kinds of test cannot run there, and run in every other build:
UNDER_ADDRESS_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
# a test that runs code under an address-space (RLIMIT_AS, ulimit -v) or data-segment (RLIMIT_DATA,
# ulimit -d) limit: the sanitizer's shadow memory reserves terabytes of address space, and its allocator
# aborts the process when a limit refuses it memory, where the library sees std::bad_alloc otherwise;
under_memory_limit = pytest.mark.skipif(
    UNDER_ADDRESS_SANITIZER,
    reason="under AddressSanitizer a memory limit aborts the process instead of raising std::bad_alloc")
# a test that holds what the process keeps resident or maps against compile's estimates: the
# sanitizer's shadow memory, the redzones around each block and the freed blocks it holds back add to
# both, several times what the library itself takes.
measures_process_memory = pytest.mark.skipif(
    UNDER_ADDRESS_SANITIZER,
    reason="under AddressSanitizer the process's memory holds the sanitizer's shadow memory, redzones and "
           "freed blocks beside the library's")


def mockup_requirement(num_slots=16, depth=3):
    return pv.HeConfigRequirement.insecure(num_slots, depth, 20, 10)


def seal_requirement():
    # The smallest ring: 1024 slots, two multiplications, insecure.
    return pv.HeConfigRequirement.insecure(1024, 2, 30, 10)


@pytest.fixture
def mockup():
    return pv.HeContext.create(MOCKUP, mockup_requirement())


@pytest.fixture(scope="module")
def seal():
    if not pv.HeContext.is_registered_context(SEAL):
        pytest.skip("the SEAL CKKS context is not registered")
    return pv.HeContext.create(SEAL, seal_requirement())


@pytest.fixture(params=["mockup", "seal"])
def any_context(request):
    """An initialised context of each backend."""
    return request.getfixturevalue(request.param)


def tolerance(he):
    """Largest absolute error accepted for values of magnitude about 1: the mockup computes
    in doubles, CKKS adds noise of about 1e-4 at a 30-bit scale."""
    return 1e-3 if isinstance(he, pv.SealCkksContext) else 1e-12


def random_values(he, seed=1, dtype=float):
    """Random values in [-1, 1] for every slot of the context (complex ones when asked)."""
    rng = numpy.random.default_rng(seed)
    vals = rng.uniform(-1, 1, he.slot_count())
    if dtype is complex:
        vals = vals + 1j * rng.uniform(-1, 1, he.slot_count())
    return vals


@pytest.fixture(scope="module")
def cost_file():
    """Prices "SEAL_CKKS" profiles with the repository's cost file."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(pathlib.Path(__file__).resolve().parents[2] / "resources"))
        yield


@contextlib.contextmanager
def encrypted_network_pending():
    """Runs a block that needs the encrypted network's initialisation and prediction, and skips
    the test while the library reports them not implemented."""
    try:
        yield
    except RuntimeError as err:
        if str(err).startswith("Internal error: NeuralNet.") and "is not implemented" in str(err):
            pytest.skip(f"the encrypted network is not complete yet: {err}")
        raise


def nn_fixture_tensor(name):
    """A tensor of the network fixtures (an ONNX TensorProto file), as numpy."""
    from onnx import load_tensor, numpy_helper
    return numpy_helper.to_array(load_tensor(str(NN_FIXTURES / name)))


def encrypted_network_prediction(plain, x, backend):
    """plain encrypted on an insecure "SEAL_CKKS" profile of 1024 slots for x's batch (moved to the
    mockup when backend is "mockup"), predicting x; returns the decrypted outputs."""
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.set_fixed_num_slots(1024)
    req.optimize_for_batch_size(len(x))
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None
    if backend == "mockup":
        profile.set_not_secure_mockup()
    return predict_on_profile(plain, profile, [x])


def encrypted_on_insecure_seal(plain):
    """plain compiled for an insecure "SEAL_CKKS" context and encrypted under it: the model and
    its context."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    return encrypted_on_profile(plain, pv.HeModel.compile(plain, req))



def circuit_mlp_on_mockup():
    """The fixture network plain_mlp.onnx compiled with circuit optimization for an insecure
    "SEAL_CKKS" ring of 512 slots and batches of 16 samples, then run on the mockup: the plain
    network, the context and the encrypted network."""
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(NN_FIXTURES / "plain_mlp.onnx")])
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.set_fixed_num_slots(512)
    req.optimize_for_batch_size(16)
    req.set_circuit_optimization(True)
    profile = pv.HeModel.compile(plain, req)
    profile.set_not_secure_mockup()
    he = pv.HeModel.create_context(profile)
    net = plain.get_empty_he_model(he)
    net.encode_encrypt(plain, profile)
    return plain, he, net

@pytest.fixture(scope="session")
def trainable_linear_model():
    """A trainable linear model of one feature (activation NONE, fit batches of 10) compiled for an
    insecure "SEAL_CKKS" context and encrypted under it, as the loader tests save it: the plain
    model, the encrypted model and its context."""
    if not pv.HeContext.is_registered_context(SEAL):
        pytest.skip("the SEAL CKKS context is not registered")
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 1
    hp.logistic_regression_activation = pv.LRActivation.NONE
    hp.fit_hyper_params.fit_batch_size = 10
    plain = pv.PlainModel.create(hp, [])
    model, he = encrypted_on_insecure_seal(plain)
    return plain, model, he


@pytest.fixture(scope="session")
def breast_cancer_standardised():
    """scikit-learn's breast-cancer samples standardised (StandardScaler) and their classes 0 and 1 as
    one column of floats, read-only: the data of the fit-range tests."""
    from sklearn.datasets import load_breast_cancer
    from sklearn.preprocessing import StandardScaler
    raw, labels = load_breast_cancer(return_X_y=True)
    x, y = StandardScaler().fit_transform(raw), labels.astype(float).reshape(-1, 1)
    x.flags.writeable = y.flags.writeable = False
    return x, y


# The start of a child that measures the resident memory a run adds: status(field) reads a figure of
# /proc/self/status in MiB; start_peak() restarts the peak (VmHWM, through /proc/self/clear_refs) and
# returns VmRSS, which the peak at the end less it is what the run added; run_estimate(profile) is the
# run memory compile estimated, in MiB.
RESIDENT_PEAK_HEAD = r"""
import json, re, sys
import numpy as np
import pyorvane as pv
from predict_flow import encrypted_inputs, encrypted_on_profile, predict_on_profile


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field)) / 1024


def start_peak():
    before = status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return before


def run_estimate(profile):
    return float(re.search(r"Estimated run memory: ([0-9.]+) MiB", str(profile)).group(1))
"""


def run_resident_peak_child(body, args, threads):
    """Runs RESIDENT_PEAK_HEAD and body in a child on threads OpenMP threads that wait passively (so
    that compile's layouts spread over most of them), with args as its arguments; returns the JSON
    object of its last line."""
    env = child_env(OMP_NUM_THREADS=str(threads), OMP_WAIT_POLICY="passive")
    child = subprocess.run([sys.executable, "-c", RESIDENT_PEAK_HEAD + body] + [str(a) for a in args],
                           capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    return json.loads(child.stdout.strip().splitlines()[-1])


def tightest_room(completes, low, high):
    """Bisects to half a MiB the smallest room in MiB at which completes(room) holds, between a low
    room where it does not and a high room where it does; returns that high end."""
    assert not completes(low) and completes(high), (low, high)
    while high - low > 0.5:
        middle = (low + high) / 2
        if completes(middle):
            high = middle
        else:
            low = middle
    return high
