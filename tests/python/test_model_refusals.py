"""What a data scientist meets when a model's input is almost right: scikit-learn's attributes
written one step off, a 1-D target, an empty batch. Each row is read right, or refused with a
message that names the argument, the value and the fix, and no internal class of the library."""
import json
import pathlib

import numpy
import pytest

import pyorvane as pv
from conftest import circuit_mlp_on_mockup, encrypted_on_insecure_seal

INTERNAL = ("IoEncoderImpl", "FeaturesManager", "DefaultEvaluator", "KMeansRanges", "CrfTree", "CrfLeaf",
            "LogisticRegression.", "KMeans.", "DTree.", "XGBoost.", "TTShape")
HEADER = "The provided parameters are not a valid representation of any supported model type."


def linear_model_from(tmp_path, content, raw=None):
    path = tmp_path / "m.json"
    text = json.dumps(content)
    path.write_text(text if raw is None else text.replace(json.dumps(RAW), raw))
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


def estimator_two_target_columns(tmp_path):
    x, y = diabetes()
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(512, 20, 20, 10))
    pv.LinearRegressionEstimator(he).encode_encrypt([x[:, [2, 8]], numpy.stack([y, y], axis=1) / 100])


def predict_no_sample(tmp_path):
    from sklearn.linear_model import LinearRegression
    x, y = diabetes()
    m = LinearRegression().fit(x, y)
    plain = linear_model_from(tmp_path, {"coef_": [m.coef_.tolist()], "intercept_": [m.intercept_]})
    plain.predict([x[:0]])


def weights_file(content, raw=None):
    return lambda tmp_path: linear_model_from(tmp_path, content, raw)


def predict_no_feature(tmp_path):
    plain = linear_model_from(tmp_path, {"coef_": [[0.5, -1, 0.25, 2]], "intercept_": [0.5]})
    plain.predict([numpy.zeros((8, 0))])


def crf_no_sample(tmp_path):
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(2048, 3, 30, 10))
    crf = pv.Crf(he)
    crf.set_hyper_params(2, 1, [], [{0, 1}, {2, 3}], 7)
    crf.encode_encrypt_input(numpy.zeros((0, 4)), numpy.zeros((0, 1)))


def tile_encoder_on(values, call="encode_encrypt"):
    """The tile encoder's call on values, on a small ring."""
    def action(tmp_path):
        he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, 2, 30, 10))
        getattr(pv.Encoder(he), call)(values)
    return action


def fit_with(x, y):
    def action(tmp_path):
        hp = pv.PlainModelHyperParams()
        hp.trainable = True
        hp.number_of_features = 4
        hp.fit_hyper_params.fit_batch_size = 8
        pv.PlainModel.create(hp, []).fit([x, y])
    return action


# RAW stands for a literal json.dumps cannot write (1e400), put in its place as text.
RAW = "@raw@"


def fixture_file(relative, mutate, raw=None):
    """The fixture model with one value replaced, read as a plain model."""
    def action(tmp_path):
        from pathlib import Path
        fixture = Path(__file__).resolve().parents[1] / "fixtures" / "classical" / relative
        content = json.loads(fixture.read_text())
        mutate(content)
        path = tmp_path / "m.json"
        text = json.dumps(content)
        path.write_text(text if raw is None else text.replace(json.dumps(RAW), raw))
        hp = pv.PlainModelHyperParams()
        hp.store_thresholds = True
        pv.PlainModel.create(hp, [str(path)])
    return action


def tree_file(mutate, raw=None):
    return fixture_file("trees/tree_depth2.json", mutate, raw)


def xgb_tree_0(key, index, value):
    """Sets element index of tree 0's array key (the whole array for index None), or of "tree_info"."""
    def mutate(content):
        model = content["learner"]["gradient_booster"]["model"]
        target = model["trees"][0] if key != "tree_info" else model
        if index is None:
            target[key] = value
        else:
            target[key][index] = value
    return mutate


def xgb_file(mutate, raw=None):
    return fixture_file("xgboost/missing.json", mutate, raw)


def set_node(field, value):
    def mutate(content):
        content["tree_"]["nodes"][1][field] = value
    return mutate


def set_threshold(value):
    return set_node(3, value)


CLASSICAL = __import__("pathlib").Path(__file__).resolve().parents[1] / "fixtures" / "classical"


def stored_thresholds_model(name):
    hp = pv.PlainModelHyperParams()
    hp.store_thresholds = True
    return pv.PlainModel.create(hp, [str(CLASSICAL / name)])


def samples_of(name):
    return numpy.loadtxt(CLASSICAL / name, delimiter=",", ndmin=2)[:4]


def predict_on(model_name, samples, reshape):
    return lambda tmp_path: stored_thresholds_model(model_name).predict([reshape(samples_of(samples))])


def encrypted_model(plain):
    return encrypted_on_insecure_seal(plain)


def encode_on(model_name, samples, reshape):
    def action(tmp_path):
        model, he = encrypted_model(stored_thresholds_model(model_name))
        pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [reshape(samples_of(samples))])
    return action


def linear_predict_on(x):
    return lambda tmp_path: linear_model_from(tmp_path, {"coef_": W, "intercept_": [0.1]}).predict([x])


