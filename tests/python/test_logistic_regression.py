"""Logistic and linear regression from Python: the LogisticRegression and LogisticRegressionPlain
classes on the committed fixture of tests/fixtures/classical/logistic_regression (scikit-learn's
model), compiled, encrypted, predicting and decrypted against the plain model, saved and loaded; and
LinearRegressionEstimator fitting a line in closed form under encryption."""
import gc
import json
import pathlib
import re

import numpy
import numpy as np
import pytest

import pyorvane as pv
from conftest import encrypted_on_insecure_seal, encrypted_on_profile

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURE = ROOT / "tests" / "fixtures" / "classical" / "logistic_regression"
MOCKUP = "Mockup_Mockup"

needs_he_model_methods = pytest.mark.skipif(not hasattr(pv.HeModel, "encode_encrypt"),
                                            reason="the HeModel methods are not bound in this build")


@pytest.fixture(scope="module")
def reference():
    with open(FIXTURE / "reference.json") as f:
        ref = json.load(f)
    return numpy.array(ref["x"]), ref


@pytest.fixture(scope="module", autouse=True)
def resources():
    """The repository's cost file prices the "SEAL_CKKS" profiles."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(ROOT / "resources"))
        yield


def plain_from_fixture(name="logistic_regression.json", activation=pv.LRActivation.NONE):
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = activation
    return pv.PlainModel.create(hp, [(FIXTURE / name).read_bytes()], [name])


def plain_predict(plain, x):
    (out,) = plain.predict([numpy.asarray(x, dtype=float)])
    return out


# ---------------------------------------------------------------- classes

def test_classes_and_registration_order(mockup):
    assert issubclass(pv.LogisticRegression, pv.HeModel)
    assert issubclass(pv.LogisticRegressionPlain, pv.PlainModel)
    assert issubclass(pv.LinearRegressionEstimator, pv.SaveableBasic)
    for cls in (pv.LogisticRegression, pv.LogisticRegressionPlain, pv.LinearRegressionEstimator):
        assert cls.__doc__.strip()
    assert pv.LogisticRegression.__doc__.strip().startswith("An encrypted logistic-regression model")
    assert pv.LogisticRegressionPlain.__doc__.strip().startswith("A plaintext representation")
    assert pv.LinearRegressionEstimator.__doc__.strip().startswith("Fits a linear-regression model")

    from pyorvane import _pyorvane_cppwrappers as module
    names = list(vars(module))
    assert (names.index("HeModel") < names.index("LinearRegressionEstimator") < names.index("LRActivation") <
            names.index("LRDistribution") < names.index("LogisticRegression") <
            names.index("LogisticRegressionPlain"))


def test_new_models(mockup):
    for model in (pv.LogisticRegression(), pv.LogisticRegression(mockup), pv.LogisticRegression(he=mockup)):
        assert model.get_num_features() == 0
        assert model.get_negate_sigmoid() is False
        assert model.get_activation() == pv.LRActivation.NONE
    plain = pv.LogisticRegressionPlain()
    assert plain.get_activation() == pv.LRActivation.NONE
    for empty in (plain.get_weights(), plain.get_bias()):
        assert empty.dtype == numpy.float64
        assert empty.size == 0
    with pytest.raises(TypeError):
        pv.LinearRegressionEstimator()
    with pytest.raises(TypeError):
        pv.LogisticRegressionPlain(mockup)


def test_plain_model_from_the_fixture(reference):
    x, ref = reference
    for name in ("logistic_regression.json", "logistic_regression.h5"):
        plain = plain_from_fixture(name)
        assert type(plain) is pv.LogisticRegressionPlain
        assert plain.get_activation() == pv.LRActivation.NONE
        weights = plain.get_weights()
        assert weights.shape == (5, 1, 1)
        assert plain.get_bias().shape == (1, 1, 1)
        out = plain_predict(plain, x)
        assert out.shape == (40, 1)
        numpy.testing.assert_allclose(out[:, 0], ref["decision_function"], rtol=0, atol=1e-12)

        # get_weights hands out a copy.
        weights[:] = 7
        numpy.testing.assert_array_equal(plain.get_weights(), weights * 0 + plain.get_weights())
        assert not numpy.any(plain.get_weights() == 7)

    sigmoid = plain_from_fixture(activation=pv.LRActivation.SIGMOID_POLY_9)
    assert sigmoid.get_activation() == pv.LRActivation.SIGMOID_POLY_9
    numpy.testing.assert_allclose(plain_predict(sigmoid, x)[:, 0], ref["probabilities"], rtol=0, atol=0.011)


def test_empty_coef_is_refused():
    plain = pv.LogisticRegressionPlain()
    with pytest.raises(ValueError, match='^PlainModel.create: "coef_" holds an empty list, no row of weights: write '):
        plain.init(pv.PlainModelHyperParams(), [b'{"coef_": [], "intercept_": [0]}'], ["m.json"])
    assert plain.get_weights().size == 0


def readme_json(m, path):
    """Writes a scikit-learn model's weights with the README's line."""
    json.dump({"coef_": np.atleast_2d(m.coef_).tolist(), "intercept_": np.atleast_1d(m.intercept_).tolist()},
              open(path, "w"))


@pytest.mark.parametrize("write", [lambda m: m.coef_.tolist(), lambda m: m.coef_[0].tolist(),
                                   lambda m: m.coef_.ravel().tolist()], ids=["(1, n)", "coef_[0]", "ravel"])
def test_one_model_reads_its_coef_as_one_row_flat_or_not(tmp_path, write):
    """A two-class model's coef_ is (1, n); written flat, (n,), it is the same one row, not n rows
    of as many classes."""
    from sklearn.datasets import load_breast_cancer
    from sklearn.linear_model import LogisticRegression
    from sklearn.preprocessing import StandardScaler

    x, y = load_breast_cancer(return_X_y=True)
    x = StandardScaler().fit_transform(x)
    m = LogisticRegression(max_iter=1000).fit(x, y)
    json.dump({"coef_": write(m), "intercept_": m.intercept_.tolist()}, open(tmp_path / "m.json", "w"))
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = pv.LRActivation.NONE
    plain = pv.PlainModel.create(hp, [str(tmp_path / "m.json")])
    assert plain.get_weights().size == 30
    np.testing.assert_allclose(plain_predict(plain, x)[:, 0], m.decision_function(x), rtol=0, atol=1e-9)


@pytest.mark.parametrize("dataset,classes", [("iris", 3), ("wine", 3), ("digits", 10)])
def test_a_file_of_several_classes_is_refused_and_one_model_per_class_agrees(tmp_path, dataset, classes):
    from sklearn import datasets
    from sklearn.linear_model import LogisticRegression
    from sklearn.preprocessing import StandardScaler

    x, y = getattr(datasets, "load_" + dataset)(return_X_y=True)
    x = StandardScaler().fit_transform(x)
    m = LogisticRegression(max_iter=5000).fit(x, y)
    readme_json(m, tmp_path / "m.json")
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = pv.LRActivation.NONE
    with pytest.raises(ValueError) as refused:
        pv.LogisticRegressionPlain().init_from_files(hp, [str(tmp_path / "m.json")])
    assert str(refused.value).startswith(
        str(tmp_path / "m.json") + ': PlainModel.create: "coef_" holds %d rows of weights: this model reads exactly one row of weights, the '
        'score of one class against the rest (scikit-learn writes one row for two classes). For %d rows, run one '
        'model per row: ' % (classes, classes))

    # One model per class, as the README runs them: the scores are scikit-learn's decision function, their
    # softmax its probabilities.
    scores = []
    for k in range(classes):
        json.dump({"coef_": [m.coef_[k].tolist()], "intercept_": [m.intercept_[k]]}, open(tmp_path / "k.json", "w"))
        scores.append(plain_predict(pv.PlainModel.create(hp, [str(tmp_path / "k.json")]), x)[:, 0])
    scores = np.stack(scores, axis=1)
    np.testing.assert_allclose(scores, m.decision_function(x), rtol=0, atol=1e-9)
    probabilities = np.exp(scores - scores.max(axis=1, keepdims=True))
    probabilities /= probabilities.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(probabilities, m.predict_proba(x), rtol=0, atol=1e-9)
    np.testing.assert_array_equal(scores.argmax(axis=1), m.predict(x))


COEF_FIX = 'write "coef_": [[w1, ..., wn]] in feature order (np.atleast_2d(m.coef_).tolist())'
INTERCEPT_FIX = 'write "intercept_": [b] or b (np.atleast_1d(m.intercept_).tolist())'
OBJECT = "holds a JSON object where a list of numbers or a number is expected (an object's keys give its values no order): "


@pytest.mark.parametrize("content,position,reason", [
    ('{"coef_": [[1, "x", 3]], "intercept_": [0]}', '"coef_"[0][1]',
     'holds the text "x" where a number is expected: write the number without quotes (as json.dump writes '
     'm.coef_.tolist() and m.intercept_.tolist())'),
    ('{"coef_": [[1, 2, {"w": 3}]], "intercept_": [0]}', '"coef_"[0][2]', OBJECT + COEF_FIX),
    ('{"coef_": [[null, 2]], "intercept_": [0]}', '"coef_"[0][0]',
     "holds null where a list of numbers or a number is expected: " + COEF_FIX),
    ('{"coef_": [[1, 2]], "intercept_": [[0]]}', '"intercept_"',
     "holds lists nested 2 deep (as [[...]]) where a number or a flat list, b or [b], is expected: " + INTERCEPT_FIX),
], ids=["text", "object", "null", "nested intercept"])
def test_a_weight_that_is_no_number_is_refused_with_its_position(content, position, reason):
    plain = pv.LogisticRegressionPlain()
    with pytest.raises(ValueError) as refused:
        plain.init(pv.PlainModelHyperParams(), [content.encode()], ["m.json"])
    # A text, an object or a nest is refused as such, with what to write instead.
    assert str(refused.value) == "PlainModel.create: %s %s" % (position, reason)
    assert plain.get_weights().size == 0


def test_damaged_hdf5_weights_are_refused():
    """A weight file whose compact "weights" hold no bytes (tests/fixtures/hdf5) made the HDF5
    library crash the interpreter; now it is a RuntimeError naming the data set."""
    damaged = (ROOT / "tests" / "fixtures" / "hdf5" / "lr_weights_crash.h5").read_bytes()
    plain = pv.LogisticRegressionPlain()
    with pytest.raises(RuntimeError, match="^Reading HDF5 data failed, damaged compact storage under path: weights "):
        plain.init(pv.PlainModelHyperParams(), [damaged], ["m.h5"])
    assert plain.get_weights().size == 0


# ---------------------------------------------------------------- the encrypted flow

def seal_requirements(batch_size=16):
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(batch_size)
    return req


def encrypted_predict(model, x):
    encoder = pv.ModelIoEncoder(model)
    data = pv.EncryptedData(model.get_he_context())
    encoder.encode_encrypt(data, [x])
    res = pv.EncryptedData(model.get_he_context())
    model.predict(res, data)
    return encoder.decrypt_decode_output(res)


@needs_he_model_methods
@pytest.mark.parametrize("activation,tol", [(pv.LRActivation.NONE, 1e-3), (pv.LRActivation.SIGMOID_POLY_3, 1e-3)],
                         ids=["none", "sigmoid3"])
def test_compile_encrypt_predict_decrypt(reference, activation, tol):
    x, ref = reference
    x = x[:16]
    plain = plain_from_fixture(activation=activation)
    profile = pv.HeModel.compile(plain, seal_requirements())
    assert profile is not None
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    assert type(model) is pv.LogisticRegression
    model.encode_encrypt(plain, profile)
    assert model.get_num_features() == 5
    assert model.get_activation() == activation

    expected = plain_predict(plain, x)
    out = encrypted_predict(model, x)
    assert out.shape == (16, 1)
    numpy.testing.assert_allclose(out, expected, rtol=0, atol=tol)

    # Decrypted, the model is the plain one.
    decrypted = model.decrypt_decode()
    assert type(decrypted) is pv.LogisticRegressionPlain
    numpy.testing.assert_allclose(decrypted.get_weights(), plain.get_weights(), rtol=0, atol=1e-3)

    # Saved and loaded, it is a LogisticRegression again and predicts the same.
    loaded = pv.load_he_model(he, model.save_to_buffer())
    assert type(loaded) is pv.LogisticRegression
    assert loaded.get_num_features() == 5
    numpy.testing.assert_allclose(encrypted_predict(loaded, x), expected, rtol=0, atol=tol)


@needs_he_model_methods
@pytest.mark.parametrize("intercept,activation,shown", [
    (520.0, pv.LRActivation.SIGMOID_POLY_9, "Its sigmoid polynomial holds scores within [-7.8, 7.8] only"),
    (1e30, pv.LRActivation.NONE, "No profile at this security has the 102 integer bits that would hold it and "
                                  "predictions up to twice its size: divide the model's weights and intercept by 1e28"),
], ids=["sigmoid", "beyond-any-profile"])
def test_an_intercept_no_precision_mends_is_refused_without_naming_one(tmp_path, capfd, intercept, activation, shown):
    """Applied once, the precision named for a sigmoid model's intercept of 520 ran silently with
    scores of 9.4e16 against 4481 encrypted, far beyond the polynomial's range; an intercept of 1e30
    was told integer_part_precision(101), which no profile has."""
    doc = json.loads((FIXTURE / "linear_regression.json").read_text())
    doc["intercept_"] = [intercept]
    path = tmp_path / "large_intercept.json"
    path.write_text(json.dumps(doc))
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = activation
    plain = pv.PlainModel.create(hp, [str(path)])
    assert pv.HeModel.compile(plain, seal_requirements(8)) is None
    out = capfd.readouterr().out
    assert shown in out and "set_integer_part_precision" not in out, out


# Under an explicit HE config requirement compile refuses the run requirements' precision setters.
EXPLICIT_RING = dict(num_slots=1024, multiplication_depth=2, fractional_part_precision=40, integer_part_precision=10)


def intercept_requirements(explicit):
    """seal_requirements(8), or, where explicit (a dict of HeConfigRequirement.insecure's
    arguments) is given, the insecure "SEAL_CKKS" requirements of that explicit requirement."""
    if explicit is None:
        return seal_requirements(8)
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_explicit_he_config_requirement(pv.HeConfigRequirement.insecure(**explicit))
    return req


@needs_he_model_methods
@pytest.mark.parametrize("intercept,least", [(520.0, 12), (-3000.0, 14), (1e8, 29)])
@pytest.mark.parametrize("explicit", [None, EXPLICIT_RING], ids=["run-requirements", "explicit"])
def test_an_intercept_beyond_the_integer_precision_is_refused_at_compile_naming_the_precision(
        tmp_path, capfd, intercept, least, explicit):
    """The intercept is encoded where the context holds magnitudes below 2^(p - 1): compile refuses
    a profile that cannot hold it, naming the precision that does; applied once, the model runs.
    The precision named holds predictions up to twice the intercept, one bit above it alone (diabetes'
    predictions reach 1.9 times its intercept). Under an explicit HE config requirement of 10 integer
    bits the refusal named
    HeRunRequirements.set_integer_part_precision, which compile refuses beside it: it names the
    requirement's fields."""
    doc = json.loads((FIXTURE / "linear_regression.json").read_text())
    doc["intercept_"] = [intercept]
    path = tmp_path / "large_intercept.json"
    path.write_text(json.dumps(doc))
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = pv.LRActivation.NONE
    plain = pv.PlainModel.create(hp, [str(path)])
    x = numpy.random.default_rng(3).uniform(-1, 1, (8, 5))

    assert pv.HeModel.compile(plain, intercept_requirements(explicit)) is None
    out = capfd.readouterr().out
    if explicit is None:
        assert "The model's intercept " in out and f"set_integer_part_precision({least})" in out, out
        req = seal_requirements(8)
        req.set_integer_part_precision(least)
        if "set_fractional_part_precision(" in out:  # an intercept of 1e8 was told no profile holds it
            req.set_fractional_part_precision(int(out.split("set_fractional_part_precision(")[1].split(")")[0]))
    else:
        named = re.search(r"The model's intercept .*?Set ((?:\w+ = \d+(?:, | and )?)+) in the explicit HE config "
                          r"requirement \(set_explicit_he_config_requirement\), which holds it", out)
        assert named and "set_integer_part_precision(" not in out, out
        fields = dict(explicit, **{k: int(v) for k, v in re.findall(r"(\w+) = (\d+)", named.group(1))})
        assert fields["integer_part_precision"] == least, out
        req = intercept_requirements(fields)
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None
    model, he = encrypted_on_profile(plain, profile)
    numpy.testing.assert_allclose(encrypted_predict(model, x), plain_predict(plain, x), rtol=1e-13, atol=1e-6)


