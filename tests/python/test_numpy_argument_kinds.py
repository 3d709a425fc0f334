"""Numbers as a data scientist holds them, given to every call that converts numpy data (the models'
input encoders, the training encoder, ARIMA's windows, the estimator, k-means, the tile encoders):
numpy's conversion to float64 drops a masked array's mask and reads dates and durations as counts of
their unit, with no error. Such data is refused, naming the argument and the fix; a masked array with
no masked entry is taken as its data and a bool array as 0 and 1, as numpy converts them, with the
results numpy gives."""
import datetime
import warnings

import numpy as np
import pytest
import scipy.sparse

import pyorvane as pv
from conftest import SEAL, seal_only
from predict_flow import encrypted_inputs, encrypted_on_profile, predicted

pytestmark = [seal_only, pytest.mark.usefixtures("cost_file")]

# Four samples of three features, every value well inside the small ring's integer bits.
BASE = np.array([[0.5, -0.25, 0.75], [0.1, 0.9, -0.6], [-0.8, 0.3, 0.2], [0.4, -0.7, -0.1]])
WEIGHTS, BIAS = np.array([1.0, 2.0, -0.5]), 0.25
CENTROIDS = np.array([[0.5, 0.0, 0.5], [-0.5, 0.8, 0.2]])


def masked_with_entries(x):
    """x masked at its second value of its second row (its second value for one dimension), whose
    hidden value, 99, numpy's conversion read as data."""
    res = np.ma.array(x.copy(), mask=np.zeros(x.shape, bool))
    at = (1, min(1, x.shape[1] - 1)) if x.ndim == 2 else (1,)
    res.data[at] = 99.0
    res.mask[at] = True
    return res


# (case, the value made of the float data, what it is read as when accepted: None when refused)
CASES = [
    ("masked entries", masked_with_entries, None),
    ("masked, none masked", lambda x: np.ma.array(x, mask=np.zeros(x.shape, bool)), lambda x: x),
    ("bool", lambda x: x > 0, lambda x: (x > 0).astype(float)),
    ("datetime64", lambda x: np.datetime64("2024-03-01") + (10 * x).astype("timedelta64[D]"), None),
    ("timedelta64", lambda x: (100 * x).astype("timedelta64[s]"), None),
    ("complex", lambda x: x + 0.5j, None),
    ("strings", lambda x: x.astype(str), None),
    # scipy's sparse matrices (OneHotEncoder's default output): no cast reads them, their length is
    # ambiguous.
    ("sparse matrix", lambda x: scipy.sparse.csr_matrix(x), None),
]


def words_of(case, data):
    """The exception and the words of the refusal of case, made of data, that every entry point gives."""
    fix = {1: "x.compressed()", 2: "numpy.ma.compress_rows(x)"}
    return {
        "masked entries": (ValueError, ["is a masked array with 1 of its %d entries masked" % data.size,
                                        "x.filled(value)", fix[data.ndim]]),
        "datetime64": (ValueError, ["is an array of dtype datetime64[D]", "counts of days since 1970-01-01",
                                    "days since a date", "x.astype('int64')"]),
        "timedelta64": (ValueError, ["is an array of dtype timedelta64[s]", "counts of seconds",
                                     "numpy.timedelta64(1, 'D')", "x.astype('int64')"]),
        "complex": (ValueError, ["is an array of dtype complex128", "imaginary parts would be dropped", "x.real"]),
        "strings": (ValueError, ["holds the text '%s' at flat index 0" % data.flat[0], "np.asarray(x, dtype=float)"]),
        # Where one row of values is taken, the dense array's row.
        "sparse matrix": (ValueError, ["is a sparse matrix of shape %s (csr)" % str(np.atleast_2d(data).shape),
                                       "give it as a dense array, x.toarray()" + (".ravel()" if data.ndim == 1 else "")]),
    }[case]


def small_profile(plain, batch=None):
    """plain compiled for an insecure "SEAL_CKKS" ring (of a batch of samples, where the model has
    none of its own)."""
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    if batch:
        req.optimize_for_batch_size(batch)
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None
    return profile


