"""Input values the client's encoders refuse before encryption, from Python: values that are not
finite, and values whose magnitude reaches 2^integer_part_precision (which would decrypt to garbage),
refused alike on "SEAL_CKKS" and on the mockup with the input, sample, feature, value and bound (a
k-means sample just inside the bound, whose squared distances are not, by the k-means check); the
k-means and ARIMA cases of unscaled data, which scaled data then passes with the right results; the
plain k-means model refusing non-finite samples; the statistics' table."""
import pathlib
import re

import numpy
import pytest
from sklearn.cluster import KMeans
from sklearn.preprocessing import StandardScaler

import pyorvane as pv

from conftest import seal_only

ROOT = pathlib.Path(__file__).resolve().parents[2]
BOUND_TAIL = (", whose magnitude reaches the bound 2^10 = 1024 of the context's integer_part_precision (10): "
              "encrypted, it would decrypt to garbage. Scale the data or raise integer_part_precision")
SCALER = ("standardise the features (with scikit-learn's StandardScaler, for example, and fit the model on the features "
          "so transformed)")
NON_FINITE_TAIL = ": only finite values can be encrypted; remove or replace the missing and infinite values"
WHO = "ModelIoEncoder.encode_encrypt: "


@pytest.fixture(scope="module", autouse=True)
def resources():
    """The repository's cost file prices the "SEAL_CKKS" profiles."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(ROOT / "resources"))
        yield


def compiled(plain, batch_size=None, mockup=False):
    """The model of plain on an insecure "SEAL_CKKS" context of 10 integer bits (the run
    requirements' default), or on the mockup with the same profile, and its encoder."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    if batch_size:
        req.optimize_for_batch_size(batch_size)
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None
    if mockup:
        profile.set_not_secure_mockup()
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return he, model, pv.ModelIoEncoder(model)


def refusal(encoder, he, inputs):
    data = pv.EncryptedData(he)
    with pytest.raises(ValueError) as err:
        encoder.encode_encrypt(data, inputs)
    assert data.get_num_batches() == 0
    return str(err.value)


def predicted(model, encoder, he, inputs):
    data, res = pv.EncryptedData(he), pv.EncryptedData(he)
    encoder.encode_encrypt(data, inputs)
    model.predict(res, data)
    return encoder.decrypt_decode_output(res)


def dollars_table():
    """200 customers: age in years and yearly income in dollars (to 114,528)."""
    rng = numpy.random.default_rng(3)
    age = rng.uniform(20, 70, 200)
    income = rng.uniform(20000, 114528, 200)
    income[17] = 114528.0
    return numpy.column_stack([age, income])


@seal_only
def test_kmeans_on_dollars_is_refused_and_scaled_features_give_scikit_learns_labels(tmp_path, capfd):
    x = dollars_table()
    km = KMeans(n_clusters=3, n_init=1, random_state=0).fit(x)
    numpy.savetxt(tmp_path / "centroids.csv", km.cluster_centers_, delimiter=",")
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(tmp_path / "centroids.csv")])
    # Centroids in dollars lie farther from the origin than the context holds where the squared
    # distances are computed: compile finds no profile that holds them, naming the scale.
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(len(x))
    capfd.readouterr()
    assert pv.HeModel.compile(plain, req) is None
    assert re.search(r"KMeans: Centroid 0 lies at squared distance .* from the origin, which the slots no sample fills "
                     r"compute: it reaches 256, .* multiply the samples and the centroids by 5e-05 or less",
                     capfd.readouterr().out)

    # Standardised features keep the values and the squared distances far inside the bound.
    scaled = StandardScaler().fit_transform(x)
    km = KMeans(n_clusters=3, n_init=1, random_state=0).fit(scaled)
    numpy.savetxt(tmp_path / "scaled.csv", km.cluster_centers_, delimiter=",")
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(tmp_path / "scaled.csv")])
    he, model, encoder = compiled(plain, len(x))
    labels = predicted(model, encoder, he, [scaled])[0]
    assert (labels == km.predict(scaled)).sum() == 200


