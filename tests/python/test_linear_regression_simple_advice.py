"""The refusals of the one-feature linear-regression fit (a trainable linear model, activation NONE)
say what to change, and each change they name, applied once as written, is accepted and fits within
the encryption's rounding of numpy.polyfit; stated distributions that hold no values are refused
when the model is made, naming the hyper-parameter, its value and the fix."""
import re

import numpy as np
import pytest

import pyorvane as pv
from simple_fit import encrypted_fit, hyper_params, normal, simple_model, tolerances, uniform


def encrypt_and_fit(x, y, dist, frac, integer=None, inverse=None, slots=None, raise_fractional=False, explicit=None):
    """Returns the refusal's text, or the fitted slope and intercept."""
    he, model = simple_model(dist, len(x), frac, slots=slots, integer=integer, inverse=inverse,
                             raise_fractional=raise_fractional, explicit=explicit)
    try:
        return encrypted_fit(he, model, x, y)
    except ValueError as refused:
        return str(refused)


NUMBER = r"-?[0-9.]+(?:e[-+]?[0-9]+)?"
STATEMENT = (rf"linear_regression_distribution_x = (LR_\w+), (linear_regression_\w+) = ({NUMBER}) and "
             rf"(linear_regression_\w+) = ({NUMBER})")


def named_statement(text):
    """The distribution of x a text states, as the dict of its settings; None where it states none."""
    stated = re.search(STATEMENT, text)
    if not stated:
        return None
    return {"linear_regression_distribution_x": stated.group(1), stated.group(2): float(stated.group(3)),
            stated.group(4): float(stated.group(5))}


def named_samples_change(text):
    """The change of the samples a text names (x', y', the distribution of x changed alike or stated
    anew, and how the coefficients are recovered); None where it names none."""
    fit = re.search(r"fit (x' = .*?|y' = .*?) in place of (?:x and y|x|y)", text)
    if not fit:
        return None
    change = {}
    for part in fit.group(1).split(" and "):
        variable, expression = part.split("' = ")
        change[variable] = expression
    alike = re.search(r"changed alike \(([^)]*)\)", text)
    if alike:
        change["dist"] = {k: float(v) for k, v in re.findall(rf"(linear_regression_\w+) = ({NUMBER})", alike.group(1))}
    else:
        change["dist"] = named_statement(text) or {}
    change["phi1"], change["phi0"] = re.search(r"phi1 = (.*?) and phi0 = ([^,;]*)", text).groups()
    return change


EXPLICIT_FIELDS = (r"set ((?:\w+ = \d+)(?:(?:, | and )\w+ = \d+)*) in the explicit HE config requirement "
                   r"\(set_explicit_he_config_requirement\) before compile")


def named_explicit_fields(fields):
    """The fields of the explicit requirement a text names, as a dict, and its fractional bits (None
    where unnamed)."""
    named = {k: int(v) for k, v in re.findall(r"(\w+) = (\d+)", fields)}
    return {"explicit": named, "frac": named.get("fractional_part_precision"), "integer": None}


def named_precisions(text):
    """The context's precisions a text names to set: integer and fractional (None where unnamed), or
    the fields of the explicit requirement."""
    explicit = re.search(EXPLICIT_FIELDS, text)
    if explicit:
        return named_explicit_fields(explicit.group(1))
    pair = re.search(r"set_integer_part_precision\((\d+)\)(?: and set_fractional_part_precision\((\d+)\))?", text)
    if pair:
        return {"integer": int(pair.group(1)), "frac": int(pair.group(2)) if pair.group(2) else None}
    fractional = re.search(r"call HeRunRequirements\.set_fractional_part_precision\((\d+)\) before", text)
    return {"integer": None, "frac": int(fractional.group(1))} if fractional else None


def named_inverse(text):
    inverse = re.search(r"inverse_approximation_precision to (\d+)", text)
    return {"inverse": int(inverse.group(1))} if inverse else None


