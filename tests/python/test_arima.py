"""ARIMA from Python: the ArimaPlain and Arima classes, the plain forecasts, the fixture series of
tests/fixtures/classical/arima (written by its generate.py) trained under encryption on a
bootstrappable mockup profile against the committed moment estimates, the compiled encrypted
forecast against the plain twin, saving and loading, and a model without context."""
import json
import pathlib
import re

import numpy
import pytest

import pyorvane as pv

from conftest import seal_only

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURE = ROOT / "tests" / "fixtures" / "classical" / "arima"
NO_CONTEXT = ("Arima has no HE context: construct it on a context, or initialise it with a one-call encode or "
              "encode_encrypt form, which creates one")
SLOTS = 4096
# Automatic bootstrapping from chain index 2 back to 16: training is far deeper than any chain.
DEPTH = 16
MIN_CHAIN_INDEX = 2
# The insecure "SEAL_CKKS" context adds errors far below this; a wrong coefficient or lag breaks it.
HE_TOLERANCE = 1e-3


@pytest.fixture(scope="module", autouse=True)
def resources():
    """The repository's cost file prices the "SEAL_CKKS" profiles."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(ROOT / "resources"))
        yield


@pytest.fixture(scope="module")
def estimates():
    return json.loads((FIXTURE / "estimates.json").read_text())["series"]


def series_values(entry):
    return numpy.loadtxt(FIXTURE / entry["file"])


def forecast_params(p, d, c, mu=0.0, phi=None, theta1=0.0):
    hp = pv.PlainModelHyperParams()
    hp.p, hp.d, hp.num_values_used_for_prediction = p, d, c
    hp.mu, hp.phi, hp.theta1 = mu, list(phi if phi is not None else [0.0] * p), theta1
    return hp


def training_params(p, d, n):
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.p, hp.d, hp.num_samples = p, d, n
    hp.num_values_used_for_prediction = 8
    return hp


def plain_forecast(plain, values):
    (out,) = plain.predict([numpy.asarray(values, dtype=float).reshape(-1, 1)])
    assert out.shape == (1, 1)
    return out[0, 0]


def bootstrappable_mockup_profile():
    """A training profile for the bootstrappable mockup, written as its JSON text: compile prices
    no bootstrappable profile."""
    base = pv.HeProfile()
    base.set_not_secure_mockup()
    doc = json.loads(base.to_string())
    doc["he_conf_req"].update(num_slots=str(SLOTS), multiplication_depth=str(DEPTH), integer_part_precision="10",
                              fractional_part_precision="40", bootstrappable="true",
                              automatic_bootstrapping="true", bootstrap_config={"exists": "true"})
    doc["bootstrap_config"] = {"target_chain_index": str(DEPTH),
                               "min_chain_index_for_bootstrapping": str(MIN_CHAIN_INDEX)}
    doc["tile_layout"] = {"num_dims": "2", "t1": str(SLOTS), "t2": "1"}
    doc["mode_name"] = "Default"
    doc["base_chain_index"] = str(DEPTH)
    profile = pv.HeProfile()
    profile.from_string(json.dumps(doc))
    return profile


def seal_requirements():
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    return req


def encrypted_forecast(model, encoder, he, values):
    data = pv.EncryptedData(he)
    encoder.encode_encrypt(data, [numpy.asarray(values, dtype=float).reshape(-1, 1)])
    out = pv.EncryptedData(he)
    model.predict(out, data)
    (res,) = encoder.decrypt_decode_output(out)
    return numpy.asarray(res).reshape(-1)[0]


# ---------------------------------------------------------------- classes

def test_classes_and_docstrings(mockup):
    assert issubclass(pv.Arima, pv.HeModel) and issubclass(pv.ArimaPlain, pv.PlainModel)
    assert isinstance(pv.Arima(), pv.HeModel)
    assert isinstance(pv.ArimaPlain(), pv.PlainModel)
    model = pv.Arima(he=mockup)
    assert isinstance(model, pv.HeModel)
    assert model.get_he_context().get_context_id() == mockup.get_context_id()
    doc = " ".join(pv.Arima.__doc__.split())
    assert doc.startswith("An FHE implementation of an ARIMA(p, d, 1) time-series prediction model")
    assert "[0.01, 2.5]" in doc and "silently wrong model" in doc
    assert "plaintext ARIMA(p, d, 1) model" in " ".join(pv.ArimaPlain.__doc__.split())
    for bad in (lambda: pv.ArimaPlain(mockup), lambda: pv.Arima(mockup, mockup), lambda: pv.Arima(3),
                lambda: pv.Arima(pv.HeProfile())):
        with pytest.raises(TypeError):
            bad()
    assert [name for name in vars(pv.Arima) if not name.startswith("_")] == []
    assert [name for name in vars(pv.ArimaPlain) if not name.startswith("_")] == []


def test_registration_order():
    from pyorvane import _pyorvane_cppwrappers as module
    names = list(vars(module))
    assert names.index("RecordLinkageManager") < names.index("ArimaPlain") < names.index("Arima")
    assert names.index("Arima") < names.index("FieldType")


# ---------------------------------------------------------------- the plain model

@pytest.mark.parametrize("hp,series,expected", [
    (forecast_params(1, 0, 2, mu=1, phi=[0.5]), [2, 4], 3),
    (forecast_params(1, 1, 3, phi=[1]), [1, 2, 4], 6),
    # err_2 = 0.9, err_3 = 3.25: 0.1 + 0.4 * 4 - 0.2 * 2 + 0.5 * 3.25.
    (forecast_params(2, 0, 4, mu=0.1, phi=[0.4, -0.2], theta1=0.5), [1, 3, 2, 4], 2.925),
], ids=["p1d0", "p1d1", "p2d0theta"])
def test_plain_forecasts(hp, series, expected):
    plain = pv.PlainModel.create(hp, [])
    assert type(plain) is pv.ArimaPlain
    assert plain_forecast(plain, series) == pytest.approx(expected, abs=1e-12)


def test_plain_refusals():
    plain = pv.ArimaPlain()
    # A negative count is refused when it is set; an order the model does not support when it is made.
    with pytest.raises(ValueError, match=r'^Hyperparameters d \("d" in a JSON file\) must be at least 0, -1 given: set it to 0 or '
                       r'more; the models use 0 or 1, the orders d that ARIMA takes$'):
        forecast_params(1, -1, 4)
    with pytest.raises(ValueError, match=r"^ARIMA: PlainModelHyperParams.p = 11 is not an order the model takes \(the "
                       r"number of past values a forecast weighs\): give p of 1 to 10$"):
        plain.init(forecast_params(11, 0, 4), [], [])
    # A window shorter than p + d + 1 is refused when the model is made, the default -1 too:
    # a window given marks ARIMA as the family meant, so PlainModel.create answers with its reason
    # alone; without one every family is tried, and ARIMA's reason is shown among theirs.
    for p, d, c, given in ((2, 0, 2, "2"), (2, 1, 3, "3"), (1, 0, -1, "-1 (not given)")):
        text = ("num_values_used_for_prediction is %s, where the forecast needs at least p + d + 1 = %d values "
                "(p = %d, d = %d): set num_values_used_for_prediction to %d or more" % (given, p + d + 1, p, d, p + d + 1))
        params = forecast_params(p, d, c, phi=[0.5, 0.1][:p])
        with pytest.raises(ValueError) as err:
            pv.ArimaPlain().init(params, [], [])
        assert str(err.value) == text
        with pytest.raises(RuntimeError) as err:
            pv.PlainModel.create(params, [])
        if c != -1:
            assert str(err.value) == text
        else:
            assert "*** ARIMA ***\n" + text in str(err.value) and str(err.value).count("***") > 2, str(err.value)
    least = pv.PlainModel.create(forecast_params(2, 0, 3, phi=[0.5, 0.1]), [])
    assert plain_forecast(least, [1, 2, 3]) == pytest.approx(0.5 * 3 + 0.1 * 2, abs=1e-12)


SHORT = ("PlainModel.predict: Input has shape %s, but expecting at least 8 elements for prediction: give the last 8 "
         "(or more) values of the series as one column, shape [8, 1]")
ROW = ("PlainModel.predict: The input has shape %s where the model expects the values of the series as one column "
       "[samples,1]: give the window as window.reshape(-1, 1), at least 8 values, shape [8, 1]")


@pytest.mark.parametrize("window,text", [
    (numpy.ones((7, 1)), SHORT % "[7,1]" + ", or make the model with num_values_used_for_prediction at most 7"),
    # One value is below the least window of p + d + 1 = 3: the smaller model is not offered.
    (numpy.ones(1), SHORT % "[1]"),
    (numpy.ones((1, 8)), ROW % "[1,8]"),
    (numpy.ones((8, 2)), ROW % "[8,2]"),
], ids=["7 values", "1 value", "one row", "two columns"])
def test_a_window_of_the_wrong_shape_is_refused_naming_the_call_and_the_fix(window, text):
    plain = pv.PlainModel.create(forecast_params(2, 0, 8, mu=0.1, phi=[0.5, -0.2], theta1=0.9), [])
    with pytest.raises(ValueError) as err:
        plain.predict([window])
    assert str(err.value) == text
    # Both fixes work: 8 values in one column, or a model that forecasts from the values given.
    assert numpy.isfinite(plain_forecast(plain, numpy.ones(8)))
    if window.ndim == 2 and window.shape[1] == 1:
        smaller = pv.PlainModel.create(forecast_params(2, 0, 7, mu=0.1, phi=[0.5, -0.2], theta1=0.9), [])
        assert numpy.isfinite(plain_forecast(smaller, window))


@pytest.mark.parametrize("files", [["series.csv"], ["missing.json"], ["a.csv", "b.csv"]])
def test_plain_refuses_model_files_naming_them(tmp_path, files):
    # It used to answer with an assertion text naming a source file.
    (tmp_path / "series.csv").write_text("1,2,3\n")
    paths = [str(tmp_path / f) for f in files]
    plain = pv.ArimaPlain()
    with pytest.raises(ValueError) as err:
        plain.init_from_files(forecast_params(1, 0, 2, mu=1, phi=[0.5]), paths)
    assert str(err.value) == ("The ARIMA model reads no model file, given " + ", ".join(paths) +
                              ": it takes its orders and coefficients from the hyper-parameters alone; pass no files")
    with pytest.raises(ValueError, match=r"^The ARIMA model reads no model file, given m\.json: "):
        plain.init(forecast_params(1, 0, 2, mu=1, phi=[0.5]), [b"{}"], ["m.json"])
    # Both refusals left the model empty: it still takes its hyper-parameters.
    plain.init_from_files(forecast_params(1, 0, 2, mu=1, phi=[0.5]), [])
    assert plain_forecast(plain, [2, 4]) == pytest.approx(3, abs=1e-12)


# ---------------------------------------------------------------- training under encryption

def test_fixture_series_trained_under_encryption(estimates):
    profile = bootstrappable_mockup_profile()
    he = pv.HeModel.create_context(profile)
    assert he.slot_count() == SLOTS
    for entry in estimates:
        values = series_values(entry)
        plain = pv.PlainModel.create(training_params(entry["p"], entry["d"], len(values)), [])
        model = plain.get_empty_he_model(he)
        assert type(model) is pv.Arima
        model.encode_encrypt(plain, profile)
        data = pv.EncryptedData(he)
        pv.ModelIoEncoder(model).encode_encrypt(data, [values.reshape(-1, 1)])
        model.fit(data)
        trained = model.decrypt_decode()
        assert type(trained) is pv.ArimaPlain
        hp = trained.get_hyper_params()
        want = entry["whole"]
        assert (hp.p, hp.d) == (entry["p"], entry["d"])
        assert hp.mu == pytest.approx(want["mu"], rel=1e-3)
        numpy.testing.assert_allclose(list(hp.phi), want["phi"], rtol=1e-3)
        assert hp.theta1 == pytest.approx(want["theta1"], rel=1e-3)
        assert hp.varw == pytest.approx(want["varw"], rel=1e-3)
        # The trained coefficients forecast as the plain twin does.
        forecaster = pv.PlainModel.create(forecast_params(hp.p, hp.d, 8, hp.mu, list(hp.phi), hp.theta1), [])
        assert numpy.isfinite(plain_forecast(forecaster, values[-8:]))


# ---------------------------------------------------------------- encrypted forecast

@seal_only
@pytest.mark.parametrize("p,d,phi", [(1, 0, [0.5]), (2, 1, [0.48, -0.3]), (3, 1, [0.4, -0.2, 0.1])],
                         ids=["p1d0", "p2d1", "p3d1"])
def test_compiled_forecast_equals_the_plain_twin(estimates, p, d, phi):
    c = 8
    plain = pv.PlainModel.create(forecast_params(p, d, c, mu=0.1, phi=phi, theta1=0.4), [])
    profile = pv.HeModel.compile(plain, seal_requirements())
    assert profile is not None and profile.get_context_name() == "SEAL_CKKS"
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    assert type(model) is pv.Arima
    model.encode_encrypt(plain, profile)
    encoder = pv.ModelIoEncoder(model)
    # The plain twin reads the whole series: give it the c values the encoder keeps.
    series = series_values(estimates[d])[100:100 + c]
    expected = plain_forecast(plain, series)
    assert encrypted_forecast(model, encoder, he, series) == pytest.approx(expected, abs=HE_TOLERANCE)
    # A longer series: the encoder keeps its last c values.
    longer = series_values(estimates[d])[90:100 + c]
    assert encrypted_forecast(model, encoder, he, longer) == pytest.approx(expected, abs=HE_TOLERANCE)

    # Saved and loaded: the same model class and forecast.
    loaded = pv.load_he_model(he, model.save_to_buffer())
    assert type(loaded) is pv.Arima
    assert encrypted_forecast(loaded, encoder, he, series) == pytest.approx(expected, abs=HE_TOLERANCE)


def forecasts_at_precision(plain, series, precision=None):
    """The encrypted and the plain forecast of series, compiled at 128-bit with the integer part
    precision given (None: the default)."""
    req = seal_requirements()
    if precision is not None:
        req.set_integer_part_precision(precision)
    profile = pv.HeModel.compile(plain, req)
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return encrypted_forecast(model, pv.ModelIoEncoder(model), he, series), plain_forecast(plain, series)


@seal_only
def test_a_forecast_beyond_the_context_is_refused_with_a_fix_that_works():
    """An AR(2) process (phi 0.5, -0.2, theta1 0) around a level, compiled for 10 integer bits: the
    forecast lands at chain index 0, which holds 2^9 = 512. Around 400 (one-lag slot 1 near 480)
    it is accepted and right; around 800 the encoder refuses the window (before, 128-bit runs around
    800 to 1000 came back 1024 off), naming the value, the bound and the fix; the series and mu
    scaled by the factor named, or the precision named, are accepted and right."""
    c, phi = 16, [0.5, -0.2]

    def run(level, scale=1.0, precision=None):
        series = (level + 3 * numpy.sin(1.3 * numpy.arange(c))) * scale
        plain = pv.PlainModel.create(forecast_params(2, 0, c, mu=0.7 * level * scale, phi=phi), [])
        return forecasts_at_precision(plain, series, precision)

    out, expected = run(400)
    assert out == pytest.approx(expected, abs=HE_TOLERANCE)
    with pytest.raises(ValueError) as refused:
        run(800)
    text = str(refused.value)
    assert text.startswith("ModelIoEncoder.encode_encrypt: the forecast of this window computes 9")
    assert ("which reaches 512, the largest value the context holds at chain index 0 (integer_part_precision 10 "
            "sets it; each 1 added to integer_part_precision doubles it): encrypted, every slot would wrap around") in text
    import re
    factor = float(re.search(r"multiply the series and mu by ([0-9.e-]+) or less", text).group(1))
    precision = int(re.search(r"raise integer_part_precision to (\d+)$", text).group(1))
    out, expected = run(800, scale=factor)
    assert out == pytest.approx(expected, abs=HE_TOLERANCE)
    out, expected = run(800, precision=precision)
    assert out == pytest.approx(expected, abs=HE_TOLERANCE)


@seal_only
@pytest.mark.parametrize("d, level, mu", [(0, 1500.0, 1050.0), (1, 1300.0, 2.0)], ids=["d=0", "d=1"])
def test_a_window_beyond_the_input_bound_is_refused_with_a_factor_and_a_precision_that_work(d, level, mu):
    """A window that holds values of 2^10 or more (here 1300 to 1530, for 10 integer bits) cannot be
    encrypted at all: the refusal names the value, the bound, a factor for the series and mu and an
    integer_part_precision, each of which is then accepted and forecasts right (d = 1 named no value
    before)."""
    c, phi = 16, [0.5, -0.2]
    trend = 2.0 * numpy.arange(c) if d else 0.0

    def run(scale=1.0, precision=None):
        series = (level + trend + 3 * numpy.sin(1.3 * numpy.arange(c))) * scale
        plain = pv.PlainModel.create(forecast_params(2, d, c, mu=mu * scale, phi=phi), [])
        return forecasts_at_precision(plain, series, precision)

    with pytest.raises(ValueError) as refused:
        run()
    text = str(refused.value)
    assert re.match(r"ModelIoEncoder.encode_encrypt: input 0, sample \d+ holds 1[345]\d\d[.\d]*, whose magnitude "
                    r"reaches the bound 2\^10 = 1024 of the context's integer_part_precision \(10\): encrypted, it "
                    r"would decrypt to garbage. To fit, multiply the series and mu by [0-9.]+ or less \(the forecast "
                    r"scales with them\), or raise integer_part_precision to \d+$", text), text
    factor = float(re.search(r"multiply the series and mu by ([0-9.e-]+) or less", text).group(1))
    precision = int(re.search(r"raise integer_part_precision to (\d+)$", text).group(1))
    assert 0.1 <= factor < 1024 / 1300 and 11 <= precision <= 13
    for fixed in (dict(scale=factor), dict(precision=precision)):
        out, expected = run(**fixed)
        assert out == pytest.approx(expected, abs=HE_TOLERANCE), fixed


@seal_only
def test_a_window_too_deep_for_the_context_is_named_with_its_cost_and_fix(capfd):
    """At 128-bit the window costs c - p + 2 levels: 22 values of p = 2 are one level too many, and
    compile's refusal names the window, its cost and the longest window that fits, which compiles."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    plain = pv.PlainModel.create(forecast_params(2, 0, 22, phi=[0.5, -0.2]), [])
    assert pv.HeModel.compile(plain, req) is None
    printed = capfd.readouterr().out
    import re
    advice = re.search(r"The forecast's window of 22 values \(num_values_used_for_prediction\) costs c - p \+ 2 = 22 "
                       r"levels \(p = 2\): set num_values_used_for_prediction to at most (\d+)(?:\.|; or, as no ring)",
                       printed)
    assert advice is not None, printed
    longest = int(advice.group(1))
    assert longest == 21
    fitting = pv.PlainModel.create(forecast_params(2, 0, longest, phi=[0.5, -0.2]), [])
    assert pv.HeModel.compile(fitting, req) is not None