def arima_plain(c):
    hp = pv.PlainModelHyperParams()
    hp.p, hp.d, hp.num_values_used_for_prediction = 2, 0, c
    hp.mu, hp.phi, hp.theta1 = 0.1, [0.5, -0.2], 0.3
    return pv.PlainModel.create(hp, [])


@seal_only
def test_arima_series_near_16000_is_refused_and_a_scaled_series_forecasts_as_the_plain_twin():
    rng = numpy.random.default_rng(5)
    series = 16000 + rng.normal(0, 500, 300)
    plain = arima_plain(16)
    he, model, encoder = compiled(plain)
    # The encoder keeps the last 16 values: the first refused is sample 284 of the series; the factor
    # and the precision named hold the largest, 16531 (sample 299), and the forecast.
    assert refusal(encoder, he, [series.reshape(-1, 1)]) == (
        WHO + "input 0, sample 284 holds " + repr(series[284]) + ", whose magnitude reaches the bound 2^10 = 1024 of "
        "the context's integer_part_precision (10): encrypted, it would decrypt to garbage. To fit, multiply the "
        "series and mu by 0.03 or less (the forecast scales with them), or raise integer_part_precision to 15")

    # In units of ten thousand the series fits; the forecast is the plain twin's.
    scaled = (series / 1e4).reshape(-1, 1)
    (expected,) = plain.predict([scaled])
    (out,) = predicted(model, encoder, he, [scaled])
    assert out.ravel()[0] == pytest.approx(expected.ravel()[0], abs=1e-4)


def iris_like_kmeans(folder):
    centroids = numpy.array([[5.0, 3.4, 1.5, 0.2], [5.9, 2.7, 4.4, 1.4], [6.8, 3.1, 5.7, 2.1]])
    numpy.savetxt(folder / "centroids.csv", centroids, delimiter=",")
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [str(folder / "centroids.csv")])


@pytest.fixture(scope="module")
def kmeans_on_both_backends(tmp_path_factory):
    """The k-means model compiled once, on "SEAL_CKKS" and on the mockup with the same profile."""
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    plain = iris_like_kmeans(tmp_path_factory.mktemp("kmeans"))
    return [compiled(plain, 6, mockup=mockup) for mockup in (False, True)]


# A value just inside 2^p can be encrypted, but its squared distance to the centroids (about 2^20)
# cannot be held where k-means computes it (2^(p - 2) at the last level): the k-means encoder
# refuses the sample instead. So it does for a value at 2^p: the value check named the precision that
# holds the value (11), under which the squared distances were then refused.
DISTANCE_TEXT = "input 0, sample 4: its squared distances under encryption"


@pytest.mark.parametrize("value,text", [(numpy.nan, "nan" + NON_FINITE_TAIL), (numpy.inf, "inf" + NON_FINITE_TAIL),
                                        (-numpy.inf, "-inf" + NON_FINITE_TAIL), (1024.0, None), (-1024.0, None),
                                        (numpy.nextafter(1024, 0), None),
                                        (-numpy.nextafter(1024, 0), None),
                                        # No precision holds it: the advice to raise one was dropped.
                                        (1e308, "1e+308" + BOUND_TAIL.replace(
                                            " or raise integer_part_precision",
                                            " (no integer_part_precision holds a value this large): " + SCALER))],
                         ids=["nan", "+inf", "-inf", "2^p", "-2^p", "just below 2^p", "just above -2^p", "1e308"])
def test_model_inputs_are_refused_alike_on_every_backend(kmeans_on_both_backends, value, text):
    x = numpy.tile([5.1, 3.5, 1.4, 0.2], (6, 1))
    x[4, 2] = value
    texts = [refusal(encoder, he, [x]) for he, _, encoder in kmeans_on_both_backends]
    if text is None:
        # The precisions named are those each backend offers: the mockup any, "SEAL_CKKS" 23 integer
        # bits only below the profile's fractional ones.
        seal, mockup = (t.split(", or ")[0] for t in texts)
        assert seal == mockup
        assert texts[0].endswith(", or call HeRunRequirements.set_integer_part_precision(23) and "
                                 "set_fractional_part_precision(37) together"), texts[0]
        assert texts[1].endswith(", or raise integer_part_precision to 23"), texts[1]
        assert texts[0].startswith(WHO + DISTANCE_TEXT)
        assert ", beyond 256, the largest value the context holds at chain index 0 " in texts[0]
    else:
        assert texts[0] == texts[1]
        assert texts[0] == WHO + "input 0, sample 4, feature 2 holds " + text