def lr_plain(tmp_path):
    """A linear model (activation NONE) of WEIGHTS and BIAS."""
    import json
    (tmp_path / "lr.json").write_text(json.dumps({"coef_": [WEIGHTS.tolist()], "intercept_": [BIAS]}))
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = pv.LRActivation.NONE
    return pv.PlainModel.create(hp, [str(tmp_path / "lr.json")])


def nearest(x, centroids):
    return np.argmin(((x[:, None, :] - centroids[None, :, :]) ** 2).sum(axis=2), axis=1)


def kmeans_plain(tmp_path):
    np.savetxt(tmp_path / "centroids.csv", CENTROIDS, delimiter=",")
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [str(tmp_path / "centroids.csv")])


@pytest.fixture(scope="module")
def kmeans_encrypted(tmp_path_factory):
    plain = kmeans_plain(tmp_path_factory.mktemp("kmeans"))
    model, he = encrypted_on_profile(plain, small_profile(plain, 4))
    return model, he, pv.ModelIoEncoder(model)


def kmeans_labels(model, encoder, he, x):
    out = np.asarray(predicted(model, encoder, encrypted_inputs(he, encoder, [x]))[0])
    # One column of labels, or one score per centroid.
    return out.ravel() if out.size == len(x) else np.argmax(out, axis=1)


@pytest.fixture(scope="module")
def descent_profile():
    """A linear model trained by one step of gradient descent on the four samples at once, and its
    profile on the small ring."""
    hp = pv.PlainModelHyperParams()
    hp.trainable, hp.number_of_features = True, 3
    hp.logistic_regression_activation = pv.LRActivation.NONE
    hp.use_linear_regression_estimator = False
    hp.init_random_weights = False
    hp.fit_hyper_params.learning_rate = 0.5
    hp.fit_hyper_params.number_of_epochs = 1
    hp.fit_hyper_params.fit_batch_size = 4
    hp.fit_hyper_params.number_of_iterations = 1
    plain = pv.PlainModel.create(hp, [])
    return plain, small_profile(plain)


def descent_step(x, y, rate=0.5):
    """numpy's step of gradient descent from zero weights: the weights and the bias."""
    e = -y[:, 0]
    return np.append(-rate / len(x) * (x.T @ e), -rate / len(x) * e.sum())


def encrypted_descent(plain, profile, x, y):
    """The weights and bias of plain encrypted under profile and trained on (x, y) under encryption."""
    model, he = encrypted_on_profile(plain, profile)
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    trained = model.decrypt_decode()
    return np.append(np.asarray(trained.get_weights()).ravel(), np.asarray(trained.get_bias()).ravel())


def arima_plain():
    hp = pv.PlainModelHyperParams()
    hp.p, hp.d, hp.num_values_used_for_prediction = 2, 0, 4
    hp.mu, hp.phi, hp.theta1 = 0.1, [0.5, -0.2], 0.3
    return pv.PlainModel.create(hp, [])


@pytest.fixture(scope="module")
def arima_encrypted():
    plain = arima_plain()
    model, he = encrypted_on_profile(plain, small_profile(plain))
    return model, he, pv.ModelIoEncoder(model)


def arima_forecast(x, c=4):
    """ARIMA(2, 0, 1)'s forecast from the last c values of the series x (one column): mu plus phi
    times the two values before, plus theta1 times the previous one-step error."""
    mu, phi, theta = 0.1, [0.5, -0.2], 0.3
    s = x[-c:, 0]

    def ar(t):
        return mu + phi[0] * s[t - 1] + phi[1] * s[t - 2]
    err = s[2] - ar(2)
    for t in range(3, len(s)):
        err = s[t] - (ar(t) + theta * err)
    return ar(len(s)) + theta * err


@pytest.fixture(scope="module")
def ring():
    return pv.HeContext.create(SEAL, pv.HeConfigRequirement.insecure(1024, 2, 30, 10))


def estimator_phi(he, x, y):
    estimator = pv.LinearRegressionEstimator(he)
    estimator.fit_multiple_linear_regression(estimator.encode_encrypt([x, y]))
    return np.array(estimator.decrypt_decode_phi())


