"""Where the library writes while it reads a model given as bytes, as a service receives it: nothing
into the working folder, whatever that folder holds or allows (a planted link, a folder of another
owner under the name the library once used, a folder nobody may write), and nothing left in the
system's temporary folder, also when the load fails half-way."""
import io
import os

import numpy as np
import pytest

import pyorvane as pv

from conftest import NN_FIXTURES

h5py = pytest.importorskip("h5py", reason="python3-h5py writes the weights")

# A fixed modification time: a folder in which anything is made or removed gets a new one.
OLD = 1_000_000_000 * 10**9


def weights_h5():
    """The HDF5 weights of a logistic regression of three features, as bytes."""
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        f["weights"] = np.array([[0.5, -0.25, 1.0]])
        f["bias"] = np.array([[0.1]])
    return buf.getvalue()


def network():
    """A network's JSON architecture and HDF5 weights, as bytes."""
    return [(NN_FIXTURES / "seq_cnn.json").read_bytes(), (NN_FIXTURES / "seq_cnn.h5").read_bytes()]


# (the model's bytes, their names, its class, the message of its HDF5 weights cut short)
MODELS = {
    "logistic regression": (lambda: [weights_h5()], ["m.h5"], pv.LogisticRegressionPlain,
                            r"\nReading HDF5 from input stream failed: the stream: truncated file"),
    "network": (network, ["m.json", "m.h5"], pv.NeuralNetPlain,
                "Neural network loading weights from HDF5 failed: Reading HDF5 from input stream failed: the stream: "
                "truncated file"),
}


def planted_link(work, outside):
    (outside / "target").mkdir()
    (work / "orvane_tmp").symlink_to(outside / "target")
    return [outside / "target"]


def other_owner(work, outside):
    folder = work / "orvane_tmp"
    folder.mkdir()
    folder.chmod(0o777)
    try:
        os.chown(folder, 4242, 4242)
    except PermissionError:
        pytest.skip("a folder of another owner needs root to be made")
    return [folder]


# (working folder, what is planted in it (returns more folders to watch), the bytes cut short)
CASES = {
    "empty working folder": ("work", None, False),
    "planted link": ("work", planted_link, False),
    "folder of another owner": ("work", other_owner, False),
    "unwritable working folder": ("/proc", None, False),  # not writable, even by root
    "exception mid-load": ("work", None, True),
}


def state(folder):
    """Every entry below folder, with its modification time and the folder's own."""
    res = {".": os.lstat(folder).st_mtime_ns}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            res[os.path.relpath(path, folder)] = os.lstat(path).st_mtime_ns
    return res


@pytest.mark.parametrize("model", list(MODELS))
@pytest.mark.parametrize("case", list(CASES))
def test_a_model_given_as_bytes_writes_no_file(tmp_path, monkeypatch, case, model):
    where, plant, cut = CASES[case]
    make, names, cls, truncated = MODELS[model]
    system = tmp_path / "system_tmp"
    system.mkdir()
    monkeypatch.delenv("ORVANE_TEMP_DIR", raising=False)
    monkeypatch.setenv("TMPDIR", str(system))
    work = tmp_path / "work" if where == "work" else where
    watched = [system]
    if where == "work":
        work.mkdir()
        outside = tmp_path / "outside"
        outside.mkdir()
        watched += [work] + (plant(work, outside) if plant else [])
    for folder in watched:
        os.utime(folder, ns=(OLD, OLD))
    before = {str(folder): state(folder) for folder in watched}
    monkeypatch.chdir(work)

    data = make()
    if cut:
        data[-1] = data[-1][:len(data[-1]) // 2]
        with pytest.raises(RuntimeError, match=truncated) as e:
            pv.PlainModel.create(pv.PlainModelHyperParams(), data, names)
        assert "temporary" not in str(e.value)
    else:
        plain = pv.PlainModel.create(pv.PlainModelHyperParams(), data, names)
        assert isinstance(plain, cls)
    assert {str(folder): state(folder) for folder in watched} == before