@seal_only
def test_aml_risks_must_be_finite_on_every_backend(tmp_path):
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.num_accounts, hp.aml_delta, hp.aml_iterations = 5, 0.35, 1
    plain = pv.PlainModel.create(hp, [b"0,1,10\n1,2,5\n"], ["transfers.csv"])
    risks = numpy.full((1, 5, 1), 0.5)
    risks[0, 3, 0] = numpy.nan
    for mockup in (False, True):
        he, _, encoder = compiled(plain, mockup=mockup)
        assert refusal(encoder, he, [risks]) == WHO + "input 0, sample 0, feature 3 holds nan" + NON_FINITE_TAIL


def test_plain_kmeans_refuses_non_finite_samples(tmp_path):
    plain = iris_like_kmeans(tmp_path)
    x = numpy.tile([5.1, 3.5, 1.4, 0.2], (3, 1))
    for value, text in ((numpy.nan, "nan"), (numpy.inf, "inf"), (-numpy.inf, "-inf")):
        x[1, 3] = value
        with pytest.raises(ValueError) as refused:
            plain.predict([x])
        # The call, the place and the fix, as the encrypted path's refusal gives them.
        assert str(refused.value) == ("PlainModel.predict: input 0, sample 1, feature 3 holds " + text +
                                      ": k-means assigns finite samples only; remove or replace the missing and infinite values")
    x[1, 3] = 0.2
    numpy.testing.assert_array_equal(plain.predict([x])[0], [[0, 0, 0]])


# (backend, value, its text, the advice after "Scale the data"): a precision that holds the value is
# named, and where no "SEAL_CKKS" profile has the bits (1e308 needs 1024), the text says raising it
# would not do. The mockup simulates a context of any precision.
STATISTICS_BOUND_ROWS = [
    (backend, "2048", "2048", ", or raise integer_part_precision to 12") for backend in ("Mockup_Mockup", "SEAL_CKKS")
] + [
    ("SEAL_CKKS", "-5000.5", "-5000.5", ", or raise integer_part_precision to 13"),
    ("SEAL_CKKS", "1e308", "1e+308", "; raising integer_part_precision would not do: no profile at this security "
                                     "has the 1024 bits that would hold it"),
    ("Mockup_Mockup", "1e308", "1e+308", ", or raise integer_part_precision to 1024"),
]


@seal_only
@pytest.mark.parametrize("backend, cell, shown, advice", STATISTICS_BOUND_ROWS,
                         ids=[r[0] + " " + r[1] for r in STATISTICS_BOUND_ROWS])
def test_analysis_data_refuses_values_beyond_the_integer_precision(tmp_path, backend, cell, shown, advice):
    he = pv.HeContext.create(backend, pv.HeConfigRequirement.insecure(16, 2, 30, 10))
    (tmp_path / "data.csv").write_text("age,income\n30,1000\n40,%s\n" % cell)
    data = pv.AnalysisData(he)
    with pytest.raises(ValueError) as err:
        data.encode_encrypt(pv.AnalysisDataPlain(str(tmp_path / "data.csv")))
    assert str(err.value) == ('AnalysisData.encode_encrypt: sample 1, column "income" holds ' + shown +
                              BOUND_TAIL.replace(" or raise integer_part_precision", advice))
    (tmp_path / "data.csv").write_text("age,income\n30,1000\n40,1023.5\n")
    data.encode_encrypt(pv.AnalysisDataPlain(str(tmp_path / "data.csv")))
    assert data.get_metadata().get_column_names() == ["age", "income"]