# (entry point, the label its refusals name, the dimensions of its data, how a complex array is met:
# "ValueError" or "TypeError" as its refusal, "taken" where it takes complex values)
ENTRY_POINTS = [
    ("PlainModel.predict", "PlainModel.predict: input 0", 2, "ValueError"),
    ("k-means input encoder", "ModelIoEncoder.encode_encrypt: input 0", 2, "ValueError"),
    ("training encoder", "ModelIoEncoder.encode_encrypt: input 0", 2, "ValueError"),
    ("ARIMA windows", "ModelIoEncoder.encode_encrypt: input 0", 2, "ValueError"),
    ("LinearRegressionEstimator", "LinearRegressionEstimator.encode_encrypt: input 0", 2, "ValueError"),
    ("KMeansPlain.set_centroids", "KMeansPlain.set_centroids: c", 2, "TypeError"),
    ("TTEncoder.encode_encrypt", "TTEncoder.encode_encrypt: vals", 2, "TypeError"),
    ("Encoder.encode_encrypt", "Encoder.encode_encrypt: val", 1, "taken"),
    ("DoubleTensor", "DoubleTensor(): argument 1", 2, "ValueError"),
]


@pytest.fixture
def entry_point(request, tmp_path):
    """(run, numpy): run(value) gives the entry point's result for a value in place of the data;
    numpy(x) the result numpy gives for the float64 data x; and the data itself."""
    name = request.param
    if name == "PlainModel.predict":
        plain = lr_plain(tmp_path)
        return (lambda v: plain.predict([v])[0][:, 0]), (lambda x: x @ WEIGHTS + BIAS), BASE
    if name == "k-means input encoder":
        model, he, encoder = request.getfixturevalue("kmeans_encrypted")
        return (lambda v: kmeans_labels(model, encoder, he, v)), (lambda x: nearest(x, CENTROIDS)), BASE
    if name == "training encoder":
        plain, profile = request.getfixturevalue("descent_profile")
        y = np.array([[1.0], [0.0], [1.0], [0.0]])
        return (lambda v: encrypted_descent(plain, profile, v, y)), (lambda x: descent_step(x, y)), BASE
    if name == "ARIMA windows":
        model, he, encoder = request.getfixturevalue("arima_encrypted")
        series = np.array([0.2, -0.1, 0.4, 0.3, -0.2, 0.1]).reshape(-1, 1)

        def run(v):
            return np.asarray(predicted(model, encoder, encrypted_inputs(he, encoder, [v]))[0]).ravel()[:1]
        return run, (lambda x: np.array([arima_forecast(x)])), series
    if name == "LinearRegressionEstimator":
        he = pv.HeContext.create(SEAL, pv.HeConfigRequirement.insecure(1024, 17, 25, 12))
        rng = np.random.default_rng(3)
        x = rng.normal(0, 1, (64, 3))
        y = (x @ WEIGHTS + BIAS + rng.normal(0, 0.1, 64)).reshape(-1, 1)

        def lstsq(v):
            return np.linalg.lstsq(np.column_stack([np.ones(len(v)), v]), y.ravel(), rcond=None)[0]
        return (lambda v: estimator_phi(he, v, y)), lstsq, x
    if name == "KMeansPlain.set_centroids":
        samples = np.array([[0.4, 0.1, 0.4], [-0.4, 0.4, 0.1], [0.0, 1.0, 0.0]])

        def run(v):
            plain = pv.KMeansPlain()
            plain.set_centroids(v)
            return np.asarray(plain.predict([samples])[0]).ravel()
        return run, (lambda c: nearest(samples, c)), BASE[:2]
    he = request.getfixturevalue("ring")
    if name == "TTEncoder.encode_encrypt":
        encoder = pv.TTEncoder(he)
        return (lambda v: encoder.decrypt_decode_double(encoder.encode_encrypt(pv.TTShape([32, 32]), v))[:4, :3]), \
            (lambda x: x), BASE
    if name == "Encoder.encode_encrypt":
        encoder = pv.Encoder(he)

        def run(v):
            return encoder.decrypt_decode_complex(encoder.encode_encrypt(v))[:4]
        return run, (lambda x: x), BASE[:, 0]
    return (lambda v: pv.DoubleTensor(v).to_numpy()), (lambda x: x), BASE