def linear_models_on_one_context(tmp_path, *coefs):
    """Linear models of the given weights compiled for one insecure "SEAL_CKKS" context and
    encrypted under it, with the context."""
    req_c = pv.HeConfigRequirement.insecure(1024, 6, 40, 10)
    he = pv.HeContext.create("SEAL_CKKS", req_c)
    res = []
    for coef in coefs:
        plain = linear_model_from(tmp_path, {"coef_": [coef], "intercept_": [0.1]})
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_explicit_he_config_requirement(req_c)
        req.optimize_for_batch_size(8)
        profile = pv.HeModel.compile(plain, req)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        res.append(model)
    return res, he


def predict_on_another_models_input(tmp_path):
    """Two models on one context: the second's input given to the first's predict."""
    (first, second), he = linear_models_on_one_context(tmp_path, W[0], W[0][:3])
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(second).encode_encrypt(data, [FIT_X[:, :3]])
    first.predict(pv.EncryptedData(he), data)


def kmeans_predict_on_a_linear_input_in_its_tiles(tmp_path):
    """A k-means model and a linear one encrypted with the k-means's profile, so that their inputs have tiles of
    the same sizes: the linear one's input given to the k-means's predict."""
    numpy.savetxt(tmp_path / "c.csv", numpy.random.default_rng(1).normal(0, 1, (3, 4)), delimiter=",")
    kmeans = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(tmp_path / "c.csv")])
    linear = linear_model_from(tmp_path, {"coef_": W, "intercept_": [0.1]})
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_num_slots(1024)
    req.optimize_for_batch_size(150)
    profile = pv.HeModel.compile(kmeans, req)
    he = pv.HeModel.create_context(profile)
    models = []
    for plain in (kmeans, linear):
        models.append(plain.get_empty_he_model(he))
        models[-1].encode_encrypt(plain, profile)
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(models[1]).encode_encrypt(data, [FIT_X])
    models[0].predict(pv.EncryptedData(he), data)


def predict_on_a_saved_output(tmp_path):
    """A server given a file of a predict's output as its input: loaded, then predicted on."""
    (model,), he = linear_models_on_one_context(tmp_path, [0.5])
    data, out = pv.EncryptedData(he), pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [FIT_X[:, :1]])
    model.predict(out, data)
    out.save_to_file(str(tmp_path / "out.bin"))
    given = pv.EncryptedData(he)
    given.load_from_file(str(tmp_path / "out.bin"))
    model.predict(pv.EncryptedData(he), given)