def scored_model(tmp_path, case):
    """The samples of the case, the scores x·w + b of its model as numpy computes them, and that model
    as a plain model of the case's activation read from its JSON file: scikit-learn's logistic regression
    on breast cancer standardised (its weights times 100 for the sign), or its linear regression on
    diabetes (all ten features, or the body mass index alone) with the features times 50."""
    from sklearn.datasets import load_breast_cancer, load_diabetes
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.preprocessing import StandardScaler
    activation, columns = SHAPED_MODELS[case]
    if activation == pv.LRActivation.NONE:
        x, y = load_diabetes(return_X_y=True)
        x = x[:, columns]
        m = LinearRegression().fit(x, y)
        x = x * 50
        w, b = np.atleast_1d(m.coef_), float(m.intercept_)
    else:
        x, y = load_breast_cancer(return_X_y=True)
        x = StandardScaler().fit_transform(x)
        m = LogisticRegression(max_iter=1000).fit(x, y)
        factor = 100.0 if activation == pv.LRActivation.SIGN else 1.0
        w, b = m.coef_[0] * factor, float(m.intercept_[0]) * factor
    (tmp_path / "m.json").write_text(json.dumps({"coef_": [w.tolist()], "intercept_": [b]}))
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = activation
    return x, x @ w + b, pv.PlainModel.create(hp, [str(tmp_path / "m.json")])


A = pv.LRActivation
# The model cases: the activation and the features taken (all of them, or one).
SHAPED_MODELS = {"sigmoid 3": (A.SIGMOID_POLY_3, slice(None)), "sigmoid 9": (A.SIGMOID_POLY_9, slice(None)),
                 "sign": (A.SIGN, slice(None)), "linear": (A.NONE, slice(None)), "linear, one feature": (A.NONE, [2])}
# (case, the samples' shape from their count n and features f): every shape the encoder accepts besides
# (n, f), which trailing dimensions of size 1 pad, and a model of one feature's 1-D samples.
SHAPED_ROWS = [(case, shape) for case in SHAPED_MODELS for shape in ("n, f, 1", "n, f, 1, 1, 1")] + [
    ("linear, one feature", "n")]


def saved_on_mockup(plain, tmp_path):
    """The mockup context of plain's profile for batches of 16 and plain encrypted on it; the context
    saved (without its secret key) as context.bin in tmp_path."""
    profile = pv.HeModel.compile(plain, seal_requirements(16))
    profile.set_not_secure_mockup()
    model, he = encrypted_on_profile(plain, profile)
    he.save_to_file(str(tmp_path / "context.bin"))
    return he, model


@needs_he_model_methods
@pytest.mark.parametrize("case, shape", SHAPED_ROWS, ids=[f"{c} ({s})" for c, s in SHAPED_ROWS])
def test_samples_of_every_accepted_shape_have_their_scores_checked(tmp_path, case, shape):
    """Given as (n, f, 1) or (n, f, 1, 1, 1), samples whose score x·w + b leaves the activation's range
    (or whose linear prediction leaves what the context holds) were accepted and came back wrong with no
    error: a "probability" of 35.77 for scikit-learn's 0.99999, a linear prediction wrapped around. The
    encoder refuses them as it refuses them in rows (n, f), also loaded from its saved form, naming
    numpy's score; samples inside its range are accepted in that shape and predicted as in rows."""
    x, scores, plain = scored_model(tmp_path, case)
    activation = SHAPED_MODELS[case][0]
    reach = {A.SIGMOID_POLY_3: 7, A.SIGMOID_POLY_9: 7.8, A.SIGN: 2000, A.NONE: 512}[activation]
    beyond = int(np.argmax(np.abs(scores)))
    inside = np.flatnonzero(np.abs(scores) < 0.9 * reach)[:4]
    rows = np.array([inside[0], inside[1], beyond])
    assert np.abs(scores[beyond]) > reach
    req = seal_requirements(16)
    profile = pv.HeModel.compile(plain, req)
    profile.set_not_secure_mockup()
    model, he = encrypted_on_profile(plain, profile)
    encoder = pv.ModelIoEncoder(model)
    loaded = pv.ModelIoEncoder(he)
    loaded.load_from_buffer(encoder.save_to_buffer())
    n, f = len(rows), x.shape[1]
    shaped = {"n, f, 1": (n, f, 1), "n, f, 1, 1, 1": (n, f, 1, 1, 1), "n": (n,)}[shape]

    def refusal(e, samples):
        with pytest.raises(ValueError) as err:
            e.encode_encrypt(pv.EncryptedData(he), [samples])
        return str(err.value)

    text = refusal(encoder, x[rows])
    what = "prediction" if activation == A.NONE else "score"
    assert text.startswith("ModelIoEncoder.encode_encrypt: input 0, sample 2: the model's %s x·w + b of it is %s, "
                           % (what, "{:.6g}".format(scores[beyond]))), text
    assert refusal(encoder, x[rows].reshape(shaped)) == text
    assert refusal(loaded, x[rows].reshape(shaped)) == text

    def predicted(samples):
        data, res = pv.EncryptedData(he), pv.EncryptedData(he)
        encoder.encode_encrypt(data, [samples])
        model.predict(res, data)
        return encoder.decrypt_decode_output(res)[:, 0]

    out = predicted(x[inside].reshape((len(inside),) + shaped[1:]))
    numpy.testing.assert_allclose(out, predicted(x[inside]), rtol=0, atol=1e-6)
    if activation == A.NONE:
        numpy.testing.assert_allclose(out, scores[inside], rtol=0, atol=1e-3)
    elif activation in SIGMOID_POLYNOMIALS:
        coefficients, factor = SIGMOID_POLYNOMIALS[activation]
        expected = np.polynomial.polynomial.polyval(factor * scores[inside], coefficients)
        numpy.testing.assert_allclose(out, expected, rtol=0, atol=1e-6)
    elif activation != A.SIGN:  # the degree-9 polynomial lies within 1.1e-2 of the sigmoid on its range
        numpy.testing.assert_allclose(out, 1 / (1 + np.exp(-scores[inside])), rtol=0, atol=0.02)


@needs_he_model_methods
@pytest.mark.parametrize("case", ["sigmoid 9", "linear"])
def test_an_encoder_made_before_the_secret_key_is_loaded_checks_the_scores_once_it_is(tmp_path, case):
    """A client that loads the context and the encrypted model from their files, makes the model's
    encoder and then loads the secret key had its samples' scores never checked: the encoder learnt the
    weights when it was made, from a context without the key. It now decrypts them once the key is
    there, refuses as the encoder made with the key does (saved after the key, too), and still predicts
    the samples inside the range as numpy does."""
    x, scores, plain = scored_model(tmp_path, case)
    he, model = saved_on_mockup(plain, tmp_path)
    he.save_secret_key_to_file(str(tmp_path / "secret.bin"))
    model.save_to_file(str(tmp_path / "model.bin"))
    beyond = int(np.argmax(np.abs(scores)))
    samples = x[[0, 1, beyond]]

    def refusal(e, context):
        with pytest.raises(ValueError) as err:
            e.encode_encrypt(pv.EncryptedData(context), [samples])
        return str(err.value)

    expected = refusal(pv.ModelIoEncoder(model), he)
    client = pv.load_he_context_from_file(str(tmp_path / "context.bin"))
    assert not client.has_secret_key()
    loaded = pv.load_he_model_from_file(client, str(tmp_path / "model.bin"))
    encoder = pv.ModelIoEncoder(loaded)
    client.load_secret_key_from_file(str(tmp_path / "secret.bin"))
    assert refusal(encoder, client) == expected
    saved = pv.ModelIoEncoder(client)
    saved.load_from_buffer(encoder.save_to_buffer())
    assert refusal(saved, client) == expected
    inside = np.flatnonzero(np.abs(scores) < 7)[:4]
    data, res = pv.EncryptedData(client), pv.EncryptedData(client)
    encoder.encode_encrypt(data, [x[inside]])
    loaded.predict(res, data)
    out = encoder.decrypt_decode_output(res)[:, 0]
    expected_out = scores[inside] if case == "linear" else 1 / (1 + np.exp(-scores[inside]))
    numpy.testing.assert_allclose(out, expected_out, rtol=0, atol=0.02)


# How an encoder that cannot check the scores came to hold no weights: made where the model's weights
# were encrypted and the context held no secret key, then saved and loaded on a context that holds it;
# or made there and used before the key is loaded.
UNCHECKED_ROADS = ["saved without the key", "used before the key"]


@needs_he_model_methods
@pytest.mark.parametrize("case", ["sigmoid 9", "linear"])
@pytest.mark.parametrize("road", UNCHECKED_ROADS)
def test_an_encoder_that_holds_no_weights_says_once_that_it_cannot_check_the_scores(tmp_path, capfd, case, road):
    """An encoder made from a model of encrypted weights on a context without the secret key and
    saved there holds no weights: loaded on the client that holds the key, it accepted sample 461 of
    breast cancer (score -54.6) with no word, and its "probability" came back as 1.06e4. Its saved form
    is that of an encoder of an earlier build, which the client must still load and use, so it still
    encrypts, and says once per encoder on standard error what it cannot check and how to make an
    encoder that checks. Encoders that know the weights print nothing."""
    x, scores, plain = scored_model(tmp_path, case)
    he, model = saved_on_mockup(plain, tmp_path)
    model.save_to_file(str(tmp_path / "model.bin"))
    beyond = int(np.argmax(np.abs(scores)))
    inside = int(np.flatnonzero(np.abs(scores) < (7 if case == "sigmoid 9" else 400))[0])
    samples = x[[inside, beyond]]
    server = pv.load_he_context_from_file(str(tmp_path / "context.bin"))
    assert not server.has_secret_key()
    made = pv.ModelIoEncoder(pv.load_he_model_from_file(server, str(tmp_path / "model.bin")))
    if road == "saved without the key":
        made.save_to_file(str(tmp_path / "encoder.bin"))
        encoders = [pv.load_io_encoder_from_file(he, str(tmp_path / "encoder.bin")) for _ in range(2)]
        context = he
    else:
        encoders, context = [made], server
    capfd.readouterr()
    for encoder in encoders:
        for _ in range(2):
            encoder.encode_encrypt(pv.EncryptedData(context), [samples])
    err = capfd.readouterr().err
    assert err.count("WARNING") == len(encoders), err
    what = "score x·w + b" if case == "sigmoid 9" else "prediction x·w + b"
    assert err.count(what) >= len(encoders), err
    expected_why = ("holds no secret key to decrypt them" if road == "used before the key" else
                    "where the model's weights were encrypted and the context held no secret key")
    assert err.count(expected_why) == len(encoders), err
    assert err.count("pv.ModelIoEncoder(model) on a context that holds the secret key") == len(encoders), err
    assert "wrong with no error" in err
    # Encoders that know the weights (made with the key, and saved and loaded) refuse the sample and
    # print nothing.
    knowing = pv.ModelIoEncoder(model)
    loaded = pv.ModelIoEncoder(he)
    loaded.load_from_buffer(knowing.save_to_buffer())
    for encoder in (knowing, loaded):
        encoder.encode_encrypt(pv.EncryptedData(he), [x[[inside]]])
        with pytest.raises(ValueError, match="x·w \\+ b of it is"):
            encoder.encode_encrypt(pv.EncryptedData(he), [samples])
    assert capfd.readouterr().err == ""