# The fix of masked entries where the array is not alone: (entry point, the words of its fix).
MASKED_FIX = {
    "training encoder": "drop the same rows from every array of inputs",
    "LinearRegressionEstimator": "drop the same rows from every array of inputs",
    "ARIMA windows": "interpolate them from their neighbours; do not drop them",
}


def close(actual, expected):
    """Encrypted results to the ring's noise (about 1e-5 here), far below a value misread."""
    np.testing.assert_allclose(np.asarray(actual), np.asarray(expected), rtol=0, atol=1e-3)


@pytest.mark.parametrize("entry_point, label, ndim, complex_met", ENTRY_POINTS, ids=[e[0] for e in ENTRY_POINTS],
                         indirect=["entry_point"])
@pytest.mark.parametrize("case, make, read_as", CASES, ids=[c[0] for c in CASES])
def test_data_numpy_would_misread_is_refused_naming_the_argument_and_the_fix(request, entry_point, label, ndim,
                                                                          complex_met, case, make, read_as):
    run, numpy_result, data = entry_point
    value = make(data)
    if case == "complex" and complex_met == "taken":
        close(run(value), data + 0.5j)
        return
    if read_as is not None:
        if case == "bool" and label.startswith("LinearRegressionEstimator"):
            # Features of 0 and 1 lie outside the range the estimator fits: the same refusal as
            # numpy's float64 of them gets.
            with pytest.raises(ValueError) as as_floats:
                run(read_as(data))
            with pytest.raises(ValueError) as as_bools:
                run(value)
            assert str(as_bools.value) == str(as_floats.value)
            return
        # No value is read in a way numpy deprecates (a bool as an index, one warning per value).
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            result = run(value)
        close(result, numpy_result(read_as(data)))
        return
    kind, words = words_of(case, data)
    if case == "masked entries" and request.node.callspec.params["entry_point"] in MASKED_FIX:
        # Rows that go with another array's, or the values of a series, are not dropped alone.
        words = words[:-1] + [MASKED_FIX[request.node.callspec.params["entry_point"]]]
    if case == "complex" and complex_met == "TypeError":
        kind = TypeError
    with pytest.raises(kind) as refused:
        run(value)
    text = str(refused.value)
    assert text.startswith(label + " "), text
    for word in words:
        assert word in text, (word, text)
    # The user's own words: no C++ name.
    assert "::" not in text and "Array" not in text, text
    if case == "sparse matrix":
        # The advice, once applied as written (a sparse matrix has two dimensions: a list of numbers is its
        # row, which the dense array's ravel gives).
        dense = value.toarray()
        close(run(dense if data.ndim == 2 else dense.ravel()), numpy_result(data))
        assert text.endswith("x.toarray()" if data.ndim == 2 else "x.toarray().ravel()"), text
    if case == "strings":
        # The advice, once checked: the numbers numpy reads from the text.
        close(run(np.asarray(value, dtype=float)), numpy_result(data.astype(str).astype(float)))


def psi_manager(uids, data):
    from test_psi import SECRET, aggregator_contexts
    psi, fl = aggregator_contexts(psi=(16, 10), fl=(16, 10))
    return pv.RtsPsiManager(psi, fl, 1, uids, data, SECRET)


def masked_samples_and_labels():
    """Samples x of 64 rows of 3 features, masked at one entry (row 1), and their labels y masked at
    two others (rows 5 and 7)."""
    rng = np.random.default_rng(3)
    x = rng.normal(0, 1, (64, 3))
    y = (x @ WEIGHTS + BIAS + rng.normal(0, 0.1, 64)).reshape(-1, 1)
    x_mask = np.zeros(x.shape, bool)
    x_mask[1, 1] = True
    return [np.ma.array(x, mask=x_mask), np.ma.array(y, mask=np.isin(np.arange(64), [5, 7]).reshape(-1, 1))]


def masked_rows():
    return [np.ma.array([0.5, 99.0, 0.1], mask=[False, True, False]), np.ma.array([0.2, 0.3, 0.4])]


