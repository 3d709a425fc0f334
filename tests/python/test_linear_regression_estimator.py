"""LinearRegressionEstimator's multiple fit on insecure SEAL rings against numpy's least squares:
features of a large mean, encrypted centred by encode_encrypt with their means beside them and
fitted with the intercept of the features as given, for each set encrypted, by the estimator that
encrypted it or by another after the tensors were saved and loaded."""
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