def circuit_predict_on_two_batches(tmp_path):
    """A network compiled with circuit optimization for batches of 16 samples, given 20 samples: two batches."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(pathlib.Path(__file__).resolve().parents[2] / "resources"))
        _, he, net = circuit_mlp_on_mockup()
        data = pv.EncryptedData(he)
        net.create_model_io_encoder().encode_encrypt(data, [numpy.random.default_rng(5).uniform(-1, 1, (20, 4))])
        net.predict(pv.EncryptedData(he), data)


def linear_predict_takes_trailing_ones(tmp_path):
    """[samples, features, 1] and [samples, features, 1, 1] are read as rows of features, as the encoder reads
    them."""
    plain = linear_model_from(tmp_path, {"coef_": W, "intercept_": [0.1]})
    for x in (FIT_X[..., None], FIT_X[..., None, None]):
        (column,) = plain.predict([x])
        assert column.shape == (8, 1)
        numpy.testing.assert_allclose(numpy.ravel(column), FIT_X @ W[0] + 0.1, rtol=0, atol=1e-12)


def one_feature_predict_takes_a_1d_array(tmp_path):
    """A model of one feature takes its samples as a 1-D array, as its encoder does (it stopped on an
    internal assertion of the matrix product)."""
    plain = linear_model_from(tmp_path, {"coef_": [[2.0]], "intercept_": [0.5]})
    x = numpy.array([0.0, 1.0, -3.5])
    (column,) = plain.predict([x])
    numpy.testing.assert_allclose(numpy.ravel(column), 2 * x + 0.5, rtol=0, atol=1e-12)


def kmeans_predict_on(x):
    def action(tmp_path):
        numpy.savetxt(tmp_path / "c.csv", numpy.random.default_rng(1).normal(0, 1, (3, 4)), delimiter=",")
        pv.PlainModel.create(pv.PlainModelHyperParams(), [str(tmp_path / "c.csv")]).predict([x])
    return action


def kmeans_encode_on(x):
    def action(tmp_path):
        numpy.savetxt(tmp_path / "c.csv", numpy.random.default_rng(1).normal(0, 1, (3, 4)), delimiter=",")
        model, he = encrypted_model(pv.PlainModel.create(pv.PlainModelHyperParams(), [str(tmp_path / "c.csv")]))
        pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [x])
    return action


def encode_fit_data(x, y):
    def action(tmp_path):
        hp = pv.PlainModelHyperParams()
        hp.trainable = True
        hp.number_of_features = 4
        hp.fit_hyper_params.fit_batch_size = 8
        model, he = encrypted_model(pv.PlainModel.create(hp, []))
        pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [x, y])
    return action


def estimator_on(x, y):
    def action(tmp_path):
        he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(512, 20, 20, 10))
        pv.LinearRegressionEstimator(he).encode_encrypt([x, y])
    return action


def changed(a, index, value):
    """A copy of a with the element at index replaced."""
    res = a.copy()
    res[index] = value
    return res


FIT_X = numpy.random.default_rng(0).normal(0, 1, (8, 4))
FIT_Y = (FIT_X[:, :1] > 0).astype(float)
FINITE_FIX = "the fit needs finite values; remove or replace the missing and infinite values"
BEYOND = ("which is not a finite number (it lies beyond the range of a double): write a finite number in its place; ")
XGB_FIX = 'give the document as save_model writes it (model.save_model("model.json"))'
FLAG = ('a flag, 0 or 1 (or false or true), is expected: write 1 where a missing value goes left and 0 where it goes '
        'right, as save_model writes "default_left"')
NUM_FEATURE_FIX = ('write the number of features the model was trained on as an integer, as save_model writes it '
                   '("tree_param": {"num_feature": "5"})')
NODES_FIX = ('write "nodes" as a list of [left, right, feature, threshold] per node ([t.children_left[i], '
             't.children_right[i], t.feature[i], t.threshold[i]])')


W = [[0.5, -1, 0.25, 2]]
COEF_FIX = 'write "coef_": [[w1, ..., wn]] in feature order (np.atleast_2d(m.coef_).tolist())'
INTERCEPT_FIX = 'write "intercept_": [b] or b (np.atleast_1d(m.intercept_).tolist())'
OBJECT = "holds a JSON object where a list of numbers or a number is expected (an object's keys give its values no order): "
NESTED_INTERCEPT = "where a number or a flat list, b or [b], is expected: " + INTERCEPT_FIX

ROWS = [
    ("scalar intercept_", scalar_intercept, None, None),
    # intercept_ written one level too deep (m.intercept_.reshape(1, 1).tolist()) and the like.
    ("intercept_ [[b]]", weights_file({"coef_": W, "intercept_": [[0.5]]}), RuntimeError,
     'PlainModel.create: "intercept_" holds lists nested 2 deep (as [[...]]) ' + NESTED_INTERCEPT),
    ("intercept_ [[b, c]]", weights_file({"coef_": W, "intercept_": [[0.5, 0.1]]}), RuntimeError,
     'PlainModel.create: "intercept_" holds lists nested 2 deep (as [[...]]) ' + NESTED_INTERCEPT),
    ("intercept_ [[b], [c]]", weights_file({"coef_": W, "intercept_": [[0.5], [0.1]]}), RuntimeError,
     'PlainModel.create: "intercept_" holds lists nested 2 deep (as [[...]]) ' + NESTED_INTERCEPT),
    ("intercept_ [[]]", weights_file({"coef_": W, "intercept_": [[]]}), RuntimeError,
     'PlainModel.create: "intercept_" holds lists nested 2 deep (as [[...]]) ' + NESTED_INTERCEPT),
    ("intercept_ [[[b]]]", weights_file({"coef_": W, "intercept_": [[[0.5]]]}), RuntimeError,
     'PlainModel.create: "intercept_" holds lists nested 3 deep (as [[[...]]]) ' + NESTED_INTERCEPT),
    ("coef_ [[[w]]]", weights_file({"coef_": [W], "intercept_": [0.5]}), RuntimeError,
     'PlainModel.create: "coef_" holds lists nested 3 deep (as [[[...]]]) where one row of weights, '
     "[[w1, ..., wn]] or [w1, ..., wn], is expected: " + COEF_FIX),
    # An object's values would follow its keys' order (sort_keys=True reorders them): refused.
    ("intercept_ an object", weights_file({"coef_": W, "intercept_": {"a": 7}}), RuntimeError,
     'PlainModel.create: "intercept_" ' + OBJECT + INTERCEPT_FIX),
    ("coef_ an object", weights_file({"coef_": {"w": W[0]}, "intercept_": [7]}), RuntimeError,
     'PlainModel.create: "coef_" ' + OBJECT + COEF_FIX),
    ("a row of coef_ an object", weights_file({"coef_": [{"a": 0.5, "b": 2}], "intercept_": [7]}), RuntimeError,
     'PlainModel.create: "coef_"[0] ' + OBJECT + COEF_FIX),
    ("flattened coef_ of two rows", weights_file({"coef_": W[0] * 2, "intercept_": [0.5, 0.1]}), RuntimeError,
     'PlainModel.create: "coef_" holds 8 numbers in one flat list and "intercept_" 2: 2 rows of 4 weights '
     "flattened? Write coef_ with one row per intercept (coef_.tolist()); this model reads exactly one row of "
     "weights, the score of one class against the rest (scikit-learn writes one row for two classes). For 2 rows, "
     "run one model per row"),
    ("predict on samples of no feature", predict_no_feature, ValueError,
     "PlainModel.predict: input 0 has shape (8, 0), which holds 8 samples but no value in them: give each sample "
     "its values (its features, or its label), at least one"),
    ("Crf on no sample", crf_no_sample, ValueError,
     "Crf.encode_encrypt_input: x_train has shape (0, 4), which holds no sample: give at least one"),
    ("flattened coef_ of three classes", flattened_classes, RuntimeError,
     'PlainModel.create: "coef_" holds 12 numbers in one flat list and "intercept_" 3: 3 rows of 4 weights '
     "flattened? Write coef_ with one row per intercept (coef_.tolist()); this model reads exactly one row of "
     "weights, the score of one class against the rest (scikit-learn writes one row for two classes). For 3 rows, "
     "run one model per row"),
    ("three intercepts for one row", extra_intercepts, RuntimeError,
     'PlainModel.create: "intercept_" holds 3 values for the one row of "coef_": a two-class model has exactly '
     'one intercept. Write the intercept of this row alone ("intercept_": [b] or b)'),
    ("estimator with a 1-D y", estimator_one_dimensional_target, ValueError,
     "LinearRegressionEstimator.encode_encrypt: y_train has shape [442]: expecting the targets as one column "
     "[samples, 1] (y.reshape(-1, 1))"),
    # Two target columns are two targets, not twice the samples.
    ("estimator with two target columns", estimator_two_target_columns, ValueError,
     "LinearRegressionEstimator.encode_encrypt: y_train has shape [442,2]: expecting the targets as one column "
     "[samples, 1] (the estimator fits one target: give its column, y[:, [k]])"),
    # Null or a Boolean where the weights or the intercept belong: named, not read as empty.
    ("coef_ null", weights_file({"coef_": None, "intercept_": [0.5]}), RuntimeError,
     'PlainModel.create: "coef_" holds null where a list of numbers or a number is expected: ' + COEF_FIX),
    ("coef_ true", weights_file({"coef_": True, "intercept_": [0.5]}), RuntimeError,
     'PlainModel.create: "coef_" holds true where a list of numbers or a number is expected: ' + COEF_FIX),
    ("intercept_ false", weights_file({"coef_": W, "intercept_": False}), RuntimeError,
     'PlainModel.create: "intercept_" holds false where a list of numbers or a number is expected: '
     + INTERCEPT_FIX),
    ("coef_ a number", weights_file({"coef_": 0.5, "intercept_": [0.5]}), RuntimeError,
     'PlainModel.create: "coef_" holds the number 0.5 where one row of weights, [[w1, ..., wn]] or [w1, ..., wn], '
     "is expected: " + COEF_FIX),
    # A tree's threshold of another JSON type: not read as 0, nor a text as its number.
    ("tree threshold null", tree_file(set_threshold(None)), RuntimeError,
     'm.json: "nodes"[1][3] holds null where a number is expected: ' + NODES_FIX),
    ("tree threshold a list", tree_file(set_threshold([[0.5]])), RuntimeError,
     'm.json: "nodes"[1][3] holds a list where a number is expected: ' + NODES_FIX),
    ("tree threshold a text", tree_file(set_threshold("47.9")), RuntimeError,
     'm.json: "nodes"[1][3] holds the text "47.9" where a number is expected: ' + NODES_FIX),
    ("tree child an object", tree_file(lambda c: c["tree_"]["nodes"][1].__setitem__(0, {})), RuntimeError,
     'm.json: "nodes"[1][0] holds a JSON object where an integer index is expected: ' + NODES_FIX),
    ("tree max_depth a text", tree_file(lambda c: c["tree_"].__setitem__("max_depth", "x")), RuntimeError,
     'No integer exists under the specified key: max_depth: it holds the text "x"; write the depth as an integer '
     "(m.tree_.max_depth)"),
    # A literal beyond a double is refused where it stands in every model file, naming its key path;
    # a count written 7.0 is refused as the JSON reader refuses it.
    ("tree threshold 1e400", tree_file(set_threshold(RAW), "1e400"), RuntimeError,
     'm.json: "tree_"["nodes"][1][3] holds 1e400, ' + BEYOND + NODES_FIX),
    # Where an integer, a list or a row is expected, the fix is that place's own: "a finite number"
    # would be refused in turn there.
    ("tree child -1e400", tree_file(set_node(0, RAW), "-1e400"), RuntimeError,
     'm.json: "tree_"["nodes"][1][0] holds -1e400, a number beyond the range of a double, where an integer index '
     "is expected: " + NODES_FIX),
    ("tree n_features_ 1e400", tree_file(lambda c: c.__setitem__("n_features_", RAW), "1e400"), RuntimeError,
     'm.json: "n_features_" holds 1e400, a number beyond the range of a double, where an integer count is '
     'expected: write the number of features as an integer ("n_features_": m.n_features_in_)'),
    ("tree nodes[1] 1e400", tree_file(lambda c: c["tree_"]["nodes"].__setitem__(1, RAW), "1e400"), RuntimeError,
     'm.json: "tree_"["nodes"][1] holds 1e400, a number beyond the range of a double, where a node\'s list '
     "[left, right, feature, threshold] is expected: " + NODES_FIX),
    ("tree values 1e400", tree_file(lambda c: c["tree_"].__setitem__("values", RAW), "1e400"), RuntimeError,
     'm.json: "tree_"["values"] holds 1e400, a number beyond the range of a double, where a list of class '
     'weights per node is expected: write "values" as a list of [[w0, w1]] per node (t.value.tolist())'),
    ("tree node with two parents", tree_file(lambda c: c["tree_"]["nodes"][4].__setitem__(1, 5)), RuntimeError,
     "which already has a parent: write the tree as scikit-learn's tree_ or XGBoost's save_model writes it, its "
     "nodes numbered from the root down"),
    ("tree node_count 2.0", tree_file(lambda c: c["tree_"].__setitem__("node_count", 7.0)), RuntimeError,
     "No integer exists under the specified key: node_count: it holds the number 7.0; write the number of nodes "
     "as an integer (m.tree_.node_count)"),
    ("coef_ 1e400", weights_file({"coef_": RAW, "intercept_": [0.5]}, "1e400"), RuntimeError,
     'PlainModel.create: "coef_" holds 1e400, a number beyond the range of a double, where one row of weights, '
     "[[w1, ..., wn]] or [w1, ..., wn], is expected: " + COEF_FIX),
    ("intercept_ [-1e400]", weights_file({"coef_": W, "intercept_": [RAW]}, "-1e400"), RuntimeError,
     'PlainModel.create: "intercept_"[0] holds -1e400, ' + BEYOND),
    ("xgb split condition 1e400", xgb_file(xgb_tree_0("split_conditions", 0, RAW), "1e400"), RuntimeError,
     'XGBoost model: "learner"["gradient_booster"]["model"]["trees"][0]["split_conditions"][0] holds 1e400, '
     + BEYOND + XGB_FIX),
    ("xgb default_left 1e400", xgb_file(xgb_tree_0("default_left", None, RAW), "1e400"), RuntimeError,
     'XGBoost model: "learner"["gradient_booster"]["model"]["trees"][0]["default_left"] holds 1e400, a number beyond '
     "the range of a double, where a list with one entry per node is expected: " + XGB_FIX),
    ("xgb default_left[0] 1e400", xgb_file(xgb_tree_0("default_left", 0, RAW), "1e400"), RuntimeError,
     '["default_left"][0] holds 1e400, a number beyond the range of a double, where ' + FLAG),
    ("xgb default_left[0] 0.5", xgb_file(xgb_tree_0("default_left", 0, 0.5)), RuntimeError,
     'XGBoost model: tree 0: "default_left"[0] holds the number 0.5 where ' + FLAG),
    ("xgb default_left[0] 2", xgb_file(xgb_tree_0("default_left", 0, 2)), RuntimeError,
     'XGBoost model: tree 0: "default_left"[0] holds the number 2 where ' + FLAG),
    # The feature count and the split features are named by the document's own keys.
    ("xgb num_feature -1", xgb_file(xgb_tree_0("tree_param", "num_feature", "-1")), RuntimeError,
     'XGBoost model: tree 0: "num_feature" is -1, outside [1, 30000]: ' + NUM_FEATURE_FIX),
    ("xgb num_feature 5.0", xgb_file(xgb_tree_0("tree_param", "num_feature", "5.0")), RuntimeError,
     'XGBoost model: tree 0: "tree_param"["num_feature"] holds the text "5.0" where an integer count is expected: '
     + NUM_FEATURE_FIX),
    ("xgb split index -1", xgb_file(xgb_tree_0("split_indices", 0, -1)), RuntimeError,
     'XGBoost model: tree 0: "split_indices"[0] is -1: node 0 compares a feature outside [0, 5) ("num_feature" is '
     "5): write the index of the feature the node compares, 0 to 4"),
    ("xgb split index 2**40", xgb_file(xgb_tree_0("split_indices", 0, 2**40)), RuntimeError,
     'XGBoost model: tree 0: "split_indices"[0] holds 1099511627776, outside the range of an index (-2147483648 to '
     "2147483647): " + XGB_FIX),
    ("xgb default_left []", xgb_file(xgb_tree_0("default_left", None, [])), RuntimeError,
     'XGBoost model: tree 0: "default_left" holds 0 entries for 15 nodes ("left_children" holds 15): ' + XGB_FIX),
    # fit names the call and the input, with the shape given and the one expected.
    ("fit on x of three dimensions", fit_with(FIT_X[..., None], FIT_Y), ValueError,
     "PlainModel.fit: x (input 0) has shape [8,4,1] where [samples, 4] is expected: give the samples as rows of "
     "features (x.reshape(len(x), -1))"),
    ("encode_encrypt of fit data, x of three dimensions", encode_fit_data(FIT_X[..., None], FIT_Y), ValueError,
     "ModelIoEncoder.encode_encrypt: x (input 0) has shape [8,4,1] where [samples, 4] is expected: give the "
     "samples as rows of features (x.reshape(len(x), -1))"),
    ("encode_encrypt of fit data, x of four dimensions", encode_fit_data(FIT_X[..., None, None], FIT_Y), ValueError,
     "ModelIoEncoder.encode_encrypt: x (input 0) has shape [8,4,1,1] where [samples, 4] is expected: give the "
     "samples as rows of features (x.reshape(len(x), -1))"),
    ("fit on one label too few", fit_with(FIT_X, FIT_Y[:7]), ValueError,
     "PlainModel.fit: the labels y (input 1) hold 7 values for the 8 samples of x: give one label per sample, y of "
     "shape [8, 1]"),
    # The plain fit refuses what the encoder refuses: a missing or infinite value would make every weight NaN.
    ("fit on a NaN label", fit_with(FIT_X, changed(FIT_Y, (3, 0), numpy.nan)), ValueError,
     "PlainModel.fit: y (input 1), sample 3 holds nan: " + FINITE_FIX),
    ("fit on an infinite label", fit_with(FIT_X, changed(FIT_Y, (5, 0), -numpy.inf)), ValueError,
     "PlainModel.fit: y (input 1), sample 5 holds -inf: " + FINITE_FIX),
    ("fit on a NaN feature", fit_with(changed(FIT_X, (3, 1), numpy.nan), FIT_Y), ValueError,
     "PlainModel.fit: x (input 0), sample 3, feature 1 holds nan: " + FINITE_FIX),
    ("fit on an infinite feature", fit_with(changed(FIT_X, (7, 3), numpy.inf), FIT_Y), ValueError,
     "PlainModel.fit: x (input 0), sample 7, feature 3 holds inf: " + FINITE_FIX),
    ("estimator with x of shape (n, f, 1)", estimator_on(FIT_X[..., None], FIT_X[:, :1]), ValueError,
     "LinearRegressionEstimator.encode_encrypt: x_train has shape [8,4,1]: expecting [samples, features] "
     "(x.reshape(len(x), -1), one row per sample)"),
    ("fit on y of two columns", fit_with(FIT_X, numpy.c_[FIT_Y, 1 - FIT_Y]), ValueError,
     "PlainModel.fit: y (input 1) has shape [8,2] where [8] or [8,1] is expected: give one label per sample of x "
     "(8 samples), as a list or one column"),
    ("fit on y as one row", fit_with(FIT_X, FIT_Y.reshape(1, -1)), ValueError,
     "PlainModel.fit: y (input 1) has shape [1,8] where [8] or [8,1] is expected: give one label per sample of x "
     "(8 samples), as a list or one column (y.reshape(-1, 1) for labels given as one row)"),
    # Samples of three or four dimensions (trailing 1s): named with the call and the fix, as fit does.
    ("tree predict on x of three dimensions", predict_on("trees/tree_depth2.json", "trees/samples.csv",
                                                         lambda x: x[:, :, None]), ValueError,
     "PlainModel.predict: input 0 has shape [4,6,1] where [samples, 6] is expected: give the samples as rows of "
     "features (x.reshape(len(x), -1))"),
    ("XGBoost predict on x of four dimensions", predict_on("xgboost/binary.json", "xgboost/samples.csv",
                                                           lambda x: x[:, :, None, None]), ValueError,
     "PlainModel.predict: input 0 has shape [4,5,1,1] where [samples, 5] is expected: give the samples as rows of "
     "features (x.reshape(len(x), -1))"),
    ("XGBoost encode_encrypt on x of three dimensions", encode_on("xgboost/binary.json", "xgboost/samples.csv",
                                                                  lambda x: x[:, :, None]), ValueError,
     "ModelIoEncoder.encode_encrypt: input 0 has shape [4,5,1] where [samples, 5] is expected: give the samples as "
     "rows of features (x.reshape(len(x), -1))"),
    ("tree encode_encrypt on x of three dimensions", encode_on("trees/tree_depth2.json", "trees/samples.csv",
                                                               lambda x: x[:, :, None]), ValueError,
     "ModelIoEncoder.encode_encrypt: input 0 has shape [4,6,1] where [samples, 6] is expected: give the samples as "
     "rows of features (x.reshape(len(x), -1))"),
    ("logistic regression predict on x of shape (n, f, 1) or (n, f, 1, 1)", linear_predict_takes_trailing_ones,
     None, None),
    ("one-feature regression predict on x of shape (n,)", one_feature_predict_takes_a_1d_array, None, None),
    ("k-means encode_encrypt on x of three dimensions", kmeans_encode_on(FIT_X[:, :, None]), ValueError,
     "ModelIoEncoder.encode_encrypt: input 0 has shape [8,4,1] where [samples, 4] is expected: give the samples as "
     "rows of features (x.reshape(len(x), -1))"),
    ("k-means predict on x of three dimensions", kmeans_predict_on(FIT_X[:, :, None]), ValueError,
     "PlainModel.predict: input 0 has shape [8,4,1] where [samples, 4] is expected: give the samples as rows of "
     "features (x.reshape(len(x), -1))"),
    # Samples of other features, and labels of another shape: the call and the input named.
    ("XGBoost encode_encrypt on 3 of 5 features", encode_on("xgboost/binary.json", "xgboost/samples.csv",
                                                            lambda x: x[:, :3]), ValueError,
     "ModelIoEncoder.encode_encrypt: input 0: The input has shape [4,3] where the model expects [samples,5]: give "
     "each input the shape the model was built for (the same features, in the same order)"),
    ("logistic regression predict on 3 of 4 features", linear_predict_on(FIT_X[:, :3]), ValueError,
     "PlainModel.predict: input 0: The input has shape [8,3] where the model expects [samples,4]: give each input "
     "the shape the model was built for (the same features, in the same order)"),
    ("encode_encrypt of fit data, y of two columns", encode_fit_data(FIT_X, numpy.c_[FIT_Y, 1 - FIT_Y]), ValueError,
     "ModelIoEncoder.encode_encrypt: y (input 1) has shape [8,2] where [8] or [8,1] is expected: give one label "
     "per sample of x (8 samples), as a list or one column"),
    # On one context, another model's input and a predict's output: what this model takes, and the fix.
    ("predict on another model's input", predict_on_another_models_input, ValueError,
     "HeModel.predict: input 0 holds 8 samples of 3 values each, where this model takes samples of 4 features "
     "(another model's input?): encrypt the input with this model's encoder, ModelIoEncoder(model).encode_encrypt"),
    ("k-means predict on a linear input in its tiles", kmeans_predict_on_a_linear_input_in_its_tiles, ValueError,
     "HeModel.predict: input 0 holds 8 samples of 4 values each, packed as another model packs them, where this "
     "model takes samples of 4 features (another model's input?): encrypt the input with this model's encoder, "
     "ModelIoEncoder(model).encode_encrypt"),
    ("predict on a saved output", predict_on_a_saved_output, ValueError,
     "HeModel.predict: input 0 is at chain index 0, below the 1 this model starts from: it was computed "
     "on already (another predict's output, for example), or encrypted for another model; give predict inputs "
     "freshly encrypted with this model's encoder, ModelIoEncoder(model).encode_encrypt"),
    ("circuit-optimised predict on two batches", circuit_predict_on_two_batches, ValueError,
     "HeModel.predict: the input holds 2 batches, and a model compiled with circuit optimization predicts one batch "
     "at a time: encrypt the samples of each batch of at most 16 samples into an EncryptedData of their own "
     "(ModelIoEncoder(model).encode_encrypt) and predict each"),
    ("predict on no sample", predict_no_sample, ValueError,
     "PlainModel.predict: input 0 has shape (0, 10), which holds no sample: give at least one"),
    # The tile encoder took no value and encrypted the zeros of its slots.
    ("tile encoder on an empty array", tile_encoder_on(numpy.array([])), ValueError,
     "Encoder.encode_encrypt: vals is empty, which holds no value: give at least one (the slots beyond the last "
     "value given are zero)"),
    ("tile encoder on an empty list", tile_encoder_on([]), ValueError,
     "Encoder.encode_encrypt: vals is empty, which holds no value: give at least one"),
    ("tile encoder's encode on an empty list", tile_encoder_on([], "encode"), ValueError,
     "Encoder.encode: val is empty, which holds no value: give at least one"),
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
    # The factory answers with the reason of the model type whose keys the file holds, without the
    # summary of every type's reasons.
    if error is RuntimeError:
        assert HEADER not in message, message
    assert not any(internal in message for internal in INTERNAL), message


def test_plain_fit_takes_a_one_dimensional_y_as_a_column(tmp_path):
    """The encoder takes y of shape (samples,) as the column [samples, 1]; the plain fit does too, and agrees
    with one step of gradient descent on the logistic loss."""
    x = numpy.random.default_rng(0).normal(0, 1, (8, 4))
    y = (x[:, 0] > 0).astype(float)
    w, b = numpy.array([0.1, -0.2, 0.3, 0.05]), 0.2
    (tmp_path / "w.json").write_text(json.dumps({"coef_": [w.tolist()], "intercept_": [b]}))

    def fitted(labels):
        hp = pv.PlainModelHyperParams()
        hp.trainable = True
        hp.fit_hyper_params.fit_batch_size = 8
        model = pv.PlainModel.create(hp, [str(tmp_path / "w.json")])
        model.fit([x, labels])
        return numpy.r_[numpy.ravel(model.get_weights()), numpy.ravel(model.get_bias())]

    column = fitted(y.reshape(-1, 1))
    for labels in (y, y.reshape(-1, 1, 1)):
        numpy.testing.assert_array_equal(fitted(labels), column)
    # The model's sigmoid is a polynomial: within 2e-3 of the exact step, which moves the weights by up to 0.03.
    lr = pv.PlainModelHyperParams().fit_hyper_params.learning_rate
    d = 1 / (1 + numpy.exp(-(x @ w + b))) - y
    numpy.testing.assert_allclose(column, numpy.r_[w - lr * x.T @ d / 8, b - lr * d.mean()], rtol=0, atol=2e-3)
    assert numpy.abs(column - numpy.r_[w, b]).max() > 0.02


def as_floats(keys):
    """Writes every element of tree 0's arrays keys (or of "tree_info") as a float: 2 as 2.0."""
    def mutate(content):
        model = content["learner"]["gradient_booster"]["model"]
        for key in keys:
            target = model if key == "tree_info" else model["trees"][0]
            target[key] = [float(v) for v in target[key]]
    return mutate


