"""The simple (one-feature) linear-regression fit of a trainable linear model (activation NONE),
fitted under encryption in closed form, against numpy.polyfit over ranges of x far from [0, 1], many
samples and few fractional bits; and its refusals, up front, of fits whose coefficients the context
cannot hold."""
import re

import numpy as np
import pytest

import pyorvane as pv
from simple_fit import check_against_polyfit, encrypted_fit, normal, simple_model, uniform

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
    he, model = simple_model(uniform(lo, hi), n, frac, slots)
    check_against_polyfit(*encrypted_fit(he, model, x, y), x, y, frac)


def test_simple_fit_of_a_normal_x_far_from_zero_agrees_with_polyfit():
    rng = np.random.default_rng(1)
    n, frac = 2000, 25
    x = rng.normal(50, 2, (n, 1))
    y = -3 * x + 160 + rng.normal(0, 0.1, (n, 1))
    he, model = simple_model(normal(50, 2), n, frac)
    check_against_polyfit(*encrypted_fit(he, model, x, y), x, y, frac)


@pytest.mark.parametrize("dist,center,spread", [
    pytest.param(uniform(0, 1), 0.5, 0.5, id="the default uniform distribution"),
    pytest.param(normal(50, 2), 50.0, 2.0, id="a normal distribution"),
])
def test_a_saved_model_of_either_distribution_loads_and_fits_alike(dist, center, spread):
    # The model keeps the settings of the kind chosen, and those of the other at their defaults,
    # which the fit refuses where they differ: a saved model still loads and fits.
    rng = np.random.default_rng(2)
    n, frac = 500, 30
    x = center + spread * rng.uniform(-1, 1, (n, 1)) if "linear_regression_min_x" in dist else \
        rng.normal(center, spread, (n, 1))
    y = -3 * x + 160 + rng.normal(0, 0.1, (n, 1))
    he, model = simple_model(dist, n, frac)
    loaded = pv.load_he_model(he, model.save_to_buffer())
    check_against_polyfit(*encrypted_fit(he, loaded, x, y), x, y, frac)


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
    he, model = simple_model(uniform(-30, 30), n, 25)
    text = refusal(he, model, x, 2 * x + 1)
    assert "outside the range the fit assumes" in text and "inverse_approximation_precision" not in text, text
    # x on [-41, 41]: precision 6 holds it, and its fit agrees.
    x = rng.uniform(-41, 41, (n, 1))
    y = 2 * x + 1 + rng.normal(0, 0.1, (n, 1))
    text = refusal(he, model, x, y)
    assert "set the model's inverse_approximation_precision to 6" in text, text
    he, model = simple_model(uniform(-30, 30), n, 25, inverse=6)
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
    he, model = simple_model(uniform(lo, hi), n, frac, slots=8192)
    text = refusal(he, model, x, y)
    assert "the samples' spread is small against the encryption's rounding" in text, text
    named = int(re.search(r"set_fractional_part_precision\((\d+)\)", text).group(1))
    ref = np.polyfit(x[:, 0], y[:, 0], 1)[0]
    for _ in range(3):
        he, model = simple_model(uniform(lo, hi), n, named, slots=8192)
        got, _ = encrypted_fit(he, model, x, y)
        assert abs(got - ref) <= 1e-2 * np.std(y) / np.std(x), (got, ref, named)
