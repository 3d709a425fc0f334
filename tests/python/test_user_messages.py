"""Refusals a Python user meets, read as such: one row per case, the exception type, the words
that must be there (the argument or key, the value, the fix) and no C++ name, implementation
class or source path in the text."""
import json
import pathlib

import numpy as np
import pytest

import pyorvane as pv
from conftest import MOCKUP

pytestmark = pytest.mark.usefixtures("cost_file")

CLASSICAL = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "classical"
FORBIDDEN = ["::", "Impl", ".cpp", ".h:", "Assertion", "basic_extents"]


def lr_file(tmp_path, document):
    path = tmp_path / "lr.json"
    path.write_text(json.dumps(document))
    return lambda: pv.LogisticRegressionPlain().init_from_files(pv.PlainModelHyperParams(), [str(path)])


def lr_plain(tmp_path):
    return pv.PlainModel.create(pv.PlainModelHyperParams(),
                                [lr_file_path(tmp_path, {"coef_": [[1.0, 2.0, 3.0]], "intercept_": [0.5]})])


def lr_file_path(tmp_path, document):
    path = tmp_path / "plain.json"
    path.write_text(json.dumps(document))
    return str(path)


def kmeans_encoder_with(value, reshape=lambda samples: samples):
    """Encrypts the k-means fixture's samples with sample 2, feature 0 set to value, reshaped."""
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(CLASSICAL / "kmeans" / "centroids.csv")])
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(4)
    profile = pv.HeModel.compile(plain, req)
    profile.set_not_secure_mockup()
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    samples = np.loadtxt(CLASSICAL / "kmeans" / "samples.csv", delimiter=",", ndmin=2)[:4].copy()
    samples[2, 0] = value
    return lambda: pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [reshape(samples)])


def mockup_context():
    return pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 6, 40, 20))


def level_short():
    he = mockup_context()
    shape = pv.TTShape([1, 16])
    shape.set_original_sizes([4, 16])
    x = pv.TTEncoder(he).encode_encrypt(shape, np.full((4, 16), 0.5), 1)
    return lambda: x.multiply_over_dim(0)


def tt_encode(values):
    he = mockup_context()
    return lambda: pv.TTEncoder(he).encode_encrypt(pv.TTShape([4, 4]), values)


# (case, the call maker (given tmp_path), the exception type, the words the text must hold)
ROWS = [
    ("logistic regression json without intercept_",
     lambda t: lr_file(t, {"coef_": [[1, 2]]}), (RuntimeError, ValueError),
     ['"intercept_"', "m.intercept_", "beside its coef_"]),
    ("intercept_ written as text", lambda t: lr_file(t, {"coef_": [[1, 2]], "intercept_": "0.5"}),
     (RuntimeError, ValueError), ['"intercept_" holds the text "0.5"', "without quotes"]),
    ("a weight written as text", lambda t: lr_file(t, {"coef_": [[1, "0.5"]], "intercept_": [0.1]}),
     (RuntimeError, ValueError), ['"coef_"[0][1] holds the text "0.5"', "without quotes"]),
    ("an array of text to encrypt", lambda t: tt_encode(np.array([["0.5"] * 4] * 4)), ValueError,
     ["'0.5'", "flat index 0", "<U3", "np.asarray(x, dtype=float)"]),
    ("a list holding text to encrypt", lambda t: tt_encode([[0.5] * 4] * 3 + [[0.5, 0.5, "1", 0.5]]), ValueError,
     ["'1'", "[3][2]", "not strings"]),
    ("text to predict", lambda t: (lambda m=lr_plain(t): m.predict([[["0.5", "1", "2"]]])), ValueError,
     ["'0.5'", "[0][0]", "not strings"]),
    ("a 1-D x to predict", lambda t: (lambda m=lr_plain(t): m.predict([np.ones(3)])), ValueError,
     ["shape [3]", "[samples, 3]", "x.reshape(1, -1) for one sample", "x.reshape(-1, 1) for one feature"]),
    ("one level short", lambda t: level_short(), ValueError,
     ["CTileTensor.multiply_over_dim needs 2 levels", "chain index 1", "larger multiplication depth"]),
    ("an empty tile", lambda t: (lambda he=mockup_context(): pv.CTile(he).square()), ValueError,
     ["CTile.square", "the tile is empty", "Encoder.encode_encrypt"]),
    ("a sample that cannot be encrypted", lambda t: kmeans_encoder_with(np.nan), ValueError,
     ["ModelIoEncoder.encode_encrypt", "input 0, sample 2", "nan"]),
    ("no sample to encrypt", lambda t: kmeans_encoder_with(0.5, lambda x: x[:0]), ValueError,
     ["ModelIoEncoder.encode_encrypt", "input 0 has shape (0, ", "give at least one"]),
    ("a feature missing", lambda t: kmeans_encoder_with(0.5, lambda x: x[:, 1:]), ValueError,
     ["The input has shape [4,", "where the model expects [samples,", "the same features"]),
    ("complex values to encrypt", lambda t: kmeans_encoder_with(0.5, lambda x: x + 1j), ValueError,
     ["dtype complex128", "imaginary parts would be dropped", "x.real"]),
    ("a function the backend lacks",
     lambda t: (lambda he=mockup_context(): pv.NativeFunctionEvaluator(he).power_in_place(
         pv.Encoder(he).encode_encrypt(np.ones(16)), 2)), RuntimeError,
     ["NativeFunctionEvaluator.power_in_place", "TTFunctionEvaluator.pow_in_place"]),
]


@pytest.mark.parametrize("case, make, error, words", ROWS, ids=[r[0] for r in ROWS])
def test_a_refusal_names_the_argument_the_value_and_the_fix(tmp_path, case, make, error, words):
    call = make(tmp_path)
    with pytest.raises(error) as info:
        call()
    text = str(info.value)
    for word in words:
        assert word in text, (word, text)
    for word in FORBIDDEN:
        assert word not in text, (word, text)


def test_numbers_still_convert_as_before(tmp_path):
    """Integers, float32 and nested lists of numbers are taken as they were; file names still
    reach the readers that take them."""
    plain = lr_plain(tmp_path)
    expected = plain.predict([np.ones((2, 3))])[0]
    for x in ([[1, 1, 1], [1, 1, 1]], np.ones((2, 3), dtype=np.float32), np.ones((2, 3), dtype=np.int64)):
        np.testing.assert_array_equal(plain.predict([x])[0], expected)
    one_feature = lr_file_path(tmp_path, {"coef_": [[1]], "intercept_": 0})
    assert pv.PlainModel.create(pv.PlainModelHyperParams(), [one_feature]) is not None