def named_changes(text):
    """Every alternative the refusal names, each as the dict that applies it, its "kind" the parts it
    changes together. A refusal of one cause names each part as an alternative of its own; one of
    two causes ("To hold both, ...") names alternatives, separated by "; or ", that each mend both."""
    if "To hold both, " in text:
        res = []
        for alternative in text.split("To hold both, ", 1)[1].split("; or "):
            change, kinds = {}, []
            samples = named_samples_change(alternative)
            if samples:
                change.update(samples)
                kinds.append("samples")
            elif named_statement(alternative):
                change["dist"] = named_statement(alternative)
            if "linear_regression_distribution_x" in change.get("dist", {}):
                kinds.append("statement")
            for kind, found in (("inverse", named_inverse(alternative)),
                                ("precision", named_precisions(alternative))):
                if found:
                    change.update(found)
                    kinds.append(kind)
            res.append(dict(change, kind="+".join(kinds)))
        return res
    res = []
    # An inverse precision whose fit takes more levels than the ring holds at the context's
    # fractional precision is named with the fractional precision that holds them: one alternative.
    paired = re.search(r"inverse_approximation_precision to (\d+) \(PlainModelHyperParams\), whose inverse holds it, "
                       r"and call HeRunRequirements\.set_fractional_part_precision\((\d+)\) before compile", text)
    if paired:
        res.append({"inverse": int(paired.group(1)), "frac": int(paired.group(2)), "kind": "inverse+precision"})
        text = text.replace(paired.group(0), "")
    paired = re.search(r"inverse_approximation_precision to (\d+) \(PlainModelHyperParams\), whose inverse holds it, "
                       r"and " + EXPLICIT_FIELDS, text)
    if paired:
        res.append(dict(named_explicit_fields(paired.group(2)), inverse=int(paired.group(1)), kind="inverse+precision"))
        text = text.replace(paired.group(0), "")
    for kind, found in (("samples", named_samples_change(text)), ("precision", named_precisions(text)),
                        ("inverse", named_inverse(text))):
        if found:
            res.append(dict(found, kind=kind))
    if named_statement(text) and "fit x' = " not in text and "fit y' = " not in text:
        res.append({"kind": "statement", "dist": named_statement(text)})
    return res


def apply_once(change, x, y, dist, frac, integer, slots=None, raise_fractional=False, explicit=None):
    """Applies a change as the refusal writes it (on a ring of the given slots, where fixed, and the
    fractional precision raised by compile where raise_fractional; the explicit requirement's fields
    named set, where one is given); returns what the encoder said, or the coefficients of the data as
    given and the fractional bits they were fitted at."""
    if explicit is not None:
        explicit = dict(explicit, **change.get("explicit", {}))
    bits = change.get("frac") or frac
    named = change.get("dist", {})
    # A distribution stated anew replaces the one stated; one changed alike keeps its kind.
    stated = named if "linear_regression_distribution_x" in named else dict(dist, **named)
    xs = eval(change.get("x", "x"), {"x": x})  # noqa: S307 (the refusal's own formula)
    ys = eval(change.get("y", "y"), {"y": y})  # noqa: S307
    got = encrypt_and_fit(xs, ys, stated, bits, change.get("integer") or integer, change.get("inverse"), slots,
                          raise_fractional, explicit)
    if isinstance(got, str) or "phi1" not in change:
        return got, bits
    values = {"b1": got[0], "b0": got[1]}
    values["phi1"] = eval(change["phi1"].replace("phi1'", "b1"), values)  # noqa: S307
    phi0 = eval(change["phi0"].replace("phi0'", "b0"), values)  # noqa: S307
    return (values["phi1"], phi0), bits


rng = np.random.default_rng(3)
U01 = rng.uniform(0, 1, (500, 1))
NOISE = rng.normal(0, 1, (2000, 1))
NARROW = rng.uniform(0, 1e-3, (2000, 1))
X_FAR = rng.uniform(-2001, -2000, (500, 1))
X_1000 = rng.uniform(1000, 1001, (500, 1))
X_300 = rng.uniform(300, 301, (500, 1))
X_WIDE = rng.uniform(-41, 41, (2000, 1))
X_NORMAL = rng.normal(0, 0.1, (500, 1))
TWO = np.array([[0.0], [1.0]])
TINY = np.array([[0.0], [0.0], [0.0], [1e-9]])