def tree_fields_as_floats(content):
    for node in content["tree_"]["nodes"]:
        node[:3] = [float(v) for v in node[:3]]


@pytest.mark.parametrize("relative,samples,mutate", [
    ("trees/tree_depth2.json", "trees/samples.csv", tree_fields_as_floats),
    ("xgboost/missing.json", "xgboost/samples_missing.csv",
     as_floats(["left_children", "right_children", "split_indices", "default_left", "split_type", "tree_info"])),
], ids=["tree nodes", "xgboost arrays"])
def test_indices_written_as_integral_floats_are_read_as_the_integers(tmp_path, relative, samples, mutate):
    """A writer that keeps every number a float (numpy arrays stacked with the thresholds) gives 2.0
    for the index 2: every reader takes it as 2, and the model predicts as the file of integers."""
    from pathlib import Path
    fixtures = Path(__file__).resolve().parents[1] / "fixtures" / "classical"
    x = numpy.loadtxt(fixtures / samples, delimiter=",")
    content = json.loads((fixtures / relative).read_text())
    predictions = []
    for name, change in (("ints.json", lambda c: None), ("floats.json", mutate)):
        change(content)
        path = tmp_path / name
        path.write_text(json.dumps(content))
        if name == "floats.json":
            assert ".0," in path.read_text()
        (out,) = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)]).predict([x])
        predictions.append(numpy.asarray(out, dtype=float))
    numpy.testing.assert_array_equal(predictions[1], predictions[0])


