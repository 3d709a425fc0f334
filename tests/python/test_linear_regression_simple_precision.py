"""The simple (one-feature) linear-regression fit of a trainable linear model (activation NONE),
fitted under encryption in closed form, against numpy.polyfit over ranges of x far from [0, 1], many
samples and few fractional bits; and its refusals, up front, of fits whose coefficients the context
cannot hold."""
import re

import numpy as np
import pytest

import pyorvane as pv


def simple_model(lo, hi, n, frac, slots=None, integer=None):
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 1
    hp.logistic_regression_activation = pv.LRActivation.NONE
    hp.linear_regression_min_x, hp.linear_regression_max_x = lo, hi
    hp.fit_hyper_params.fit_batch_size = n
    plain = pv.PlainModel.create(hp, [])
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fractional_part_precision(frac, False)
    if slots:
        req.set_fixed_num_slots(slots)
    if integer:
        req.set_integer_part_precision(integer)
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return he, model


def encrypted_fit(he, model, x, y):
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
    model.fit(data)
    trained = model.decrypt_decode()
    return trained.get_weights().ravel()[0], trained.get_bias().ravel()[0]


def tolerances(x, y, frac):
    """The slope's and the intercept's allowed errors at frac fractional bits: four times what the
    encryption's rounding gives (about 2^(14 - f) of the slope from the fit's own steps on 8192 slots:
    80000 samples at 23 bits came back 0.011 off a slope of 2 in 1 of about 8 runs, and 2^(13 - f) of
    the other coefficients, and 2^(10 - f) on every value of x and y, averaged over the samples, and
    on the mean of x, which the intercept multiplies by the slope); an error of the fit's algebra is
    far above it."""
    slope, _ = np.polyfit(x[:, 0], y[:, 0], 1)
    m, sx = len(x), np.std(x)
    slope_tol = 4 * (2.0 ** (14 - frac) * abs(slope) + 2.0 ** (10 - frac) * np.hypot(1, slope) / (np.sqrt(m) * sx))
    intercept_tol = (4 * 2.0 ** (11 - frac) * (abs(np.mean(y)) + np.std(y)) + 4 * 2.0 ** (10 - frac) * abs(slope)
                     + slope_tol * abs(np.mean(x)))
    return slope_tol, intercept_tol


def check_against_polyfit(got_slope, got_intercept, x, y, frac):
    ref_slope, ref_intercept = np.polyfit(x[:, 0], y[:, 0], 1)
    slope_tol, intercept_tol = tolerances(x, y, frac)
    assert abs(got_slope - ref_slope) <= slope_tol, (got_slope, ref_slope, slope_tol)
    assert abs(got_intercept - ref_intercept) <= intercept_tol, (got_intercept, ref_intercept, intercept_tol)


# (x range, samples, fractional bits, slots, slope, intercept, noise of y): each but the last was
# fitted wrongly by the fit that inverted the sum of squares of x as it came (slope 7.7e11 on the
# narrow range, about 0 on the wide one and for 80000 samples; the intercept 0.5% of mean(y) off).
CASES = [
    # Refused at 25 bits on 2048 slots, where the fit comes back at most 0.33% off y's spread over
    # x's (10 runs): the encoder's estimate takes y's noise at four times x's (as 20 samples need),
    # one bit more than these 2000 do.
    pytest.param(0.0, 1e-3, 2000, 26, None, 2.0, 1.0, 1e-5, id="narrow range, 26 bits"),
    pytest.param(0.0, 1e-3, 2000, 29, None, 2.0, 1.0, 1e-5, id="narrow range, 29 bits"),
    pytest.param(-1000.0, 1000.0, 2000, 27, None, -0.5, 3.0, 0.1, id="wide range, 27 bits"),
    pytest.param(-1000.0, 1000.0, 2000, 23, None, -0.5, 3.0, 0.1, id="wide range, 23 bits"),
    pytest.param(-30.0, 30.0, 80000, 23, 8192, 2.0, 1.0, 0.1, id="80000 samples, 23 bits"),
    pytest.param(-30.0, 30.0, 80000, 23, 8192, 0.5, 100.0, 0.1, id="80000 samples, large mean of y"),
    # Accurate before, kept so.
    pytest.param(-30.0, 30.0, 2000, 25, None, 2.0, 1.0, 0.1, id="[-30, 30], 25 bits"),
]


@pytest.mark.parametrize("lo,hi,n,frac,slots,slope,intercept,noise", CASES)
def test_simple_fit_agrees_with_polyfit(lo, hi, n, frac, slots, slope, intercept, noise):
    rng = np.random.default_rng(0)
    x = rng.uniform(lo, hi, (n, 1))
    y = slope * x + intercept + rng.normal(0, noise, (n, 1))
    he, model = simple_model(lo, hi, n, frac, slots)
    check_against_polyfit(*encrypted_fit(he, model, x, y), x, y, frac)