# (x, y, stated distribution, fractional bits, integer bits, what the refusal names as the cause, the
# kinds of change it names): one row per cause, the default integer_part_precision 10 where unset.
ADVICE_CASES = [
    pytest.param(U01, 2 * U01 + 5000 + 0.1 * NOISE[:500], uniform(0, 1), 30, None, "y, sample 0, holds 500",
                 {"samples", "precision"}, id="y's offset beyond the values' bound"),
    pytest.param(X_FAR, -3 * X_FAR - 6000 + 0.1 * NOISE[:500], uniform(-2001, -2000), 30, None,
                 "x, sample 0, holds -200", {"samples", "precision"}, id="x's offset beyond the values' bound"),
    pytest.param(X_1000, 2 * X_1000 - 1990 + 0.1 * NOISE[:500], uniform(1000, 1001), 30, None,
                 "which comes from x's offset", {"samples", "precision"}, id="an intercept from x's offset"),
    pytest.param(U01, 2 * U01 + 1000 + 0.1 * NOISE[:500], uniform(0, 1), 30, None, "which comes from y's offset",
                 {"samples", "precision"}, id="an intercept from y's offset"),
    # Intercepts of 0.55 to 0.93 times 2^p came back wrapped around, 2^p off, where 15/16 of 2^p was
    # accepted (at p = 10, 11, 13 and 16): the intercept has half the slope's room.
    pytest.param(U01, 2 * U01 + 700 + 0.1 * NOISE[:500], uniform(0, 1), 30, None, "which comes from y's offset",
                 {"samples", "precision"}, id="an intercept of 0.7 2^p from y's offset"),
    pytest.param(X_300, 2 * X_300 - 700 + 0.1 * NOISE[:500], uniform(300, 301), 30, None,
                 "which comes from x's offset", {"samples", "precision"}, id="an intercept of -0.7 2^p from x's offset"),
    pytest.param(NARROW, 1e6 * NARROW + 1 + 1e-2 * NOISE, uniform(0, 1e-3), 25, 20,
                 "the fit's slope would be about", {"samples", "precision"}, id="a slope beyond the bound"),
    pytest.param(U01, 3000 * U01 + NOISE[:500], uniform(0, 1), 30, None, "y, sample",
                 {"samples", "precision"}, id="y's spread beyond the values' bound"),
    pytest.param(NARROW, 2 * NARROW + 1 + 1e-5 * NOISE, uniform(0, 1e-3), 23, None,
                 "the samples' spread is small against the encryption's rounding at 23 fractional bits",
                 {"samples", "precision"}, id="a spread below the rounding"),
    pytest.param(np.array([[0.0], [1.0]]), np.array([[1.0], [3.0]]), uniform(0, 1), 30, None,
                 "outside the range the fit assumes", {"statement"}, id="two samples stated by their range"),
    pytest.param(X_WIDE, 2 * X_WIDE + 1 + 0.1 * NOISE, uniform(-30, 30), 25, None,
                 "outside the range the fit assumes", {"statement", "inverse"}, id="x wider than stated"),
    pytest.param(X_NORMAL, 2 * X_NORMAL + 1 + 1e-3 * NOISE[:500], normal(0, 1), 30, None,
                 "outside the range the fit assumes", {"statement", "inverse"}, id="x narrower than the stated normal"),
    # Samples outside the stated range that a value check refuses too: the first refusal named the
    # statement alone, and the samples it stated were refused again for the slope, the values or the
    # noise. Each alternative now mends both: the samples changed with x' stated anew, or x stated
    # with the precisions that hold the values.
    pytest.param(TWO, 1000 * TWO + 3, uniform(0, 1), 30, None, "; besides, the fit's slope would be about 1000",
                 {"samples+statement", "statement+precision"}, id="two samples, a slope beyond the bound"),
    pytest.param(TWO * 2000, TWO * 2000, uniform(0, 2000), 30, None, "; besides, x, sample 1, holds 2000",
                 {"samples+statement", "statement+precision"}, id="two samples, x beyond the values' bound"),
    pytest.param(TINY, TINY, uniform(0, 1e-9), 50, None, "; besides, the samples' spread is small",
                 {"samples+statement"}, id="x nearly constant, y as small"),
    pytest.param(X_WIDE, 2 * X_WIDE + 5000 + 0.1 * NOISE, uniform(-30, 30), 25, None, "; besides, y, sample",
                 {"samples+statement", "statement+precision"}, id="x wider than stated, y's offset beyond the bound"),
    pytest.param(NARROW, 2 * NARROW + 1 + 1e-5 * NOISE, uniform(0, 1), 23, None,
                 "; besides, the samples' spread is small", {"samples+statement", "statement+precision"},
                 id="x narrower than stated, a spread below the rounding"),
]


