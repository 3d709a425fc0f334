"""The completely random forest from Python: CrfPlain, CRF_NUM_CATEGORIES and Crf.

The reference of a trained forest is a numpy recount: the decrypted leaves (read from the
forest's printout) are matched against the plain training samples and their labels."""
import gc
import re

import numpy
import pytest

import pyorvane as pv

CATEGORICAL = [{0, 1, 2}, {3, 4}, {5, 6, 7, 8}]
ORDINAL = [{9, 10, 11, 12}]
NUM_COLS = 13


def make_data(n=64, seed=3):
    """Seeded one-hot samples of three categorical and one ordinal predictor, and labels."""
    rng = numpy.random.default_rng(seed)
    x = numpy.zeros((n, NUM_COLS))
    for columns in CATEGORICAL + ORDINAL:
        cols = sorted(columns)
        x[numpy.arange(n), rng.choice(cols, n)] = 1
    y = ((x[:, 0] + x[:, 11] + x[:, 12] > 0) ^ (rng.random(n) < 0.125)).astype(float).reshape(n, 1)
    return x, y


PREDICT_ONE_HOT_FIX = (" One-hot encode every predictor as for training, one column per category holding 1 for the "
                       "sample's category and 0 otherwise: with scikit-learn, encoder.transform(raw).toarray() with "
                       "the OneHotEncoder fitted to the training samples.")


@pytest.fixture
def he():
    return pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(64, 6, 40, 10))


def trained(he, x, y, num_trees=3, depth=3, seed=5):
    crf = pv.Crf(he)
    crf.set_hyper_params(num_trees, depth, CATEGORICAL, ORDINAL, seed)
    x_enc, y_enc = crf.encode_encrypt_input(x, y)
    crf.fit(x_enc, y_enc)
    return crf


def leaves_of(forest):
    """Per tree, the leaves as (conditions, counters), read from the printout."""
    trees = []
    lines = forest.to_string().splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith("tree #"):
            trees.append([])
            i += 1
        elif lines[i].startswith("leaf #"):
            counters = tuple(int(v) for v in re.findall(r"-?\d+", lines[i + 1]))
            conditions = [[int(c) for c in part.strip("() ").split(" OR ")] for part in lines[i + 3].split(" AND ")]
            trees[-1].append((conditions, counters))
            i += 4
        else:
            raise AssertionError("unexpected line " + lines[i])
    return trees


def reached(x, conditions):
    """The samples of x that have a 1 in a column of every condition."""
    return numpy.all([x[:, cols].sum(axis=1) == 1 for cols in conditions], axis=0)


def test_constant_and_classes():
    assert pv.CRF_NUM_CATEGORIES == 2 and type(pv.CRF_NUM_CATEGORIES) is int
    assert issubclass(pv.Crf, pv.Saveable) and issubclass(pv.CrfPlain, pv.Saveable)
    assert pv.CrfPlain().get_num_input_cols() == 0


def test_mockup_run_against_a_numpy_recount(he):
    x, y = make_data()
    crf = trained(he, x, y)
    assert crf.are_hyper_params_set()
    x_enc, y_enc = crf.encode_encrypt_input(x, y)
    assert isinstance(x_enc, pv.CTileTensor) and isinstance(y_enc, pv.CTileTensor)
    assert x_enc.get_shape().get_dim(0).get_original_size() == 64
    assert x_enc.get_shape().get_dim(1).get_original_size() == NUM_COLS
    assert y_enc.get_shape().get_dim(1).get_original_size() == 1

    forest = crf.decrypt_decode()
    assert forest.get_num_input_cols() == NUM_COLS
    trees = leaves_of(forest)
    assert len(trees) == 3 and all(len(t) == 8 for t in trees)
    labels = y[:, 0] == 1
    counts = forest.predict_count_all_trees(x)
    assert counts.shape == (3, 64, 2)
    expected = numpy.zeros((3, 64, 2))
    for t, leaves in enumerate(trees):
        covered = numpy.zeros(64, dtype=int)
        for conditions, counters in leaves:
            mask = reached(x, conditions)
            covered += mask
            assert counters == (int(numpy.sum(mask & ~labels)), int(numpy.sum(mask & labels)))
            expected[t, mask] = counters
        assert numpy.all(covered == 1)  # every sample reaches exactly one leaf per tree
    numpy.testing.assert_array_equal(counts, expected)

    # "sum": the counters added over the trees; probabilities and categories from them.
    scores = expected.sum(axis=0)
    numpy.testing.assert_allclose(forest.predict_proba(x), scores / scores.sum(axis=1, keepdims=True), rtol=1e-12)
    numpy.testing.assert_array_equal(forest.predict(x), (scores[:, :1] < scores[:, 1:]).astype(float))
    # "voting": each reached leaf's counters normalised first.
    forest.set_prediction_method("voting")
    votes = (expected / expected.sum(axis=2, keepdims=True)).mean(axis=0)
    numpy.testing.assert_allclose(forest.predict_proba(x), votes, rtol=1e-12)
    numpy.testing.assert_array_equal(forest.predict(x), (votes[:, :1] < votes[:, 1:]).astype(float))
    assert forest.predict(x[:5]).shape == (5, 1) and forest.predict_proba(x[:5]).shape == (5, 2)


