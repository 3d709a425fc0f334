"""The encrypted CNN example's networks (examples/encrypted_cnn, made by its make_model.py): plain
prediction against torch, encrypted prediction against plain on the mockup and on a small insecure
"SEAL_CKKS" ring, saved models, encoders and data, and the deep network that only a bootstrappable
context can run.

The encrypted runs skip while the encrypted network reports its initialisation or prediction not
implemented."""
import importlib.util
import os
import pathlib
import resource
import shutil
import subprocess
import sys

import numpy
import pytest

import pyorvane as pv
from conftest import (SEAL, encrypted_network_pending, measures_process_memory, run_resident_peak_child, seal_only,
                      under_memory_limit)
from predict_flow import encrypted_inputs, encrypted_on_profile, predicted

pytestmark = pytest.mark.usefixtures("cost_file")

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "encrypted_cnn"
FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "nn"
# Mockup profiles are found for "SEAL_CKKS" at this slot count, then moved to the mockup.
MOCKUP_SLOTS = 4096
SEAL_SLOTS = 1024
TOO_DEEP = "Model's multiplication depth is too high for non-bootstrappable computation"


def example_module():
    """The example's run.py, whose bootstrappable mockup profile the deep network's test uses."""
    spec = importlib.util.spec_from_file_location("encrypted_cnn_run", EXAMPLE / "run.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def data():
    with numpy.load(EXAMPLE / "test_data.npz") as d:
        return {k: d[k] for k in d.files}


def images(data, n=None):
    """The first n test images as the networks take them: [n, 1, 28, 28] in [0, 1]."""
    return data["images"][:n].astype(numpy.float64).reshape(-1, 1, 28, 28) / 255


def plain_network(name):
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [str(EXAMPLE / name)])


@pytest.fixture(scope="module")
def cnn():
    return plain_network("cnn.onnx")


@pytest.fixture(scope="module")
def deep():
    return plain_network("deep_cnn.onnx")


def requirements(slots, batch_size, security=None):
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    if security is None:
        req.set_not_secure()
        req.set_fixed_num_slots(slots)
    else:
        req.set_security_level(security)
    req.optimize_for_batch_size(batch_size)
    return req


def mockup_profile(plain, batch_size):
    """The profile found for "SEAL_CKKS" at MOCKUP_SLOTS slots, moved to the mockup."""
    profile = pv.HeModel.compile(plain, requirements(MOCKUP_SLOTS, batch_size))
    assert profile is not None
    profile.set_not_secure_mockup()
    return profile


def encrypted_run(plain, profile, x):
    """Encrypts the network with the profile, predicts x encrypted and returns the model, its
    encoder, the encrypted input and the decrypted logits."""
    model, he = encrypted_on_profile(plain, profile)
    encoder = pv.ModelIoEncoder(model)
    inputs = encrypted_inputs(he, encoder, [x])
    return model, encoder, inputs, logits(model, encoder, inputs)


def logits(model, encoder, inputs):
    out = predicted(model, encoder, inputs)
    assert out.shape == (len(out), 10)
    return out


# ---------------------------------------------------------------- the committed files

# The deep network on fewer images: its plain run is slower.
@pytest.mark.parametrize("name, key, n", [("cnn.onnx", "logits", 1000), ("deep_cnn.onnx", "deep_logits", 200)])
def test_plain_prediction_equals_torch(data, name, key, n):
    plain = plain_network(name)
    assert type(plain) is pv.NeuralNetPlain
    (out,) = plain.predict([images(data, n)])
    assert out.shape == (n, 10)
    assert numpy.abs(out - data[key][:n]).max() < 1e-4
    assert numpy.array_equal(out.argmax(1), data[key][:n].argmax(1))


def test_committed_data(data):
    assert data["images"].shape == (1000, 28, 28) and data["images"].dtype == numpy.uint8
    assert data["labels"].shape == (1000,) and set(numpy.unique(data["labels"])) == set(range(10))
    # The trained network labels most images right; the deep one is untrained.
    assert numpy.mean(data["logits"].argmax(1) == data["labels"]) > 0.8
    assert "Expat" in (EXAMPLE / "FASHION_MNIST_LICENSE").read_text()


# ---------------------------------------------------------------- encrypted