def test_predict_of_a_trainable_model_names_its_two_inputs():
    """A trainable model describes its samples and their labels: predict takes both, as fit does."""
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 4
    hp.fit_hyper_params.fit_batch_size = 8
    model = pv.PlainModel.create(hp, [])
    model.fit([FIT_X, FIT_Y])
    with pytest.raises(RuntimeError) as refused:
        model.predict([FIT_X])
    assert str(refused.value).startswith(
        "PlainModel.predict: the model requires 2 input(s), 1 input(s) given: a model created with trainable True "
        "takes [x, y], the samples and their labels, as fit does. To predict with the trained weights alone, "
        "create a model in predict mode from them")
    (scores,) = model.predict([FIT_X, FIT_Y])
    z = FIT_X @ numpy.ravel(model.get_weights()) + numpy.ravel(model.get_bias())[0]
    # The model's sigmoid is a polynomial: within 5e-3 of the exact one near 0, where the trained scores lie
    # up to 0.02 from the untrained 0.5.
    numpy.testing.assert_allclose(numpy.ravel(scores), 1 / (1 + numpy.exp(-z)), rtol=0, atol=5e-3)
    assert numpy.abs(numpy.ravel(scores) - 0.5).max() > 0.02


def fit_model():
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 4
    hp.fit_hyper_params.fit_batch_size = 8
    return pv.PlainModel.create(hp, [])