# The same refusals where the values come in a nest of lists, as a single value, or to the calls that
# convert their arrays in their own way: (case, the call, the exception, the words of its text). The
# arguments are refused before any model is read: an empty one serves.
OTHER_ROWS = [
    ("masked rows in a list", lambda he: pv.PlainModel.predict(pv.KMeansPlain(), [masked_rows()]), ValueError,
     ["PlainModel.predict: input 0 holds a masked array with 1 of its 3 entries masked at [0]", "row.filled(value)"]),
    ("dates in a list", lambda he: pv.TTEncoder(he).encode_encrypt(pv.TTShape([32, 32]),
                                                                   [[np.datetime64("2024-03-01", "ns"), 0.5]]),
     ValueError, ["TTEncoder.encode_encrypt: vals holds a value of dtype datetime64[ns] at [0][0]",
                  "counts of nanoseconds since 1970-01-01", "x.astype('int64')"]),
    ("dates in a list to the tile encoder",
     lambda he: pv.Encoder(he).encode_encrypt([0.5, np.datetime64("2024-03-01")]), ValueError,
     ["Encoder.encode_encrypt: val[1] is of dtype datetime64[D]", "x.astype('int64')"]),
    ("a date alone", lambda he: pv.Encoder(he).encode_encrypt(np.datetime64("2024-03-01T00:00", "ns")), ValueError,
     ["Encoder.encode_encrypt: val is of dtype datetime64[ns]", "days since a date"]),
    ("durations of 10 seconds", lambda he: pv.DoubleTensor(np.arange(3).astype("timedelta64[10s]")), ValueError,
     ["DoubleTensor(): argument 1 is an array of dtype timedelta64[10s]", "counts of 10-second steps"]),
    ("numpy's masked value", lambda he: pv.DoubleTensor(np.ma.masked), ValueError,
     ["DoubleTensor(): argument 1 is a masked array with its one entry masked", "give the number it stands for"]),
    ("all entries masked", lambda he: pv.DoubleTensor(np.ma.masked_all((2, 3))), ValueError,
     ["DoubleTensor(): argument 1 is a masked array with all its 6 entries masked", "numpy.ma.compress_rows(x)"]),
    ("masked 3-D samples", lambda he: pv.DoubleTensor(np.ma.masked_greater(np.arange(8.0).reshape(2, 2, 2), 6)),
     ValueError, ["DoubleTensor(): argument 1 is a masked array with 1 of its 8 entries masked",
                  "x[~numpy.ma.getmaskarray(x).reshape(len(x), -1).any(axis=1)]"]),
    # Python's dates stay objects in numpy, which no cast reads: refused by what they are.
    ("Python dates in an object array",
     lambda he: pv.DoubleTensor(np.array([[datetime.date(2024, 3, 1), 0.5]], dtype=object)), ValueError,
     ["DoubleTensor(): argument 1 holds datetime.date(2024, 3, 1) at flat index 0 of an array of dtype object, a date, "
      "not a number", "days since a date"]),
    ("a Python duration in a list",
     lambda he: pv.PlainModel.predict(pv.KMeansPlain(), [[[datetime.timedelta(days=2), 0.5, 0.1]]]), ValueError,
     ["PlainModel.predict: input 0 holds datetime.timedelta(days=2) at [0][0], a duration, not a number",
      "x.total_seconds() / 86400"]),
    # numpy's cast of a list holding a complex number dropped its imaginary part, with a warning only.
    ("a complex number in a list", lambda he: pv.PlainModel.predict(pv.KMeansPlain(), [[[0.5, 1j, 0.2]]]), ValueError,
     ["PlainModel.predict: input 0 holds the complex number 1j at [0][1], whose imaginary part would be dropped",
      "x.real"]),
    ("a complex coefficient", lambda he: pv.TTFunctionEvaluator(he).poly_eval_in_place(
        pv.TTEncoder(he).encode_encrypt(pv.TTShape([32, 32]), np.ones((4, 4))), [1.0, 2j]), TypeError,
     ["TTFunctionEvaluator.poly_eval_in_place: coefs holds the complex number 2j at [1]", "x.real"]),
    ("masked PSI data",
     lambda he: psi_manager([1, 2, 3, 4], np.ma.masked_equal(np.array([[1.0, 0], [2, 0], [3, 9], [4, 0]]), 9)),
     ValueError, ["RtsPsiManager: data is a masked array with 1 of its 8 entries masked", "numpy.ma.compress_rows(x)"]),
    ("a sparse matrix to the forest's encoder",
     lambda he: pv.Crf(he).encode_encrypt_input(scipy.sparse.csr_matrix(np.eye(3)), np.zeros((3, 1))), ValueError,
     ["Crf.encode_encrypt_input: x_train is a sparse matrix of shape (3, 3) (csr)", "x.toarray()"]),
    ("a sparse array to the tile encoder", lambda he: pv.Encoder(he).encode_encrypt(scipy.sparse.coo_array(np.ones((1, 8)))),
     ValueError, ["Encoder.encode_encrypt: val is a sparse matrix of shape (1, 8) (coo)", "x.toarray().ravel()"]),
    ("a sparse matrix as the list of inputs",
     lambda he: pv.PlainModel.predict(pv.KMeansPlain(), scipy.sparse.csr_matrix(np.eye(3))), ValueError,
     ["PlainModel.predict: inputs is a sparse matrix of shape (3, 3) (csr)", "x.toarray()"]),
    ("masked PSI UIDs", lambda he: psi_manager(np.ma.masked_equal(np.array([1, 2, 3, 4], dtype=np.uint64), 3),
                                               np.zeros((4, 2))),
     ValueError, ["RtsPsiManager: uids is a masked array with 1 of its 4 entries masked", "x.compressed()"]),
    # Masked samples and labels were refused in two rounds, the samples' first.
    ("masked x and y", lambda he: pv.LinearRegressionEstimator(he).encode_encrypt(masked_samples_and_labels()),
     ValueError, ["LinearRegressionEstimator.encode_encrypt: input 0 is a masked array with 1 of its 192 entries "
                  "masked; so is input 1, with 2 of its 64 entries masked, whose hidden values would be read as data",
                  "keep = ~(numpy.ma.getmaskarray(inputs[0]).any(axis=1) | numpy.ma.getmaskarray(inputs[1]).any("
                  "axis=1))"]),
]