def test_batches_seeds_and_redrawing(he):
    x, y = make_data()
    whole = trained(he, x, y, seed=9).decrypt_decode().to_string()
    halves = pv.Crf(he)
    halves.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 9)
    for part in (slice(0, 32), slice(32, 64)):
        halves.fit(*halves.encode_encrypt_input(x[part], y[part]))
    assert halves.decrypt_decode().to_string() == whole
    # Two trainers of the same seed draw the same forest; -1 keeps the seed set before.
    again = pv.Crf(he)
    again.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 9)
    again.set_hyper_params(3, 3, CATEGORICAL, ORDINAL)
    again.fit(*again.encode_encrypt_input(x, y))
    assert again.decrypt_decode().to_string() == whole


# The whole refusals of a name that is not a method: the specified text, then the names taken.
PREDICTION_REFUSAL = "^" + re.escape(
    'Unsupported prediction method: CrfPlain.set_prediction_method takes "sum" or "voting" (in lower case)') + "$"
NAN_HANDLING_REFUSAL = "^" + re.escape(
    'Unsupported nan handling method: CrfPlain.set_nan_handling_method takes "nan", "data_ratio" or "value" '
    "(in lower case)") + "$"


def test_prediction_method_names(he):
    x, y = make_data()
    forest = trained(he, x, y).decrypt_decode()
    forest.set_prediction_method("voting")
    voting = forest.predict_proba(x)
    for name in ["Sum", "VOTING", " sum", "sum ", "", "vote"]:
        with pytest.raises(ValueError, match=PREDICTION_REFUSAL):
            forest.set_prediction_method(name)
        numpy.testing.assert_array_equal(forest.predict_proba(x), voting)
    forest.set_prediction_method()
    assert not numpy.array_equal(forest.predict_proba(x), voting)


ZERO = numpy.zeros((1, NUM_COLS))  # a sample with no 1 at all: every counter 0


@pytest.mark.parametrize("name, pair, expected", [
    ("value", None, (0.0, 0.0)),
    ("value", (0.3, 0.7), (0.3, 0.7)),
    ("value", (1, 0), (1.0, 0.0)),
    ("nan", (0.3, 0.7), (numpy.nan, numpy.nan)),
])
def test_nan_handling(he, capfd, name, pair, expected):
    x, y = make_data()
    forest = trained(he, x, y).decrypt_decode()
    if pair is None:
        forest.set_nan_handling_method(name)
    else:
        forest.set_nan_handling_method(name, pair)
    numpy.testing.assert_array_equal(forest.predict_proba(ZERO), [expected])
    assert forest.predict(ZERO)[0, 0] == (1.0 if expected[0] < expected[1] else 0.0)
    assert "WARNING: 1 samples have predictors with zero value" in capfd.readouterr().err


def test_data_ratio_and_category_weights(he, capfd):
    x, y = make_data()
    forest = trained(he, x, y).decrypt_decode()
    share = numpy.mean(y)
    # decrypt_decode sets the data ratio.
    numpy.testing.assert_allclose(forest.predict_proba(ZERO), [[1 - share, share]], rtol=1e-12)
    forest.set_nan_handling_method("value", (0.3, 0.7))
    forest.set_category_weights((1, 2))  # ints are taken as floats
    ratio = numpy.array([1 - share, 2 * share]) / (1 + share)
    numpy.testing.assert_allclose(forest.predict_proba(ZERO), [ratio], rtol=1e-12)
    for name in ["Data_ratio", "DATA_RATIO", "nan ", "values"]:
        with pytest.raises(ValueError, match=NAN_HANDLING_REFUSAL):
            forest.set_nan_handling_method(name)
        numpy.testing.assert_allclose(forest.predict_proba(ZERO), [ratio], rtol=1e-12)
    # Category weights double the weight of category 0 in the scores.
    counts = forest.predict_count_all_trees(x).sum(axis=0)
    forest.set_category_weights((2.0, 1.0))
    weighted = counts * [2.0, 1.0]
    numpy.testing.assert_allclose(forest.predict_proba(x), weighted / weighted.sum(axis=1, keepdims=True), rtol=1e-12)
    capfd.readouterr()


@pytest.mark.parametrize("bad", [(1.0,), (1.0, 2.0, 3.0), ("a", 1.0), 1.0, None])
def test_category_weight_types(he, bad):
    x, y = make_data()
    forest = trained(he, x, y).decrypt_decode()
    with pytest.raises(TypeError):
        forest.set_category_weights(bad)
    with pytest.raises(TypeError):
        forest.set_nan_handling_method("value", bad)