def test_mockup_labels_and_logits_equal_plain(cnn, data):
    x = images(data, 64)
    (expected,) = cnn.predict([x])
    with encrypted_network_pending():
        profile = mockup_profile(cnn, 64)
        out = encrypted_run(cnn, profile, x)[3]
    assert numpy.array_equal(out.argmax(1), expected.argmax(1))
    assert numpy.abs(out - expected).max() < 1e-9


@seal_only
def test_insecure_seal_labels_equal_plain(cnn, data):
    x = images(data, 100)
    (expected,) = cnn.predict([x])
    top2 = numpy.sort(expected, axis=1)[:, -2:]
    x = x[top2[:, 1] - top2[:, 0] > 1e-3][:8]
    expected = expected[top2[:, 1] - top2[:, 0] > 1e-3][:8]
    with encrypted_network_pending():
        profile = pv.HeModel.compile(cnn, requirements(SEAL_SLOTS, 8))
        assert profile is not None and profile.get_context_name() == SEAL
        out = encrypted_run(cnn, profile, x)[3]
    assert numpy.array_equal(out.argmax(1), expected.argmax(1))
    assert numpy.abs(out - expected).max() < 1e-2


# Compiles cnn.onnx with plain weights for an insecure ring of argv[2] slots and the least CPU per
# image, encodes the weights, then encrypts a full batch of images alone. Prints one JSON line: what
# compile prices the encrypted inputs at and the peak resident memory the encryption added, in MiB.
INPUT_ENCRYPTION_CHILD = r"""
example, slots = sys.argv[1], int(sys.argv[2])
plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [example + "/cnn.onnx"])
req = pv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
req.set_not_secure()
req.set_fixed_num_slots(slots)
req.set_model_encrypted(False)
req.set_no_fixed_batch_size()
profile = pv.HeModel.compile(plain, req)
inputs = float(re.search(r"Estimated input memory: ([0-9.]+) MiB", str(profile)).group(1))
he = pv.HeModel.create_context(profile)
model = plain.get_empty_he_model(he)
model.encode(plain, profile)
encoder = pv.ModelIoEncoder(model)
x = np.random.default_rng(0).uniform(0, 1, [profile.get_optimal_batch_size(), 1, 28, 28])
data = pv.EncryptedData(he)
before = start_peak()
encoder.encode_encrypt(data, [x])
print(json.dumps({"inputs": inputs, "added": status("VmHWM:") - before}), flush=True)
"""


# A batch of images is 784 ciphertexts of one pixel of each image: the encryption holds them and, on
# each thread, the plaintext it encrypts now. Holding every plaintext until the last was encrypted
# added half the ciphertexts' size again (216 to 239 MiB against 147 on 1024 slots), which compile's
# estimate of the run does not hold. Besides the ciphertexts the encryption holds the batch as
# arrays of doubles (1024 images of 784 pixels, 6.3 MiB each: the caller's array converted, the
# batch cut from it, the batch in the layout's order and the reordering's copy): 171 MiB in all.
@measures_process_memory
@seal_only
@pytest.mark.parametrize("threads", [1, 3])
def test_encrypting_a_batch_adds_little_beyond_the_ciphertexts_compile_prices(threads):
    out = run_resident_peak_child(INPUT_ENCRYPTION_CHILD, [EXAMPLE, SEAL_SLOTS], threads)
    arrays = 4 * SEAL_SLOTS * 784 * 8 / 2**20
    assert out["added"] <= 1.05 * out["inputs"] + arrays, out


def test_saved_model_encoder_and_data_predict_alike(cnn, data):
    x = images(data, 8)
    with encrypted_network_pending():
        profile = mockup_profile(cnn, 8)
        model, encoder, inputs, out = encrypted_run(cnn, profile, x)
    he = model.get_he_context()
    loaded = pv.load_he_model(he, model.save_to_buffer())
    assert type(loaded) is pv.NeuralNet
    loaded_encoder = pv.load_io_encoder(he, encoder.save_to_buffer())
    loaded_inputs = loaded.load_encrypted_data(inputs.save_to_buffer())
    # Equal up to the summation order of parallel reductions (a run's threads may add in another
    # order); a weight or layout lost on the way would differ by far more.
    assert numpy.abs(logits(loaded, loaded_encoder, loaded_inputs) - out).max() < 1e-9