def test_the_rows_named_for_masked_x_and_y_dropped_fit_as_numpy_does():
    """The rows the one refusal of masked samples and labels names to keep, applied once, fit as
    numpy's least squares on the rows unmasked in both."""
    he = pv.HeContext.create(SEAL, pv.HeConfigRequirement.insecure(1024, 17, 25, 12))
    inputs = masked_samples_and_labels()
    estimator = pv.LinearRegressionEstimator(he)
    with pytest.raises(ValueError):
        estimator.encode_encrypt(inputs)
    keep = ~(np.ma.getmaskarray(inputs[0]).any(axis=1) | np.ma.getmaskarray(inputs[1]).any(axis=1))
    x, y = [np.asanyarray(a)[keep] for a in inputs]
    ref = np.linalg.lstsq(np.column_stack([np.ones(len(x)), x]), y.ravel(), rcond=None)[0]
    np.testing.assert_allclose(estimator_phi(he, x, y), ref, rtol=0, atol=1e-3)


@pytest.mark.parametrize("make, kind, words", [r[1:] for r in OTHER_ROWS], ids=[r[0] for r in OTHER_ROWS])
def test_nests_single_values_and_own_conversions_refuse_alike(ring, make, kind, words):
    with pytest.raises(kind) as refused:
        make(ring)
    text = str(refused.value)
    for word in words:
        assert word in text, (word, text)