def test_hyper_parameters(he):
    crf = pv.Crf(he)
    assert not crf.are_hyper_params_set()
    crf.set_hyper_params(10, 3, [{0, 1}, frozenset({2, 3, 4})], [{5, 6}])
    assert crf.are_hyper_params_set()
    rows = [
        ((10, 3, [[0, 1], [2, 3, 4]], [{5, 6}]), TypeError, None),
        ((10, 3, [{0, 1.0}], []), TypeError, None),
        ((10.0, 3, [{0, 1}], []), TypeError, None),
        ((10, numpy.float32(3), [{0, 1}], []), TypeError, None),
        ((10, 3, "ab", []), TypeError, None),
        ((10, 3, [{0, 1}], [], 2 ** 32), TypeError, "Crf.set_hyper_params: seed is 4294967296, outside the range"),
        ((10, 3, [{0, 1}], [], -2 ** 31 - 1), TypeError, None),
        # a seed is an int, not a bool or a float, named in the refusal as other counts are
        ((10, 3, [{0, 1}], [], True), TypeError, "Crf.set_hyper_params: seed is a bool (True); give an int"),
        ((10, 3, [{0, 1}], [], numpy.bool_(False)), TypeError, "Crf.set_hyper_params: seed is a bool"),
        ((10, 3, [{0, 1}], [], 4.0), TypeError, "Crf.set_hyper_params: seed is a float (4.0); give an int"),
        ((10, 3, [{0, 1, 2, 3}], [{3, 4}]),
         ValueError, "Crf.set_hyper_params: Invalid predictor descriptions. The predcitors with indexes 1 and 0 both "
                     "include column 3 in their representative columns set. A column is one value of one predictor: "
                     "give column 3 to only one of them"),
        ((10, 3, [{0, 1}, {3, 4}], []), ValueError, "Column 2 Is not matched to any predictor."),
        ((10, 3, [{1, 2}], []), ValueError, "Crf.set_hyper_params: Invalid predictor descriptions. Column 0 is not "
                                            "matched to any predictor. No set of categorical_predictors or "
                                            "ordinal_predictors includes it"),
        # column 0 is given: the negative index is what is wrong
        ((10, 3, [{0, 1, -1}], []), ValueError, "Crf.set_hyper_params: Invalid predictor descriptions. The predictor "
                                                "with index 0 includes column -1, and a negative index names no column"),
        ((10, 0, [{0, 1}], []), ValueError, "Crf.set_hyper_params: invalid depth 0: give 1 to 11"),
        ((0, 3, [{0, 1}], []), ValueError, "Crf.set_hyper_params: invalid num_trees 0: give 1 to 10000 trees"),
        ((10, 3, [{0, 1}], [{2}]), ValueError, "Crf.set_hyper_params: Invalid predictor descriptions. The predictor "
                                               "with index 1 has 1 columns, while it should have between 2 and 100000. "
                                               "A predictor's columns are the one-hot columns of its values"),
        # categorical predictors first: the ordinal set is predictor 2
        ((10, 3, [{0, 1}, {2, 3, 4}], [{5}]), ValueError, "The predictor with index 2 has 1 columns"),
        ((10, 3, [{0, 1}, {2, 3, 4}], [{4, 5}]), ValueError, "The predcitors with indexes 2 and 1 both include column 4"),
    ]
    for args, error, message in rows:
        with pytest.raises(error) as info:
            crf.set_hyper_params(*args)
        if message is not None:
            assert message in str(info.value)
    crf.set_hyper_params(2, 2, [], [{0, 1}], numpy.int64(4))