def lr_scores(x, y, tmp_path, precisions=None):
    """Fits scikit-learn's logistic regression on x, runs it encrypted at 128-bit (the score, activation
    NONE) at the integer and fractional part precisions given; returns the largest difference from
    scikit-learn's scores, or the encoder's refusal."""
    import json
    from sklearn.linear_model import LogisticRegression
    m = LogisticRegression(max_iter=10000).fit(x, y)
    (tmp_path / "m.json").write_text(json.dumps({"coef_": m.coef_.tolist(), "intercept_": m.intercept_.tolist()}))
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = pv.LRActivation.NONE
    plain = pv.PlainModel.create(hp, [str(tmp_path / "m.json")])
    out = encrypted_scores(plain, x, precisions, secure=True)
    return out if isinstance(out, str) else float(numpy.abs(out - m.decision_function(x)).max())


def encrypted_scores(plain, x, precisions, secure, batched=False):
    """The plain model compiled on "SEAL_CKKS" (at 128-bit for all of x in one batch, or on the
    insecure ring, for all of x at once where batched) at the integer and fractional part precisions
    given, encrypted, and run on x: its decrypted first output, or the encoder's refusal."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if secure or batched:
        req.optimize_for_batch_size(len(x))
    else:
        req.set_not_secure()
    if precisions is not None:
        req.set_integer_part_precision(precisions[0])
        if precisions[1] is not None:
            req.set_fractional_part_precision(precisions[1])
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = pv.ModelIoEncoder(model)
    data = pv.EncryptedData(he)
    try:
        encoder.encode_encrypt(data, [x])
    except ValueError as err:
        return str(err)
    res = pv.EncryptedData(he)
    model.predict(res, data)
    return numpy.asarray(encoder.decrypt_decode_output(res))[:, 0]


# (data set, the first value refused and where, the precisions named, the largest magnitude): raw
# features, classes 0 and 1, at 128-bit, where compile gives 50 fractional bits.
RAW_FEATURE_ROWS = [
    ("breast cancer", "sample 0, feature 23 holds 2019", (13, 47), "4254"),
    ("wine", "sample 0, feature 12 holds 1065", (11, 49), "1680"),
]


@seal_only
@pytest.mark.parametrize("name, first, precisions, largest", RAW_FEATURE_ROWS, ids=[r[0] for r in RAW_FEATURE_ROWS])
def test_raw_features_are_refused_with_fixes_that_work_in_one_round(tmp_path, name, first, precisions, largest):
    """Raw breast-cancer and wine features reach the 2^10 of the default integer part precision: the
    refusal said to scale the data or raise integer_part_precision, naming neither how nor to what.
    It now says to standardise the features, or names the run requirements' setters and the
    precisions that hold every value given (the largest, not the first refused); each, applied once,
    is accepted and gives scikit-learn's scores."""
    from sklearn import datasets
    loader = {"breast cancer": datasets.load_breast_cancer, "wine": datasets.load_wine}[name]
    x, y = loader(return_X_y=True)
    x, y = x[y < 2], y[y < 2]
    text = lr_scores(x, y, tmp_path)
    assert text == (WHO + "input 0, " + first + BOUND_TAIL + ": " + SCALER + ", or call "
                    "HeRunRequirements.set_integer_part_precision(%d) and set_fractional_part_precision(%d) together "
                    "before compile (2^%d = %d holds every value to encrypt, up to magnitude %s)"
                    % (precisions[0], precisions[1], precisions[0], 2 ** precisions[0], largest)), text
    assert lr_scores(StandardScaler().fit_transform(x), y, tmp_path) < 1e-6
    assert lr_scores(x, y, tmp_path, precisions) < 1e-4