@needs_he_model_methods
def test_the_models_estimator_fit_refuses_samples_outside_the_stated_range():
    """A linear regression fitted by the model's estimator, x stated uniform on [0, 4]: x up to 30
    gave a slope of 1.4e19 and x in [0.2, 0.3] 0.045 instead of 2; the client's encoder now refuses
    both, as the standalone estimator refuses features outside its range, and x in [0, 4] fits."""
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 1
    hp.logistic_regression_activation = pv.LRActivation.NONE
    hp.linear_regression_max_x = 4.0
    plain = pv.PlainModel.create(hp, [])
    profile = pv.HeModel.compile(plain, seal_requirements())
    he = pv.HeModel.create_context(profile)
    # Compile raises the default fractional precision to the 44 bits the deeper fit takes by itself:
    # the advice named set_fractional_part_precision(44) besides.
    held = (", or set the model's inverse_approximation_precision to 14 (PlainModelHyperParams), whose inverse holds "
            "it, and compile again")
    cases = [(0, 30, "1360", "9.21954", ""), (0.2, 0.3, "0.0151111", "0.0307318", held), (0, 4, None, None, None)]
    for low, high, sxx, deviation, precision in cases:
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        x = numpy.linspace(low, high, 16).reshape(-1, 1)
        data = pv.EncryptedData(he)
        if sxx is not None:
            with pytest.raises(ValueError) as refused:
                pv.ModelIoEncoder(model).encode_encrypt(data, [x, 2 * x + 1])
            assert str(refused.value) == (
                "ModelIoEncoder.encode_encrypt: the samples are outside the range the fit assumes: their x gives Sxx "
                "(the sum of squared deviations from the mean) %s for 16 samples, outside [4.14203, 38.5246], where "
                "the fit's inverse (precision 5) is accurate to 1e-3 for x stated uniform on [0, 4] (their x lies in "
                "[%g, %g], mean %g, standard deviation %s). State the distribution these samples follow in the model's "
                "hyper-parameters: linear_regression_distribution_x = LR_UNIFORM_DISTRIBUTION, linear_regression_min_x "
                "= %g and linear_regression_max_x = %g%s" % (sxx, low, high, (low + high) / 2, deviation, low, high,
                                                             precision))
            continue
        # A sample that cannot be encrypted is refused at its place, not as a range of the fit.
        x_nan = x.copy()
        x_nan[3, 0] = numpy.nan
        with pytest.raises(ValueError, match=r"^ModelIoEncoder.encode_encrypt: input 0, sample 3 holds nan"):
            pv.ModelIoEncoder(model).encode_encrypt(data, [x_nan, 2 * x + 1])
        pv.ModelIoEncoder(model).encode_encrypt(data, [x, 2 * x + 1])
        model.fit(data)
        fitted = model.decrypt_decode()
        slope, intercept = numpy.polyfit(x[:, 0], 2 * x[:, 0] + 1, 1)
        numpy.testing.assert_allclose([fitted.get_weights().item(), fitted.get_bias().item()], [slope, intercept],
                                      rtol=0, atol=1e-4)


def fit_encoder(x, activation, rate, epochs, batches=1):
    """The client's encoder of a gradient-descent fit from zero weights, compiled on an insecure
    "SEAL_CKKS" context: all samples in one batch, or in the batches given an epoch."""
    model, he = fit_model(x, activation, rate, epochs, batches)
    return pv.ModelIoEncoder(model), he