def test_refusals(he, capfd):
    x, y = make_data()
    crf = pv.Crf(he)
    with pytest.raises(RuntimeError, match=r"^model is not fit yet\. Can not decrypt and post process\. Crf\.decrypt_decode needs a fitted "
                                           r"forest: call Crf\.fit first"):
        crf.decrypt_decode()
    crf.set_hyper_params(2, 2, CATEGORICAL, ORDINAL, 1)
    x_enc, y_enc = crf.encode_encrypt_input(x, y)
    unset = pv.Crf(he)
    with pytest.raises(RuntimeError, match="^hyperparameters are not set. Can not fit.$"):
        unset.fit(x_enc, y_enc)
    with pytest.raises(ValueError, match=r"shape \[samples, 1\]"):
        crf.encode_encrypt_input(x, numpy.hstack([y, y]))
    with pytest.raises(ValueError, match="not a one-hot representation"):
        crf.encode_encrypt_input(x + 0 * x + numpy.eye(64, NUM_COLS), y)
    # The first missing value, row by row, is named with the fix.
    first = numpy.flatnonzero(x.ravel() == 1)[0]
    with pytest.raises(ValueError, match=r"^Crf.encode_encrypt_input: The given x_train tensor holds the non-finite "
                                         r"value nan in row %d, column %d\. Drop the samples with missing values or "
                                         r"impute them" % divmod(first, x.shape[1])):
        crf.encode_encrypt_input(numpy.where(x == 1, numpy.nan, 0), y)
    # A value beyond what the context encrypts is refused as not one-hot, not with the scaling advice
    # of other inputs, which the forest's columns of 0 and 1 cannot take.
    big = x.copy()
    big[3, 0] = 5000
    with pytest.raises(ValueError, match=r"^Crf.encode_encrypt_input: The given input samples tensor is not a one-hot "
                                         r"representation of the predictors\. Sample 3, predictor 0: column 0 holds "
                                         r"5000, while each column must hold 0 or 1 \(one-hot\)\."):
        crf.encode_encrypt_input(big, y)
    two = y.copy()
    two[5, 0] = 2
    with pytest.raises(ValueError, match=r"^Crf\.encode_encrypt_input: y_train holds the label 2 in row 5: labels must be 0 "
                                         r"or 1\.$"):
        crf.encode_encrypt_input(x, two)
    with pytest.raises(TypeError):
        crf.encode_encrypt_input(x + 1j, y)
    crf.fit(x_enc, y_enc)
    forest = crf.decrypt_decode()
    with pytest.raises(ValueError, match="invalid number of columns"):
        forest.predict(numpy.hstack([x, x[:, :1]]))
    with pytest.raises(ValueError):
        forest.predict_proba(x[0])
    # Shape refusals name the call, the shape given and expected, and the fix.
    n, c = len(x), NUM_COLS
    first_one = int(numpy.flatnonzero(x[0])[0])
    rows = [
        (crf.encode_encrypt_input, (x[:, :, None], y),
         "Crf.encode_encrypt_input: 2D x_train was expected. The given array has 3 dimensions. Give x_train as rows "
         "of %d one-hot columns, shape [samples, %d] (x_train.reshape(len(x_train), -1))." % (c, c)),
        (crf.encode_encrypt_input, (x[:, :-1], y),
         "Crf.encode_encrypt_input: x_train is expected to be of shape [n, %d]. The shape of the given array is "
         "[%d,%d]. Give x_train as rows of %d one-hot columns, shape [samples, %d], the columns of the predictors "
         "given to set_hyper_params." % (c, n, c - 1, c, c)),
        (crf.encode_encrypt_input, (x, y[1:]),
         "Crf.encode_encrypt_input: Mismatching number of samples and labels in x_train and y_train. x_train "
         "includes %d samples, while y_train includes %d labels. Give one label per sample, y_train of shape "
         "[%d, 1]." % (n, n - 1, n)),
        (crf.encode_encrypt_input, (x, y.reshape(1, -1)),
         "Crf.encode_encrypt_input: y_train is expected to be of shape [samples, 1] (one label a sample): its shape "
         "is [1,%d]. Give one label, 0 or 1, per sample of x_train, in one column (y_train.reshape(-1, 1) for "
         "labels given as one row)." % n),
        (forest.predict_proba, (x[0],),
         "CrfPlain.predict_proba: Two dimensional input tensor is expected. The given input tensor has 1 "
         "dimensions. Give x as rows of %d one-hot columns, shape [samples, %d] (x.reshape(1, -1) for one "
         "sample)." % (c, c)),
        (forest.predict, (x[:, :, None],),
         "CrfPlain.predict: Two dimensional input tensor is expected. The given input tensor has 3 dimensions. "
         "Give x as rows of %d one-hot columns, shape [samples, %d] (x.reshape(len(x), -1))." % (c, c)),
        (forest.predict_count_all_trees, (x[:, :-1],),
         "CrfPlain.predict_count_all_trees: The given samples tensor has an invalid number of columns. The Given "
         "samples has %d, while %d columns are expected. Give x as rows of %d one-hot columns, shape [samples, %d], "
         "the columns of the predictors the forest was trained on." % (c - 1, c, c, c)),
        (forest.predict_proba, (x[:0],),
         "CrfPlain.predict_proba: input has shape (0, %d), which holds no sample: give at least one" % c),
        # Values: the call, the sample and the fix.
        (crf.encode_encrypt_input, (0 * x, y),
         "Crf.encode_encrypt_input: The given input samples tensor is not a one-hot representation of the "
         "predictors. Sample 0, predictor 0: none of its columns holds a value other than 0, while exactly one of "
         "the predictor's columns should hold 1 and the others 0. One-hot encode every predictor, one column per "
         "category holding 1 for the sample's category and 0 otherwise: with scikit-learn, "
         "OneHotEncoder().fit_transform(raw).toarray()."),
        (forest.predict_proba, (2 * x,),
         "CrfPlain.predict_proba: The given input samples tensor is not a one-hot representation of the "
         "predictors. Sample 0, predictor 0: column %d holds 2, while each column must hold 0 or 1 (one-hot)."
         % first_one + PREDICT_ONE_HOT_FIX),
        (forest.predict, (numpy.where(x == 1, numpy.nan, x),),
         "CrfPlain.predict: The given samples tensor holds the non-finite value nan in row 0, column %d. Drop the "
         "samples with missing values or impute them (e.g. with the most frequent category) before the one-hot "
         "encoding." % first_one),
        (forest.predict_count_all_trees, (x - 1,),
         "CrfPlain.predict_count_all_trees: The given input samples tensor is not a one-hot representation of the "
         "predictors. Sample 0, predictor 0: column %d holds -1, while each column must hold 0 or 1 (one-hot)."
         % min(CATEGORICAL[0]) + PREDICT_ONE_HOT_FIX),
    ]
    for call, args, text in rows:
        with pytest.raises(ValueError) as err:
            call(*args)
        assert str(err.value) == text
    # Each fix, applied, is taken.
    crf.encode_encrypt_input(x[:, :, None].reshape(len(x), -1), y)
    numpy.testing.assert_array_equal(forest.predict(x[:, :, None].reshape(len(x), -1)), forest.predict(x))
    assert forest.predict_proba(x[0].reshape(1, -1)).shape == (1, 2)
    two_ones = x.copy()
    two_ones[4, :3] = 1
    with pytest.raises(ValueError, match=r"of the predictors\. Sample 4, predictor 0: column 0 holds 1, column 1 holds 1 "
                                         r"and column 2 holds 1, while exactly one of the predictor's columns should "
                                         r"hold 1 and the others 0\." + re.escape(PREDICT_ONE_HOT_FIX) + "$"):
        forest.predict_count_all_trees(two_ones)
    empty = pv.CrfPlain()
    with pytest.raises(RuntimeError, match="has no trees"):
        empty.set_category_weights((1.0, 2.0))
    with pytest.raises(RuntimeError, match="has no trees"):
        empty.set_nan_handling_method("data_ratio")
    with pytest.raises(RuntimeError, match="has no trees"):
        empty.predict(numpy.zeros((1, 1)))
    capfd.readouterr()