def test_a_saved_encoder_bounds_the_layers_after_loading(cnn, cnn_on_mockup, data):
    """The saved encoder held no plain copy of the network: loaded, it let images as stored (0-255)
    through, and their logits came back off by 7.4e10 with no error. Its saved
    form keeps the copy (the client's, who owns the model): loaded, it refuses them with the same text,
    and its fix, x / 255, gives torch's labels through it."""
    model, he, encoder = cnn_on_mockup
    loaded = pv.load_io_encoder(he, encoder.save_to_buffer())
    given = images(data, 8) * 255
    texts = []
    for e in (encoder, loaded):
        with pytest.raises(ValueError) as err:
            e.encode_encrypt(pv.EncryptedData(he), [given])
        texts.append(str(err.value))
    assert texts[0] == texts[1] and "To fit, scale the inputs to [0, 1]" in texts[0], texts
    out = logits(model, loaded, encrypted_inputs(he, loaded, [given / 255]))
    (expected,) = cnn.predict([given / 255])
    assert numpy.abs(out - expected).max() < 1e-6
    assert numpy.array_equal(out.argmax(1), data["logits"][:8].argmax(1))


def test_an_encoder_saved_by_an_earlier_build_loads_and_decrypts_as_before(cnn, data):
    """tests/fixtures/nn/saved_cnn_encoder.bin, saved before the encoder kept the plain network, loads
    on its saved context: it encrypts the images and reads the network's logits as it did (its check
    stays on the input values)."""
    he = pv.load_he_context((FIXTURES / "saved_cnn_encoder_context.bin").read_bytes())
    loaded = pv.load_io_encoder(he, (FIXTURES / "saved_cnn_encoder.bin").read_bytes())
    with encrypted_network_pending():
        model = cnn.get_empty_he_model(he)
        model.encode_encrypt(cnn, mockup_profile(cnn, 8))
    x = images(data, 8)
    out = logits(model, loaded, encrypted_inputs(he, loaded, [x]))
    (expected,) = cnn.predict([x])
    assert numpy.abs(out - expected).max() < 1e-6
    assert numpy.array_equal(out.argmax(1), data["logits"][:8].argmax(1))


def test_deep_network_runs_on_the_bootstrappable_mockup(cnn, deep, data):
    x = images(data, 8)
    (expected,) = deep.predict([x])
    with encrypted_network_pending():
        # No "SEAL_CKKS" chain is deep enough to price the deep network, so it takes the mode and
        # layout of the shallow network's insecure profile (same input, convolution first).
        found = pv.HeModel.compile(cnn, requirements(MOCKUP_SLOTS, 8))
        assert found is not None
        profile = example_module().bootstrappable_mockup_profile(found)
        out = encrypted_run(deep, profile, x)[3]
    assert numpy.array_equal(out.argmax(1), expected.argmax(1))
    assert numpy.abs(out - expected).max() < 1e-6


NO_PROFILE = ("Couldn't find any feasible HE profile. Consider using a different library, relaxing your security and "
              "precision requirements and/or simplifying your model.")
# (slots, security, the deepest ring searched and the depth it holds, the leading layers that fit
# there, the activations the advice keeps): the cause, 37 levels where no ring of SEAL_CKKS holds
# them, was stated only among the reasons printed after the opening, and with no fix on the insecure
# ring of the example's last step; then in levels only, not in the network's layers. More slots
# were offered on the insecure ring, where the larger rings hold 24 levels too.
DEEP_ROWS = [
    (None, 128, "(with 16384 slots, security level 128, fractional precision 36 and integer precision 10)", 21, 14,
     6),
    (4096, None, "(with 4096 slots, security level 0, fractional precision 36 and integer precision 10)", 24, 16, 7),
]


@pytest.mark.parametrize("slots, security, ring, held, fit, keep", DEEP_ROWS,
                         ids=["secure", "insecure_4096_slots"])
