"""The plain linear model is the clear twin of the encrypted one: for every setting of its fit, the
plain fit returns what the encrypted fit returns (on an insecure "SEAL_CKKS" context), and both
what numpy computes for that setting: the least-squares line of the estimator's closed form for one
feature, the gradient descent without it. A setting the encrypted model refuses, the twin refuses."""
import pathlib

import numpy as np
import pytest

import pyorvane as pv
from conftest import encrypted_on_insecure_seal
from test_logistic_regression import gradient_descent as descent

ROOT = pathlib.Path(__file__).resolve().parents[2]

needs_he_model_methods = pytest.mark.skipif(not hasattr(pv.HeModel, "encode_encrypt"),
                                            reason="the HeModel methods are not bound in this build")


@pytest.fixture(scope="module", autouse=True)
def resources():
    """The repository's cost file prices the "SEAL_CKKS" profiles."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(ROOT / "resources"))
        yield


def least_squares(x, y):
    slope, intercept = np.polyfit(x[:, 0], y[:, 0], 1)
    return np.array([slope]), intercept


def uniform_x(rng, samples, features):
    return rng.uniform(0, 1, (samples, features))


def normal_x(rng, samples, features):
    return rng.normal(3, 2, (samples, features))


# name, features, use_linear_regression_estimator, epochs, batches, learning rate, samples, x's draw,
# the stated distribution of x (the hyper-parameters it sets), numpy's fit (None: both refuse).
FITS = [
    ("estimator, one batch", 1, True, 1, 1, 0.1, 200, uniform_x,
     {"linear_regression_min_x": -0.01, "linear_regression_max_x": 1.01}, least_squares),
    ("estimator, two batches", 1, True, 1, 2, 0.1, 128, uniform_x,
     {"linear_regression_min_x": -0.01, "linear_regression_max_x": 1.01}, least_squares),
    ("estimator, x stated normal", 1, True, 1, 1, 0.1, 128, normal_x,
     {"linear_regression_distribution_x": pv.LRDistribution.LR_NORMAL_DISTRIBUTION, "linear_regression_mean_x": 3.0,
      "linear_regression_std_x": 2.0}, least_squares),
    ("descent, one feature", 1, False, 3, 1, 0.5, 64, uniform_x, {}, descent),
    ("descent, three features in two batches", 3, False, 2, 2, 0.3, 64, uniform_x, {}, descent),
    ("estimator, three features", 3, True, 1, 1, 0.1, 64, uniform_x, {}, None),
]


def fit_plain(features, estimator, epochs, batches, rate, samples, stated):
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = features
    hp.logistic_regression_activation = pv.LRActivation.NONE
    hp.use_linear_regression_estimator = estimator
    hp.fit_hyper_params.learning_rate = rate
    hp.fit_hyper_params.number_of_epochs = epochs
    hp.fit_hyper_params.number_of_iterations = batches
    hp.fit_hyper_params.fit_batch_size = samples // batches
    for name, value in stated.items():
        setattr(hp, name, value)
    return pv.PlainModel.create(hp, [])


@needs_he_model_methods
@pytest.mark.parametrize("name,features,estimator,epochs,batches,rate,samples,draw,stated,reference", FITS,
                         ids=[row[0] for row in FITS])
def test_the_plain_fit_is_the_encrypted_fits_twin(name, features, estimator, epochs, batches, rate, samples, draw,
                                                   stated, reference):
    """The plain twin's fit of a one-feature linear model fitted by the estimator (the default) took one
    gradient step at the learning rate, (0.130, 0.208) for numpy.polyfit's (1.997, 1.0005), which the
    encrypted fit returned; it now fits the least-squares line too, and refuses several features as
    compile does. The descent's twin is unchanged and equal to the encrypted descent."""
    rng = np.random.default_rng(features * 10 + epochs)
    x = draw(rng, samples, features)
    y = (x @ np.arange(2.0, 2.0 + features) + 1 + rng.normal(0, 0.01, samples)).reshape(-1, 1)
    plain = fit_plain(features, estimator, epochs, batches, rate, samples, stated)
    if reference is None:
        with pytest.raises(ValueError) as refused:
            plain.fit([x, y])
        assert str(refused.value) == (
            "PlainModel.fit: A trainable linear regression (activation none) with use_linear_regression_estimator "
            "True, the default, is fitted in closed form for one feature, and number_of_features is 3: set "
            "use_linear_regression_estimator to False to fit its weights by gradient descent, or give it one "
            "feature, or fit several features in closed form with pv.LinearRegressionEstimator "
            "(fit_multiple_linear_regression)")
        assert np.all(np.asarray(plain.get_weights()) == 0)  # nothing changed
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_not_secure()
        assert pv.HeModel.compile(plain, req) is None
        return
    w, b = reference(x, y) if reference is least_squares else reference(x, y, rate, epochs, samples // batches)

    model, he = encrypted_on_insecure_seal(plain)
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    fitted = model.decrypt_decode()
    plain.fit([x, y])

    got = np.asarray(plain.get_weights()).ravel()
    np.testing.assert_allclose(got, w, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(np.asarray(plain.get_bias()).ravel(), [b], rtol=1e-9, atol=1e-12)
    # The encrypted fit within its encryption's rounding of the plain one.
    np.testing.assert_allclose(np.asarray(fitted.get_weights()).ravel(), got, rtol=0, atol=2e-3)
    np.testing.assert_allclose(np.asarray(fitted.get_bias()).ravel(), np.asarray(plain.get_bias()).ravel(), rtol=0,
                               atol=2e-3)


def test_the_plain_closed_form_refuses_samples_of_one_x():
    """Samples of one x define no slope: the encoder refuses them before the encrypted fit, and the plain
    fit refuses them with the same reason (it divided by a zero spread)."""
    plain = fit_plain(1, True, 1, 1, 0.1, 8, {})
    with pytest.raises(ValueError) as refused:
        plain.fit([np.full((8, 1), 0.5), np.arange(8.0).reshape(-1, 1)])
    assert str(refused.value) == (
        "PlainModel.fit: the slope is undefined: every sample has the same x, 0.5 (8 samples), and a slope needs x to "
        "vary (least squares divides by the spread of x, here 0). Give samples of at least two different x values; "
        "where x does not vary, the mean of y is the best constant prediction")


@needs_he_model_methods
def test_a_closed_form_fit_of_no_epochs_is_refused_naming_the_setting():
    """number_of_epochs 0 gives the closed form no samples: compile stopped on an internal assertion of the
    estimator (its source path and condition); the closed form reads no number of epochs, and
    PlainModel.create refuses it naming the setting (a ValueError, as every route refuses the settings the
    closed form does not read), and the setting it names compiles."""
    with pytest.raises(ValueError) as refused:
        fit_plain(1, True, 0, 1, 0.1, 16, {})
    assert str(refused.value).startswith("PlainModel.create: fit_hyper_params.number_of_epochs is set to 0, which this "
                                         "linear-regression model does not read"), str(refused.value)
    assert "Assertion" not in str(refused.value)
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    assert pv.HeModel.compile(fit_plain(1, True, 1, 1, 0.1, 16, {}), req) is not None


def several_features_by_the_encoder(x, y, tmp_path):
    """A one-feature closed-form fit compiled and encrypted, its encoder given x."""
    model, he = encrypted_on_insecure_seal(fit_plain(1, True, 1, 1, 0.1, len(x), {}))
    pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [x, y])


def several_features_by_a_loaded_encoder(x, y, tmp_path):
    model, he = encrypted_on_insecure_seal(fit_plain(1, True, 1, 1, 0.1, len(x), {}))
    pv.ModelIoEncoder(model).save_to_file(str(tmp_path / "encoder.bin"))
    pv.load_io_encoder_from_file(he, str(tmp_path / "encoder.bin")).encode_encrypt(pv.EncryptedData(he), [x, y])


def several_features_by_encode_encrypt(x, y, tmp_path):
    """A closed-form fit of x's features encrypted on the profile of a one-feature fit, without compile."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    profile = pv.HeModel.compile(fit_plain(1, True, 1, 1, 0.1, len(x), {}), req)
    plain = fit_plain(x.shape[1], True, 1, 1, 0.1, len(x), {})
    plain.get_empty_he_model(pv.HeModel.create_context(profile)).encode_encrypt(plain, profile)


FIX = ("set use_linear_regression_estimator to False to fit its weights by gradient descent, or give it one feature, "
       "or fit several features in closed form with pv.LinearRegressionEstimator (fit_multiple_linear_regression)")
# (route, what the user calls, the refusal): every route to the encrypted closed-form fit that does not
# pass compile meets the samples or the settings of several features.
SEVERAL_FEATURE_ROUTES = [
    ("the encoder", several_features_by_the_encoder,
     "ModelIoEncoder.encode_encrypt: input 0: the samples x hold 3 features, and a trainable linear regression "
     "(activation none) with use_linear_regression_estimator True, the default, is fitted in closed form for one "
     "feature: " + FIX + "; gradient descent of these samples takes number_of_features 3"),
    ("a loaded encoder", several_features_by_a_loaded_encoder,
     "ModelIoEncoder.encode_encrypt: input 0: the samples x hold 3 features"),
    ("HeModel.encode_encrypt", several_features_by_encode_encrypt,
     "HeModel.encode_encrypt: A trainable linear regression (activation none) with use_linear_regression_estimator "
     "True, the default, is fitted in closed form for one feature, and number_of_features is 3: " + FIX),
]


@needs_he_model_methods
@pytest.mark.parametrize("route, attempt, words", SEVERAL_FEATURE_ROUTES, ids=[r[0] for r in SEVERAL_FEATURE_ROUTES])
def test_a_closed_form_fit_of_several_features_is_refused_by_every_route(route, attempt, words, tmp_path):
    """The encoder of a one-feature closed-form fit refused samples of three features by their shape
    alone ("where the model expects [samples,1]"), naming no fix; HeModel.encode_encrypt of a model of
    three features refused without naming the call. Both now name the features found and the fixes;
    the fix applied once, gradient descent of the three features, fits as numpy does."""
    rng = np.random.default_rng(5)
    x = rng.uniform(0, 1, (64, 3))
    y = (x @ [2.0, 3.0, 4.0] + 1).reshape(-1, 1)
    with pytest.raises(ValueError) as refused:
        attempt(x, y, tmp_path)
    assert str(refused.value).startswith(words), str(refused.value)

    model, he = encrypted_on_insecure_seal(fit_plain(3, False, 2, 1, 0.3, 64, {}))
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    w, b = descent(x, y, 0.3, 2, 64)
    np.testing.assert_allclose(np.asarray(model.decrypt_decode().get_weights()).ravel(), w, atol=2e-3)