FIT_ONE_HOT_FIX = (" One-hot encode every predictor, one column per category holding 1 for the sample's category "
                   "and 0 otherwise: with scikit-learn, OneHotEncoder().fit_transform(raw).toarray().")
NOT_ONE_HOT = "The given input samples tensor is not a one-hot representation of the predictors. "

# (values of predictor 0's columns 0, 1, 2 in sample 0; the refusal after "Sample 0, predictor 0: ",
# without the fix). Values other than 0 and 1 used to be added with the running sum truncated, so
# that [1, 0.5, 0], [1, -1, 1] and [1, 1e-6, 0] passed as one 1 and trained on a share of a sample.
ONE_HOT_ROWS = [
    ([1, 0.5, 0], "column 1 holds 0.5, while each column must hold 0 or 1 (one-hot)."),
    ([1, -1, 1], "column 1 holds -1, while each column must hold 0 or 1 (one-hot)."),
    ([1, 1e-6, 0], "column 1 holds 1e-06, while each column must hold 0 or 1 (one-hot)."),
    ([0.5, 0.5, 0], "column 0 holds 0.5, while each column must hold 0 or 1 (one-hot)."),
    ([0.999, 0, 0], "column 0 holds 0.999, while each column must hold 0 or 1 (one-hot)."),
    ([0, 0, 7], "column 2 holds 7, while each column must hold 0 or 1 (one-hot)."),
    # The count of 1s keeps its own refusal.
    ([1, 0, 1], "column 0 holds 1 and column 2 holds 1, while exactly one of the predictor's columns should hold 1 "
                "and the others 0."),
]


@pytest.mark.parametrize("values, reason", ONE_HOT_ROWS, ids=[str(row[0]) for row in ONE_HOT_ROWS])
def test_samples_must_hold_0_or_1_in_every_column(he, capfd, values, reason):
    x, y = make_data()
    bad = x.copy()
    bad[0, 0:3] = values
    crf = pv.Crf(he)
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 5)
    # Refused before anything is encrypted: the trainer has nothing to fit on.
    with pytest.raises(ValueError) as err:
        crf.encode_encrypt_input(bad, y)
    assert str(err.value) == "Crf.encode_encrypt_input: " + NOT_ONE_HOT + "Sample 0, predictor 0: " + reason + \
        FIT_ONE_HOT_FIX
    forest = trained(he, x, y).decrypt_decode()
    for call, who in ((forest.predict_proba, "CrfPlain.predict_proba"), (forest.predict, "CrfPlain.predict"),
                      (forest.predict_count_all_trees, "CrfPlain.predict_count_all_trees")):
        with pytest.raises(ValueError) as err:
            call(bad)
        assert str(err.value) == who + ": " + NOT_ONE_HOT + "Sample 0, predictor 0: " + reason + PREDICT_ONE_HOT_FIX
    assert capfd.readouterr().err == ""