@pytest.mark.parametrize("call,given,required", [
    ("fit", [FIT_X], 2),
    ("fit", [FIT_X, FIT_Y, FIT_Y], 2),
    ("encode_encrypt", [FIT_X], 2),
    ("encode_encrypt", [], 2),
])
def test_a_wrong_number_of_inputs_names_the_call(call, given, required):
    """The count refusal keeps its type and opening, says which call refused, and names the two
    inputs of a trainable model as its fix."""
    model = fit_model()
    with pytest.raises(RuntimeError) as refused:
        if call == "fit":
            model.fit(given)
        else:
            he_model, he = encrypted_model(model)
            pv.ModelIoEncoder(he_model).encode_encrypt(pv.EncryptedData(he), given)
    who = "PlainModel.fit" if call == "fit" else "ModelIoEncoder.encode_encrypt"
    # The fix names the samples and their labels: [x] alone is what the user gave.
    assert str(refused.value) == (
        f"{who}: The model requires {required} input(s), {len(given)} input(s) given: "
        "a model created with trainable True takes [x, y], the samples and their labels"), str(refused.value)


def batch_of(he, items):
    """Encrypted data of one batch holding the given encrypted tensors."""
    batch, data = pv.EncryptedBatch(he), pv.EncryptedData(he)
    for item in items:
        batch.add_item(item)
    data.add_batch(batch)
    return data


