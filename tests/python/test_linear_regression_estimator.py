"""LinearRegressionEstimator's multiple fit on insecure SEAL rings against numpy's least squares:
features of a large mean, encrypted centred by encode_encrypt with their means beside them and
fitted with the intercept of the features as given, for each set encrypted, by the estimator that
encrypted it or by another after the tensors were saved and loaded."""
import re

import numpy as np
import pytest

import pyorvane as pv


def range_factor(x):
    """The factor that brings the squared determinant of the features' covariance to 5."""
    p = x.shape[1]
    return (5 / np.linalg.det(np.cov(x, rowvar=False, bias=True)) ** 2) ** (1 / (4 * p))


def lstsq(x, y):
    return np.linalg.lstsq(np.column_stack([np.ones(len(x)), x]), y.ravel(), rcond=None)[0]


def fit(he, x, y):
    estimator = pv.LinearRegressionEstimator(he)
    estimator.fit_multiple_linear_regression(estimator.encode_encrypt([x, y]))
    return np.array(estimator.decrypt_decode_phi())


# (mean against a spread of 1, fractional bits, integer bits that hold the values and the intercept)
@pytest.mark.parametrize("mean, fractional, integer", [(30, 25, 12), (300, 25, 12), (300, 30, 12), (3000, 25, 14)])
def test_features_of_a_large_mean_fit_as_given(mean, fractional, integer):
    """Features of mean 300 against a spread of 1 gave coefficients 1e19 off at 25 fractional bits (the
    fit's sums of products lost the spread to the rounding of the mean), and encode_encrypt refused
    them, asking the user to centre them and recover the intercept. encode_encrypt now encrypts them
    centred and the fit adds the means back into the intercept: the coefficients are numpy's for the
    features as given (the intercept carries the weights' rounding times the means)."""
    rng = np.random.default_rng(4)
    n, p = 2000, 2
    x = rng.normal(0, 1, (n, p)) + mean
    w = np.array([-0.9, 1.5])
    y = (x @ w + 0.3 + rng.normal(0, 0.1, n)).reshape(-1, 1)
    y = y - y.mean() + 2
    c = range_factor(x)
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, p + 14, fractional, integer))
    phi = fit(he, x * c, y)
    phi[1:] *= c
    expected = lstsq(x, y)
    np.testing.assert_allclose(phi[1:], expected[1:], rtol=2e-3)
    assert abs(phi[0] - expected[0]) < 2e-3 * abs(expected[0]), (phi, expected)


def test_a_second_encryption_keeps_the_first_features_means():
    """Each set's means travel with its tensors: the first set, fitted after a second was encrypted,
    still gets its own intercept."""
    rng = np.random.default_rng(5)
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(256, 30, 40, 12))
    estimator = pv.LinearRegressionEstimator(he)
    sets = []
    for mean in (200.0, -50.0):
        x = rng.normal(0, 1, (100, 2)) + mean
        y = (x @ np.array([1.0, -2.0]) + rng.normal(0, 0.1, 100)).reshape(-1, 1)
        y = y - y.mean() + 1
        c = range_factor(x)
        sets.append((x, y, c, estimator.encode_encrypt([x * c, y])))
    for x, y, c, data in sets:
        estimator.fit_multiple_linear_regression(data)
        phi = np.array(estimator.decrypt_decode_phi())
        phi[1:] *= c
        np.testing.assert_allclose(phi, lstsq(x, y), rtol=1e-6)


def test_tensors_saved_and_fitted_by_another_estimator_give_the_intercept_of_the_features_as_given():
    """The usual split: the data's owner encrypts (estimator A), the tensors travel as bytes, and
    another estimator on the same context fits them (B). The features' means travel with the
    features: B's coefficients are numpy's for the features as given, intercept included (before,
    the means stayed in A's memory and B returned the intercept of the centred features)."""
    rng = np.random.default_rng(6)
    n, p, mean = 2000, 2, 100
    x = rng.normal(0, 1, (n, p)) + mean
    w = np.array([0.8, -1.2])
    y = (x @ w + 0.7 + rng.normal(0, 0.1, n)).reshape(-1, 1)
    y = y - y.mean() + 3
    c = range_factor(x)
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, p + 14, 25, 12))
    buffers = [t.save_to_buffer() for t in pv.LinearRegressionEstimator(he).encode_encrypt([x * c, y])]
    loaded = []
    for data in buffers:
        t = pv.CTileTensor(he)
        t.load_from_buffer(data)
        loaded.append(t)
    fitting = pv.LinearRegressionEstimator(he)
    fitting.fit_multiple_linear_regression(loaded)
    phi = np.array(fitting.decrypt_decode_phi())
    phi[1:] *= c
    expected = lstsq(x, y)
    np.testing.assert_allclose(phi[1:], expected[1:], rtol=2e-3)
    assert abs(phi[0] - expected[0]) < 2e-3 * mean * c, (phi, expected)