def test_a_predictor_without_a_1_is_a_missing_value_other_values_are_refused(he, capfd):
    x, y = make_data()
    forest = trained(he, x, y).decrypt_decode()
    # A row of halves used to be answered as a row of zeros (0.5 + 0.5 truncated to 0).
    with pytest.raises(ValueError, match=r"^CrfPlain\.predict_proba: .*Sample 0, predictor 0: column 0 holds 0\.5, "
                                         r"while each column must hold 0 or 1 \(one-hot\)\."):
        forest.predict_proba(numpy.full((1, NUM_COLS), 0.5))
    assert capfd.readouterr().err == ""
    # All zeros: every predictor missing, answered by the training data's ratio, with the warning.
    share = numpy.mean(y)
    numpy.testing.assert_allclose(forest.predict_proba(ZERO), [[1 - share, share]], rtol=1e-12)
    assert capfd.readouterr().err == ("WARNING: 1 samples have predictors with zero value for all possible categories. "
                                      "The following list reports all such cases in the format of (sample: "
                                      "predictors):\n(0: 0, 1, 2, 3)\n")
    # One predictor missing: the other predictors still route the sample; the recount's reference
    # is the trees' leaves whose conditions the sample meets.
    sample = x[:1].copy()
    sample[0, sorted(CATEGORICAL[1])] = 0
    counts = forest.predict_count_all_trees(sample)
    for t, tree in enumerate(leaves_of(forest)):
        hit = [counters for conditions, counters in tree if reached(sample, conditions)[0]]
        assert counts[t, 0].tolist() == (list(hit[0]) if hit else [0, 0])
    assert "(0: 1)" in capfd.readouterr().err


def test_counts_and_trees_beyond_the_context_are_refused_up_front():
    """The counters are computed at chain index 0, which holds 2^(p - 1): at 10 integer bits 511
    samples in all. Breast cancer twice over (1,138 samples, depth 1) was accepted and then
    decrypted to a negative counter; it is refused by encode_encrypt_input, naming the count, the
    bound and the fix. Trees deeper than the context's depth are refused naming both depths (before,
    "Illegal chain index value 5 where max=3")."""
    from sklearn.datasets import load_breast_cancer
    from sklearn.preprocessing import KBinsDiscretizer
    raw, labels = load_breast_cancer(return_X_y=True)
    x = KBinsDiscretizer(n_bins=3, encode="onehot-dense", strategy="quantile").fit_transform(raw[:, :4])
    x, y = numpy.vstack([x, x]), numpy.concatenate([labels, labels]).astype(float).reshape(-1, 1)
    predictors = [set(range(3 * i, 3 * i + 3)) for i in range(4)]
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(2048, 3, 30, 10))
    crf = pv.Crf(he)
    crf.set_hyper_params(5, 1, [], predictors, 7)
    with pytest.raises(ValueError) as refused:
        crf.encode_encrypt_input(x, y)
    assert str(refused.value) == (
        "Crf.encode_encrypt_input: 1138 samples can put 1138 in one leaf's counter, which reaches 512, the largest "
        "value the context holds at chain index 0 (integer_part_precision 10 sets it; each 1 added to "
        "integer_part_precision doubles it), where the counters are computed: encrypted, the counts would wrap around. Count at most 511 samples in all (a new Crf object "
        "starts the count again), or raise integer_part_precision to 12")
    # The fix named: 12 integer bits count them all, exactly.
    he12 = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(2048, 3, 30, 12))
    crf = pv.Crf(he12)
    crf.set_hyper_params(5, 1, [], predictors, 7)
    crf.fit(*crf.encode_encrypt_input(x, y))
    for tree in leaves_of(crf.decrypt_decode()):
        assert sum(sum(counters) for _, counters in tree) == 1138
        for conditions, counters in tree:
            hit = reached(x, conditions)
            assert counters == (int((y[hit] == 0).sum()), int((y[hit] == 1).sum()))
    with pytest.raises(ValueError, match=r"^Crf.set_hyper_params: trees of depth 11 need multiplication depth 5 "
                                         r"\(ceil\(log2 11\) \+ 1: the product of a leaf's conditions, then the "
                                         r"labels\), but the context has 3: create the context with "
                                         r"multiplication_depth 5 or more, or grow trees of depth at most 4$"):
        pv.Crf(he).set_hyper_params(5, 11, [], predictors, 7)


def rotation_context(policy, steps=()):
    """An insecure 64-slot SEAL context with the given rotation keys."""
    req = pv.HeConfigRequirement.insecure(64, 6, 40, 10)
    pf = req.public_functions
    pf.rotate = policy
    if steps:
        pf.set_rotation_steps(numpy.array(steps, dtype=numpy.int32))
    pf.conjugate = pv.ConjugationSupport.FALSE
    req.public_functions = pf
    return pv.HeContext.create("SEAL_CKKS", req)