def fit_model(x, activation, rate, epochs, batches=1):
    """fit_encoder's model and context (activation NONE trains by gradient descent too)."""
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = x.shape[1]
    hp.logistic_regression_activation = activation
    hp.use_linear_regression_estimator = False
    hp.init_random_weights = False
    hp.fit_hyper_params.learning_rate = rate
    hp.fit_hyper_params.number_of_epochs = epochs
    hp.fit_hyper_params.fit_batch_size = -(-x.shape[0] // batches)  # the samples compile prices
    hp.fit_hyper_params.number_of_iterations = batches
    return encrypted_on_insecure_seal(pv.PlainModel.create(hp, []))


@needs_he_model_methods
def test_predict_after_an_encrypted_fit_names_the_route_that_predicts_with_the_trained_weights():
    """After an encrypted fit, predict was refused with one advice only, to create the plain model
    with trainable False, which a model to train cannot follow. The refusal now names the route from
    the trained weights: decrypt_decode's plain model, in predict mode, predicts in the clear, and
    compiled and encrypted, on encrypted data; both, as named, give the same predictions, which
    label wine's two first classes as the labels do."""
    x, y = _wine_two_classes()
    model, he = fit_model(x, pv.LRActivation.SIGMOID_POLY_3, 0.5, 1)
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    with pytest.raises(RuntimeError) as refused:
        model.predict(pv.EncryptedData(he), data)
    text = str(refused.value)
    assert text.startswith("LogisticRegression cannot perform predict-related operations at it is in fit mode. To "
                           "initialize a model in predict mode, when creating a plain model, set the \"trainable\" "
                           "flag to \"false\" in the PlainModelHyperParams object. To predict with the weights fit "
                           "trained: trained = model.decrypt_decode() is the trained plain model, in predict mode; "
                           "predict with it (trained.predict), or compile it"), text
    # The context is not bootstrappable: no switch is offered.
    assert "switch_to_predict_mode" not in text, text
    trained = model.decrypt_decode()
    assert not trained.is_fit_mode()
    clear = trained.predict([x])[0].ravel()
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    predicting, predicting_he = encrypted_on_profile(trained, pv.HeModel.compile(trained, req))
    encoder = pv.ModelIoEncoder(predicting)
    inputs, outputs = pv.EncryptedData(predicting_he), pv.EncryptedData(predicting_he)
    encoder.encode_encrypt(inputs, [x])
    predicting.predict(outputs, inputs)
    encrypted = np.asarray(encoder.decrypt_decode_output(outputs)).ravel()
    np.testing.assert_allclose(encrypted, clear, rtol=0, atol=1e-3)
    assert np.mean((clear > 0.5) == (y.ravel() == 1)) > 0.9


def _wine_two_classes():
    from sklearn.datasets import load_wine
    from sklearn.preprocessing import StandardScaler
    raw, labels = load_wine(return_X_y=True)
    x = StandardScaler().fit_transform(raw[labels < 2])
    return x, (labels[labels < 2] == 1).astype(float).reshape(-1, 1)


def _linear_descent_settings(x):
    """A trainable linear model (activation NONE) fit by gradient descent on all of x at once: rate
    0.1, 2 epochs."""
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = x.shape[1]
    hp.logistic_regression_activation = pv.LRActivation.NONE
    hp.use_linear_regression_estimator = False
    hp.fit_hyper_params.learning_rate = 0.1
    hp.fit_hyper_params.number_of_epochs = 2
    hp.fit_hyper_params.fit_batch_size = x.shape[0]
    return hp


def test_predict_after_a_plain_fit_names_the_route_to_a_model_of_the_trained_weights():
    """After a plain fit, predict of the samples alone was refused with no route to the trained
    weights. The refusal names one, and the model it builds predicts x w + b of the trained
    weights."""
    x, y = _wine_two_classes()
    hp = _linear_descent_settings(x)
    model = pv.PlainModel.create(hp, [])
    model.fit([x, y])
    with pytest.raises(RuntimeError) as refused:
        model.predict([x])
    text = str(refused.value)
    assert "takes [x, y], the samples and their labels, as fit does. To predict with the trained weights alone" in text
    assert "model.get_weights().ravel().tolist()" in text and "trained.predict([x])" in text, text
    # The route as named.
    predict_hp = pv.PlainModelHyperParams()
    predict_hp.logistic_regression_activation = model.get_activation()
    trained = pv.PlainModel.create(predict_hp, [json.dumps({"coef_": model.get_weights().ravel().tolist(),
                                                            "intercept_": model.get_bias().ravel().tolist()}).encode()],
                                   ["trained.json"])
    assert not trained.is_fit_mode()
    expected = x @ model.get_weights().ravel() + model.get_bias().ravel()[0]
    assert np.abs(expected).max() > 0.1
    np.testing.assert_allclose(np.asarray(trained.predict([x])[0]).ravel(), expected, rtol=1e-12, atol=1e-12)


@needs_he_model_methods
def test_a_linear_model_after_an_encrypted_fit_is_encrypted_for_predicting_on_its_own_profile():
    """After an encrypted fit of a linear model (activation NONE), predict names the route from the
    trained weights, as for a logistic regression; encrypting the trained model under the fit's
    profile was refused as an unknown mode with no route. The refusal names it: compile the trained
    model for predicting and encrypt it under that profile, whose predictions are x w + b."""
    x, y = _wine_two_classes()
    hp = _linear_descent_settings(x)
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    plain = pv.PlainModel.create(hp, [])
    fit_profile = pv.HeModel.compile(plain, req)
    model, he = encrypted_on_profile(plain, fit_profile)
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    with pytest.raises(RuntimeError) as refused:
        model.predict(pv.EncryptedData(he), data)
    text = str(refused.value)
    assert text.startswith("LogisticRegression cannot perform predict-related operations at it is in fit mode."), text
    assert "trained = model.decrypt_decode() is the trained plain model, in predict mode" in text, text
    trained = model.decrypt_decode()
    assert not trained.is_fit_mode()
    assert trained.get_hyper_params().logistic_regression_activation == pv.LRActivation.NONE
    with pytest.raises(RuntimeError) as unknown:
        trained.get_empty_he_model(he).encode_encrypt(trained, fit_profile)
    assert "unknown mode FITMODE in the HE profile" in str(unknown.value)
    assert ("compile this plain model for predicting (profile = HeModel.compile(plain, requirements)), "
            "then encode_encrypt(plain, profile)") in str(unknown.value)
    # The route as named.
    predicting, predicting_he = encrypted_on_profile(trained, pv.HeModel.compile(trained, req))
    encoder = pv.ModelIoEncoder(predicting)
    inputs, outputs = pv.EncryptedData(predicting_he), pv.EncryptedData(predicting_he)
    encoder.encode_encrypt(inputs, [x])
    predicting.predict(outputs, inputs)
    weights = np.asarray(trained.get_weights()).ravel()
    expected = x @ weights + np.asarray(trained.get_bias()).ravel()[0]
    assert np.abs(expected).max() > 0.1
    np.testing.assert_allclose(np.asarray(encoder.decrypt_decode_output(outputs)).ravel(), expected, rtol=0,
                               atol=1e-3)


@needs_he_model_methods
def test_a_fit_whose_scores_can_leave_the_sigmoid_range_is_refused_before_encryption(breast_cancer_standardised):
    """Breast cancer standardised: at learning rate 1 for 5 epochs the degree-3 fit reached weights of
    5.5e13, at 0.3 for 3 epochs scores of -12.4, and the degree-7 one at 0.5 for 2 epochs -16.9; the
    encoder now refuses such settings, naming the largest learning rate and epochs that its bound
    keeps inside the polynomial's range, and each, applied once, is accepted. The default learning
    rate 0.1 for one epoch is accepted. A linear model by gradient descent (NONE) at 2 for 5 epochs
    came back with weights wrapped around the context's 512 (-1487 for numpy's -2.5e5): refused, and
    the settings it names fit as numpy's descent does."""
    import re
    x, y = breast_cancer_standardised
    three, seven, linear = pv.LRActivation.SIGMOID_POLY_3, pv.LRActivation.SIGMOID_POLY_7, pv.LRActivation.NONE

    def fits_as_numpy(activation, rate, epochs):
        """Accepted, and the encrypted fit is numpy's descent: the linear one's, or one epoch of one
        batch from zero weights, where every polynomial gives p(0) = 0.5."""
        model, he = fit_model(x, activation, rate, epochs)
        data = pv.EncryptedData(he)
        pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
        model.fit(data)
        trained = model.decrypt_decode()
        out = np.append(np.asarray(trained.get_weights()).ravel(), np.asarray(trained.get_bias()).ravel())
        if activation == linear:
            w, b = gradient_descent(x, y, rate, epochs, len(x))
        else:
            assert epochs == 1
            e = 0.5 - y[:, 0]
            w, b = -rate * x.T @ e / len(x), -rate * e.mean()
        expected = np.append(w, b)
        np.testing.assert_allclose(out, expected, rtol=0, atol=1e-5 * max(1.0, np.abs(expected).max()))

    # activation, learning rate, epochs, the range named ("" for accepted), the polynomial. Degree 7
    # at 0.5 for one epoch of one batch sees only the starting scores, 0: accepted (it was refused,
    # "can reach 11.5184", which the second step's scores reach). The linear descent at 0.1 converges
    # (8 epochs, the most an insecure SEAL profile holds: weights within 0.36), and at 1 for 3 epochs
    # its scores stay within 262: a bound growing geometrically with the steps refused both (at 0.1
    # beyond 4 epochs), and both fit as numpy's descent does.
    cases = [(three, 1.0, 5, "7", "degree-3"), (three, 0.3, 3, "7", "degree-3"), (seven, 0.5, 2, "7.7", "degree-7"),
             (seven, 0.5, 1, "", ""), (linear, 2.0, 5, "512", ""), (linear, 0.1, 8, "", ""),
             (linear, 1.0, 3, "", "")]
    for activation, rate, epochs, reach, degree in cases:
        encoder, he = fit_encoder(x, activation, rate, epochs)
        if not reach:
            fits_as_numpy(activation, rate, epochs)
            continue
        with pytest.raises(ValueError) as refused:
            encoder.encode_encrypt(pv.EncryptedData(he), [x, y])
        text = str(refused.value)
        if activation == linear:
            # The linear descent diverges (numpy: weights of 2.97e5); encrypted, they wrapped around.
            assert text.startswith("ModelIoEncoder.encode_encrypt: with learning rate 2 and 5 epochs, the linear "
                                   "fit's scores x\u00b7w + b can reach "), text
            assert ", and 1.5 times that (a margin for the encryption's noise) reaches 512, the largest value " \
                   "the context holds at chain index 0 (integer_part_precision 10 sets it; each 1 added to " \
                   "integer_part_precision doubles it): " in text
        else:
            assert text.startswith("ModelIoEncoder.encode_encrypt: with learning rate %g and %d epochs, the fit's "
                                   "scores x\u00b7w + b can reach " % (rate, epochs)), text
            assert ", beyond %s, the range of the %s sigmoid polynomial: " % (reach, degree) in text
        safe_rate = float(re.search(r"Take a learning rate of at most ([0-9.e-]+) for", text).group(1))
        if activation == linear:
            fits_as_numpy(activation, safe_rate, epochs)
        else:
            encoder, he = fit_encoder(x, activation, safe_rate, epochs)
            encoder.encode_encrypt(pv.EncryptedData(he), [x, y])
        named = re.search(r"or at most (\d+) epochs? at learning rate", text)
        if named is not None:
            if activation == linear or int(named.group(1)) == 1:
                fits_as_numpy(activation, rate, int(named.group(1)))
            else:
                encoder, he = fit_encoder(x, activation, rate, int(named.group(1)))
                encoder.encode_encrypt(pv.EncryptedData(he), [x, y])
        else:
            assert "no epoch at learning rate %g keeps" % rate in text
    encoder, he = fit_encoder(x, three, 0.1, 1)
    encoder.encode_encrypt(pv.EncryptedData(he), [x, y])


SIGMOID_POLYNOMIALS = {pv.LRActivation.SIGMOID_POLY_3: ([0.5, 1.20096, 0, -0.81562], 0.125),
                       pv.LRActivation.SIGMOID_POLY_7: ([0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739], -0.125)}


def sigmoid_descent(x, y, activation, rate, epochs, batch_size):
    """numpy's gradient descent from zero weights with the fit's sigmoid polynomial, batch after batch:
    the weights and bias, and the largest score the polynomial evaluates."""
    coefficients, factor = SIGMOID_POLYNOMIALS[activation]
    w, b, seen = np.zeros(x.shape[1]), 0.0, 0.0
    for _ in range(epochs):
        for start in range(0, len(x), batch_size):
            xb, yb = x[start:start + batch_size], y[start:start + batch_size, 0]
            s = xb @ w + b
            seen = max(seen, np.abs(s).max())
            e = np.polynomial.polynomial.polyval(factor * s, coefficients) - yb
            w, b = w - rate / len(xb) * (xb.T @ e), b - rate / len(xb) * e.sum()
    return w, b, seen


@needs_he_model_methods
@pytest.mark.parametrize("name,activation,rate,batches,accepted", [
    ("breast_cancer", pv.LRActivation.SIGMOID_POLY_3, 0.1, 4, True),
    ("breast_cancer", pv.LRActivation.SIGMOID_POLY_7, 0.1, 4, True),
    ("breast_cancer", pv.LRActivation.SIGMOID_POLY_3, 0.1, 2, True),
    ("wine", pv.LRActivation.SIGMOID_POLY_3, 0.5, 4, True),
    ("breast_cancer", pv.LRActivation.SIGMOID_POLY_3, 0.3, 4, False),
], ids=["breast cancer degree 3", "breast cancer degree 7", "2 epochs of 2 batches", "wine", "leaves the range"])
def test_a_sigmoid_fit_on_small_batches_is_bounded_by_its_descent(name, activation, rate, batches, accepted):
    """Breast cancer standardised, degree 3, one epoch of 4 batches at learning rate 0.1: refused with a
    bound of 12.7, which took every step at its worst and grew with the batches, while numpy's descent
    with the same polynomial evaluates scores within 5.75 of 7 (2 epochs of 2 batches: 12.5, within
    5.65). The encoder now computes that descent
    itself (with the encrypted fit's distance from it): accepted, and the encrypted fit is numpy's
    descent. At 0.3 numpy's scores reach 12.2, and the settings are still refused."""
    from sklearn.datasets import load_breast_cancer, load_wine
    from sklearn.preprocessing import StandardScaler
    raw, labels = {"breast_cancer": load_breast_cancer, "wine": load_wine}[name](return_X_y=True)
    x, y = StandardScaler().fit_transform(raw), (labels == 1).astype(float).reshape(-1, 1)
    batch_size = -(-len(x) // batches)
    # Two epochs where the batches are 2 (a profile's levels hold 6 steps of degree 3).
    epochs = 2 if batches == 2 else 1
    w, b, seen = sigmoid_descent(x, y, activation, rate, epochs, batch_size)
    model, he = fit_model(x, activation, rate, epochs, batches)
    data = pv.EncryptedData(he)
    if not accepted:
        assert seen > 7, seen
        with pytest.raises(ValueError) as refused:
            pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
        assert str(refused.value).startswith(
            "ModelIoEncoder.encode_encrypt: with learning rate 0.3 and 1 epoch, the fit's scores x\u00b7w + b can "
            "reach "), str(refused.value)
        return
    assert seen < 6, seen
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    trained = model.decrypt_decode()
    out = np.append(np.asarray(trained.get_weights()).ravel(), np.asarray(trained.get_bias()).ravel())
    expected = np.append(w, b)
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-4 * max(1.0, np.abs(expected).max()))


@needs_he_model_methods
def test_training_data_is_bounded_as_a_whole_not_call_by_call(breast_cancer_standardised):
    """Breast cancer standardised in 4 batches an epoch, degree 3, learning rate 0.3 for one epoch:
    encrypted a quarter a call into one EncryptedData, every call passed the bound of its own
    samples and the fit drove the scores to 15.4, beyond 7; all at once the bound refuses it. Now a
    call must hold all the fit's batches, and a container that holds batches already (an earlier
    call's, a loaded one) is refused; the learning rate the refusal names is accepted in one call."""
    import re
    x, y = breast_cancer_standardised
    encoder, he = fit_encoder(x, pv.LRActivation.SIGMOID_POLY_3, 0.3, 1, batches=4)
    data = pv.EncryptedData(he)
    with pytest.raises(ValueError) as refused:
        encoder.encode_encrypt(data, [x[:143], y[:143]])
    assert str(refused.value) == (
        "ModelIoEncoder.encode_encrypt: this call's 143 samples make 1 batch of fit_batch_size 143, and the fit takes "
        "number_of_iterations = 4 batches an epoch: the bound on the fit's scores x\u00b7w + b covers all its training "
        "data at once, so encrypt all of it in one call (4 batches, 430 to 572 samples), or set number_of_iterations "
        "to 1")
    assert data.get_num_batches() == 0
    with pytest.raises(ValueError) as refused:
        encoder.encode_encrypt(data, [x, y])
    safe_rate = float(re.search(r"Take a learning rate of at most ([0-9.e-]+) for", str(refused.value)).group(1))
    encoder, he = fit_encoder(x, pv.LRActivation.SIGMOID_POLY_3, safe_rate, 1, batches=4)
    data = pv.EncryptedData(he)
    encoder.encode_encrypt(data, [x, y])
    assert data.get_num_batches() == 4
    loaded = pv.EncryptedData(he)
    loaded.load_from_buffer(data.save_to_buffer())
    for held in (data, loaded):
        with pytest.raises(ValueError) as refused:
            encoder.encode_encrypt(held, [x, y])
        assert str(refused.value).startswith(
            "ModelIoEncoder.encode_encrypt: the EncryptedData given holds 4 batches already, whose values this "
            "encoder cannot see (an earlier call's, a loaded file's or another encoder's): ")
        assert held.get_num_batches() == 4


@needs_he_model_methods
def test_a_linear_descent_is_checked_on_all_its_batches_at_once(breast_cancer_standardised):
    """Breast cancer standardised in 2 batches of 285, a linear model by gradient descent (NONE) at
    learning rate 1 for 3 epochs: encrypted a half a call, each half's own descent stayed within 297
    (1.5 times that below the context's 512) and both calls passed, while the fit's descent over both
    reaches weights of 6.1e4, and the encrypted fit returned 976. A call must now hold all the fit's
    batches; all at once the descent is refused, and the learning rate it names fits as numpy does."""
    import re
    x, y = breast_cancer_standardised
    encoder, he = fit_encoder(x, pv.LRActivation.NONE, 1.0, 3, batches=2)
    data = pv.EncryptedData(he)
    with pytest.raises(ValueError) as refused:
        encoder.encode_encrypt(data, [x[:285], y[:285]])
    assert str(refused.value).startswith(
        "ModelIoEncoder.encode_encrypt: this call's 285 samples make 1 batch of fit_batch_size 285, and the fit takes "
        "number_of_iterations = 2 batches an epoch: "), str(refused.value)
    assert data.get_num_batches() == 0
    with pytest.raises(ValueError) as refused:
        encoder.encode_encrypt(data, [x, y])
    text = str(refused.value)
    assert text.startswith("ModelIoEncoder.encode_encrypt: with learning rate 1 and 3 epochs, the linear fit's "
                           "scores x\u00b7w + b can reach "), text
    rate = float(re.search(r"Take a learning rate of at most ([0-9.e-]+) for", text).group(1))
    model, he = fit_model(x, pv.LRActivation.NONE, rate, 3, batches=2)
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    trained = model.decrypt_decode()
    out = np.append(np.asarray(trained.get_weights()).ravel(), np.asarray(trained.get_bias()).ravel())
    w, b = gradient_descent(x, y, rate, 3, 285)
    expected = np.append(w, b)
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-5 * max(1.0, np.abs(expected).max()))


# (targets, the power of ten the refusal divides them by, the integer and fractional precisions it
# names): wine's classes 0 and 1 standardised, a linear model by gradient descent at learning rate
# 0.1 for 2 epochs from zero weights, with class 1 coded as the target given.
LINEAR_TARGET_ROWS = [(1e5, 3, (18, 42)), (3000.0, 1, (13, 47))]


@needs_he_model_methods
@pytest.mark.parametrize("target, power, precisions", LINEAR_TARGET_ROWS, ids=["1e5", "3000"])
def test_linear_descent_targets_beyond_the_integer_precision_name_their_range_and_fixes(target, power, precisions):
    """Targets beyond 2^10 were refused with advice to standardise the features, standardised
    already. The refusal names the targets' range, the power of ten to divide them by and the
    precisions that hold them and the descent; each, applied once, fits as numpy's descent does."""
    x, y = _wine_two_classes()
    y = y * target
    encoder, he = fit_encoder(x, pv.LRActivation.NONE, 0.1, 2)
    with pytest.raises(ValueError) as refused:
        encoder.encode_encrypt(pv.EncryptedData(he), [x, y])
    text = str(refused.value)
    assert re.match(r"ModelIoEncoder.encode_encrypt: the targets y \(input 1\) of this linear fit range over "
                    r"\[0, [0-9e+.]+\], beyond the bound 2\^10 = 1024 of the context's integer_part_precision "
                    r"\(10\): ", text), text
    assert "standardise" not in text
    assert "Divide y by 1e%d before encryption" % power in text, text
    assert ("call HeRunRequirements.set_integer_part_precision(%d) and set_fractional_part_precision(%d) together "
            "before compile" % precisions) in text, text
    w, b = gradient_descent(x, y, 0.1, 2, len(x))
    expected = np.append(w, b)
    # Divided by the power named, the fit's weights times it are numpy's.
    model, he = fit_model(x, pv.LRActivation.NONE, 0.1, 2)
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y / 10 ** power])
    model.fit(data)
    trained = model.decrypt_decode()
    out = np.append(np.asarray(trained.get_weights()).ravel(), np.asarray(trained.get_bias()).ravel()) * 10 ** power
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-4 * np.abs(expected).max())
    # At the precisions named, the targets as given.
    plain = training_plain(x.shape[1], 0.1, 2, len(x), activation=pv.LRActivation.NONE, estimator=False)
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_integer_part_precision(precisions[0])
    req.set_fractional_part_precision(precisions[1])
    model, he = encrypted_on_profile(plain, pv.HeModel.compile(plain, req))
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    trained = model.decrypt_decode()
    out = np.append(np.asarray(trained.get_weights()).ravel(), np.asarray(trained.get_bias()).ravel())
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-4 * np.abs(expected).max())