# The rows above on the ring compile chooses, at the fractional bits given; these with the ring's
# settings last: fixed slots, and compile raising the fractional bits to the most the ring holds, as
# it does by default. Three samples far from the stated range on 1024 slots from 20 fractional bits
# were advised inverse precision 14, whose fit takes 20 levels where that ring holds 19 primes of 20
# bits: compile found no profile. The inverse is named with the fractional precision at which the
# ring holds its levels where compile keeps the precision it was given; where it raises the one
# asked to the most the ring holds, it lands there by itself, and the precision is not named (it was,
# though compile took the inverse alone).
X_NEAR_TEN = np.array([[9.53], [9.7], [9.93]])
ADVICE_CASES = [pytest.param(*row.values, {}, id=row.id) for row in ADVICE_CASES] + [
    pytest.param(X_NEAR_TEN, 100 * X_NEAR_TEN + 0.3, uniform(-10, 10), 20, None, "outside the range the fit assumes",
                 {"statement", "inverse+precision"}, {"slots": 1024, "raise_fractional": True},
                 id="three samples far from the stated range on a fixed small ring"),
    pytest.param(X_NEAR_TEN, 100 * X_NEAR_TEN + 0.3, uniform(-10, 10), 22, None, "outside the range the fit assumes",
                 {"statement", "inverse"}, {"slots": 1024, "raise_fractional": True},
                 id="three samples far from the stated range on a fixed small ring, from 22 bits"),
]


# Rows above under an explicit HE config requirement a level deeper than the fit, which compile
# refuses the run requirements' precision setters beside: advice named
# HeRunRequirements.set_fractional_part_precision(28), and the samples' chain index was taken as the
# top one, where an intercept of -1998.86 was accepted and came back 49.38 (2^11 off).
# (row, the kinds of change named there where they differ): the deeper inverse is named with the
# explicit requirement's multiplication_depth that holds its levels.
EXPLICIT_ROWS = {"a spread below the rounding": None, "y's offset beyond the values' bound": None,
                 "an intercept from x's offset": None,
                 "x narrower than the stated normal": {"statement", "inverse+precision"},
                 "two samples, x beyond the values' bound": None,
                 "x narrower than stated, a spread below the rounding": None}
ADVICE_CASES += [
    pytest.param(*row.values[:6], EXPLICIT_ROWS[row.id] or row.values[6],
                 {"explicit": dict(num_slots=4096, multiplication_depth=12, fractional_part_precision=row.values[3],
                                   integer_part_precision=row.values[4] or 10)},
                 id=row.id + ", explicit requirement") for row in ADVICE_CASES if row.id in EXPLICIT_ROWS]


