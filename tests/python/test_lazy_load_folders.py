"""Lazy loading as workers of one service run it: a lazy-load folder belongs to one process. A
second process that initialises a model with the same folder is refused there, naming the folder
and the process that holds it, and removes nothing; the first still predicts from its files. A
worker killed after initialising leaves its weight files, which the next process that takes the
folder removes; a worker that ends normally leaves the folder as it found it. Families other than
neural networks are refused a lazy mode at compile, saying so."""
import gc
import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import pyorvane as pv

from conftest import NN_FIXTURES, SEAL, nn_fixture_tensor, seal_only

pytestmark = [seal_only, pytest.mark.usefixtures("cost_file")]

# A worker: compiles the network with lazy loading into the folder, initialises it, says "ready"
# (or "refused: <message>"), waits for a line, predicts and prints its largest error.
WORKER = f"""
import sys
import numpy as np
import pyorvane as pv
from onnx import load_tensor, numpy_helper
net = {str(NN_FIXTURES / "mlp_square.onnx")!r}
x = numpy_helper.to_array(load_tensor({str(NN_FIXTURES / "mlp_square_input.pb")!r}))[:1]
expected = numpy_helper.to_array(load_tensor({str(NN_FIXTURES / "mlp_square_output.pb")!r}))[:1]
plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [net])
req = pv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
req.set_not_secure()
req.set_fixed_num_slots(1024)
req.optimize_for_batch_size(1)
req.set_lazy_mode(pv.LazyMode.LAZY_LOADING, sys.argv[1])
profile = pv.HeModel.compile(plain, req)
he = pv.HeModel.create_context(profile)
model = plain.get_empty_he_model(he)
try:
    model.encode_encrypt(plain, profile)
except RuntimeError as e:
    print("refused:", e, flush=True)
    sys.exit(0)
print("ready", flush=True)
sys.stdin.readline()
encoder = pv.ModelIoEncoder(model)
data, res = pv.EncryptedData(he), pv.EncryptedData(he)
encoder.encode_encrypt(data, [x])
model.predict(res, data)
print("error", float(np.abs(encoder.decrypt_decode_output(res) - expected).max()), flush=True)
"""


def start(folder):
    return subprocess.Popen([sys.executable, "-c", WORKER, str(folder)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def weight_files(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("layer_id_"))


def test_one_folder_belongs_to_one_process(tmp_path):
    folder = tmp_path / "weights"
    first = start(folder)
    assert first.stdout.readline() == "ready\n", first.stderr.read()
    files = weight_files(folder)
    assert files
    stamps = {name: os.stat(folder / name).st_mtime_ns for name in files}

    second = start(folder)
    out, err = second.communicate(timeout=300)
    assert second.returncode == 0, err
    assert out == (f"refused: Lazy-load directory {folder} is used by process {first.pid} (uid {os.geteuid()}): a "
                   "lazy-load directory belongs to one process; give each process a directory of its own\n")
    assert {name: os.stat(folder / name).st_mtime_ns for name in weight_files(folder)} == stamps

    out, err = first.communicate("\n", timeout=300)
    assert first.returncode == 0, err
    assert float(out.split()[-1]) < 1e-2
    assert os.listdir(folder) == []


def test_a_killed_worker_leaves_files_the_next_one_clears(tmp_path):
    folder = tmp_path / "weights"
    killed = start(folder)
    assert killed.stdout.readline() == "ready\n", killed.stderr.read()
    left = weight_files(folder)
    killed.send_signal(signal.SIGTERM)
    killed.wait(timeout=60)
    assert weight_files(folder) == left and left

    nextone = start(folder)
    assert nextone.stdout.readline() == "ready\n", nextone.stderr.read()
    out, err = nextone.communicate("\n", timeout=300)
    assert nextone.returncode == 0, err
    assert float(out.split()[-1]) < 1e-2
    assert os.listdir(folder) == []


def test_families_without_a_lazy_mode_are_refused_at_compile(tmp_path):
    path = tmp_path / "lr.json"
    path.write_text(json.dumps({"coef_": [[0.5, -0.25, 1.0]], "intercept_": [0.1]}))
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)])
    for mode, name in ((pv.LazyMode.LAZY_LOADING, "lazy loading"), (pv.LazyMode.LAZY_ENCODING, "lazy encoding")):
        req = pv.HeRunRequirements()
        req.set_he_context_options([SEAL])
        req.set_not_secure()
        req.set_lazy_mode(mode, str(tmp_path / "weights"))
        with pytest.raises(ValueError) as e:
            pv.HeModel.compile(plain, req)
        assert str(e.value) == (f"LogisticRegression takes no lazy mode ({name} was asked): lazy encoding and lazy "
                                "loading of the weights apply to neural networks only; set the lazy mode to NONE in "
                                "the run requirements (set_lazy_mode(LazyMode.NONE))")
    assert not (tmp_path / "weights").exists()
    doc = " ".join(pv.HeRunRequirements.set_lazy_mode.__doc__.split())
    for said in ("Only neural networks", "belongs to one process", "A process killed before that"):
        assert said in doc
    assert "takes no lazy mode" in " ".join(pv.HeModel.compile.__doc__.split(":raises ValueError:")[1].split())


def lazy_network(folder):
    """The WORKER's network, initialised in this process with lazy loading into folder."""
    from onnx import load_tensor, numpy_helper
    x = numpy_helper.to_array(load_tensor(str(NN_FIXTURES / "mlp_square_input.pb")))[:1]
    expected = numpy_helper.to_array(load_tensor(str(NN_FIXTURES / "mlp_square_output.pb")))[:1]
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(NN_FIXTURES / "mlp_square.onnx")])
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.set_fixed_num_slots(1024)
    req.optimize_for_batch_size(1)
    req.set_lazy_mode(pv.LazyMode.LAZY_LOADING, str(folder))
    profile = pv.HeModel.compile(plain, req)
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)

    def error():
        encoder = pv.ModelIoEncoder(model)
        data, res = pv.EncryptedData(he), pv.EncryptedData(he)
        encoder.encode_encrypt(data, [x])
        model.predict(res, data)
        return float(np.abs(encoder.decrypt_decode_output(res) - expected).max())
    return model, error


def test_the_folder_taken_stays_the_one_used(tmp_path, monkeypatch):
    # A relative folder is the one it named at initialisation: after the working folder changes
    # (to where another folder of that name holds its own files) and after a fork, whose child
    # ends with its copy of the model, the network still predicts from its files, and its release
    # removes those alone.
    (tmp_path / "first").mkdir()
    other = tmp_path / "second" / "weights"
    other.mkdir(parents=True)
    (other / "layer_id_1_weight_id_0").write_text("another process's")
    monkeypatch.chdir(tmp_path / "first")
    model, error = lazy_network("weights")
    files = weight_files(tmp_path / "first" / "weights")
    assert files
    monkeypatch.chdir(tmp_path / "second")
    pid = os.fork()
    if pid == 0:
        del model, error
        gc.collect()
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    assert weight_files(tmp_path / "first" / "weights") == files
    assert error() < 1e-2
    del model, error
    gc.collect()
    assert os.listdir(tmp_path / "first" / "weights") == []
    assert weight_files(other) == ["layer_id_1_weight_id_0"]