@needs_he_model_methods
def test_on_features_far_from_standardised_the_range_refusal_says_to_standardise_first():
    """Breast cancer divided by 100 (features of mean up to 8.8, standard deviations down to 7e-5), degree
    3, learning rate 0.1 for 2 epochs: the refusal named only a learning rate of at most 0.011 or 1 epoch,
    and either fit kept its scores inside but learnt nothing: accuracy 0.373 against scikit-learn's 0.931.
    The refusal now says to standardise the features first, with the learning rate that keeps the
    standardised data inside; applied once, it is accepted and the encrypted fit comes within a few
    points of scikit-learn's accuracy on the standardised data. Two epochs of one batch evaluate the
    polynomial on the starting scores and on the first step's, which the bound takes exactly: they
    are accepted now. The encoder now takes the descent itself where the bound does not hold: at 0.1
    for 3 epochs numpy's scores stay within 4.8, accepted; at 0.2 they reach 9.5 and are refused."""
    import re
    from sklearn.datasets import load_breast_cancer
    from sklearn.linear_model import LogisticRegression
    from sklearn.preprocessing import StandardScaler
    raw, labels = load_breast_cancer(return_X_y=True)
    y = labels.astype(float).reshape(-1, 1)
    x = raw / 100
    encoder, he = fit_encoder(x, pv.LRActivation.SIGMOID_POLY_3, 0.2, 3)
    with pytest.raises(ValueError) as refused:
        encoder.encode_encrypt(pv.EncryptedData(he), [x, y])
    text = str(refused.value)
    standardise = text.find(" The features are far from standardised (feature ")
    assert standardise > 0, text
    assert "standardise every feature first (subtract its mean and divide by its standard deviation, for example " \
           "with scikit-learn's StandardScaler().fit_transform(x)" in text
    # Standardised, 0.2 for 3 epochs reaches 7.46: the advice names the rate that keeps them inside, for
    # the standardised data, and then the raw data's own in a sentence of its own.
    advised = re.search(r"then encrypt the training data again\. Standardised, the data needs a learning rate of at "
                        r"most ([0-9.e-]+) for 3 epochs, or at most 2 epochs at learning rate 0\.2\. On the raw data "
                        r"as it is, the settings that keep the scores inside move the weights too little to learn: "
                        r"take a learning rate of at most ", text)
    assert advised, text

    x = StandardScaler().fit_transform(raw)
    rate = float(advised.group(1))
    model, he = encrypted_on_insecure_seal(training_plain(x.shape[1], rate, 3, len(x), estimator=False))
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    fitted = model.decrypt_decode()
    scores = x @ np.asarray(fitted.get_weights()).ravel() + np.asarray(fitted.get_bias()).ravel()
    accuracy = np.mean((scores > 0) == (labels > 0.5))
    reference = LogisticRegression(max_iter=5000).fit(x, labels).score(x, labels)
    # Three epochs of one step (two: 0.935) against scikit-learn's 0.988 at convergence (the unstandardised fit: 0.373).
    assert accuracy >= reference - 0.06, (accuracy, reference)
    clear = training_plain(x.shape[1], rate, 3, len(x), estimator=False)
    clear.fit([x, y])
    np.testing.assert_allclose(np.asarray(fitted.get_weights()).ravel(), np.asarray(clear.get_weights()).ravel(),
                               rtol=0, atol=1e-3)
    # Data already standardised draws no such advice.
    encoder3, he3 = fit_encoder(x, pv.LRActivation.SIGMOID_POLY_3, 0.3, 3)
    with pytest.raises(ValueError) as refused:
        encoder3.encode_encrypt(pv.EncryptedData(he3), [x, y])
    assert "standardis" not in str(refused.value)

def training_plain(features, rate, epochs, batch_size, batches=1, activation=pv.LRActivation.SIGMOID_POLY_3,
                   estimator=True):
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = features
    hp.logistic_regression_activation = activation
    hp.use_linear_regression_estimator = estimator
    hp.init_random_weights = False
    hp.fit_hyper_params.learning_rate = rate
    hp.fit_hyper_params.number_of_epochs = epochs
    hp.fit_hyper_params.fit_batch_size = batch_size
    hp.fit_hyper_params.number_of_iterations = batches
    return pv.PlainModel.create(hp, [])


SIGN = pv.LRActivation.SIGN


@pytest.mark.parametrize("epochs,batch_size,batches,setting,activation", [
    (6, 130, 1, "number_of_epochs", None),  # wine, one batch: 24 levels
    (3, 143, 4, "number_of_epochs", None),  # breast cancer in 4 batches: 48 levels
    (1, 10, 13, "number_of_iterations", None),  # 13 small batches: not one epoch fits
    (2, 569, 1, "number_of_epochs", SIGN),  # breast cancer by the sign: 40 levels, and one epoch fits
], ids=["wine", "breast cancer in 4 batches", "13 small batches", "sign"])
def test_a_fit_too_deep_for_any_profile_names_the_training_setting_that_fits(capfd, epochs, batch_size, batches,
                                                                               setting, activation):
    """At 128-bit a fit of more steps than the deepest profile holds was refused with "Multiplication
    depth required: 24" and no word of the training settings; the refusal now names them and the
    largest value that fits, and that value, applied once, compiles. A fit by the sign named no
    epochs at all ("Multiplication depth required: 40" for 2 epochs): its steps count the sign's
    levels now, as every other activation's. The summary after the opening names them too."""
    import re
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    activation = activation or pv.LRActivation.SIGMOID_POLY_3
    assert pv.HeModel.compile(training_plain(13, 0.05, epochs, batch_size, batches, activation), req) is None
    printed = capfd.readouterr().out
    assert "Couldn't find any feasible HE profile. Consider using a different library" in printed
    # The summary after the opening names the training setting, as the reasons do: it advised a network's
    # "fewer layers, or activations of lower degree" for a fit.
    lines = printed.splitlines()
    summary = lines[next(i for i, line in enumerate(lines) if line.startswith("Couldn't find any feasible")) + 1]
    assert summary.startswith("The model uses ") and setting + " to at most" in summary, summary
    assert "fewer layers" not in printed, printed
    found = [int(v) for v in re.findall(setting + r" to at most (\d+)", printed)]
    assert found, printed
    # The training setting and a change of the run requirements, where one holds the depth, are one list of
    # two ways to fit.
    assert not re.search(r"[^.]\.\.[^.]", printed), printed
    assert printed.count("o ring of the SEAL_CKKS context holds") == printed.count("; or, as no ring of the SEAL_CKKS")
    if epochs == 6:
        assert "number_of_epochs to at most 5; or, as no ring of the SEAL_CKKS context holds the 24 levels" in printed
    most = max(found)
    if activation == SIGN:
        assert most == 1, printed
        assert "take 2 steps of gradient descent, 20 levels each (40 in all)" in printed, printed
        assert "Multiplication depth required: 40" in printed, printed
    if setting == "number_of_epochs":
        fitting = training_plain(13, 0.05, most, batch_size, batches, activation)
    else:
        size = int(re.search(r"number_of_iterations to at most %d with fit_batch_size (\d+)" % most,
                             printed).group(1))
        assert size * most >= batch_size * batches
        fitting = training_plain(13, 0.05, 1, size, most, activation)
    assert pv.HeModel.compile(fitting, req) is not None


def test_a_linear_descent_too_deep_for_an_insecure_ring_names_the_epochs_that_fit(capfd):
    """A linear model by gradient descent (NONE) takes 3 levels a step: beyond 8 epochs of one batch
    no insecure SEAL_CKKS ring (24 levels) holds it. compile's refusal names the epochs, the levels
    they need and those the ring holds, and the epochs that fit; those compile."""
    import re
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    assert pv.HeModel.compile(training_plain(30, 0.1, 9, 569, 1, pv.LRActivation.NONE, estimator=False), req) is None
    printed = capfd.readouterr().out
    assert "The model uses 27 multiplication levels, while the deepest ring searched (with " in printed, printed
    assert "The fit's 9 epochs (number_of_epochs) of 1 batch (number_of_iterations) take 9 steps of gradient " \
           "descent, 3 levels each (27 in all), and this profile holds 8 steps: set number_of_epochs to at most 8." \
           in printed, printed
    most = int(re.search(r"set number_of_epochs to at most (\d+)", printed).group(1))
    assert pv.HeModel.compile(training_plain(30, 0.1, most, 569, 1, pv.LRActivation.NONE, estimator=False),
                              req) is not None


def sign_descent(x, y, rate, epochs):
    """numpy's gradient descent of one batch from zero weights, by the step the encrypted fit takes:
    (1 + sign z) / 2, which is 0.5 at a score of exactly 0."""
    w, b = np.zeros(x.shape[1]), 0.0
    for _ in range(epochs):
        d = (1 + np.sign(x @ w + b)) / 2 - y.ravel()
        w, b = w - rate * x.T @ d / len(x), b - rate * d.mean()
    return w, b


@needs_he_model_methods
def test_a_fit_by_the_sign_agrees_with_the_encrypted_fit_and_numpy():
    """Breast cancer standardised, learning rate 0.5: the encrypted fit's step gives 0.5 at the scores of
    exactly 0 that zero weights make, where the plain fit took the sign itself (0 there, -1 below), and
    after one epoch the two biases were 0.064 and 0.314 apart by 0.25. Both now take the step (1 + sign
    z) / 2, as numpy does here, also over epochs whose scores are not 0."""
    from sklearn.datasets import load_breast_cancer
    from sklearn.preprocessing import StandardScaler
    raw, labels = load_breast_cancer(return_X_y=True)
    x, y = StandardScaler().fit_transform(raw), labels.astype(float).reshape(-1, 1)
    sign = pv.LRActivation.SIGN
    for epochs in (1, 3):
        clear = training_plain(x.shape[1], 0.5, epochs, len(x), activation=sign, estimator=False)
        clear.fit([x, y])
        w, b = sign_descent(x, y, 0.5, epochs)
        np.testing.assert_allclose(np.asarray(clear.get_weights()).ravel(), w, rtol=0, atol=1e-12)
        np.testing.assert_allclose(np.asarray(clear.get_bias()).ravel(), [b], rtol=0, atol=1e-12)
    # One epoch of 20 levels is what an insecure ring holds.
    model, he = encrypted_on_insecure_seal(training_plain(x.shape[1], 0.5, 1, len(x), activation=sign,
                                                          estimator=False))
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    fitted = model.decrypt_decode()
    w, b = sign_descent(x, y, 0.5, 1)
    np.testing.assert_allclose(np.asarray(fitted.get_bias()).ravel(), [b], rtol=0, atol=1e-4)
    np.testing.assert_allclose(np.asarray(fitted.get_weights()).ravel(), w, rtol=0, atol=1e-4)


@needs_he_model_methods
def test_training_data_of_other_counts_is_refused_naming_x_and_y():
    """The fit's bound refused labels of another count than the samples as
    "The training data holds 130 samples of 13 features and 129 labels for 13 weights"."""
    x = np.random.default_rng(1).uniform(-1, 1, (32, 4))
    y = (x[:, :1] > 0).astype(float)
    encoder, he = fit_encoder(x, pv.LRActivation.SIGMOID_POLY_3, 0.1, 1)
    with pytest.raises(ValueError) as refused:
        encoder.encode_encrypt(pv.EncryptedData(he), [x, y[:-1]])
    assert str(refused.value) == ("ModelIoEncoder.encode_encrypt: the labels y hold 31 values for the 32 samples of x: "
                                  "give one label per sample, y of shape [32, 1]")


@needs_he_model_methods
@pytest.mark.parametrize("coded,shown,sample", [(lambda y: y + 1, "2", 0), (lambda y: 2 * y - 1, "-1", 1),
                                                (lambda y: 2 * y, "2", 0)], ids=["1-2", "minus1-1", "0-2"])
def test_logistic_labels_outside_zero_and_one_are_refused_naming_the_recoding(coded, shown, sample):
    """Classes coded 1 and 2 (or -1 and 1) were fitted without a word into a model whose
    "probabilities" reached 8.04 (accuracy 0.47 against the true split); plain and encrypted fits
    now refuse them, and labels of 0 and 1, or a probability between, are taken. A linear model
    (activation NONE) takes any target."""
    x = np.random.default_rng(1).uniform(-1, 1, (32, 4))
    x[0, 0], x[1, 0] = 0.5, -0.5
    y = (x[:, :1] > 0).astype(float)
    expected = (f"the labels y (input 1) hold {shown} at sample {sample}: logistic regression fits the probability "
                "of the positive class, so its labels are 1 for that class and 0 for the other (or a probability "
                "between); recode them, for example y = (y == positive_class).astype(float)")
    plain = training_plain(4, 0.1, 1, 32)
    with pytest.raises(ValueError) as refused:
        plain.fit([x, coded(y)])
    assert str(refused.value) == "PlainModel.fit: " + expected
    encoder, he = fit_encoder(x, pv.LRActivation.SIGMOID_POLY_3, 0.1, 1)
    with pytest.raises(ValueError) as refused:
        encoder.encode_encrypt(pv.EncryptedData(he), [x, coded(y)])
    assert str(refused.value) == "ModelIoEncoder.encode_encrypt: " + expected

    with pytest.raises(ValueError, match=r"hold 1\.0000001 at sample 0: logistic regression"):
        plain.fit([x, y * 1.0000001])
    plain.fit([x, y * (1 + 1e-12)])  # a rounding away from 1 fits as 1 does
    soft = y * 0.8 + 0.1
    plain.fit([x, soft])
    encoder.encode_encrypt(pv.EncryptedData(he), [x, soft])
    training_plain(4, 0.1, 1, 32, activation=pv.LRActivation.NONE, estimator=False).fit([x, coded(y)])