ROTATIONS_FIX = (": the forest sums each leaf's counts over the samples by rotations of every power of two below the "
                 "context's 64 slots, while the context has no rotation keys for {}. Create the context with rotation "
                 "keys: keep its HeConfigRequirement's public_functions.rotate at RotationSetType.DEFAULT_ROTATIONS "
                 "(the default), or give CUSTOM_ROTATIONS those steps with set_rotation_steps; a context saved with "
                 "save_to_buffer(public_functions) or save_to_file(file_name, public_functions) keeps only the keys "
                 "named there")


# (policy, steps, the rotations the refusal names): a context without the keys of the leaf sums
# said "This SealCkksContext does not support rotations" (or, with custom steps that compose no
# rotation by 1, "The used SealCKKSContext does not support the required rotation.") once the fit
# was under way.
ROTATION_ROWS = [
    (pv.RotationSetType.NO_ROTATIONS, (), "them"),
    (pv.RotationSetType.CUSTOM_ROTATIONS, (2, 4), "the rotation by 1"),
]


@pytest.mark.parametrize("policy, steps, missing", ROTATION_ROWS, ids=["none", "custom_even_steps"])
def test_a_context_without_the_rotations_of_the_leaf_sums_is_refused_with_the_fix(policy, steps, missing):
    x, y = make_data(16)
    he = rotation_context(policy, steps)
    crf = pv.Crf(he)
    crf.set_hyper_params(2, 3, CATEGORICAL, ORDINAL, 5)
    with pytest.raises(ValueError) as refused:
        crf.encode_encrypt_input(x, y)
    assert str(refused.value) == "Crf.encode_encrypt_input" + ROTATIONS_FIX.format(missing)
    # Samples encrypted without the forest's check meet the same refusal in fit, before any work.
    shape = pv.TTShape([64, 1])
    encoder = pv.TTEncoder(he)
    x_enc, y_enc = encoder.encode_encrypt(shape, x, 3), encoder.encode_encrypt(shape, y, 1)
    with pytest.raises(ValueError) as refused:
        crf.fit(x_enc, y_enc)
    assert str(refused.value) == "Crf.fit" + ROTATIONS_FIX.format(missing)
    # The fix named: with every power of two below the slots, the forest trains.
    he = rotation_context(pv.RotationSetType.CUSTOM_ROTATIONS, (1, 2, 4, 8, 16, 32))
    crf = pv.Crf(he)
    crf.set_hyper_params(2, 3, CATEGORICAL, ORDINAL, 5)
    crf.fit(*crf.encode_encrypt_input(x, y))
    for tree in leaves_of(crf.decrypt_decode()):
        for conditions, counters in tree:
            hit = reached(x, conditions)
            assert counters == (int((y[hit] == 0).sum()), int((y[hit] == 1).sum()))


def test_save_and_load(he):
    x, y = make_data()
    crf = trained(he, x, y)
    forest = crf.decrypt_decode()
    forest.set_prediction_method("voting")
    loaded = pv.CrfPlain()
    loaded.load_from_buffer(forest.save_to_buffer())
    numpy.testing.assert_array_equal(loaded.predict_proba(x), forest.predict_proba(x))
    numpy.testing.assert_array_equal(loaded.predict_proba(ZERO), [[0.0, 0.0]])  # not saved
    again = pv.Crf(he)
    again.load_from_buffer(crf.save_to_buffer())
    assert again.are_hyper_params_set()
    assert again.decrypt_decode().to_string() == crf.decrypt_decode().to_string()
    with pytest.raises(RuntimeError):
        pv.Crf(he).load_from_buffer(crf.save_to_buffer()[:-10])


def test_a_loaded_forest_goes_on_training(he):
    x, y = make_data()
    first, second = slice(0, 40), slice(40, 64)
    crf = trained(he, x[first], y[first], seed=9)
    again = pv.Crf(he)
    again.load_from_buffer(crf.save_to_buffer())
    for forest in (crf, again):
        forest.fit(*forest.encode_encrypt_input(x[second], y[second]))
    result = again.decrypt_decode()
    assert result.to_string() == crf.decrypt_decode().to_string()
    assert result.to_string() == trained(he, x, y, seed=9).decrypt_decode().to_string()
    labels = y[:, 0] == 1
    for leaves in leaves_of(result):  # every leaf counts the samples of both batches
        for conditions, counters in leaves:
            mask = reached(x, conditions)
            assert counters == (int(numpy.sum(mask & ~labels)), int(numpy.sum(mask & labels)))


def test_trainer_keeps_its_context_alive():
    context = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(64, 6, 40, 10))
    crf = pv.Crf(context)
    crf.set_hyper_params(2, 2, CATEGORICAL, ORDINAL, 3)
    del context
    gc.collect()
    x, y = make_data()
    crf.fit(*crf.encode_encrypt_input(x, y))
    assert crf.decrypt_decode().get_num_input_cols() == NUM_COLS