def test_deep_network_does_not_fit_a_seal_context_and_the_cause_follows_the_opening(deep, capfd, slots, security, ring,
                                                                                     held, fit, keep):
    with encrypted_network_pending():
        assert pv.HeModel.compile(deep, requirements(slots, 1, security=security)) is None
    out = capfd.readouterr().out
    assert TOO_DEEP in out
    lines = out.splitlines()
    start = lines.index(NO_PROFILE)
    assert lines[start + 1] == (
        f"The model uses 37 multiplication levels, while the deepest ring searched {ring} holds {held}, and SEAL_CKKS "
        f"does not bootstrap. Make the model shallower (at most {held} levels: fewer layers, or activations of lower "
        f"degree). Its 26 layers use 37 levels: 12 Convolution layers 1 level each, 12 activations "
        f"(Polynomial) 2 levels each, 1 Flatten layer 0 levels, 1 Fully_Connected layer 1 level. The {held} levels "
        f"hold its first {fit} (layers 1 to {fit}, {fit // 2} activations); layer {fit + 1} (Convolution "
        f"/blocks/blocks.{fit}/Conv) would end at level {held + 1}. To fit, keep at most {keep} of its 12 "
        f"activations: drop {12 - keep}, each with the layers between it and the activation before (3 levels a "
        f"block), and the network uses at most {3 * keep + 1} levels.")
    # The reasons that follow agree: the ring named holds that depth.
    assert f"{ring}. Maximal depth feasible for SEAL_CKKS is {held}" in out


# ---------------------------------------------------------------- the example copied elsewhere

# Runs the copied run.py's main() with its two runs replaced by the cheapest call that needs the
# library's resources: compiling the latency profile prices it with the cost file.
COPIED_MAIN = """
import sys
sys.argv = ["run.py", "--images", "2"]
import run
import pyorvane as pv

def cheap_cnn(x, labels, torch_logits, latency_images):
    profile = pv.HeModel.compile(run.plain_network("cnn.onnx"), run.seal_requirements(batch_size=1))
    print("latency profile:", profile is not None, x.shape)
    return 0

run.run_cnn = cheap_cnn
run.run_deep = lambda x, labels, alone: 0
run.main()
"""


