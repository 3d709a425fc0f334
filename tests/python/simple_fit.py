"""The one-feature linear-regression fit (a trainable linear model, activation NONE, fitted under
encryption in closed form) as its tests set it up: the hyper-parameters of a stated distribution of x,
the insecure compile of the model, the fit, and the errors the encryption's rounding allows against
numpy.polyfit."""
import numpy as np

import pyorvane as pv

DISTRIBUTION_SETTINGS = {
    "linear_regression_min_x", "linear_regression_max_x", "linear_regression_mean_x", "linear_regression_std_x"
}


def uniform(lo, hi):
    return {"linear_regression_distribution_x": "LR_UNIFORM_DISTRIBUTION", "linear_regression_min_x": lo,
            "linear_regression_max_x": hi}


def normal(mean, std):
    return {"linear_regression_distribution_x": "LR_NORMAL_DISTRIBUTION", "linear_regression_mean_x": mean,
            "linear_regression_std_x": std}


def hyper_params(dist, n, inverse=None):
    """The hyper-parameters of the fit of n samples whose x is stated dist (a dict of the settings)."""
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 1
    hp.logistic_regression_activation = pv.LRActivation.NONE
    hp.linear_regression_distribution_x = getattr(pv.LRDistribution, dist["linear_regression_distribution_x"])
    for name in DISTRIBUTION_SETTINGS & dist.keys():
        setattr(hp, name, dist[name])
    if inverse is not None:
        hp.inverse_approximation_precision = inverse
    hp.fit_hyper_params.fit_batch_size = n
    return hp


def simple_model(dist, n, frac, slots=None, integer=None, inverse=None, raise_fractional=False, explicit=None):
    """Returns the context and the encrypted model of the fit of n samples whose x is stated dist,
    compiled insecure at frac fractional bits (and slots, integer bits, inverse precision where given;
    with raise_fractional, compile raises frac to the most the ring holds, as it does by default), or,
    where explicit is given, from that explicit HE config requirement, a dict of the arguments of
    HeConfigRequirement.insecure (frac and integer are then its own)."""
    plain = pv.PlainModel.create(hyper_params(dist, n, inverse), [])
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if explicit is not None:
        req.set_explicit_he_config_requirement(pv.HeConfigRequirement.insecure(**explicit))
    else:
        req.set_not_secure()
        req.set_fractional_part_precision(frac, raise_fractional)
    if slots:
        req.set_fixed_num_slots(slots)
    if integer is not None and explicit is None:
        req.set_integer_part_precision(integer)
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return he, model


def encrypted_fit(he, model, x, y):
    """Encrypts x and y, fits and returns the slope and the intercept."""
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
