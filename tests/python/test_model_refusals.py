"""What a data scientist meets when a model's input is almost right: scikit-learn's attributes
written one step off, a 1-D target, an empty batch. Each row is read right, or refused with a
message that names the argument, the value and the fix, and no internal class of the library."""
import json

import numpy
import pytest

import pyorvane as pv

INTERNAL = ("IoEncoderImpl", "FeaturesManager", "DefaultEvaluator", "KMeansRanges", "CrfTree", "CrfLeaf")
HEADER = "The provided parameters are not a valid representation of any supported model type."


def linear_model_from(tmp_path, content):
    path = tmp_path / "m.json"
    path.write_text(json.dumps(content))
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = pv.LRActivation.NONE
    return pv.PlainModel.create(hp, [str(path)])


def diabetes():
    from sklearn.datasets import load_diabetes
    return load_diabetes(return_X_y=True)


def iris_model():
    from sklearn.datasets import load_iris
    from sklearn.linear_model import LogisticRegression
    x, y = load_iris(return_X_y=True)
    return LogisticRegression(max_iter=1000).fit(x, y)


def scalar_intercept(tmp_path):
    """LinearRegression.intercept_ is a number, written as it is: read as the bias."""
    from sklearn.linear_model import LinearRegression
    x, y = diabetes()
    m = LinearRegression().fit(x, y)
    plain = linear_model_from(tmp_path, {"coef_": m.coef_.tolist(), "intercept_": m.intercept_})
    (out,) = plain.predict([x])
    numpy.testing.assert_allclose(out[:, 0], m.predict(x), rtol=0, atol=1e-9)


def flattened_classes(tmp_path):
    m = iris_model()
    linear_model_from(tmp_path, {"coef_": m.coef_.ravel().tolist(), "intercept_": m.intercept_.tolist()})


def extra_intercepts(tmp_path):
    m = iris_model()
    linear_model_from(tmp_path, {"coef_": [m.coef_[0].tolist()], "intercept_": m.intercept_.tolist()})


def estimator_one_dimensional_target(tmp_path):
    x, y = diabetes()
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(512, 20, 20, 10))
    pv.LinearRegressionEstimator(he).encode_encrypt([x[:, [2, 8]], y / 100])


def predict_no_sample(tmp_path):
    from sklearn.linear_model import LinearRegression
    x, y = diabetes()
    m = LinearRegression().fit(x, y)
    plain = linear_model_from(tmp_path, {"coef_": [m.coef_.tolist()], "intercept_": [m.intercept_]})
    plain.predict([x[:0]])


ROWS = [
    ("scalar intercept_", scalar_intercept, None, None),
    ("flattened coef_ of three classes", flattened_classes, RuntimeError,
     'PlainModel.create: "coef_" holds 12 numbers in one flat list and "intercept_" 3: the coefficients of a '
     "3-class model flattened (3 rows of 4)? Write coef_ with one row per class (coef_.tolist()); this model is "
     "two-class and reads exactly one row. For 3 classes, run one model per class"),
    ("three intercepts for one row", extra_intercepts, RuntimeError,
     'PlainModel.create: "intercept_" holds 3 values for the one row of "coef_": a two-class model has exactly '
     'one intercept. Write the intercept of this row alone ("intercept_": [b] or b)'),
    ("estimator with a 1-D y", estimator_one_dimensional_target, ValueError,
     "LinearRegressionEstimator.encode_encrypt: y_train has shape [442]: expecting the targets as one column "
     "[samples, 1] (y.reshape(-1, 1))"),
    ("predict on no sample", predict_no_sample, ValueError,
     "PlainModel.predict: input 0 has shape (0, 10), which holds no sample: give at least one"),
]


@pytest.mark.parametrize("name,action,error,text", ROWS, ids=[row[0] for row in ROWS])
def test_read_or_refused_naming_the_argument_and_the_fix(tmp_path, name, action, error, text):
    if error is None:
        action(tmp_path)
        return
    with pytest.raises(error) as refused:
        action(tmp_path)
    message = str(refused.value)
    assert text in message
    if error is RuntimeError:
        assert message.startswith(HEADER)
    assert not any(internal in message for internal in INTERNAL), message