def linear_predictions(x_fit, y_fit, x, precisions=None):
    """Fits scikit-learn's linear regression on x_fit, y_fit and predicts x with it encrypted (activation
    NONE) on an insecure "SEAL_CKKS" context at the integer and fractional part precisions given;
    returns the decrypted predictions and scikit-learn's, or the encoder's refusal."""
    import json
    import tempfile
    from sklearn.linear_model import LinearRegression
    m = LinearRegression().fit(x_fit, y_fit)
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "m.json"
        path.write_text(json.dumps({"coef_": [m.coef_.tolist()], "intercept_": [float(m.intercept_)]}))
        hp = pv.PlainModelHyperParams()
        hp.logistic_regression_activation = pv.LRActivation.NONE
        plain = pv.PlainModel.create(hp, [str(path)])
    out = encrypted_scores(plain, x, precisions, secure=False)
    return out if isinstance(out, str) else (out, m.predict(x))


def diabetes():
    from sklearn.datasets import load_diabetes
    return load_diabetes(return_X_y=True)


def diabetes_linear_model(tmp_path, activation=pv.LRActivation.NONE):
    """Diabetes, scikit-learn's linear regression fit on it, and that regression as a plain model
    (activation NONE unless given) read from its JSON file."""
    x, y = diabetes()
    return diabetes_linear_model_of(tmp_path, x, y, activation)


def diabetes_linear_model_of(tmp_path, x, y, activation=pv.LRActivation.NONE):
    """x, y, scikit-learn's linear regression fit on them, and that regression as a plain model
    (activation NONE unless given) read from its JSON file."""
    import json
    from sklearn.linear_model import LinearRegression
    m = LinearRegression().fit(x, y)
    (tmp_path / "m.json").write_text(json.dumps({"coef_": [m.coef_.tolist()], "intercept_": [float(m.intercept_)]}))
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = activation
    return x, y, m, pv.PlainModel.create(hp, [str(tmp_path / "m.json")])


PREDICTION_TAIL = (": encrypted, it would wrap around and come back wrong with no error. To fit, ")
# (case, features given, precisions, the refusal's parts, the fix: features and y divided by, precisions): a
# linear model fitted on the diabetes features predicting them times 1e6, whose predictions reach 8.4e7.
LINEAR_PREDICTION_ROWS = [
    ("features beyond the bound", None,
     [WHO + "input 0, sample 0, feature 0 holds 38075.90643342303" + BOUND_TAIL.replace(" or raise integer_part_precision", "") +
      ": divide the features by 1e3, the model's weights by 1e3 and its intercept by 1e6 (a regression fitted again "
      "on the features and y so divided has them so), and multiply its predictions by 1e6; raising "
      "integer_part_precision would not do: no profile at this security has the 28 bits"], (1e3, 1e6, None)),
    ("the precision the features' advice named", (17, 43),
     [WHO + "input 0, sample 1: the model's prediction x·w + b of it is -8.40623e+07, beyond 65536, the largest "
      "value the context holds at chain index 0 (integer_part_precision 17 sets it",
      PREDICTION_TAIL + "divide the model's weights and intercept by 1e4 (a regression fitted again on y divided by "
      "1e4 has them so) and multiply its predictions by 1e4"], (1, 1e4, (17, 43))),
]


@seal_only
@pytest.mark.parametrize("case, precisions, parts, fix", LINEAR_PREDICTION_ROWS, ids=[r[0] for r in LINEAR_PREDICTION_ROWS])
def test_linear_predictions_beyond_the_integer_range_are_refused_with_a_fix_that_works_once(case, precisions, parts,
                                                                                            fix):
    """The encoder checked the features alone: at the precision its advice named, every prediction x·w + b
    came back off by up to 8.5e7 with no error. It now checks the predictions, computed in the clear
    from the model's weights, against the context's range too, and names the powers of ten that bring
    features and predictions inside; applied once, the predictions equal scikit-learn's."""
    x, y = diabetes()
    given = x[:20] * 1e6
    text = linear_predictions(x, y, given, precisions)
    assert isinstance(text, str)
    for part in parts:
        assert part in text, text
    by_x, by_y, fixed = fix
    out, _ = linear_predictions(x / by_x, y / by_y, given / by_x, fixed)
    from sklearn.linear_model import LinearRegression
    expected = LinearRegression().fit(x, y).predict(given)
    assert numpy.abs(expected).max() > 8e7
    # Within 1e-8 of the largest prediction: a wrapped one is off by its own size.
    assert numpy.abs(out * by_y - expected).max() < 1e-8 * numpy.abs(expected).max()