# Small insecure rings given as the requirement (p, d, the depth it holds): the window the reason names,
# or the requirement it names when the ring holds no window the model takes, compiles once applied.
# p = 2, d = 1 at depth 3 was told "at most 3" values, where the model takes no fewer than 4.
SHALLOW_RING_ROWS = [(2, 1, 3), (2, 0, 3), (2, 1, 5), (1, 1, 2)]


@seal_only
@pytest.mark.parametrize("p, d, depth", SHALLOW_RING_ROWS, ids=["p2-d1-depth3", "p2-d0-depth3", "p2-d1-depth5",
                                                                  "p1-d1-depth2"])
def test_a_too_deep_window_reason_names_only_what_compiles(capfd, p, d, depth):
    phi = [0.5, -0.2][:p]

    def compiled(c, levels):
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_explicit_he_config_requirement(pv.HeConfigRequirement.insecure(4096, levels, 36, 10))
        return pv.HeModel.compile(pv.PlainModel.create(forecast_params(p, d, c, phi=phi), []), req)

    assert compiled(30, depth) is None
    printed = capfd.readouterr().out
    assert "Multiplication depth of the explicit HE config requirement is %d. The forecast's window of 30 values" \
           % depth in printed, printed
    window = re.search(r"\(p = %d\): set num_values_used_for_prediction to at most (\d+)\." % p, printed)
    requirement = re.search(r"\(p = %d\): this ring holds %d levels, fewer than the (\d+) of the shortest window this "
                            r"model takes \(p \+ d \+ 1 = (\d+) values\), so it cannot hold this model: give a "
                            r"requirement of at least (\d+) levels \(multiplication_depth\)" % (p, depth), printed)
    assert (window is None) != (requirement is None), printed
    # The example under each reason tells the layout in the user's terms, not the tile notation.
    assert "Packing: 4096 x 1 values per ciphertext\n" in printed and "Tile layout" not in printed, printed
    if window is not None:
        assert int(window.group(1)) >= p + d + 1
        assert compiled(int(window.group(1)), depth) is not None
    else:
        assert int(requirement.group(2)) == p + d + 1 and int(requirement.group(1)) == int(requirement.group(3))
        assert compiled(p + d + 1, int(requirement.group(3))) is not None
        # One level fewer does not hold it.
        assert compiled(p + d + 1, int(requirement.group(3)) - 1) is None


# ---------------------------------------------------------------- a model without context

def test_model_without_context():
    model = pv.Arima()
    plain = pv.PlainModel.create(forecast_params(1, 0, 4, mu=0.1, phi=[0.5]), [])
    profile = pv.HeProfile()
    profile.set_not_secure_mockup()
    for call in (lambda: model.get_he_context(),
                 lambda: model.save_to_buffer(),
                 lambda: model.load_from_buffer(b"ORVN"),
                 lambda: model.encode_encrypt(plain, profile)):
        with pytest.raises(RuntimeError, match="^" + NO_CONTEXT + "$"):
            call()
    assert model.get_created_he_context() is None
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        return
    # Nothing changed: the one-call form still creates a context and initialises the model.
    model.encode_encrypt([], [], seal_requirements(), forecast_params(1, 0, 4, mu=0.1, phi=[0.5]))
    he = model.get_created_he_context()
    assert he is not None
    series = [0.2, -0.1, 0.4, 0.3]
    assert encrypted_forecast(model, pv.ModelIoEncoder(model), he, series) == pytest.approx(
        plain_forecast(plain, series), abs=HE_TOLERANCE)