def test_the_complex_and_real_forms_still_take_their_own_values(ring):
    """A list of complex numbers reaches a complex form (the real form leaves it), and a masked
    array of no masked entry or a list of numbers the real one."""
    encoder = pv.Encoder(ring)
    np.testing.assert_allclose(encoder.decrypt_decode_complex(encoder.encode_encrypt([0.5, 1j]))[:2], [0.5, 1j],
                               atol=1e-3)
    np.testing.assert_allclose(encoder.decrypt_decode_double(encoder.encode_encrypt(np.ma.array([0.5, -0.25])))[:2],
                               [0.5, -0.25], atol=1e-3)
    tt = pv.TTEncoder(ring)
    ctt = tt.encode_encrypt(pv.TTShape([32, 32]), np.ones((4, 4)) * 0.5)
    pv.TTFunctionEvaluator(ring).poly_eval_in_place(ctt, [0.25, 2.0])
    np.testing.assert_allclose(tt.decrypt_decode_double(ctt)[:4, :4], np.full((4, 4), 1.25), atol=1e-3)


def test_decoded_internals_refuse_masked_entries(kmeans_encrypted):
    model = kmeans_encrypted[0]
    with pytest.raises(ValueError) as refused:
        model.get_plain_model_from_decoded_internals([np.ma.masked_equal([[1.0, 2.0]], 2.0)])
    assert "get_plain_model_from_decoded_internals: decoded_internals[0] is a masked array with 1 of its 2 entries " \
           "masked, whose hidden values would be read as data: " in str(refused.value), str(refused.value)


# A single value as an array of no dimension (np.array(0.5), the result of a reduction) given for the
# data: (entry point, the exception, the words of its refusal: the call, what was given and the fix; None
# where it is taken).
# numpy has no length for it, which a form taking a list met with a TypeError of numpy's own words.
SINGLE_VALUE = {
    "PlainModel.predict": (ValueError, ["PlainModel.predict: input 0", "shape []", "[samples,3]"]),
    "k-means input encoder": (ValueError, ["ModelIoEncoder.encode_encrypt: input 0", "shape []", "[samples,3]"]),
    "training encoder": (ValueError, ["ModelIoEncoder.encode_encrypt: input 0", "shape []", "[samples,3]"]),
    "ARIMA windows": (ValueError, ["ModelIoEncoder.encode_encrypt: The input has shape []", "window.reshape(-1, 1)"]),
    "LinearRegressionEstimator": (ValueError, ["LinearRegressionEstimator.encode_encrypt: x_train has shape []",
                                               "x.reshape(-1, 1)"]),
    "KMeansPlain.set_centroids": (RuntimeError, ["KMeansPlain.set_centroids", "array of shape () was given",
                                                 "c.reshape(1, -1)"]),
    "TTEncoder.encode_encrypt": (ValueError, ["TTEncoder.encode_encrypt: vals is a single value (an array of no "
                                              "dimension, shape ()), where an array of 2 dimensions is expected, one "
                                              "per dimension of shape: give x.reshape(1, 1) (np.atleast_2d(x))"]),
    "Encoder.encode_encrypt": (ValueError, ["Encoder.encode_encrypt: val is a single value (an array of no dimension, "
                                            "shape ()), where a list of numbers is expected: give np.atleast_1d(x) "
                                            "or a list [x]"]),
    # A tensor of no dimension holds the one value: taken as it is.
    "DoubleTensor": None,
}


# The advice of the refusals above that the encoders give, as a user applies it.
SINGLE_VALUE_FIXED = {
    "TTEncoder.encode_encrypt": lambda x: x.reshape(1, 1),
    "Encoder.encode_encrypt": np.atleast_1d,
}


@pytest.mark.parametrize("entry_point", [e[0] for e in ENTRY_POINTS], indirect=True)
def test_a_single_value_of_no_dimension_is_refused_naming_its_shape_and_the_fix(request, entry_point):
    run, _, data = entry_point
    single = np.array(data.flat[0])
    if SINGLE_VALUE[request.node.callspec.params["entry_point"]] is None:
        np.testing.assert_array_equal(run(single), single)
        return
    kind, words = SINGLE_VALUE[request.node.callspec.params["entry_point"]]
    with pytest.raises(kind) as refused:
        run(single)
    text = str(refused.value)
    for word in words:
        assert word in text, (word, text)
    assert "len() of unsized object" not in text and "::" not in text, text
    # The advice, where it is ours, applied: the one value, in its place.
    fix = SINGLE_VALUE_FIXED.get(request.node.callspec.params["entry_point"])
    if fix is not None:
        close(np.asarray(run(fix(single))).ravel()[:1], single.reshape(1))