@seal_only
@pytest.mark.parametrize("share, accepted", [(0.9, True), (1.1, False)])
def test_linear_predictions_near_the_edge_of_the_range(share, accepted):
    """y scaled so that the largest prediction lies at 0.9 or 1.1 times 2^9, the room of the default
    integer_part_precision 10: the first is accepted and equals scikit-learn, the second refused."""
    from sklearn.linear_model import LinearRegression
    x, y = diabetes()
    given = x[:20]
    m = LinearRegression().fit(x, y)
    reach = numpy.abs(m.predict(given)).max()
    res = linear_predictions(x, y * share * 512 / reach, given)
    if not accepted:
        assert isinstance(res, str) and "beyond 512, the largest value the context holds at chain index 0" in res, res
        return
    out, expected = res
    assert numpy.abs(expected).max() > 460
    assert numpy.abs(out - expected).max() < 1e-4


def compile_refusal_advice(plain, capfd):
    """Compile's printed refusal of plain at 128-bit (a batch of diabetes' 442 samples): the precisions
    it names (set_fractional_part_precision's None where it names none) and the power of ten it says to
    divide the model's weights and intercept by."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.optimize_for_batch_size(442)
    capfd.readouterr()
    assert pv.HeModel.compile(plain, req) is None
    out = capfd.readouterr().out
    advice = out[out.index("The model's intercept "):].splitlines()[0]
    integer = re.search(r"set_integer_part_precision\((\d+)\)", advice)
    fractional = re.search(r"set_fractional_part_precision\((\d+)\)", advice)
    by = re.search(r"divide the model's weights and intercept by 1e(\d+) \(a regression fitted again on y divided by "
                   r"1e\d+ has them so\) and multiply its predictions by 1e\d+", advice)
    assert integer and by, advice
    return (int(integer.group(1)), int(fractional.group(1)) if fractional else None), 10 ** int(by.group(1)), advice


@seal_only
@pytest.mark.parametrize("times, tolerance", [(1e5, 1e-5), (1e7, 1e-3)], ids=["targets 1e5", "targets 1e7"])
def test_compiles_intercept_advice_holds_the_predictions_once_applied(tmp_path, capfd, times, tolerance):
    """Diabetes' targets times 1e7 give an intercept of 1.5e9 and predictions up to 2.9e9: compile named
    set_integer_part_precision(32) beside 28 fractional bits, which holds the intercept alone, and the
    encoder then refused the predictions (2.9e9 beyond 2^31); times 1e5 took two rounds (25, then 26).
    Each advice, applied once, is now accepted and gives scikit-learn's predictions: the precision holds
    predictions up to twice the intercept, and the power of ten brings them within the default one."""
    x, y = diabetes()
    y = y * times
    _, _, m, plain = diabetes_linear_model_of(tmp_path, x, y)
    (integer, fractional), by, advice = compile_refusal_advice(plain, capfd)
    expected = m.predict(x)
    out = encrypted_scores(plain, x, (integer, fractional), secure=True)
    assert not isinstance(out, str), advice + "\n" + out
    # A prediction that wrapped around is off by about its own size; the fractional bits left beside
    # 33 integer ones (27) keep the others within about 3e-4 of the largest.
    assert numpy.abs(out - expected).max() < tolerance * numpy.abs(expected).max(), advice
    scaled = encrypted_scores(diabetes_linear_model_of(tmp_path, x, y / by)[3], x, None, secure=True)
    assert not isinstance(scaled, str), advice + "\n" + scaled
    assert numpy.abs(scaled * by - expected).max() < 1e-8 * numpy.abs(expected).max(), advice


@pytest.mark.parametrize("activation, factor, sample, start", [
    (pv.LRActivation.NONE, 50, 1, "the model's prediction x·w + b of it is %s, beyond 512"),
    (pv.LRActivation.SIGMOID_POLY_9, 1, 0, "the model's score x·w + b of it is %s, beyond [-7.8, 7.8]"),
], ids=["linear", "sigmoid"])
def test_a_saved_encoder_checks_the_predictions_after_loading(tmp_path, activation, factor, sample, start):
    """The weights travel in the encoder's saved form: loaded on the same context, it refuses alike."""
    x, _, m, plain = diabetes_linear_model(tmp_path, activation)
    he, _, encoder = compiled(plain, mockup=True)
    loaded = pv.ModelIoEncoder(he)
    loaded.load_from_buffer(encoder.save_to_buffer())
    texts = [refusal(e, he, [x[:5] * factor]) for e in (encoder, loaded)]
    assert texts[0] == texts[1]
    assert texts[0].startswith(WHO + "input 0, sample %d: " % sample + start
                               % "{:.6g}".format(m.predict(x[:5] * factor)[sample])), texts[0]