@pytest.mark.parametrize("x,y,dist,frac,integer,cause,kinds,ring", ADVICE_CASES)
def test_each_change_a_refusal_names_is_accepted_once_applied_and_fits(x, y, dist, frac, integer, cause, kinds,
                                                                      ring):
    text = encrypt_and_fit(x, y, dist, frac, integer, **ring)
    assert isinstance(text, str), "accepted"
    assert cause in text, text
    assert not re.search(r"\b(minX|maxX|meanX|stdX)\b", text), text
    if "explicit" in ring:
        assert "HeRunRequirements" not in text, text
    changes = named_changes(text)
    assert {c["kind"] for c in changes} == kinds, text
    for change in changes:
        if change["kind"] == "inverse+precision" and "explicit" not in ring:
            # The precision named beside the inverse is needed: the inverse alone is not taken.
            try:
                alone, _ = apply_once(dict(change, frac=None), x, y, dist, frac, integer, **ring)
            except AssertionError:
                alone = "compile found no profile"
            assert isinstance(alone, str), (change, text, alone)
        got, bits = apply_once(change, x, y, dist, frac, integer, **ring)
        assert not isinstance(got, str), (change, text, got)
        ref_slope, ref_intercept = np.polyfit(x[:, 0], y[:, 0], 1)
        slope_tol, intercept_tol = tolerances(x, y, bits)
        if "inverse" in change or "linear_regression_distribution_x" in change.get("dist", {}):
            # The inverse of the sum of squares is accurate to 1e-3 over the range the fit accepts,
            # at its ends; the rounding adds to it.
            slope_tol += 1e-3 * abs(ref_slope)
            intercept_tol += 1e-3 * abs(ref_slope * np.mean(x))
        assert abs(got[0] - ref_slope) <= slope_tol, (change, got, ref_slope, slope_tol)
        assert abs(got[1] - ref_intercept) <= intercept_tol, (change, got, ref_intercept, intercept_tol)


def test_x_of_one_value_is_refused_as_giving_no_slope():
    x = np.full((3, 1), 0.5)
    text = encrypt_and_fit(x, np.array([[1.0], [3.0], [2.0]]), uniform(0, 1), 30)
    assert text == ("ModelIoEncoder.encode_encrypt: the slope is undefined: every sample has the same x, 0.5 (3 "
                    "samples), and a slope needs x to vary (least squares divides by the spread of x, here 0). Give "
                    "samples of at least two different x values; where x does not vary, the mean of y is the best "
                    "constant prediction")


FIX_RANGE = ("; set linear_regression_min_x to the least x the samples may take and linear_regression_max_x to the "
             "greatest (x.min() and x.max() of the training data)")
FIX_STD = ("linear_regression_std_x to the standard deviation of x (x.std() of the training data)")

# (stated distribution, the refusal PlainModel.create gives it).
INVALID_DISTRIBUTIONS = [
    pytest.param(uniform(1, 0), "linear_regression_min_x (1) is above linear_regression_max_x (0): the stated uniform "
                 "distribution of x on [1, 0] holds no values" + FIX_RANGE + " (here, swapped)", id="min above max"),
    pytest.param(uniform(0.5, 0.5), "linear_regression_min_x and linear_regression_max_x are both 0.5: the stated "
                 "uniform distribution of x has no spread, and the fit's slope divides by the spread of x" + FIX_RANGE +
                 ", which differ where x varies", id="min equal to max"),
    pytest.param(uniform(float("nan"), 1), "linear_regression_min_x is nan: the stated uniform distribution of x "
                 "needs a finite least value" + FIX_RANGE, id="min nan"),
    pytest.param(uniform(0, float("inf")), "linear_regression_max_x is inf: the stated uniform distribution of x "
                 "needs a finite greatest value" + FIX_RANGE, id="max inf"),
    pytest.param(uniform(float("-inf"), 1), "linear_regression_min_x is -inf: the stated uniform distribution of x "
                 "needs a finite least value" + FIX_RANGE, id="min -inf"),
    pytest.param(dict(uniform(2, 2), linear_regression_distribution_x="LR_UNKNOWN_DISTRIBUTION"),
                 "linear_regression_min_x and linear_regression_max_x are both 2: the stated unknown distribution of x "
                 "has no spread", id="unknown, min equal to max"),
    pytest.param(normal(3, 0), "linear_regression_std_x is 0: the stated normal distribution of x needs a positive, "
                 "finite standard deviation, as the fit's slope divides by the spread of x; set " + FIX_STD,
                 id="std 0"),
    pytest.param(normal(3, -1), "linear_regression_std_x is -1: the stated normal distribution of x needs a "
                 "positive, finite standard deviation", id="std negative"),
    pytest.param(normal(3, float("nan")), "linear_regression_std_x is nan: the stated normal distribution of x "
                 "needs a positive, finite standard deviation", id="std nan"),
    pytest.param(normal(float("nan"), 1), "linear_regression_mean_x is nan: the stated normal distribution of x "
                 "needs a finite mean; set linear_regression_mean_x to the mean of x (x.mean() of the training data)",
                 id="mean nan"),
    pytest.param(normal(float("inf"), 1), "linear_regression_mean_x is inf: the stated normal distribution of x "
                 "needs a finite mean", id="mean inf"),
]