@pytest.mark.parametrize("activation", [pv.LRActivation.SIGMOID_POLY_3, pv.LRActivation.NONE])
@pytest.mark.parametrize("rate,shown", [(float("nan"), "nan"), (float("inf"), "inf"), (-1.0, "-1")])
def test_a_learning_rate_that_is_not_finite_or_negative_is_refused_at_creation(activation, rate, shown):
    """A NaN learning rate was accepted by the encoder and failed in fit with "encoded values are not
    finite"; inf was refused with "at most 2147483647 epochs at learning rate inf"; -1 from random
    weights (wine, one epoch) took scores to 8.3, beyond the degree-3 range, where the bound had
    taken the first step the wrong way and accepted it."""
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 3
    hp.logistic_regression_activation = activation
    hp.fit_hyper_params.learning_rate = rate
    with pytest.raises(RuntimeError) as refused:
        pv.PlainModel.create(hp, [])
    assert (
        "PlainModel.create: the learning rate (fit_hyper_params.learning_rate) is %s: gradient descent "
        "takes a finite learning rate of 0 or more (a negative one climbs the loss and diverges). Set a positive one, "
        "such as the default 0.1" % shown) in str(refused.value)


@needs_he_model_methods
def test_a_linear_fit_by_the_estimator_of_several_features_is_refused_naming_the_settings(capfd):
    """Compile of a trainable linear model of two features, fitted by the estimator (the default),
    raised "expecting input tensor to be of shape [samples/slotCount, 2/1]"; it now returns None
    with the one reason, and the setting it names, applied once, compiles."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    assert pv.HeModel.compile(training_plain(2, 0.1, 1, 16, activation=pv.LRActivation.NONE), req) is None
    out = capfd.readouterr().out
    assert out == ("Couldn't find any feasible HE profile: A trainable linear regression (activation none) with "
                   "use_linear_regression_estimator True, the default, is fitted in closed form for one feature, and "
                   "number_of_features is 2: set use_linear_regression_estimator to False to fit its weights by "
                   "gradient descent, or give it one feature, or fit several features in closed form with "
                   "pv.LinearRegressionEstimator (fit_multiple_linear_regression)\n"), out
    assert pv.HeModel.compile(training_plain(2, 0.1, 1, 16, activation=pv.LRActivation.NONE, estimator=False),
                              req) is not None


def gradient_descent(x, y, rate, epochs, batch_size):
    """numpy's twin of a linear fit by gradient descent from zero weights: per batch, in order,
    w -= rate / m * x^T (x w + b - y) and b -= rate / m * sum(x w + b - y)."""
    w = np.zeros(x.shape[1])
    b = 0.0
    for _ in range(epochs):
        for start in range(0, len(x), batch_size):
            xb, yb = x[start:start + batch_size], y[start:start + batch_size, 0]
            e = xb @ w + b - yb
            w, b = w - rate / len(xb) * (xb.T @ e), b - rate / len(xb) * e.sum()
    return w, b


def assert_fit_equals_descent(model, data, x, y, rate, epochs):
    """Fits the encrypted model on data (x and y encrypted in one batch) and checks its weights and
    bias against numpy's descent of the same settings."""
    model.fit(data)
    trained = model.decrypt_decode()
    out = np.append(np.asarray(trained.get_weights()).ravel(), np.asarray(trained.get_bias()).ravel())
    w, b = gradient_descent(x, y, rate, epochs, len(x))
    expected = np.append(w, b)
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-4 * np.abs(expected).max())


def encrypted_linear_fit(plain, profile, x, y):
    """The predictions on x of plain, encrypted on the profile and fitted on (x, y) under encryption."""
    model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
    model.encode_encrypt(plain, profile)
    data = pv.EncryptedData(model.get_he_context())
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    return np.asarray(model.decrypt_decode().predict([x])[0]).ravel()


def linear_data(features, batch_size):
    rng = np.random.default_rng(features)
    x = rng.uniform(-1, 1, (batch_size, features))
    return x, (x @ rng.uniform(-1, 1, features) + 0.3).reshape(-1, 1)


# features, epochs, samples of a batch: 3 levels a step on the layouts compile started from (more
# than the 24 a ring holds), 2 on one that holds the features one to a tile, the batch filling its
# tiles (24 levels at most).
LINEAR_FITS_OF_TWO_LEVELS_A_STEP = [(2, 10, 64), (1, 12, 64), (3, 9, 16)]


@needs_he_model_methods
@pytest.mark.parametrize("features,epochs,batch_size", LINEAR_FITS_OF_TWO_LEVELS_A_STEP)
def test_compile_finds_the_layout_where_a_linear_fit_step_takes_two_levels(capfd, features, epochs, batch_size):
    """A fit without activation takes 2 levels a step where the features lie one to a tile and the
    batch fills its tiles, 3 elsewhere. compile tried only the layouts that spread the slots over the
    features too, and refused these fits (10 epochs of 2 features: 30 levels, 8 epochs at most);
    it now tries the layout with the slots next to the batch alone, which holds them, and the
    encrypted fit is numpy's."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    rate = 0.5
    plain = training_plain(features, rate, epochs, batch_size, activation=pv.LRActivation.NONE, estimator=False)
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None, capfd.readouterr().out
    assert profile.get_tile_layout().get_tile_sizes()[2] == 1
    x, y = linear_data(features, batch_size)
    w, b = gradient_descent(x, y, rate, epochs, batch_size)
    np.testing.assert_allclose(encrypted_linear_fit(plain, profile, x, y), x @ w + b, rtol=0, atol=1e-6)


@needs_he_model_methods
@pytest.mark.parametrize("features,batch_size", [(2, 64), (1, 64), (3, 16)])
def test_a_linear_fit_too_deep_names_the_epochs_that_fit(capfd, features, batch_size):
    """A linear model fitted by gradient descent (use_linear_regression_estimator False) with more
    epochs than a profile holds was told only "Model's multiplication depth is too high ... Maximal
    depth feasible for SEAL_CKKS is 24"; the reason now also names the depth the fit takes and the
    epochs that fit on the layout tried (2 levels a step with the features one to a tile, 3
    elsewhere), and the most named, applied once, compiles, and the encrypted fit is numpy's."""
    import re
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    rate = 0.5
    plain = training_plain(features, rate, 13, batch_size, activation=pv.LRActivation.NONE, estimator=False)
    assert pv.HeModel.compile(plain, req) is None
    out = capfd.readouterr().out
    reasons = re.findall(r"Model's multiplication depth is too high for non-bootstrappable computation \(with \d+ "
                         r"slots[^)]*\)\. Maximal depth feasible for SEAL_CKKS is 24\. The fit's (.*)\n", out)
    assert reasons, out
    steps = "13 epochs (number_of_epochs) of 1 batch (number_of_iterations) take 13 steps of gradient descent, %d " \
            "levels each (%d in all), and this profile holds %d steps: set number_of_epochs to at most %d"
    named = {steps % (3, 39, 8, 8), steps % (2, 26, 12, 12)}
    assert {next((n for n in named if r.startswith(n)), r) for r in reasons} == named, out
    # The summary after compile's opening names the fewest levels (26) and, with them, the most
    # epochs (12); it took its advice from whichever layout came first (3 levels each, 8 epochs).
    lines = out.splitlines()
    summary = lines[next(i for i, line in enumerate(lines) if line.startswith("Couldn't find")) + 1]
    assert summary.startswith("The model uses 26 multiplication levels"), out
    assert steps % (2, 26, 12, 12) in summary, summary

    fitting = training_plain(features, rate, 12, batch_size, activation=pv.LRActivation.NONE, estimator=False)
    profile = pv.HeModel.compile(fitting, req)
    assert profile is not None, capfd.readouterr().out
    x, y = linear_data(features, batch_size)
    w, b = gradient_descent(x, y, rate, 12, batch_size)
    np.testing.assert_allclose(encrypted_linear_fit(fitting, profile, x, y), x @ w + b, rtol=0, atol=1e-6)


@needs_he_model_methods
def test_a_linear_fit_with_the_features_one_to_a_tile_takes_two_levels_a_step(capfd):
    """A fit without activation on a layout that holds the features one to a tile, its samples filling
    their tiles, leaves no unknown slots in the scores: a step takes 2 levels, not 3. compile's refusal
    of 13 epochs named 3 levels a step and 8 epochs, and the encrypted fit counted no levels; compile
    now names 12 epochs, which it accepts at chain index 24, the fit refuses a 13th step up front, and
    12 run to their end with numpy's weights."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_tile_layout(pv.TTShape([64, 8, 1]))
    rate = 0.5
    assert pv.HeModel.compile(training_plain(2, rate, 13, 64, activation=pv.LRActivation.NONE,
                                             estimator=False), req) is None
    out = capfd.readouterr().out
    assert "The fit's 13 epochs (number_of_epochs) of 1 batch (number_of_iterations) take 13 steps of gradient " \
           "descent, 2 levels each (26 in all), and this profile holds 12 steps: set number_of_epochs to at most " \
           "12" in out, out

    fitting = training_plain(2, rate, 12, 64, activation=pv.LRActivation.NONE, estimator=False)
    profile = pv.HeModel.compile(fitting, req)
    assert profile is not None, capfd.readouterr().out
    rng = np.random.default_rng(2)
    x = rng.uniform(-1, 1, (64, 2))
    y = (x @ rng.uniform(-1, 1, 2) + 0.3).reshape(-1, 1)
    context = pv.HeModel.create_context(profile)
    beyond = training_plain(2, rate, 13, 64, activation=pv.LRActivation.NONE, estimator=False)
    for plain in (beyond, fitting):
        model = plain.get_empty_he_model(context)
        model.encode_encrypt(plain, profile)
        data = pv.EncryptedData(context)
        pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
        if plain is beyond:
            with pytest.raises(ValueError, match=r"^HeModel\.fit: 13 epochs of 1 batch take 13 steps of gradient "
                                                 r"descent, each using 2 levels \(chain indexes\), and the fit starts "
                                                 r"at chain index 24 on a context that cannot bootstrap: its levels "
                                                 r"last for 12 steps\. Set fit_hyper_params\.number_of_epochs to at "
                                                 r"most 12,"):
                model.fit(data)
        else:
            model.fit(data)
    w, b = gradient_descent(x, y, rate, 12, 64)
    got = np.asarray(model.decrypt_decode().predict([x])[0]).ravel()
    np.testing.assert_allclose(got, x @ w + b, rtol=0, atol=1e-6)

def breast_cancer_fit():
    """Breast cancer's 569 standardised samples, fitted in one batch by the degree-3 sigmoid."""
    from sklearn.datasets import load_breast_cancer
    from sklearn.preprocessing import StandardScaler
    x, y = load_breast_cancer(return_X_y=True)
    plain = training_plain(x.shape[1], 0.1, 1, len(x))
    return plain, StandardScaler().fit_transform(x), y.astype(float).reshape(-1, 1)


def model_memory_mib(profile):
    import re
    return float(re.search(r"Estimated model memory: ([0-9.]+) MiB", str(profile)).group(1))


@needs_he_model_methods
def test_a_fits_model_memory_is_that_of_the_weights_the_encoder_encrypts(capfd):
    """A fit's "Estimated model memory" priced the weights where the fit leaves them, at its last
    chain index: 0.97 MiB for breast cancer's weights, which take 4.85 MiB as the encoder encrypts
    them, and set_max_model_memory between the two accepted the larger model. The figure is now
    that of the encrypted weights, and a limit below them is kept."""
    pytest.importorskip("sklearn")
    plain, x, y = breast_cancer_fit()
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None, capfd.readouterr().out

    def encrypted_mib(profile):
        # The encrypted weights as the encoder makes them, in the saved form of their ciphertexts.
        model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
        model.encode_encrypt(plain, profile)
        return len(model.save_to_buffer()) / 2**20

    measured = encrypted_mib(profile)
    assert abs(model_memory_mib(profile) - measured) <= 0.1 * measured, (model_memory_mib(profile), measured)
    # A limit of half the encrypted weights: compile refuses, or finds a smaller model within it.
    req.set_max_model_memory(int(measured / 2 * 2**20))
    limited = pv.HeModel.compile(plain, req)
    if limited is None:
        assert "model memory" in capfd.readouterr().out
    else:
        assert encrypted_mib(limited) <= measured / 2 * 1.1, (str(limited), measured)


@needs_he_model_methods
@pytest.mark.parametrize("activation,per_step", [(pv.LRActivation.NONE, 3), (pv.LRActivation.SIGMOID_POLY_3, None)],
                         ids=["linear", "sigmoid3"])
def test_a_ring_that_holds_no_step_names_the_ring_that_holds_the_most(capfd, activation, per_step):
    """At 128-bit the ring of 2048 slots holds depth 0, and its reason said only "this ring holds no
    step" with no word of which ring holds the most. It now names that ring, its depth and its steps,
    which are those the ring's own reason gives, and those epochs compile."""
    import re
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    plain = training_plain(2, 0.5, 20, 16, activation=activation, estimator=False)
    assert pv.HeModel.compile(plain, req) is None
    out = capfd.readouterr().out
    reasons = dict(re.findall(r"Model's multiplication depth is too high for non-bootstrappable computation \(with "
                              r"(\d+) slots[^)]*\)\. Maximal depth feasible for SEAL_CKKS is \d+\. The fit's (.*)\n", out))
    assert "2048" in reasons, out
    named = re.search(r"and this profile holds 0 steps: this ring holds no step\. The most steps, (\d+), are held by "
                      r"the ring of (\d+) slots \(depth (\d+)\): its reason names the settings that fit there\.$",
                      reasons["2048"])
    assert named, reasons["2048"]
    steps, slots, depth = map(int, named.groups())
    assert slots == max(map(int, reasons)), out
    held = re.search(r"(\d+) levels each .* this profile holds (\d+) steps?: set number_of_epochs to at most (\d+)\.$",
                     reasons[str(slots)])
    assert held, reasons[str(slots)]
    assert per_step in (None, int(held.group(1)))
    assert int(held.group(2)) == steps == depth // int(held.group(1)) == int(held.group(3)) >= 1, out
    assert "with %d slots, security level 128, fractional precision 36 and integer precision 10). Maximal depth " \
           "feasible for SEAL_CKKS is %d." % (slots, depth) in out, out
    assert pv.HeModel.compile(training_plain(2, 0.5, steps, 16, activation=activation, estimator=False),
                              req) is not None