def samples_with_outlier(outlier, seed=7):
    """1023 features near -6 (spread 1.2) and one at outlier: the mean is near -6, so the outlier less
    the mean lies 6 beyond its own value. The targets follow 0.5 x + 1."""
    rng = np.random.default_rng(seed)
    x = rng.normal(-6, 1.2, (1024, 1))
    x[0, 0] = outlier
    y = (0.5 * x[:, 0] + 1 + rng.normal(0, 0.05, 1024)).reshape(-1, 1)
    return x, y


def samples_of_line(weight, intercept, seed=8):
    """1024 samples of y = weight x + intercept: x near 26 (spread 1.1) for an intercept far from the
    targets, x on [-1.9, 1.9] for a large weight."""
    rng = np.random.default_rng(seed)
    if abs(weight) < 2:
        x = rng.normal(26, 1.1, (1024, 1))
    else:
        x = rng.uniform(-1.9, 1.9, (1024, 1))
    y = (weight * x[:, 0] + intercept + rng.normal(0, 0.05, 1024)).reshape(-1, 1)
    return x, y


def exact_levels_context(integer):
    """An insecure ring whose 15 levels are exactly those of the fit of one feature: the coefficients
    land at chain index 0, where values wrap around at magnitude 2^(integer - 1)."""
    return pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, 15, 25, integer))


# (case, data, integer_part_precision, None where accepted, else what the refusal names)
value_bound_cases = [
    ("centred feature just below the bound", samples_with_outlier(9.5), 4, None),
    ("centred feature just beyond the bound", samples_with_outlier(10.5), 4, "which less its feature's mean"),
    ("intercept just below its limit", samples_of_line(-1, 14.8), 5, None),
    ("intercept just beyond its limit", samples_of_line(-1, 15.3), 5, "the fit's intercept would be about 15."),
    ("intercept beyond where it wraps around", samples_of_line(-1, 17), 5, "the fit's intercept would be about 16.99"),
    ("weight just below its limit", samples_of_line(14.7, 0.5), 5, None),
    ("weight just beyond its limit", samples_of_line(15.3, 0.5), 5, "the fit's weight of feature 0 would be about 15."),
]


@pytest.mark.parametrize("case, data, integer, refusal", value_bound_cases, ids=[c[0] for c in value_bound_cases])
def test_values_the_fit_encrypts_and_forms_within_the_bound(case, data, integer, refusal):
    """encode_encrypt checked the features as given against 2^integer_part_precision, but encrypts
    each less its mean, which reaches twice that bound; and a fit that ends at chain index 0 holds
    coefficients below 2^(integer_part_precision - 1) alone: an intercept of 28 at 5 integer bits came
    back as -4, silently. Both are refused up front, and each fix the refusal names, applied once, is
    accepted and fits numpy's coefficients."""
    x, y = data
    expected = lstsq(x, y)
    he = exact_levels_context(integer)
    if refusal is None:
        np.testing.assert_allclose(fit(he, x, y), expected, rtol=2e-3, atol=2e-3 * np.abs(expected).max())
        return
    with pytest.raises(ValueError) as refused:
        pv.LinearRegressionEstimator(he).encode_encrypt([x, y])
    text = str(refused.value)
    assert refusal in text, text
    # The precision named, on a context of the same depth.
    raised = int(re.search(r"integer_part_precision=(\d+)", text).group(1))
    assert raised > integer, text
    np.testing.assert_allclose(
        fit(exact_levels_context(raised), x, y), expected, rtol=2e-3, atol=2e-3 * np.abs(expected).max()
    )
    # The factor named, on the same context.
    features = re.search(r"[Mm]ultiply every feature by ([0-9.e+-]+)", text)
    targets = re.search(r"Multiply y_train by ([0-9.e+-]+)", text)
    assert (features is None) != (targets is None), text
    if features is not None:
        c = float(features.group(1))
        phi = fit(he, x * c, y)
        phi[1:] *= c
    else:
        g = float(targets.group(1))
        phi = fit(he, x, y * g) / g
    np.testing.assert_allclose(phi, expected, rtol=2e-3, atol=2e-3 * np.abs(expected).max())