@pytest.mark.parametrize("dist,expected", INVALID_DISTRIBUTIONS)
def test_a_distribution_that_holds_no_values_is_refused_when_the_model_is_made(dist, expected):
    # Bad input of the closed-form fit, as its other settings: ValueError by create too.
    with pytest.raises(ValueError) as refused:
        pv.PlainModel.create(hyper_params(dist, 10), [])
    text = str(refused.value)
    assert "PlainModel.create: " + expected in text, text
    assert not re.search(r"\b(minX|maxX|meanX|stdX)\b", text), text


# (hyper-parameters given, the refusal PlainModel.create gives them, the distribution its first fix
# states, or None where it names only leaving them unset). Settings of the kind not chosen were
# silently unused: mean 3 and std 2 beside the default uniform distribution made a fit that assumed
# x uniform on [0, 1].
UNREAD_SETTINGS = [
    pytest.param(dict(uniform(0, 1), linear_regression_mean_x=3, linear_regression_std_x=2),
                 "linear_regression_mean_x is 3 and linear_regression_std_x is 2, which the stated uniform distribution "
                 "of x does not read (it reads its least and greatest x, linear_regression_min_x = 0 and "
                 "linear_regression_max_x = 1): set linear_regression_distribution_x to LR_NORMAL_DISTRIBUTION to "
                 "state x normal of mean 3 and standard deviation 2, or leave them unset (0 and 1 by default)",
                 normal(3, 2), id="mean and std beside uniform"),
    pytest.param(dict(uniform(0, 1), linear_regression_std_x=-1),
                 "linear_regression_std_x is -1, which the stated uniform distribution of x does not read (it reads "
                 "its least and greatest x, linear_regression_min_x = 0 and linear_regression_max_x = 1): leave it "
                 "unset (1 by default)", None, id="std -1 beside uniform"),
    pytest.param(dict(uniform(-2, 5), linear_regression_mean_x=float("nan")),
                 "linear_regression_mean_x is nan, which the stated uniform distribution of x does not read (it reads "
                 "its least and greatest x, linear_regression_min_x = -2 and linear_regression_max_x = 5): leave it "
                 "unset (0 by default)", None, id="mean nan beside uniform"),
    pytest.param(dict(uniform(0, 1), linear_regression_distribution_x="LR_UNKNOWN_DISTRIBUTION",
                      linear_regression_std_x=0.5),
                 "linear_regression_std_x is 0.5, which the stated unknown distribution of x does not read",
                 normal(0, 0.5), id="std beside unknown"),
    pytest.param(dict(normal(3, 2), linear_regression_min_x=-1, linear_regression_max_x=4),
                 "linear_regression_min_x is -1 and linear_regression_max_x is 4, which the stated normal distribution "
                 "of x does not read (it reads its mean and standard deviation, linear_regression_mean_x = 3 and "
                 "linear_regression_std_x = 2): set linear_regression_distribution_x to LR_UNIFORM_DISTRIBUTION to "
                 "state x uniform on [-1, 4], or leave them unset (0 and 1 by default)", uniform(-1, 4),
                 id="bounds beside normal"),
    pytest.param(dict(normal(0, 1), linear_regression_min_x=1, linear_regression_max_x=0),
                 "linear_regression_min_x is 1 and linear_regression_max_x is 0, which the stated normal distribution "
                 "of x does not read (it reads its mean and standard deviation, linear_regression_mean_x = 0 and "
                 "linear_regression_std_x = 1): leave them unset (0 and 1 by default)", None,
                 id="swapped bounds beside normal"),
]


