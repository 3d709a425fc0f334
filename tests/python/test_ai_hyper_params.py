"""PlainModelHyperParams, FitHyperParams and the enumerations LRActivation and LRDistribution."""
import gc
import json
import math

import numpy
import pytest

import pyorvane as pv
from pyorvane import _pyorvane_cppwrappers as native

NAN = "nan"

# Every property of PlainModelHyperParams in registration order, with its default.
DEFAULTS = [
    ("verbose", False), ("trainable", False), ("fit_hyper_params", None), ("init_random_weights", False),
    ("min_rand_value", -0.5), ("max_rand_value", 0.5), ("sparse_rate", 0.0), ("number_of_features", -1),
    ("model_subclass", ""), ("logistic_regression_activation", pv.LRActivation.SIGMOID_POLY_9),
    ("number_of_classes", 2), ("use_linear_regression_estimator", True),
    ("linear_regression_distribution_x", pv.LRDistribution.LR_UNIFORM_DISTRIBUTION),
    ("linear_regression_min_x", 0.0), ("linear_regression_max_x", 1.0), ("linear_regression_mean_x", 0.0),
    ("linear_regression_std_x", 1.0), ("inverse_approximation_precision", 5), ("negate_sigmoid_input", False),
    ("p", 1), ("d", 0), ("q", 1), ("num_values_used_for_prediction", -1), ("num_samples", -1), ("mu", NAN),
    ("theta1", NAN), ("varw", NAN), ("phi", []), ("num_centers", -1), ("features_scale_target", 500.0),
    ("features_bin_size", 4), ("feature_ranges", []), ("grep", 3), ("frep", 1), ("number_of_cached_nodes", 10),
    ("store_thresholds", False), ("round_before_storing_thresholds", False),
    ("model_specified_fixed_batch_size", False), ("num_accounts", 0), ("aml_delta", 0.5), ("aml_iterations", 0.5),
    ("plain_poly_activation_coeffs_in_encrypted_nn", False), ("plain_batch_norm_in_encrypted_nn", False),
]
INT_FIELDS = [name for name, value in DEFAULTS if type(value) is int]
FLOAT_FIELDS = [name for name, value in DEFAULTS if type(value) is float or value == NAN]