@pytest.mark.parametrize("call,items", [("fit", [0]), ("fit", [0, 1, 1]), ("predict", [0, 0]), ("predict", [])])
def test_a_wrong_number_of_encrypted_inputs_names_the_call(tmp_path, call, items):
    """HeModel.fit takes [x, y] of a trainable model and HeModel.predict [x] of a linear one;
    another count of encrypted inputs is refused naming the call, with the type and opening kept."""
    if call == "fit":
        model, he = encrypted_model(fit_model())
        inputs = [FIT_X, FIT_Y]
    else:
        model, he = encrypted_model(linear_model_from(tmp_path, {"coef_": W, "intercept_": [0.1]}))
        inputs = [FIT_X]
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, inputs)
    given = batch_of(he, [data.get_batch(0).get_item(i) for i in items])
    with pytest.raises(RuntimeError) as refused:
        if call == "fit":
            model.fit(given)
        else:
            model.predict(pv.EncryptedData(he), given)
    fix = "[x, y]), the samples and their labels" if call == "fit" else "[x])"
    assert str(refused.value) == (
        f"HeModel.{call}: The model requires {len(inputs)} input(s), {len(items)} input(s) given: give the encrypted "
        f"data that this model's encoder writes, ModelIoEncoder(model).encode_encrypt(data, {fix}"), str(refused.value)


@pytest.mark.parametrize("given", [2, 0])
def test_a_wrong_number_of_inputs_to_predict_names_the_call(tmp_path, given):
    plain = linear_model_from(tmp_path, {"coef_": W, "intercept_": [0.1]})
    with pytest.raises(RuntimeError) as refused:
        plain.predict([FIT_X] * given)
    assert str(refused.value).startswith(
        f"PlainModel.predict: The model requires 1 input(s), {given} input(s) given: "), str(refused.value)


def test_decrypting_data_of_no_batches_names_the_call(tmp_path):
    model, he = encrypted_model(linear_model_from(tmp_path, {"coef_": W, "intercept_": [0.1]}))
    with pytest.raises(ValueError) as refused:
        pv.ModelIoEncoder(model).decrypt_decode_output(pv.EncryptedData(he))
    assert str(refused.value) == ("ModelIoEncoder.decrypt_decode_output: the data holds no batches: give it the output "
                                  "that the model's predict filled")