# (settings set after training with 3 trees of depth 3, the predictors and seed 5; what the refusal
# names, what it says to set back). A new seed used to be taken and ignored (the old trees counted on).
CHANGED_SETTINGS = [
    ((3, 3, CATEGORICAL, ORDINAL, 8), "seed 5 when trained, 8 set since", "seed back to 5"),
    ((3, 1, CATEGORICAL, ORDINAL), "depth 3 when trained, 1 set since", "depth back to 3"),
    ((4, 3, CATEGORICAL, ORDINAL), "num_trees 3 when trained, 4 set since", "num_trees back to 3"),
    ((4, 2, CATEGORICAL, ORDINAL, 6),
     "num_trees 3 when trained, 4 set since; depth 3 when trained, 2 set since; seed 5 when trained, 6 set since",
     "num_trees back to 3, depth back to 3 and seed back to 5"),
    ((3, 3, CATEGORICAL[:2], [{5, 6, 7, 8}] + ORDINAL), "predictor 2 categorical {5, 6, 7, 8} when trained, ordinal "
     "{5, 6, 7, 8} set since (predictors count from 0 in the order given: the categorical ones, then the ordinal "
     "ones)", "the predictors back to those trained with"),
    ((3, 3, CATEGORICAL[:2] + [{5, 6}, {7, 8}], ORDINAL), "4 predictors when trained, 5 set since",
     "the predictors back to those trained with"),
]


@pytest.mark.parametrize("settings, changes, back", CHANGED_SETTINGS,
                         ids=["seed", "depth", "num_trees", "several", "predictor kind", "predictor count"])
def test_settings_changed_after_training_are_named_and_refused(he, settings, changes, back):
    x, y = make_data()
    crf = trained(he, x, y, seed=5)
    forest = crf.decrypt_decode().to_string()
    x_enc, y_enc = crf.encode_encrypt_input(x, y)
    crf.set_hyper_params(*settings)
    tail = "the forest was trained with other hyper-parameters than those set since (" + changes + \
        "): make a new Crf to train with them, or set " + back + " (set_hyper_params) to go on with the trained forest"
    for who, call in (("Crf.encode_encrypt_input", lambda: crf.encode_encrypt_input(x, y)),
                      ("Crf.fit", lambda: crf.fit(x_enc, y_enc)), ("Crf.decrypt_decode", crf.decrypt_decode)):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == who + ": " + tail
    with pytest.raises(RuntimeError) as err:
        crf.save_to_buffer()
    assert str(err.value) == "saving a fitted Crf is only supported while its trees match its hyperparameters (" + \
        changes + "). Make a new Crf after changing them, or set " + back + "."
    # Set back, with the seed kept (-1) where it did not change: the trained forest goes on.
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, *((5,) if "seed" in changes else ()))
    assert crf.decrypt_decode().to_string() == forest
    crf.fit(x_enc, y_enc)
    twice = trained(he, numpy.vstack([x, x]), numpy.vstack([y, y]), seed=5)
    assert crf.decrypt_decode().to_string() == twice.decrypt_decode().to_string()
    # A new Crf takes the changed settings (those that fit the samples' columns).
    if settings[2:4] == (CATEGORICAL, ORDINAL):
        fresh = pv.Crf(he)
        fresh.set_hyper_params(*settings)
        fresh.fit(*fresh.encode_encrypt_input(x, y))


def test_the_seed_drawn_at_construction_can_be_set_back(he):
    """The refusal of a changed seed names the seed the forest was trained with: one of 32 bits without
    sign, also beyond 2^31 (the seeds drawn at construction are), which set_hyper_params takes back."""
    x, y = make_data()
    crf = pv.Crf(he)
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 3523438158)
    crf.fit(*crf.encode_encrypt_input(x, y))
    forest = crf.decrypt_decode().to_string()
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 5)
    with pytest.raises(RuntimeError, match=r"\(seed 3523438158 when trained, 5 set since\).*set seed back to 3523438158"):
        crf.decrypt_decode()
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 3523438158)
    assert crf.decrypt_decode().to_string() == forest


def test_hyper_parameters_set_again_after_a_fit_are_refused_not_ignored(he):
    """A fitted forest given other hyper-parameters would count on (and decode) its old trees."""
    x, y = make_data()
    crf = trained(he, x, y, seed=9)
    crf.set_hyper_params(4, 2, CATEGORICAL, ORDINAL, 9)
    for call in (lambda: crf.encode_encrypt_input(x, y), crf.decrypt_decode):
        with pytest.raises(RuntimeError, match="trained with other hyper-parameters .*make a new Crf"):
            call()
    # The same hyper-parameters set again keep the forest usable.
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL)
    assert crf.decrypt_decode().to_string() == trained(he, x, y, seed=9).decrypt_decode().to_string()
