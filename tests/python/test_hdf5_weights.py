"""HDF5 weight files with a NaN or an infinity, written with h5py: every model that takes its
weights from HDF5 (logistic regression, a network from a JSON architecture and HDF5 weights) refuses
them, naming the data set and the element, where it used to predict NaN."""
import pathlib
import shutil

import h5py
import numpy as np
import pytest

import pyorvane as pv

ROOT = pathlib.Path(__file__).resolve().parents[2]
NN = ROOT / "tests" / "fixtures" / "nn"


def logistic_regression_file(folder, weights, bias):
    path = folder / "m.h5"
    with h5py.File(path, "w") as f:
        f["weights"] = np.array([weights], dtype=float)
        f["bias"] = np.array([[bias]], dtype=float)
    return [str(path)]


def network_files(folder, data_set, index, value):
    """The fixture seq_cnn (JSON architecture, HDF5 weights) with one value replaced."""
    shutil.copy(NN / "seq_cnn.json", folder / "m.json")
    shutil.copy(NN / "seq_cnn.h5", folder / "m.h5")
    with h5py.File(folder / "m.h5", "r+") as f:
        values = f[data_set][...]
        values[index] = value
        f[data_set][...] = values
    return [str(folder / "m.json"), str(folder / "m.h5")]


# (case, model class, files maker, data set, element as the message writes it, value as it writes it)
CASES = [
    ("lr weight nan", pv.LogisticRegressionPlain, lambda d: logistic_regression_file(d, [1.0, 2.0, np.nan], 0.5),
     "weights", "0, 2", "nan"),
    ("lr weight inf", pv.LogisticRegressionPlain, lambda d: logistic_regression_file(d, [np.inf, 2.0], 0.5),
     "weights", "0, 0", "inf"),
    ("lr bias nan", pv.LogisticRegressionPlain, lambda d: logistic_regression_file(d, [1.0, 2.0], np.nan), "bias",
     "0, 0", "nan"),
    ("lr bias -inf", pv.LogisticRegressionPlain, lambda d: logistic_regression_file(d, [1.0, 2.0], -np.inf), "bias",
     "0, 0", "-inf"),
    ("network kernel nan", pv.NeuralNetPlain,
     lambda d: network_files(d, "conv2/conv2/kernel:0", (1, 2, 0, 3), np.nan), "conv2/conv2/kernel:0", "1, 2, 0, 3",
     "nan"),
    ("network bias inf", pv.NeuralNetPlain, lambda d: network_files(d, "dense/dense/bias:0", 4, np.inf),
     "dense/dense/bias:0", "4", "inf"),
]


@pytest.mark.parametrize("model,files,data_set,element,value", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_non_finite_weight_is_refused_with_its_data_set(tmp_path, model, files, data_set, element, value):
    paths = files(tmp_path)
    expected = "Reading HDF5 data failed, non-finite value under path: %s in file %s (element [%s] is %s)" % (
        data_set, paths[-1], element, value)
    plain = model()
    with pytest.raises(ValueError) as refused:
        plain.init_from_files(pv.PlainModelHyperParams(), paths)
    assert str(refused.value) == expected
    # The factory tells every model type's reason, this one among them.
    with pytest.raises(RuntimeError) as refused:
        pv.PlainModel.create(pv.PlainModelHyperParams(), paths)
    assert "(%s) ***\n%s" % (model.__name__, expected) in str(refused.value)


def test_the_same_files_with_finite_values_are_read(tmp_path):
    lr = pv.PlainModel.create(pv.PlainModelHyperParams(), logistic_regression_file(tmp_path, [1.0, 2.0], 0.5))
    assert type(lr) is pv.LogisticRegressionPlain
    np.testing.assert_array_equal(lr.get_weights().ravel(), [1.0, 2.0])
    network = tmp_path / "network"
    network.mkdir()
    net = pv.PlainModel.create(pv.PlainModelHyperParams(), network_files(network, "dense/dense/bias:0", 4, 0.25))
    (out,) = net.predict([np.zeros((1, 8, 8, 2))])
    assert out.shape == (1, 5) and np.all(np.isfinite(out))