def dropped_as_advised(text, inputs):
    """The inputs with the rows the refusal's advice drops from every one, its words evaluated as given."""
    import re
    found = re.search(r"keep = (.*?), then give \[numpy\.asanyarray\(a\)\[keep\] for a in inputs\]$", text)
    assert found, text
    keep = eval(found.group(1), {"numpy": np, "inputs": inputs})
    return [np.asanyarray(a)[keep] for a in inputs]


def masked_at(x, row):
    return np.ma.masked_array(x, mask=np.arange(len(x)).reshape(-1, 1) + np.zeros(x.shape, int) == row)


# Masked entries in one array of several that go together row by row (features and labels): the
# advice drops the same rows from every array, and the arrays so given are taken, with numpy's
# result on the rows kept. (entry point, which input is masked)
TOGETHER = [("LinearRegressionEstimator", 1), ("LinearRegressionEstimator", 0), ("training encoder", 1)]


@pytest.mark.parametrize("entry_point, masked", TOGETHER, ids=["%s, input %d" % t for t in TOGETHER],
                         indirect=["entry_point"])
def test_masked_rows_are_dropped_from_every_array_that_goes_with_them(request, ring, entry_point, masked):
    name = request.node.callspec.params["entry_point"]
    if name == "training encoder":
        plain, profile = request.getfixturevalue("descent_profile")
        x, y = BASE, np.array([[1.0], [0.0], [1.0], [0.0]])

        def run(a, b):
            return encrypted_descent(plain, profile, a, b)
        expected = descent_step
        label = "ModelIoEncoder.encode_encrypt: input %d" % masked
    else:
        he = pv.HeContext.create(SEAL, pv.HeConfigRequirement.insecure(1024, 17, 25, 12))
        rng = np.random.default_rng(3)
        x = rng.normal(0, 1, (64, 3))
        y = (x @ WEIGHTS + BIAS + rng.normal(0, 0.1, 64)).reshape(-1, 1)

        def run(a, b):
            return estimator_phi(he, a, b)

        def expected(a, b):
            return np.linalg.lstsq(np.column_stack([np.ones(len(a)), a]), b.ravel(), rcond=None)[0]
        label = "LinearRegressionEstimator.encode_encrypt: input %d" % masked
    inputs = [x, y]
    inputs[masked] = masked_at(inputs[masked], 2)
    with pytest.raises(ValueError) as refused:
        run(*inputs)
    text = str(refused.value)
    assert text.startswith(label + " is a masked array with "), text
    assert "drop the same rows from every array of inputs" in text and "compress_rows" not in text, text
    kept = dropped_as_advised(text, inputs)
    assert [len(a) for a in kept] == [len(x) - 1] * 2
    rows = np.arange(len(x)) != 2
    close(run(*kept), expected(x[rows], y[rows]))


@pytest.mark.parametrize("plain_call", [False, True], ids=["encoder", "plain model"])
def test_a_masked_window_of_a_series_is_to_be_filled_not_dropped(arima_encrypted, plain_call):
    model, he, encoder = arima_encrypted
    series = np.array([0.2, -0.1, 0.4, 0.3, -0.2, 0.1]).reshape(-1, 1)
    window = masked_at(series, 3)
    # The plain model replays the whole window, the encrypted one its last values.
    if plain_call:
        def run(v):
            return np.asarray(arima_plain().predict([v])[0]).ravel()[:1]
        label, used = "PlainModel.predict: input 0", len(series)
    else:
        def run(v):
            return np.asarray(predicted(model, encoder, encrypted_inputs(he, encoder, [v]))[0]).ravel()[:1]
        label, used = "ModelIoEncoder.encode_encrypt: input 0", 4
    with pytest.raises(ValueError) as refused:
        run(window)
    text = str(refused.value)
    assert text.startswith(label + " is a masked array with 1 of its 6 entries masked"), text
    for word in ["x.filled(value)", "interpolate them", "do not drop them"]:
        assert word in text, (word, text)
    assert "compress" not in text and "keep" not in text, text
    filled = window.filled(0.25)
    close(run(filled), [arima_forecast(filled, used)])