@pytest.mark.parametrize("dist,expected,chosen", UNREAD_SETTINGS)
def test_settings_of_the_kind_not_chosen_are_refused_with_a_fix_that_holds(dist, expected, chosen):
    # Bad input of the closed-form fit, as its other settings: ValueError by create too.
    with pytest.raises(ValueError) as refused:
        pv.PlainModel.create(hyper_params(dist, 10), [])
    assert "PlainModel.create: " + expected in str(refused.value), str(refused.value)
    # Either fix, applied once, is accepted: the chosen kind with these settings, or the settings of
    # the kind not chosen left unset.
    if chosen is not None:
        pv.PlainModel.create(hyper_params(chosen, 10), [])
    kind = dist["linear_regression_distribution_x"]
    pv.PlainModel.create(hyper_params({k: v for k, v in dist.items() if k == "linear_regression_distribution_x" or
                                       (k in ("linear_regression_mean_x", "linear_regression_std_x")) ==
                                       (kind == "LR_NORMAL_DISTRIBUTION")}, 10), [])


# (a model that reads no distribution of x, the settings given it, the refusal PlainModel.create gives
# them, the setting that makes the model the closed-form fit). They were accepted and silently unused:
# bounds on a model of 2 features or a sigmoid one, a normal distribution on a gradient-descent fit.
OTHER_MODELS = [
    pytest.param(dict(number_of_features=2), uniform(-5, 50),
                 "this linear-regression model of 2 features does not read 2 of the settings given: a trainable "
                 "linear regression with use_linear_regression_estimator True, the default, is fitted in closed form "
                 "(least squares) for one feature, which starts from no weights and takes no step of gradient "
                 "descent, and number_of_features is 2:\n  linear_regression_min_x is set to -5 (the distribution of "
                 "x is read by the fit of one feature)\n  linear_regression_max_x is set to 50 (the distribution of x "
                 "is read by the fit of one feature)\nLeave them unset and set number_of_features to 1",
                 dict(number_of_features=1),
                 id="bounds, 2 features"),
    pytest.param(dict(logistic_regression_activation=pv.LRActivation.SIGMOID_POLY_3), uniform(0, 50),
                 "linear_regression_max_x is set to 50, which this logistic-regression model does not read", 
                 dict(logistic_regression_activation=pv.LRActivation.NONE), id="bounds, sigmoid"),
    pytest.param(dict(use_linear_regression_estimator=False, number_of_features=2), normal(0, 3),
                 "this linear-regression model of 2 features does not read 2 of the settings given: the "
                 "distribution of x is read by the closed-form fit of one feature alone (a trainable linear regression "
                 "of 1 feature, activation NONE, with use_linear_regression_estimator True):\n  "
                 "linear_regression_distribution_x is set to LR_NORMAL_DISTRIBUTION\n  linear_regression_std_x is set "
                 "to 3\nLeave them unset: a model of 2 features reads no distribution of x",
                 dict(use_linear_regression_estimator=True, number_of_features=1),
                 id="normal, gradient descent"),
    pytest.param(dict(use_linear_regression_estimator=False), dict(uniform(0, 1), linear_regression_std_x=-1),
                 "linear_regression_std_x is set to -1, which this linear-regression model does not read", None,
                 id="std beside uniform, gradient descent"),
]


@pytest.mark.parametrize("model,dist,expected,fix", OTHER_MODELS)
def test_the_settings_of_a_distribution_are_refused_by_a_model_that_does_not_read_them(model, dist, expected, fix):
    def create(dist, settings):
        hp = hyper_params(dist, 10)
        for name, value in settings.items():
            setattr(hp, name, value)
        return pv.PlainModel.create(hp, [])

    with pytest.raises(ValueError) as refused:
        create(dist, model)
    assert "PlainModel.create: " + expected in str(refused.value), str(refused.value)
    # Either fix is accepted: the settings left unset, or the model made the closed-form fit.
    create(uniform(0, 1), model)
    if fix is not None:
        create(dist, dict(model, **fix))