def run_module():
    spec = importlib.util.spec_from_file_location("encrypted_cnn_run", EXAMPLE / "run.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_module_needs():
    """The text run.py prints before its first step, for the threads of a run in this environment."""
    module = run_module()
    return module.needs(module.run_threads())


# The memory note's figures were measured on 8 threads: it said "On 8 threads ..." as though of this run
# whatever its threads. It says the figures' threads and this run's (OMP_NUM_THREADS, else the cores).
@pytest.mark.parametrize("given, threads", [("3", 3), ("8", 8), ("1", 1), ("4,2", 4), ("", None)],
                         ids=["3", "8", "1", "nested", "unset"])
def test_the_memory_note_says_the_threads_it_was_measured_on_and_this_runs(monkeypatch, given, threads):
    module = run_module()
    if given:
        monkeypatch.setenv("OMP_NUM_THREADS", given)
    else:
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
        threads = len(os.sched_getaffinity(0))
    assert module.run_threads() == threads
    text = module.needs(module.run_threads())
    assert "Measured on 8 threads (each thread holds work buffers of its own" in text, text
    assert "On 8 threads the whole run fits a 6 GiB limit." in text, text
    if threads == 8:
        assert "this run uses 8 threads too)" in text, text
    else:
        assert f"this run uses {threads} thread{'s' if threads > 1 else ''}: its figures differ" in text, text


def test_a_copy_of_the_example_runs_without_an_environment_variable(tmp_path):
    copy = tmp_path / "elsewhere" / "encrypted_cnn"
    shutil.copytree(EXAMPLE, copy)
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_RESOURCES_DIR"}
    env["PYTHONPATH"] = str(pathlib.Path(pv.__file__).resolve().parents[1])
    done = subprocess.run([sys.executable, "-c", COPIED_MAIN], cwd=copy, env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    # What the run needs comes first, before any step.
    assert done.stdout.startswith(run_module_needs() + "\nlatency profile: True (2, 1, 28, 28)\n"), done.stdout
    assert "ORVANE_RESOURCES_DIR" not in done.stdout + done.stderr


# Runs the copied run.py's deep step alone (its shallow steps replaced by nothing) in a process whose
# address space leaves too little room for the insecure profile that lends the deep network its layout.
DEEP_STEP_MAIN = """
import sys
sys.argv = ["run.py"]
import run
run.run_cnn = lambda x, labels, torch_logits, latency_images: 0
run.main()
"""
DEEP_STEP_LIMIT_MIB = 1000


@under_memory_limit
def test_the_deep_step_refused_for_memory_names_what_is_held_and_needed(tmp_path):
    copy = tmp_path / "encrypted_cnn"
    shutil.copytree(EXAMPLE, copy)
    # Eight threads whatever the machine's cores: each thread's stack and arena are part of what the
    # limit must hold, and on two cores the deep step fitted where the test expects its refusal.
    env = {"PYTHONPATH": str(pathlib.Path(pv.__file__).resolve().parents[1]), "PATH": os.environ.get("PATH", ""),
           "OMP_NUM_THREADS": "8"}
    limit = DEEP_STEP_LIMIT_MIB << 20
    done = subprocess.run([sys.executable, "-c", DEEP_STEP_MAIN], cwd=copy, env=env, capture_output=True, text=True,
                          timeout=300, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    assert done.returncode == 1, done.stdout + done.stderr
    refusal = done.stderr.strip().splitlines()[-1]
    # The cause itself (what the run needs, what the process holds under which limit) and the fix, not
    # a pointer to an earlier block of compile's text.
    assert refusal.startswith("deep_cnn.onnx: not run: the insecure profile of cnn.onnx"), refusal
    for part in ("MiB of run memory with its best layout, and no layout fits in what this process may use now", "this process maps",
                 f"under its limit of {DEEP_STEP_LIMIT_MIB} MiB", "run.py --deep-only"):
        assert part in refusal, refusal
    # Through a pipe, the script's lines and compile's reasons keep their order.
    out = done.stdout
    assert out.index("deep_cnn.onnx: compiling") < out.index("Couldn't find any feasible HE profile"), out


# ---------------------------------------------------------------- values beyond the integer range

@pytest.fixture(scope="module")
def cnn_on_mockup(cnn):
    """The CNN encrypted on the mockup for batches of 8 images (integer_part_precision 10: 512 after
    the last layer), and its encoder."""
    with encrypted_network_pending():
        model, he = encrypted_on_profile(cnn, mockup_profile(cnn, 8))
    return model, he, pv.ModelIoEncoder(model)


def scale_for_logits(cnn, x, target):
    """The factor s for which the plain network's largest logit on x * s is target (bisection)."""
    lo, hi = 0.0, 255.0
    for _ in range(60):
        mid = (lo + hi) / 2
        (out,) = cnn.predict([x * mid])
        lo, hi = (mid, hi) if numpy.abs(out).max() < target else (lo, mid)
    return lo


@pytest.mark.parametrize("case, refused", [("images as stored, 0-255", True), ("largest logit 0.9 x 512", False),
                                           ("largest logit 1.1 x 512", True)])
def test_images_whose_logits_leave_the_integer_range_are_refused_with_a_fix_that_works(cnn, cnn_on_mockup, data, case,
                                                                                      refused):
    """Fashion-MNIST images as stored (0-255) passed the input check (255 < 2^10) and came back with
    logits off by 7.4e10, 1 label of 8 right. The encoder now runs the plain twin on the images and
    refuses them when a layer's value leaves what the context holds there, naming the layer, the value
    and the fix; x / 255, the fix named, gives torch's labels. Near the edge: images scaled so that the
    largest logit lies at 0.9 x 512 are accepted and equal the plain network; at 1.1 x 512, refused."""
    model, he, encoder = cnn_on_mockup
    x = images(data, 8)
    if case.startswith("images"):
        given = x * 255
    else:
        given = x * scale_for_logits(cnn, x, float(case.split()[2]) * 512)
    (expected,) = cnn.predict([given])
    if refused:
        with pytest.raises(ValueError) as err:
            encoder.encode_encrypt(pv.EncryptedData(he), [given])
        text = str(err.value)
        assert text.startswith("ModelIoEncoder.encode_encrypt: input 0: on these inputs the Fully_Connected (/fc2/Gemm) "
                               "layer computes %.6g, which reaches 512, the largest value the context holds there"
                               % numpy.abs(expected).max()), text
        if case.startswith("images"):
            assert "To fit, scale the inputs to [0, 1] (images stored as 0-255: x / 255)" in text, text
            given = given / 255
            (expected,) = cnn.predict([given])
        else:
            return
    inputs = encrypted_inputs(he, encoder, [given])
    out = logits(model, encoder, inputs)
    assert numpy.abs(out - expected).max() < 1e-6 * max(1.0, numpy.abs(expected).max())
    if case.startswith("images"):
        assert numpy.array_equal(out.argmax(1), data["logits"][:8].argmax(1))