def test_simple_fit_of_a_normal_x_far_from_zero_agrees_with_polyfit():
    rng = np.random.default_rng(1)
    n, frac = 2000, 25
    x = rng.normal(50, 2, (n, 1))
    y = -3 * x + 160 + rng.normal(0, 0.1, (n, 1))
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 1
    hp.logistic_regression_activation = pv.LRActivation.NONE
    hp.linear_regression_distribution_x = pv.LRDistribution.LR_NORMAL_DISTRIBUTION
    hp.linear_regression_mean_x, hp.linear_regression_std_x = 50, 2
    hp.fit_hyper_params.fit_batch_size = n
    plain = pv.PlainModel.create(hp, [])
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fractional_part_precision(frac, False)
    profile = pv.HeModel.compile(plain, req)
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    check_against_polyfit(*encrypted_fit(he, model, x, y), x, y, frac)


def refusal(he, model, x, y):
    with pytest.raises(ValueError) as refused:
        pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [x, y])
    return str(refused.value)


# The refusals of intercepts and slopes beyond the context and of spreads below the rounding, and
# each change they name applied once, are rows of test_linear_regression_simple_advice.py.


def test_the_precision_named_for_x_outside_the_stated_range_is_one_a_ring_holds():
    # x on [0, 1e-3] stated [-30, 30]: the inverse precision that would hold its Sxx (35) needs
    # more levels than any insecure ring: the refusal names restating the distribution alone.
    rng = np.random.default_rng(0)
    n = 2000
    x = rng.uniform(0, 1e-3, (n, 1))
    he, model = simple_model(-30, 30, n, 25)
    text = refusal(he, model, x, 2 * x + 1)
    assert "outside the range the fit assumes" in text and "inverse_approximation_precision" not in text, text
    # x on [-41, 41]: precision 6 holds it, and its fit agrees.
    x = rng.uniform(-41, 41, (n, 1))
    y = 2 * x + 1 + rng.normal(0, 0.1, (n, 1))
    text = refusal(he, model, x, y)
    assert "set the model's inverse_approximation_precision to 6" in text, text
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 1
    hp.logistic_regression_activation = pv.LRActivation.NONE
    hp.linear_regression_min_x, hp.linear_regression_max_x = -30, 30
    hp.inverse_approximation_precision = 6
    hp.fit_hyper_params.fit_batch_size = n
    plain = pv.PlainModel.create(hp, [])
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fractional_part_precision(25, False)
    profile = pv.HeModel.compile(plain, req)
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    check_against_polyfit(*encrypted_fit(he, model, x, y), x, y, 25)


# Slopes the encoder once accepted on 8192 slots (as many as the 128-bit ring has) and the fit then
# returned far off, against y's spread over x's (it allows 1e-2): y = 2x + 1 on [0, 1e-3] at 25 bits
# 0.15 to 1.2 (2484 for 2 at 128 bits); y = 1e-4 x + 0.3 at 28 to 31 bits 0.01 to 0.31; a slope of
# 0.0067 on [-1000, 1000] at 23 bits 0.013 to 0.23. Each is refused at those bits, and the
# precision the refusal names, applied once, fits within it on every run. For 20 samples the 31 bits
# once named came back 0.026 off: below 200 samples the error falls as 1 / m.
WIDE_RING_CASES = [
    pytest.param(0.0, 1e-3, 200, 2.0, 1.0, 0.0, 25, id="narrow x, 200 samples, 25 bits"),
    pytest.param(0.0, 1e-3, 20, 2.0, 1.0, 0.0, 25, id="narrow x, 20 samples, 25 bits"),
    pytest.param(0.0, 1.0, 300, 1e-4, 0.3, 0.0, 28, id="flat y, 28 bits"),
    pytest.param(-1000.0, 1000.0, 5000, 0.0067, 2.0, 0.5, 23, id="wide x, small slope, 23 bits"),
]


@pytest.mark.parametrize("lo,hi,n,slope,intercept,noise,frac", WIDE_RING_CASES)
def test_a_slope_the_wide_ring_leaves_off_is_refused_and_the_precision_named_fits(lo, hi, n, slope, intercept,
                                                                                  noise, frac):
    rng = np.random.default_rng(5)
    x = rng.uniform(lo, hi, (n, 1))
    y = slope * x + intercept + rng.normal(0, noise, (n, 1)) if noise else slope * x + intercept
    he, model = simple_model(lo, hi, n, frac, slots=8192)
    text = refusal(he, model, x, y)
    assert "the samples' spread is small against the encryption's rounding" in text, text
    named = int(re.search(r"set_fractional_part_precision\((\d+)\)", text).group(1))
    ref = np.polyfit(x[:, 0], y[:, 0], 1)[0]
    for _ in range(3):
        he, model = simple_model(lo, hi, n, named, slots=8192)
        got, _ = encrypted_fit(he, model, x, y)
        assert abs(got - ref) <= 1e-2 * np.std(y) / np.std(x), (got, ref, named)