def two_classes(name, factor=1.0, standardised=False):
    """Classes 0 and 1 of scikit-learn's breast-cancer or wine data, the features times factor or
    standardised."""
    from sklearn import datasets
    loader = {"breast cancer": datasets.load_breast_cancer, "wine": datasets.load_wine}[name]
    x, y = loader(return_X_y=True)
    x, y = x[y < 2], y[y < 2]
    return (StandardScaler().fit_transform(x) if standardised else x * factor), y


def activation_outputs(m, x, activation, precisions=None):
    """The two-class scikit-learn model m as a plain model of the activation, encrypted on the insecure
    "SEAL_CKKS" ring at the precisions given and run on x: its decrypted outputs, or the encoder's refusal."""
    import json
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "m.json"
        path.write_text(json.dumps({"coef_": m.coef_.tolist(), "intercept_": m.intercept_.tolist()}))
        hp = pv.PlainModelHyperParams()
        hp.logistic_regression_activation = activation
        plain = pv.PlainModel.create(hp, [str(path)])
    return encrypted_scores(plain, x, precisions, secure=False, batched=True)


A = pv.LRActivation
# (case, samples (data set, factor, standardised), activation, C, the refusal's start, the precisions
# the fix names, the fractional one None where it names only the integer one): scores beyond the activation's range, which the encrypted model evaluated into
# outputs off by up to 3.7e5 (breast cancer raw, at the precisions the features' advice named).
ACTIVATION_RANGE_ROWS = [
    ("breast cancer raw, degree 9", ("breast cancer", 1, False), A.SIGMOID_POLY_9, 1.0,
     "sample 461: the model's score x·w + b of it is -85.8534, beyond [-7.8, 7.8], the range of its activation "
     "SIGMOID_POLY_9 (a polynomial close to the sigmoid", (13, 47)),
    ("wine times 100, degree 3", ("wine", 100, False), A.SIGMOID_POLY_3, 1.0,
     "sample 18: the model's score x·w + b of it is -208.152, beyond [-7, 7], the range of its activation "
     "SIGMOID_POLY_3", (18, None)),
    ("breast cancer standardised, degree 7", ("breast cancer", 1, True), A.SIGMOID_POLY_7, 1.0,
     "sample 461: the model's score x·w + b of it is -54.5889, beyond [-7.7, 7.7]", None),
    ("wine times 1000, sign", ("wine", 1000, False), A.SIGN, 1e4,
     "the range of its activation SIGN (an approximation of the sign", (21, 39)),
]


@seal_only
@pytest.mark.parametrize("case, data, activation, c, start, fix", ACTIVATION_RANGE_ROWS,
                         ids=[r[0] for r in ACTIVATION_RANGE_ROWS])