# Models of other kinds read no distribution of x either: k-means took linear_regression_min_x and
# the others without a word.
@pytest.mark.parametrize("setting,value,shown", [("linear_regression_min_x", -3.0, "-3"),
                                                 ("linear_regression_std_x", 2.0, "2"),
                                                 ("linear_regression_distribution_x",
                                                  pv.LRDistribution.LR_NORMAL_DISTRIBUTION, "LR_NORMAL_DISTRIBUTION")])
def test_a_k_means_model_refuses_the_settings_of_a_distribution(tmp_path, setting, value, shown):
    centroids = tmp_path / "centroids.csv"
    np.savetxt(centroids, np.arange(12.0).reshape(3, 4), delimiter=",")
    hp = pv.PlainModelHyperParams()
    setattr(hp, setting, value)
    with pytest.raises(RuntimeError) as refused:
        pv.PlainModel.create(hp, [str(centroids)])
    assert (f"PlainModel.create: {setting} is set to {shown}, which this k-means model does not read: the "
            "distribution of x is read by the closed-form fit of a linear regression of one feature alone. Leave it "
            "unset") in str(refused.value), str(refused.value)
    pv.PlainModel.create(pv.PlainModelHyperParams(), [str(centroids)])


def spread_samples(m, centre, spread):
    """m values of x, half below the centre and half above, each off by up to 30%, moved and scaled to
    the given mean and standard deviation exactly (the first two at the centre less and plus it)."""
    jitter = np.random.default_rng(m).uniform(-0.3, 0.3, m)
    u = np.where(np.arange(m) % 2 == 0, -1.0, 1.0) * (1 + jitter)
    u[:2] = (-1.0, 1.0)
    return (centre + (u - u.mean()) / u.std() * spread).reshape(m, 1)


# (slots, samples, fractional bits, x's spread, slope) on the small rings an insecure compile picks
# for small batches (512 for a few samples; the rings below, which only a context made by hand takes,
# are rows of LinearRegressionEstimatorTest). The noise's bound was fitted on 1024 to 16384 slots and
# hundreds of samples: y = 1e-4 x of 2 samples of spread 619 at 30 bits on 512 slots was accepted and
# came back 0.009 to 0.114 of y's spread over x's off, 20 samples up to 0.014, 200 up to 0.011 in 20
# runs (the limit 0.01). Accepted fits come back within the limit on each run; a refused one names
# alternatives, each accepted once applied (on the same ring) and within the limit.
SMALL_RING_CASES = [
    pytest.param(512, 2, 30, 619.0, 1e-4, id="2 samples, flat y, 30 bits"),
    pytest.param(512, 20, 30, 619.0, 1e-4, id="20 samples, flat y, 30 bits"),
    pytest.param(512, 2, 36, 619.0, 1e-4, id="2 samples, flat y, 36 bits"),
    pytest.param(512, 5, 25, 1e-3, 2.0, id="5 samples, narrow x, 25 bits"),
    pytest.param(512, 200, 25, 1.0, 2.0, id="200 samples, 25 bits"),
]


@pytest.mark.parametrize("slots,m,frac,spread,slope", SMALL_RING_CASES)
def test_a_fit_on_a_small_ring_is_within_the_limit_or_refused_with_a_change_that_is(slots, m, frac, spread, slope):
    x = spread_samples(m, 0.0, spread)
    y = slope * x + 0.3
    dist = normal(0.0, spread)
    ref = np.polyfit(x[:, 0], y[:, 0], 1)[0]
    limit = 1e-2 * np.std(y) / np.std(x)
    got = encrypt_and_fit(x, y, dist, frac, slots=slots)
    if not isinstance(got, str):
        for _ in range(3):
            assert abs(got[0] - ref) <= limit, (got, ref, limit)
            got = encrypt_and_fit(x, y, dist, frac, slots=slots)
        return
    assert "the samples' spread is small against the encryption's rounding" in got, got
    changes = named_changes(got)
    assert changes, got
    for change in changes:
        fitted, _ = apply_once(change, x, y, dist, frac, None, slots)
        assert not isinstance(fitted, str), (change, got, fitted)
        assert abs(fitted[0] - ref) <= limit, (change, fitted, ref, limit)
