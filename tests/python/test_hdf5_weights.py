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
    # An HDF5 file alone is read by two model types that no key tells apart: the factory tells each
    # one's reason, this one among them; a network's architecture marks it, and its reason is the answer.
    with pytest.raises(RuntimeError) as refused:
        pv.PlainModel.create(pv.PlainModelHyperParams(), paths)
    family = {"LogisticRegressionPlain": "logistic or linear regression", "NeuralNetPlain": "neural network"}
    if len(paths) == 1:
        assert "*** %s ***\n%s" % (family[model.__name__], expected) in str(refused.value)
    else:
        assert str(refused.value) == expected


def test_the_same_files_with_finite_values_are_read(tmp_path):
    lr = pv.PlainModel.create(pv.PlainModelHyperParams(), logistic_regression_file(tmp_path, [1.0, 2.0], 0.5))
    assert type(lr) is pv.LogisticRegressionPlain
    np.testing.assert_array_equal(lr.get_weights().ravel(), [1.0, 2.0])
    network = tmp_path / "network"
    network.mkdir()
    net = pv.PlainModel.create(pv.PlainModelHyperParams(), network_files(network, "dense/dense/bias:0", 4, 0.25))
    (out,) = net.predict([np.zeros((1, 8, 8, 2))])
    assert out.shape == (1, 5) and np.all(np.isfinite(out))


DAMAGED_FIX = (": the file is damaged (its bytes are not those its writer saved): give an undamaged copy of it, or "
               "save the weights again")
MISSING_FIX = (': LogisticRegressionPlain reads its weights from the data sets "weights" (1 x the number of '
               'features) and "bias" (1 x 1) of an HDF5 file: give the file the logistic regression\'s weights were '
               'saved to')


def other_data_sets(folder):
    """An HDF5 file of another kind: one data set, "chunk"."""
    with h5py.File(folder / "m.h5", "w") as f:
        f["chunk"] = np.ones((4, 4))
    return (folder / "m.h5").read_bytes()


def weights_without_bias(folder):
    with h5py.File(folder / "m.h5", "w") as f:
        f["weights"] = np.ones((1, 3))
    return (folder / "m.h5").read_bytes()


# (case, the file's bytes, the refusal after "Reading HDF5 data failed, " with {at} where the data set
# is named, and its exception type): a damaged file says to give another copy or save again, a file
# of other data sets says which ones a logistic regression reads.
LR_FILE_CASES = [
    ("damaged compact storage", lambda d: (ROOT / "tests" / "fixtures" / "hdf5" / "lr_weights_crash.h5").read_bytes(),
     "damaged compact storage under path: weights{at} (0 bytes stored for 24 expected)" + DAMAGED_FIX, RuntimeError),
    ("another model's file", other_data_sets, "missing object under path: weights{at}" + MISSING_FIX, ValueError),
    ("no bias", weights_without_bias, "missing object under path: bias{at}" + MISSING_FIX, ValueError),
]


@pytest.mark.parametrize("content,reason,error", [c[1:] for c in LR_FILE_CASES], ids=[c[0] for c in LR_FILE_CASES])
def test_a_logistic_regression_weight_file_that_is_damaged_or_of_other_data_says_what_to_give(tmp_path, content, reason,
                                                                                               error):
    data = content(tmp_path)
    path = tmp_path / "w.h5"
    path.write_bytes(data)
    # A buffer names no file; a file is named with the data set.
    plain = pv.LogisticRegressionPlain()
    with pytest.raises(error) as refused:
        plain.init(pv.PlainModelHyperParams(), [data], ["m.h5"])
    assert str(refused.value) == "Reading HDF5 data failed, " + reason.format(at="")
    assert plain.get_weights().size == 0
    expected = "Reading HDF5 data failed, " + reason.format(at=" in file %s" % path)
    with pytest.raises(error) as refused:
        pv.LogisticRegressionPlain().init_from_files(pv.PlainModelHyperParams(), [str(path)])
    assert str(refused.value) == expected
    with pytest.raises(RuntimeError) as refused:
        pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)])
    assert "*** logistic or linear regression ***\n" + expected in str(refused.value)