def test_scores_beyond_the_activations_range_are_refused_with_a_fix_that_works_once(case, data, activation, c,
                                                                                     start, fix):
    """A sigmoid or sign model whose scores x·w + b leave the activation's range returned outputs far
    from scikit-learn's with no error. The encoder now computes the scores in the clear and refuses,
    naming the sample, its score, the range and the route of a model without activation, with the
    precisions that hold features and scores where the context does not; applied once, the sigmoid
    (or the sign) of the decrypted scores gives scikit-learn's probabilities (or labels)."""
    from sklearn.linear_model import LogisticRegression
    x, y = two_classes(*data)
    m = LogisticRegression(C=c, max_iter=20000).fit(x, y)
    text = activation_outputs(m, x, activation)
    assert isinstance(text, str) and text.startswith(WHO + "input 0, "), text
    assert start in text and "encrypted, its output would come back wrong with no error. To predict these samples, " \
        "set PlainModelHyperParams.logistic_regression_activation = LRActivation.NONE" in text, text
    named = re.search(r"set_integer_part_precision\((\d+)\)(?: and set_fractional_part_precision\((\d+)\))?", text)
    assert (named and (int(named[1]), named[2] and int(named[2]))) == (fix or None), text
    scores = activation_outputs(m, x, A.NONE, fix)
    assert not isinstance(scores, str), scores
    if activation == A.SIGN:
        assert numpy.abs(m.decision_function(x)).max() > 2000
        assert ((scores > 0) == m.predict(x).astype(bool)).all()
    else:
        assert numpy.abs(1 / (1 + numpy.exp(-scores)) - m.predict_proba(x)[:, 1]).max() < 1e-6


@seal_only
@pytest.mark.parametrize("share, accepted", [(0.98, True), (1.02, False)])
def test_sigmoid_scores_near_the_edge_of_the_range(share, accepted):
    """Breast cancer standardised, the model's weights and intercept scaled so that the largest score
    lies at 0.98 or 1.02 times 7.8, the degree-9 polynomial's range: the first is accepted and within
    the polynomial's 1.1e-2 of the sigmoid, the second refused."""
    from sklearn.linear_model import LogisticRegression
    x, y = two_classes("breast cancer", standardised=True)
    m = LogisticRegression(max_iter=1000).fit(x, y)
    ratio = share * 7.8 / numpy.abs(m.decision_function(x)).max()
    m.coef_, m.intercept_ = m.coef_ * ratio, m.intercept_ * ratio
    out = activation_outputs(m, x, A.SIGMOID_POLY_9)
    if not accepted:
        assert isinstance(out, str) and "beyond [-7.8, 7.8], the range of its activation SIGMOID_POLY_9" in out, out
        return
    assert not isinstance(out, str), out
    assert numpy.abs(out - m.predict_proba(x)[:, 1]).max() < 1.1e-2


def weight_doubles(values):
    """The 8 bytes of each distinct weight as a double, leaving out 0 and ±1, which any saved form may hold."""
    values = numpy.unique(numpy.asarray(values, dtype=numpy.float64).ravel())
    return [v.tobytes() for v in values if v not in (0.0, 1.0, -1.0)]


@seal_only
def test_the_encrypted_models_saved_forms_hold_none_of_the_weights_in_the_clear(tmp_path):
    """The encrypted model goes to the server: its saved form holds none of the plain weights, neither the
    linear model's (kept from init to bound the predictions) nor the network's plain twin. The encoders
    stay with the client, who owns the model: the linear one saves its weights in the clear to bound the
    predictions after loading, and the network's its plain twin to bound the layers (its saved form held
    none, and a loaded encoder let values through that wrapped around)."""
    from onnx import load, numpy_helper
    x, _, m, linear = diabetes_linear_model(tmp_path)
    network_file = ROOT / "tests" / "fixtures" / "nn" / "plain_mlp.onnx"
    network = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(network_file)])
    network_weights = weight_doubles(numpy.concatenate(
        [numpy_helper.to_array(t).astype(numpy.float64).ravel() for t in load(str(network_file)).graph.initializer]))
    linear_weights = weight_doubles(numpy.append(m.coef_, m.intercept_))
    assert len(network_weights) > 10 and len(linear_weights) == 11
    for plain, weights, encoder_holds in ((linear, linear_weights, True), (network, network_weights, True)):
        _, model, encoder = compiled(plain)
        saved = model.save_to_buffer()
        assert [w for w in weights if w in saved] == []
        held = [w for w in weights if w in encoder.save_to_buffer()]
        assert held == (weights if encoder_holds else [])