# ---------------------------------------------------------------- the estimator

def estimator_context():
    return pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 40, 20, 10))


def line_data(samples=16):
    x = numpy.linspace(-1, 1, samples).reshape(-1, 1)
    return x, 2 * x + 1


def test_estimator_fits_a_line():
    estimator = pv.LinearRegressionEstimator(estimator_context())
    gc.collect()  # the estimator keeps its context alive
    assert estimator.decrypt_decode_phi() == []
    estimator.set_inverse_approximation_precision(13)
    x, y = line_data()
    inputs = estimator.encode_encrypt([x, y])
    assert isinstance(inputs, list) and len(inputs) == 3
    assert all(isinstance(t, pv.CTileTensor) for t in inputs)
    estimator.fit_multiple_linear_regression(inputs)
    phi = estimator.decrypt_decode_phi()
    assert isinstance(phi, list)
    numpy.testing.assert_allclose(phi, [1, 2], rtol=0, atol=1e-6)


def test_estimator_count_messages():
    estimator = pv.LinearRegressionEstimator(estimator_context())
    estimator.set_inverse_approximation_precision(13)
    x, y = line_data()
    with pytest.raises(ValueError, match="^LinearRegressionEstimator.encode_encrypt: Expecting two inputs, but 3 were received; pass the list \\[x_train, y_train\\]$"):
        estimator.encode_encrypt([x, y, y])
    inputs = estimator.encode_encrypt([x, y])
    with pytest.raises(ValueError, match=r"^LinearRegression fit failed\. Two inputs \(xTrain, yTrain\) or three \(with "
                                         r"the features' means, as encode_encrypt returns them\) were expected\. 1 "
                                         r"inputs are received\.$"):
        estimator.fit_multiple_linear_regression(inputs[:1])
    with pytest.raises(ValueError, match=r"^LinearRegressionEstimator\.fit_multiple_linear_regression: the third "
                                         r"input, the features' means, is of shape .*: expecting one value per "
                                         r"feature of xTrain \(1\), each in every slot of its own tile, as "
                                         r"encode_encrypt returns it\. Pass the three tensors"):
        estimator.fit_multiple_linear_regression([inputs[0], inputs[1], inputs[1]])
    with pytest.raises(TypeError):
        estimator.fit_multiple_linear_regression([x, y])
    assert estimator.decrypt_decode_phi() == []


@pytest.mark.parametrize("std, precision", [(442 ** -0.5, 5), (442 ** -0.5, 13), (0.5 ** 0.5, 5), (2.0, 13)],
                         ids=["diabetes-scale", "diabetes-scale-13", "variance-0.5", "variance-4-13"])
def test_estimator_refuses_features_outside_its_range_and_names_the_factor(std, precision):
    """Features of scikit-learn's diabetes scale (variance 1/442) gave [1.50, 0, 0] against least
    squares' [1.52, 7.77, 3.78]: refused, with the factor that brings them into the range; scaled
    by it, the fit agrees with numpy's least squares."""
    rng = np.random.default_rng(5)
    x = rng.normal(0, std, size=(40, 2))
    y = (1.52 + 7.77 * x[:, 0] + 3.78 * x[:, 1] + rng.normal(0, 0.05, 40)).reshape(-1, 1)
    estimator = pv.LinearRegressionEstimator(estimator_context())
    estimator.set_inverse_approximation_precision(precision)
    det2 = np.linalg.det(np.cov(x, rowvar=False, bias=True)) ** 2
    with pytest.raises(ValueError) as err:
        estimator.encode_encrypt([x, y])
    message = str(err.value)
    assert message.startswith("LinearRegressionEstimator.encode_encrypt: the features are outside the range the "
                              "fit assumes: the squared determinant of their covariance matrix is %s,"
                              % ("%.6g" % det2))
    assert "(precision %d) is accurate to 1e-3" % precision in message
    factor = float(message.split("Multiply every feature by ")[1].split(" ")[0])
    assert factor == pytest.approx((5 / det2) ** (1 / 8), rel=1e-5)

    estimator.fit_multiple_linear_regression(estimator.encode_encrypt([x * factor, y]))
    phi = np.array(estimator.decrypt_decode_phi())
    phi[1:] *= factor
    reference, *_ = np.linalg.lstsq(np.hstack([np.ones((40, 1)), x]), y[:, 0], rcond=None)
    np.testing.assert_allclose(phi, reference, rtol=2e-3, atol=2e-3)


@pytest.mark.parametrize("std,named", [(0.55 ** 0.5, True), (0.2 ** 0.5, True), (442 ** -0.5, False)],
                         ids=["variance-0.55", "variance-0.2", "diabetes-scale"])
def test_estimator_precision_advice_names_a_value_that_fits_in_one_round(std, named):
    """The range refusal said "or raise the inverse approximation precision" with no value (6 was
    refused again, 9 fitted) and offered it where no precision within the context's 40 levels holds
    the data (squared determinant 1.7e-11). It now names the least precision that holds it, which
    fits once applied, or says that none does."""
    rng = np.random.default_rng(5)
    x = rng.normal(0, std, size=(40, 2))
    y = (1.52 + 7.77 * x[:, 0] + 3.78 * x[:, 1] + rng.normal(0, 0.05, 40)).reshape(-1, 1)
    estimator = pv.LinearRegressionEstimator(estimator_context())
    with pytest.raises(ValueError) as err:
        estimator.encode_encrypt([x, y])
    message = str(err.value)
    shallow = pv.LinearRegressionEstimator(pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 15, 20, 10)))
    with pytest.raises(ValueError) as err:
        shallow.encode_encrypt([x, y])
    assert str(err.value).startswith("LinearRegressionEstimator.fit_multiple_linear_regression (2 features, inverse "
                                     "approximation precision 5) needs 16 levels"), str(err.value)
    if not named:
        assert "set_inverse_approximation_precision" not in message and \
            "No inverse approximation precision within the context's 40 levels holds it" in message, message
        return
    named = int(message.split("or call LinearRegressionEstimator.set_inverse_approximation_precision(")[1].split(")")[0])
    estimator.set_inverse_approximation_precision(named - 1)
    with pytest.raises(ValueError):
        estimator.encode_encrypt([x, y])
    estimator.set_inverse_approximation_precision(named)
    estimator.fit_multiple_linear_regression(estimator.encode_encrypt([x, y]))
    reference, *_ = np.linalg.lstsq(np.hstack([np.ones((40, 1)), x]), y[:, 0], rcond=None)
    np.testing.assert_allclose(estimator.decrypt_decode_phi(), reference, rtol=2e-3, atol=2e-3)


def wine_regression(scale, offset):
    """Scikit-learn's wine: magnesium and proline (up to 1680, beyond 2^10) against alcohol; the
    features multiplied by scale, then moved by offset."""
    from sklearn.datasets import load_wine
    x, _ = load_wine(return_X_y=True)
    return x[:, [4, 12]] * scale + offset, x[:, [0]]


def named_integer_precisions(message):
    """The precisions an estimator's refusal names for its context, or None."""
    import re
    found = re.search(r"create the context from a HeConfigRequirement with integer_part_precision=(\d+)"
                      r"(?: and fractional_part_precision=(\d+))?", message)
    return None if found is None else (int(found[1]), int(found[2] or 20))


@pytest.mark.parametrize("scale, offset, named, applied", [
    (1, 0, "factor", "factor"), (1, 1e5, "factor and precision", "factor and precision"),
    (1, 5e4, "factor", "factor"), (0.01907, 2000, "precision", "precision"),
    (0.01907, 1000, "factor or precision", "factor"), (0.01907, 1000, "factor or precision", "precision")],
    ids=["raw wine", "wine + 1e5", "wine + 5e4", "scaled wine + 2000", "scaled wine + 1000, factor",
         "scaled wine + 1000, precision"])
def test_estimator_range_advice_applied_once_is_accepted(scale, offset, named, applied):
    """Raw wine (proline up to 1680): the value refusal named StandardScaler or integer_part_precision 11,
    and each was then refused by the covariance range check, whose factor 0.01907 alone did. Features
    beyond 2^p are now checked with their covariance range: the factor named keeps both within, or,
    where none does, it comes with the precision that holds the scaled values; features within the
    range whose values alone are beyond get a factor that keeps the range, or the precision. Each
    advice, applied once, is accepted, and the fit agrees with numpy's least squares."""
    x, y = wine_regression(scale, offset)

    def context(integer=10, fractional=20):
        return pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(256, 40, fractional, integer))

    with pytest.raises(ValueError) as err:
        pv.LinearRegressionEstimator(context()).encode_encrypt([x, y])
    message = str(err.value)
    assert "StandardScaler" not in message, message
    factor = re.search(r"[Mm]ultiply every feature by ([0-9.e+-]+)", message)
    precisions = named_integer_precisions(message)
    assert (factor is not None, precisions is not None) == ("factor" in named, "precision" in named), message
    factor = float(factor[1]) if "factor" in applied else 1.0
    estimator = pv.LinearRegressionEstimator(context(*(precisions if "precision" in applied else (10, 20))))
    estimator.fit_multiple_linear_regression(estimator.encode_encrypt([x * factor, y]))
    phi = np.array(estimator.decrypt_decode_phi())
    phi[1:] *= factor
    reference, *_ = np.linalg.lstsq(np.hstack([np.ones((len(x), 1)), x]), y[:, 0], rcond=None)
    np.testing.assert_allclose(phi, reference, rtol=2e-3, atol=2e-3)


@pytest.mark.parametrize("data, targets, applied", [
    ("scaled diabetes", "* 1000", "factor"), ("scaled diabetes", "* 1000", "precision"),
    ("scaled diabetes", "+ 1000", "factor"), ("raw diabetes", "* 1000", "factor"), ("raw diabetes", "+ 1000", "factor"),
    ("raw wine", "* 1000", "factor"), ("wine + 1e5", "* 1000", "factor")],
    ids=["scaled diabetes, y * 1000, factor", "scaled diabetes, y * 1000, precision", "scaled diabetes, y + 1000",
         "raw diabetes, y * 1000", "raw diabetes, y + 1000", "raw wine, y * 1000", "wine + 1e5, y * 1000"])
def test_estimator_target_advice_applied_once_is_accepted(data, targets, applied):
    """Targets beyond 2^p (diabetes' progression × 1000, up to 346000) were told to standardise the
    features, which leaves the targets where they are; the refusal then named a factor for y_train
    (the weights and the intercept scale with it) or the precision that holds it. Where the features
    were refused too (diabetes' bmi and s5 raw, outside their covariance range; wine's magnesium and
    proline, beyond 2^p as well), that refusal checked the features only, and its advice, applied,
    was refused again for y_train: it now names the targets' factor beside the features' fix. Each
    advice, applied once, is accepted and fits as numpy's least squares."""
    from sklearn.datasets import load_diabetes
    if "diabetes" in data:
        x, y = load_diabetes(return_X_y=True)
        x, y = x[:, [2, 8]] * (27.1758 if data == "scaled diabetes" else 1.0), y.reshape(-1, 1)
    else:
        x, y = wine_regression(1, 1e5 if data == "wine + 1e5" else 0)
    y = y * 1000.0 if targets == "* 1000" else y + 1000.0

    def context(integer=10, fractional=40):
        return pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(512, 20, fractional, integer))

    with pytest.raises(ValueError) as err:
        pv.LinearRegressionEstimator(context()).encode_encrypt([x, y])
    message = str(err.value)
    assert "StandardScaler" not in message, message
    feature_factor = re.search(r"[Mm]ultiply every feature by ([0-9.e+-]+)", message)
    target_factor = re.search(r"multiply y_train by ([0-9.e+-]+)", message)
    assert target_factor is not None, message
    both = data != "scaled diabetes"
    assert (feature_factor is not None) == both, message
    if both:
        assert ". Besides, y_train, sample 0 holds %g, beyond the context's bound 2^10 = 1024: multiply y_train by " \
               "%s as well" % (y[0, 0], target_factor[1]) in message, message
    else:
        assert message.startswith("LinearRegressionEstimator.encode_encrypt: y_train, sample 0 holds %g" % y[0, 0])
    # Every fix named is applied; where the targets' factor has an alternative, the one of the case.
    fx = float(feature_factor[1]) if both else 1.0
    fy = float(target_factor[1]) if both or applied == "factor" else 1.0
    precisions = named_integer_precisions(message) if both or applied == "precision" else None
    assert (precisions is not None) == (data == "wine + 1e5" or applied == "precision"), message
    estimator = pv.LinearRegressionEstimator(context(*(precisions or (10, 40))))
    estimator.fit_multiple_linear_regression(estimator.encode_encrypt([x * fx, y * fy]))
    phi = np.array(estimator.decrypt_decode_phi()) / fy
    phi[1:] *= fx
    reference, *_ = np.linalg.lstsq(np.hstack([np.ones((len(x), 1)), x]), y[:, 0], rcond=None)
    np.testing.assert_allclose(phi, reference, rtol=2e-3)


@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
def test_a_closed_form_fit_too_deep_for_the_ring_names_its_own_settings(capfd):
    """At 23 fractional bits no 128-bit ring has primes for the one-feature closed-form fit's 11
    levels; compile advised "fewer layers, or activations of lower degree", which a linear fit has
    none of. It names the inverse's precision and the fractional precision, and the latter, raised to
    25, compiles."""
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 1
    hp.logistic_regression_activation = pv.LRActivation.NONE
    hp.linear_regression_min_x, hp.linear_regression_max_x = -1000, 1000
    hp.fit_hyper_params.fit_batch_size = 80000
    plain = pv.PlainModel.create(hp, [])
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_fractional_part_precision(23, False)
    assert pv.HeModel.compile(plain, req) is None
    out = capfd.readouterr().out
    assert "inverse_approximation_precision (5 here) is: lower it, or raise the fractional precision" in out, out
    assert "fewer layers" not in out, out
    req.set_fractional_part_precision(25, False)
    assert pv.HeModel.compile(plain, req) is not None