def properties_in_order(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


def test_properties_registered_in_order():
    assert properties_in_order(pv.PlainModelHyperParams) == [name for name, _ in DEFAULTS]
    assert properties_in_order(pv.FitHyperParams) == ["fit_batch_size", "learning_rate", "number_of_iterations",
                                                     "number_of_epochs"]


@pytest.mark.parametrize("name,default", DEFAULTS)
def test_defaults(name, default):
    value = getattr(pv.PlainModelHyperParams(), name)
    if default == NAN:
        assert isinstance(value, float) and math.isnan(value)
    elif name == "fit_hyper_params":
        assert isinstance(value, pv.FitHyperParams)
    else:
        assert value == default and type(value) is type(default)


def test_fit_defaults():
    fit = pv.PlainModelHyperParams().fit_hyper_params
    assert (fit.fit_batch_size, fit.learning_rate, fit.number_of_iterations, fit.number_of_epochs) == (None, 0.1, 1, 1)


def test_fit_view_changes_its_record():
    hp = pv.PlainModelHyperParams()
    hp.fit_hyper_params.learning_rate = 0.25
    hp.fit_hyper_params.number_of_epochs = 4
    assert hp.fit_hyper_params.learning_rate == 0.25
    assert hp.fit_hyper_params.number_of_epochs == 4


def test_fit_view_keeps_parent_alive():
    fit = pv.PlainModelHyperParams().fit_hyper_params
    gc.collect()
    others = [pv.PlainModelHyperParams() for _ in range(50)]
    fit.learning_rate = 7.5
    assert fit.learning_rate == 7.5
    assert all(o.fit_hyper_params.learning_rate == 0.1 for o in others)


def test_fit_assignment_copies():
    first = pv.PlainModelHyperParams()
    second = pv.PlainModelHyperParams()
    view = first.fit_hyper_params
    view.fit_batch_size = 16
    view.number_of_iterations = 3
    second.fit_hyper_params = view
    assert second.fit_hyper_params.fit_batch_size == 16 and second.fit_hyper_params.number_of_iterations == 3
    view.fit_batch_size = 2
    assert second.fit_hyper_params.fit_batch_size == 16
    # Assigning a record's own view to itself keeps the values.
    first.fit_hyper_params = first.fit_hyper_params
    assert first.fit_hyper_params.fit_batch_size == 2
    with pytest.raises(TypeError):
        second.fit_hyper_params = None
    assert second.fit_hyper_params.fit_batch_size == 16


def test_fit_batch_size_optional():
    fit = pv.PlainModelHyperParams().fit_hyper_params
    fit.fit_batch_size = 32
    assert fit.fit_batch_size == 32
    fit.fit_batch_size = None
    assert fit.fit_batch_size is None
    for bad in (4.0, numpy.float32(4), "4", 2**31):
        with pytest.raises(TypeError):
            fit.fit_batch_size = bad
    assert fit.fit_batch_size is None


@pytest.mark.parametrize("name", INT_FIELDS + ["fit.number_of_iterations", "fit.number_of_epochs"])
def test_int_properties_refuse_floats(name):
    hp = pv.PlainModelHyperParams()
    record = hp.fit_hyper_params if name.startswith("fit.") else hp
    field = name.split(".")[-1]
    before = getattr(record, field)
    for bad in (3.0, numpy.float32(3), numpy.float64(3), 2**31, "3"):
        with pytest.raises(TypeError):
            setattr(record, field, bad)
        assert getattr(record, field) == before
    setattr(record, field, numpy.int32(7))
    assert getattr(record, field) == 7


COUNT_FIELDS = ["number_of_features", "number_of_classes", "inverse_approximation_precision", "p", "d", "q",
                "num_values_used_for_prediction", "num_samples", "num_centers", "grep", "frep",
                "number_of_cached_nodes", "num_accounts", "aml_iterations", "fit.fit_batch_size",
                "fit.number_of_iterations", "fit.number_of_epochs"]


# A bool is no count: True used to be taken as 1 (numpy.float32(2.5) as 2 by the inverse precision
# of the estimator); the refusal names the setting, the value and what it holds.
@pytest.mark.parametrize("name", COUNT_FIELDS)
def test_counts_refuse_bools(name):
    hp = pv.PlainModelHyperParams()
    record = hp.fit_hyper_params if name.startswith("fit.") else hp
    field = name.split(".")[-1]
    owner = "FitHyperParams" if name.startswith("fit.") else "PlainModelHyperParams"
    before = getattr(record, field)
    for bad in (True, numpy.bool_(False)):
        with pytest.raises(TypeError, match=rf"^{owner}\.{field}: the value is an? {type(bad).__name__} \({bad!r}\); give "):
            setattr(record, field, bad)
        assert getattr(record, field) == before
    if field == "aml_iterations":
        hp.aml_iterations = numpy.float32(3)
        assert hp.aml_iterations == 3.0


def test_the_estimators_inverse_precision_refuses_bools_and_floats():
    estimator = pv.LinearRegressionEstimator(pv.HeContext.create("Mockup_Mockup",
                                                                 pv.HeConfigRequirement.insecure(64, 3, 30, 10)))
    for bad in (True, numpy.float32(2.5), 2.0):
        with pytest.raises(TypeError, match="precision is .*: precision holds an int of 0 to 64"):
            estimator.set_inverse_approximation_precision(bad)
    estimator.set_inverse_approximation_precision(numpy.int64(6))


@pytest.mark.parametrize("name", FLOAT_FIELDS + ["fit.learning_rate"])
def test_float_properties_take_ints(name):
    hp = pv.PlainModelHyperParams()
    record = hp.fit_hyper_params if name.startswith("fit.") else hp
    field = name.split(".")[-1]
    setattr(record, field, 3)
    value = getattr(record, field)
    assert value == 3.0 and type(value) is float
    with pytest.raises(TypeError):
        setattr(record, field, "3")


# Every count with a value below its minimum: (property, JSON key, value, minimum). -1 means "not given"
# where it is the default; a negative count would make a fit or a model do nothing and report success.
NEGATIVE_COUNTS = [
    ("fit.number_of_epochs", "numberOfEpochs", -1, 0), ("fit.number_of_iterations", "numberOfIterations", -1, 0),
    ("number_of_features", "numberOfFeatures", -2, -1), ("number_of_classes", "numberOfClasses", -1, 0),
    ("inverse_approximation_precision", "inverseApproximationPrecision", -1, 0), ("p", "p", -1, 0),
    ("d", "d", -1, 0), ("q", "q", -3, 0), ("num_values_used_for_prediction", "numValuesUsedForPrediction", -2, -1),
    ("num_samples", "numSamples", -2, -1), ("num_centers", "numCenters", -5, -1), ("grep", "gRep", -1, 0),
    ("frep", "fRep", -1, 0), ("number_of_cached_nodes", "numberOfCachedNodes", -1, 0),
    ("num_accounts", "numAccounts", -1, 0), ("aml_iterations", "amlIterations", -1, 0),
    ("aml_iterations", "amlIterations", -0.5, 0),
]


@pytest.mark.parametrize("name,key,value,minimum", NEGATIVE_COUNTS,
                         ids=["%s=%s" % (c[0], c[2]) for c in NEGATIVE_COUNTS])
def test_negative_counts_are_refused_when_set_and_loaded(name, key, value, minimum):
    named = '%s ("%s" in a JSON file)' % (name.replace("fit.", "fit_hyper_params."), key)
    # The ARIMA orders: the record takes far more than the model, and the refusal says what it takes.
    used = {"p": "an int of 1 to 10, the orders p that ARIMA takes", "d": "0 or 1, the orders d that ARIMA takes",
            "q": "1, the only order q that ARIMA takes"}
    message = 'Hyperparameters %s must be at least %d%s, %s given: set it to %d or more%s' % (
        named, minimum, " (-1: not given)" if minimum == -1 else "", "%g" % value, minimum,
        "; the models use " + used[name] if name in used else "")
    hp = pv.PlainModelHyperParams()
    record = hp.fit_hyper_params if name.startswith("fit.") else hp
    field = name.split(".")[-1]
    before = getattr(record, field)
    with pytest.raises(ValueError) as refused:
        setattr(record, field, value)
    assert str(refused.value) == message
    assert getattr(record, field) == before
    # The minimum itself is taken.
    setattr(record, field, minimum)
    assert getattr(record, field) == minimum
    setattr(record, field, before)

    loaded = pv.PlainModelHyperParams()
    with pytest.raises(ValueError) as refused:
        loaded.load_from_buffer(json.dumps({"trainable": True, key: value}).encode())
    assert str(refused.value) == message
    assert loaded.trainable is False
    assert getattr(loaded.fit_hyper_params if name.startswith("fit.") else loaded, field) == before


def test_fit_batch_size_below_one_is_refused_when_set():
    fit = pv.PlainModelHyperParams().fit_hyper_params
    for bad in (0, -64):
        with pytest.raises(ValueError, match=r'^Hyperparameters fit_hyper_params\.fit_batch_size \("fitBatchSize" in '
                           r'a JSON file\) must be positive \(or None: not set\), %d given: set it to 1 or more, or '
                           r'to None$' % bad):
            fit.fit_batch_size = bad
        assert fit.fit_batch_size is None
    fit.fit_batch_size = 1
    assert fit.fit_batch_size == 1


def test_phi_is_copied_on_every_read():
    hp = pv.PlainModelHyperParams()
    hp.phi.append(1.0)
    assert hp.phi == []
    hp.phi = [0.5, 0.25]
    read = hp.phi
    read.append(9.0)
    assert hp.phi == [0.5, 0.25]
    hp.phi = numpy.array([1, 2])
    assert hp.phi == [1.0, 2.0]
    with pytest.raises(TypeError):
        hp.phi = "12"


def test_feature_ranges():
    hp = pv.PlainModelHyperParams()
    hp.feature_ranges = [(0, 1), [2.5, 3.5]]
    assert hp.feature_ranges == [(0.0, 1.0), (2.5, 3.5)]
    hp.feature_ranges.append((4, 5))
    assert len(hp.feature_ranges) == 2
    with pytest.raises(TypeError):
        hp.feature_ranges = [(0, 1, 2)]
    assert hp.feature_ranges == [(0.0, 1.0), (2.5, 3.5)]


def test_enum_properties():
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = pv.LRActivation.SIGN
    hp.linear_regression_distribution_x = pv.LRDistribution.LR_NORMAL_DISTRIBUTION
    assert hp.logistic_regression_activation == pv.LRActivation.SIGN
    assert hp.linear_regression_distribution_x == 2
    with pytest.raises(TypeError):
        hp.logistic_regression_activation = 3
    with pytest.raises(TypeError):
        hp.linear_regression_distribution_x = pv.LRActivation.SIGN
    assert hp.logistic_regression_activation == pv.LRActivation.SIGN


def test_lr_activation_members():
    members = [(m.name, int(m)) for m in pv.LRActivation.__members__.values()]
    assert members == [("SIGMOID_POLY_3", 0), ("SIGMOID_POLY_7", 1), ("SIGMOID_POLY_9", 2), ("SIGN", 3),
                       ("NONE", 4), ("SIGMOID_POLY_9", 2)]
    assert list(pv.LRActivation.__members__) == ["SIGMOID_POLY_3", "SIGMOID_POLY_7", "SIGMOID_POLY_9", "SIGN",
                                                 "NONE", "DEFAULT"]
    assert pv.LRActivation.DEFAULT == pv.LRActivation.SIGMOID_POLY_9 == 2
    for value in (pv.LRActivation.DEFAULT, pv.LRActivation(2), pv.PlainModelHyperParams().logistic_regression_activation):
        assert value.name == "SIGMOID_POLY_9"
    assert pv.LRActivation.NONE != 2 and pv.LRActivation.NONE != None  # noqa: E711


def test_lr_distribution_members():
    assert [(name, int(m)) for name, m in pv.LRDistribution.__members__.items()] == [
        ("LR_NORMAL_DISTRIBUTION", 2), ("LR_UNIFORM_DISTRIBUTION", 1), ("LR_UNKNOWN_DISTRIBUTION", 0)]
    assert pv.LRDistribution.LR_UNIFORM_DISTRIBUTION == 1


def test_enum_members_not_exported():
    for name in ("SIGMOID_POLY_3", "SIGMOID_POLY_9", "SIGN", "DEFAULT", "LR_NORMAL_DISTRIBUTION",
                 "LR_UNKNOWN_DISTRIBUTION"):
        assert not hasattr(native, name)


def test_load_from_buffer_one_key():
    hp = pv.PlainModelHyperParams()
    hp.num_centers = 9
    hp.load_from_buffer(json.dumps({"learningRate": 0.5}).encode())
    assert hp.fit_hyper_params.learning_rate == 0.5
    assert hp.num_centers == 9
    assert hp.fit_hyper_params.number_of_epochs == 1


def test_load_from_buffer_several_keys():
    hp = pv.PlainModelHyperParams()
    hp.load_from_buffer(json.dumps({"trainable": True, "numCenters": 4, "phi": [0.1, 0.2],
                                    "logisticRegressionActivation": "sign",
                                    "linearRegressionDistributionX": "normal", "fitBatchSize": 8}).encode())
    assert hp.trainable is True and hp.num_centers == 4 and hp.phi == [0.1, 0.2]
    assert hp.logistic_regression_activation == pv.LRActivation.SIGN
    assert hp.linear_regression_distribution_x == pv.LRDistribution.LR_NORMAL_DISTRIBUTION
    assert hp.fit_hyper_params.fit_batch_size == 8


@pytest.mark.parametrize("doc,error,message", [
    # Fields read before the invalid value are not kept either.
    ({"trainable": True, "numCenters": 4, "logisticRegressionActivation": "cubic"}, ValueError,
     'Hyperparameters "logisticRegressionActivation" attribute has an invalid value: cubic'),
    ({"verbose": True, "linearRegressionDistributionX": "gaussian"}, ValueError,
     'Hyperparameters "linearRegressionDistributionX" attribute has an invalid value: gaussian'),
    ({"learningRate": 0.9, "fitBatchSize": 0}, ValueError, None),
    (None, RuntimeError, None),
])
def test_failed_load_changes_nothing(doc, error, message):
    hp = pv.PlainModelHyperParams()
    buffer = b'{"numCenters": 4, ' if doc is None else json.dumps(doc).encode()
    with pytest.raises(error) as err:
        hp.load_from_buffer(buffer)
    if message is not None:
        assert str(err.value) == message
    for name, default in DEFAULTS:
        if default != NAN and name != "fit_hyper_params":
            assert getattr(hp, name) == default, name
    assert hp.fit_hyper_params.learning_rate == 0.1 and hp.fit_hyper_params.fit_batch_size is None


@pytest.mark.parametrize("buffer", ['{"numCenters": 4}', bytearray(b'{"numCenters": 4}'),
                                    memoryview(b'{"numCenters": 4}'), None])
def test_load_from_buffer_takes_bytes_only(buffer):
    hp = pv.PlainModelHyperParams()
    with pytest.raises(TypeError):
        hp.load_from_buffer(buffer)
    assert hp.num_centers == -1


def test_load_from_file(tmp_path):
    path = tmp_path / "hyper_params.json"
    path.write_text(json.dumps({"numSamples": 12, "gRep": 5, "featureRanges": [[0, 10], [1, 2]]}))
    hp = pv.PlainModelHyperParams()
    hp.load(str(path))
    assert (hp.num_samples, hp.grep) == (12, 5)
    assert hp.feature_ranges == [(0.0, 10.0), (1.0, 2.0)]
    missing = str(tmp_path / "missing.json")
    with pytest.raises(RuntimeError, match="^Failed to open file " + missing):
        hp.load(file=missing)


def test_fit_hyper_params_has_no_constructor():
    with pytest.raises(TypeError, match="has no constructor: "):
        pv.FitHyperParams()


def test_docstrings():
    assert "hyper-parameters of a plain AI model" in pv.PlainModelHyperParams.__doc__
    assert "fitting algorithms" in pv.FitHyperParams.__doc__
    assert pv.PlainModelHyperParams.mu.__doc__.strip() == "The mu coefficient of the ARIMA model."
    assert not pv.PlainModelHyperParams.use_linear_regression_estimator.__doc__
    assert pv.LRActivation.__doc__.startswith("Types of logistic regression activation functions.")
    assert pv.LRDistribution.__doc__.startswith("Types of linear regression input distributions.")


HP_REFUSAL = "PlainModelHyperParams: the buffer holds no saved hyperparameters (a JSON document): "
HP_FIX = ". Give the bytes of a JSON document of hyperparameters"


@pytest.mark.parametrize("buffer,found", [
    (None, "it holds a saved object (bytes that save_to_buffer wrote), not hyperparameters"),
    (b"", "the buffer is empty"),
    (b"\n\nhello", "it is no valid JSON document: expected value at line 3"),
])
def test_load_from_buffer_of_other_bytes_names_what_it_expected(mockup, buffer, found):
    if buffer is None:
        buffer = pv.EncryptedData(mockup).save_to_buffer()
    hp = pv.PlainModelHyperParams()
    with pytest.raises(RuntimeError) as err:
        hp.load_from_buffer(buffer)
    assert str(err.value).startswith(HP_REFUSAL + found + HP_FIX)
    assert "unspecified" not in str(err.value)
    assert hp.num_centers == -1