def raw_wine_alcohol():
    from sklearn.datasets import load_wine
    raw, _ = load_wine(return_X_y=True)
    return raw[:, 1:], (raw[:, 0] * 100).reshape(-1, 1)


def raw_breast_cancer():
    from sklearn.datasets import load_breast_cancer
    raw, labels = load_breast_cancer(return_X_y=True)
    return raw, labels.astype(float).reshape(-1, 1)


# Raw features beyond 2^10 (the data, the activation, the learning rate and epochs): the precision the
# value refusal named was refused again by the fit's own check (wine: 11, then 13 for scores of 1673;
# breast cancer: 13, then the polynomial's range at any precision).
RAW_FEATURE_ROWS = [(raw_wine_alcohol, pv.LRActivation.NONE, 1e-6, 2), (raw_wine_alcohol, pv.LRActivation.NONE, 3e-7, 2),
                    (raw_breast_cancer, pv.LRActivation.SIGMOID_POLY_3, 0.05, 2),
                    (raw_breast_cancer, pv.LRActivation.SIGMOID_POLY_3, 1e-6, 2)]


@needs_he_model_methods
@pytest.mark.parametrize("data, activation, rate, epochs", RAW_FEATURE_ROWS,
                         ids=["wine-linear-1e-6", "wine-linear-3e-7", "cancer-poly3-0.05", "cancer-poly3-1e-6"])
def test_raw_features_beyond_the_precision_name_alternatives_accepted_once_applied(data, activation, rate, epochs):
    """Each alternative the value refusal names for a gradient-descent fit, applied once, is accepted:
    the precision (with its fractional precision) holds the values and what the fit computes from them,
    and where the sigmoid fit's scores leave the polynomial's range at any precision, no precision is
    named and standardising (with the learning rate it names) is accepted. The linear fit at the
    precision named equals numpy's descent."""
    from sklearn.preprocessing import StandardScaler
    x, y = data()
    plain = training_plain(x.shape[1], rate, epochs, len(x), activation=activation, estimator=False)
    model, he = encrypted_on_insecure_seal(plain)
    with pytest.raises(ValueError) as refused:
        pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [x, y])
    text = str(refused.value)
    assert "of the context's integer_part_precision (10): encrypted, it would decrypt to garbage" in text, text
    named = re.search(r"set_integer_part_precision\((\d+)\)(?: and set_fractional_part_precision\((\d+)\))?", text)
    if named is not None:
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_not_secure()
        req.set_integer_part_precision(int(named.group(1)))
        if named.group(2):
            req.set_fractional_part_precision(int(named.group(2)))
        model, he = encrypted_on_profile(plain, pv.HeModel.compile(plain, req))
        data_he = pv.EncryptedData(he)
        pv.ModelIoEncoder(model).encode_encrypt(data_he, [x, y])
        if activation == pv.LRActivation.NONE:
            assert_fit_equals_descent(model, data_he, x, y, rate, epochs)
    else:
        assert "raising integer_part_precision would not do" in text, text
    if activation != pv.LRActivation.NONE:
        # Standardised, with the learning rate named where the given one leaves the range.
        safe = re.search(r"StandardScaler, for example, and fit the model on the features so transformed\) with a "
                         r"learning rate of at most ([0-9.e-]+) for", text)
        at = float(safe.group(1)) if safe else rate
        plain_std = training_plain(x.shape[1], at, epochs, len(x), activation=activation, estimator=False)
        model, he = encrypted_on_insecure_seal(plain_std)
        pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [StandardScaler().fit_transform(x), y])


@needs_he_model_methods
def test_the_linear_descent_refusal_names_a_precision_pair_that_compiles_and_fits():
    """Raw wine, y = alcohol x 100, linear descent at 1e-6 for 2 epochs on integer_part_precision 11
    and fractional_part_precision 49: the refusal named integer_part_precision 13, which no profile
    offers beside 49 fractional bits. It names the pair; applied once, it compiles, is accepted and
    fits as numpy's descent does."""
    x, y = raw_wine_alcohol()
    plain = training_plain(x.shape[1], 1e-6, 2, len(x), activation=pv.LRActivation.NONE, estimator=False)

    def on(integer, fractional):
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_not_secure()
        req.set_integer_part_precision(integer)
        req.set_fractional_part_precision(fractional)
        return encrypted_on_profile(plain, pv.HeModel.compile(plain, req))

    model, he = on(11, 49)
    with pytest.raises(ValueError) as refused:
        pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [x, y])
    text = str(refused.value)
    named = re.search(r"raise integer_part_precision to (\d+) and lower fractional_part_precision to (\d+) together",
                      text)
    assert named is not None, text
    model, he = on(int(named.group(1)), int(named.group(2)))
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    trained = model.decrypt_decode()
    out = np.append(np.asarray(trained.get_weights()).ravel(), np.asarray(trained.get_bias()).ravel())
    w, b = gradient_descent(x, y, 1e-6, 2, len(x))
    expected = np.append(w, b)
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-4 * np.abs(expected).max())


def raw_iris_thousands():
    from sklearn.datasets import load_iris
    raw, labels = load_iris(return_X_y=True)
    return raw, (labels == 1).astype(float).reshape(-1, 1) * 1000


def raw_diabetes(binary):
    from sklearn.datasets import load_diabetes
    raw, target = load_diabetes(return_X_y=True, scaled=False)
    return raw, ((target > 140).astype(float) if binary else target).reshape(-1, 1)


def raw_iris_classes_0_1():
    from sklearn.datasets import load_iris
    raw, labels = load_iris(return_X_y=True)
    return raw[labels < 2], (labels[labels < 2] == 1).astype(float).reshape(-1, 1)


# Raw features inside 2^10 whose fits the fit-range check refuses (the data, the activation, the
# learning rate, the batch size and batches an epoch; 2 epochs): every alternative each names, applied
# once, is accepted. Raw iris's classes 0 and 1 at learning rate 2 in batches of 40 were told to
# standardise "(these settings keep the standardised data's scores inside)" next to the raw data's 0.19:
# standardised, the data fits learning rate 2 itself.
RAW_FIT_ROWS = [(raw_iris_thousands, pv.LRActivation.NONE, 0.05, None, 1),
                (raw_iris_thousands, pv.LRActivation.NONE, 0.1, None, 1),
                (lambda: raw_diabetes(False), pv.LRActivation.NONE, 3e-5, None, 1),
                (lambda: raw_diabetes(False), pv.LRActivation.NONE, 1e-4, None, 1),
                (lambda: raw_diabetes(True), pv.LRActivation.SIGMOID_POLY_3, 0.01, None, 1),
                (raw_iris_classes_0_1, pv.LRActivation.SIGMOID_POLY_3, 2.0, 40, 3)]


@needs_he_model_methods
@pytest.mark.parametrize("data, activation, rate, batch_size, batches", RAW_FIT_ROWS,
                         ids=["iris-linear-0.05", "iris-linear-0.1", "diabetes-linear-3e-5", "diabetes-linear-1e-4",
                              "diabetes-poly3-0.01", "iris01-poly3-2-batches-of-40"])
def test_raw_data_fit_refusals_name_alternatives_accepted_once_applied(data, activation, rate, batch_size, batches):
    """The learning rate, the epochs and the precision (with the fractional precision beside it where
    needed) that a fit-range refusal names on raw data are each accepted once applied; the linear fit
    then equals numpy's descent. Where it says to standardise, the standardised data is accepted at
    the settings it names for it (the current ones where it says they fit)."""
    from sklearn.preprocessing import StandardScaler
    x, y = data()
    batch = len(x) if batch_size is None else batch_size

    def on(rate, epochs, precisions=None):
        plain = training_plain(x.shape[1], rate, epochs, batch, batches, activation=activation, estimator=False)
        if precisions is None:
            return encrypted_on_insecure_seal(plain)
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_not_secure()
        req.set_integer_part_precision(precisions[0])
        if precisions[1] is not None:
            req.set_fractional_part_precision(precisions[1])
        return encrypted_on_profile(plain, pv.HeModel.compile(plain, req))

    def accepted(rate, epochs, precisions=None, features=None):
        model, he = on(rate, epochs, precisions)
        data_he = pv.EncryptedData(he)
        pv.ModelIoEncoder(model).encode_encrypt(data_he, [x if features is None else features, y])
        if activation != pv.LRActivation.NONE:
            return
        assert_fit_equals_descent(model, data_he, x, y, rate, epochs)

    model, he = on(rate, 2)
    with pytest.raises(ValueError) as refused:
        pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [x, y])
    text = str(refused.value)
    standardised = text.find(" The features are far from standardised")
    raw_advice = text[text.find(" On the raw data as it is, "):] if standardised >= 0 else text
    safe = re.search(r"[Tt]ake a learning rate of at most ([0-9.e-]+) for", raw_advice)
    assert safe is not None, text
    accepted(float(safe.group(1)), 2)
    epochs = re.search(r"or at most (\d+) epochs? at learning rate", raw_advice)
    if epochs is not None:
        accepted(rate, int(epochs.group(1)))
    if standardised >= 0:
        scaled = StandardScaler().fit_transform(x)
        fits = re.search(r"Standardised, the data fits your current learning rate ([0-9.e-]+) and (\d+) epochs?\.",
                         text)
        needs = re.search(r"Standardised, the data needs a learning rate of at most ([0-9.e-]+) for (\d+) epochs?"
                          r"(?:, or at most (\d+) epochs? at learning rate [0-9.e-]+)?\.", text)
        assert (fits is None) != (needs is None), text
        if fits is not None:
            assert (float(fits.group(1)), int(fits.group(2))) == (rate, 2), text
            accepted(rate, 2, features=scaled)
        else:
            accepted(float(needs.group(1)), int(needs.group(2)), features=scaled)
            if needs.group(3):
                accepted(rate, int(needs.group(3)), features=scaled)
    precision = re.search(r"raise integer_part_precision to (\d+)(?: and lower fractional_part_precision to (\d+))?",
                          text)
    if activation == pv.LRActivation.NONE:
        assert precision is not None, text
        accepted(rate, 2, (int(precision.group(1)), int(precision.group(2)) if precision.group(2) else None))


def compiled_with_weights(plain, encrypted, reload_model):
    """plain compiled for an insecure "SEAL_CKKS" ring, its weights encrypted or encoded plain, the
    model saved and loaded again where reload_model: the context and the model."""
    req = seal_requirements(4)
    req.set_model_encrypted(encrypted)
    profile = pv.HeModel.compile(plain, req)
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    (model.encode_encrypt if encrypted else model.encode)(plain, profile)
    if reload_model:
        model = pv.load_he_model(he, model.save_to_buffer())
    return he, model


# (activation, the samples' factor, the start of the refusal of sample 0 with its score): scores
# beyond what the activation is good for, or, without one, beyond what the context holds.
SCORE_CHECK_ROWS = [
    (pv.LRActivation.SIGMOID_POLY_3, 1, "the model's score x·w + b of it is %s, beyond [-7, 7]"),
    (pv.LRActivation.SIGMOID_POLY_9, 1, "the model's score x·w + b of it is %s, beyond [-7.8, 7.8]"),
    (pv.LRActivation.NONE, 200, "the model's prediction x·w + b of it is %s, beyond "),
]


@needs_he_model_methods
@pytest.mark.parametrize("activation, factor, start", SCORE_CHECK_ROWS, ids=["sigmoid3", "sigmoid9", "none"])
@pytest.mark.parametrize("encrypted", [True, False], ids=["encrypted weights", "plain weights"])
@pytest.mark.parametrize("reload_model", [False, True], ids=["fresh model", "loaded model"])
def test_the_encoder_of_a_model_of_known_weights_checks_the_scores_before_and_after_saving(
        tmp_path, activation, factor, start, encrypted, reload_model):
    """An encoder knows the weights of the model it is made from when they are plain, or encrypted on a
    context that holds the secret key: it refuses samples whose score leaves the activation's range, and
    so does the same encoder saved and loaded. A model of plain weights loaded from its saved form gave
    an encoder that checked nothing, fresh or loaded, and its sigmoid outputs came back wildly wrong."""
    path = tmp_path / "m.json"
    path.write_text(json.dumps({"coef_": [[3.0, -2.0]], "intercept_": [0.5]}))
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = activation
    plain = pv.PlainModel.create(hp, [str(path)])
    he, model = compiled_with_weights(plain, encrypted, reload_model)
    encoder = pv.ModelIoEncoder(model)
    loaded = pv.ModelIoEncoder(he)
    loaded.load_from_buffer(encoder.save_to_buffer())
    x = numpy.array([[5.0, -5.0], [0.1, 0.2]]) * factor
    score = "{:.6g}".format(x[0] @ [3.0, -2.0] + 0.5)
    texts = []
    for e in (encoder, loaded):
        with pytest.raises(ValueError) as refused:
            e.encode_encrypt(pv.EncryptedData(he), [x])
        texts.append(str(refused.value))
    assert texts[0] == texts[1]
    assert texts[0].startswith("ModelIoEncoder.encode_encrypt: input 0, sample 0: " + start % score), texts[0]
    # Samples within the range are encrypted, and predicted as the plain model predicts them.
    inside = x[1:] / factor
    numpy.testing.assert_allclose(encrypted_predict(model, inside), plain_predict(plain, inside), rtol=0, atol=1e-3)
