"""One client, one context, several models: every model kind's encoder given another kind's output (or
its own inputs) refuses it, naming both shapes and the fix, where the shapes tell them apart; where they
truly coincide the mix-up cannot be told and is listed here. The k-means encoder given a linear model's
output decrypted it into labels [0 ... 0]. Every kind's predict, a network's too, given another kind's
input refuses it, naming what it holds, what the model takes and the fix."""
import json
import pathlib

import numpy as np
import pytest

import pyorvane as pv

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures" / "classical"
NETWORKS = ROOT / "tests" / "fixtures" / "nn"

needs_he_model_methods = pytest.mark.skipif(not hasattr(pv.HeModel, "encode_encrypt"),
                                            reason="the HeModel methods are not bound in this build")

FIX = ": give decrypt_decode_output the EncryptedData that this model's predict filled"

# Mix-ups whose outputs have the same layout and sizes, which no check of the data can tell apart:
# (encoder, output). Linear and logistic models give one value per sample in the same tiles; a tree
# and a binary XGBoost one value per sample in [slots, 1] tiles, as ARIMA's forecast tile is, which a
# tree's encoder reads as a prediction of one sample per slot.
INDISTINGUISHABLE = {
    ("linear", "linear of 3 features"), ("linear of 3 features", "linear"),
    ("linear", "logistic"), ("logistic", "linear"),
    ("linear of 3 features", "logistic"), ("logistic", "linear of 3 features"),
    ("tree", "xgboost binary"), ("xgboost binary", "tree"),
    ("tree", "arima"), ("xgboost binary", "arima"),
    ("tree of the xgboost features", "tree"), ("tree", "tree of the xgboost features"),
    ("tree of the xgboost features", "xgboost binary"), ("xgboost binary", "tree of the xgboost features"),
    ("tree of the xgboost features", "arima"),
    # A network of one output value per sample packs it in the tiles of a linear model's output.
    ("network", "linear"), ("linear", "network"), ("network", "linear of 3 features"),
    ("linear of 3 features", "network"), ("network", "logistic"), ("logistic", "network"),
}


@pytest.fixture(scope="module", autouse=True)
def resources():
    """The repository's cost file prices the "SEAL_CKKS" profiles."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(ROOT / "resources"))
        yield


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """Every kind compiled for one insecure "SEAL_CKKS" context, with its encoder, an encrypted input of
    8 samples (ARIMA: a window of 4 values) and the output its predict filled."""
    from sklearn.cluster import KMeans
    from sklearn.datasets import load_iris
    from sklearn.linear_model import LogisticRegression
    folder = tmp_path_factory.mktemp("mixups")
    x, y = load_iris(return_X_y=True)
    x = (x - x.mean(0)) / x.std(0)
    for name, columns, label in (("four.json", 4, 1), ("three.json", 3, 2)):
        m = LogisticRegression().fit(x[:, :columns], y == label)
        (folder / name).write_text(json.dumps({"coef_": m.coef_.tolist(), "intercept_": m.intercept_.tolist()}))
    km = KMeans(n_clusters=3, n_init=10, random_state=0).fit(x)
    np.savetxt(folder / "centroids.csv", km.cluster_centers_, delimiter=",")
    # A tree over the XGBoost samples' features that reads the four features the binary XGBoost model
    # reads: both encoders pack 4 values a sample in the same tiles.
    tree = json.loads((FIXTURES / "trees" / "tree_depth3.json").read_text())
    tree["n_features_"] = 5
    for node, (feature, threshold) in zip((1, 5, 9), ((0, 0.0), (3, 2.0), (0, 0.5))):
        tree["tree_"]["nodes"][node][2:4] = [feature, threshold]
    (folder / "tree_of_4.json").write_text(json.dumps(tree))
    trees_x = np.loadtxt(FIXTURES / "trees" / "samples.csv", delimiter=",", ndmin=2)[:8]
    boosted_x = np.loadtxt(FIXTURES / "xgboost" / "samples.csv", delimiter=",", ndmin=2)[:8]

    def regression(activation, name):
        hp = pv.PlainModelHyperParams()
        hp.logistic_regression_activation = activation
        return pv.PlainModel.create(hp, [str(folder / name)])

    def stored_thresholds():
        hp = pv.PlainModelHyperParams()
        hp.store_thresholds, hp.grep, hp.frep = True, 3, 2
        return hp

    def arima():
        hp = pv.PlainModelHyperParams()
        hp.p, hp.d, hp.num_values_used_for_prediction = 2, 0, 4
        hp.mu, hp.phi, hp.theta1 = 0.1, [0.4, -0.2], 0.5
        return pv.PlainModel.create(hp, [])

    kinds = {
        "linear": (regression(pv.LRActivation.NONE, "four.json"), x[:8]),
        "linear of 3 features": (regression(pv.LRActivation.NONE, "three.json"), x[:8, :3]),
        "logistic": (regression(pv.LRActivation.SIGMOID_POLY_3, "four.json"), x[:8]),
        "k-means": (pv.PlainModel.create(pv.PlainModelHyperParams(), [str(folder / "centroids.csv")]), x[:8]),
        "tree": (pv.PlainModel.create(stored_thresholds(), [str(FIXTURES / "trees" / "tree_depth2.json")]), trees_x),
        "xgboost binary": (pv.PlainModel.create(stored_thresholds(), [str(FIXTURES / "xgboost" / "binary.json")]),
                           boosted_x),
        "xgboost of 3 classes": (pv.PlainModel.create(stored_thresholds(), [str(FIXTURES / "xgboost" / "multi.json")]),
                                 boosted_x),
        "arima": (arima(), np.array([[1.0], [3.0], [2.0], [4.0]])),
        "tree of the xgboost features": (pv.PlainModel.create(stored_thresholds(), [str(folder / "tree_of_4.json")]),
                                         boosted_x),
        "network": (pv.PlainModel.create(pv.PlainModelHyperParams(), [str(NETWORKS / "plain_mlp.onnx")]), x[:8]),
    }
    requirement = pv.HeConfigRequirement.insecure(1024, 20, 40, 10)
    he = pv.HeContext.create("SEAL_CKKS", requirement)
    res = {}
    for name, (plain, inputs) in kinds.items():
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_explicit_he_config_requirement(requirement)
        if name != "arima":
            req.optimize_for_batch_size(8)
        profile = pv.HeModel.compile(plain, req)
        assert profile is not None, name
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        encoder = model.create_model_io_encoder() if name.startswith("xgboost") else pv.ModelIoEncoder(model)
        data, out = pv.EncryptedData(he), pv.EncryptedData(he)
        encoder.encode_encrypt(data, [inputs])
        model.predict(out, data)
        res[name] = dict(plain=plain, inputs=inputs, encoder=encoder, data=data, out=out, model=model, he=he,
                         profile=profile)
    res["k-means"]["reference"] = km.predict(x[:8])
    res["k-means"]["centroids"] = km.cluster_centers_
    res["k-means"]["folder"] = folder
    res["k-means"]["requirement"] = requirement
    return res


KINDS = ["linear", "linear of 3 features", "logistic", "k-means", "tree", "xgboost binary", "xgboost of 3 classes",
         "arima", "tree of the xgboost features", "network"]
INPUT_KINDS = KINDS


@needs_he_model_methods
@pytest.mark.parametrize("encoder", KINDS)
def test_each_encoder_reads_its_own_output_and_refuses_its_inputs(models, encoder):
    own = models[encoder]
    got = np.asarray(own["encoder"].decrypt_decode_output(own["out"]))
    expected = np.asarray(own["plain"].predict([own["inputs"]])[0])
    assert got.shape == expected.shape
    if encoder == "k-means":
        np.testing.assert_array_equal(got.ravel(), models["k-means"]["reference"])
    with pytest.raises(ValueError) as refused:
        own["encoder"].decrypt_decode_output(own["data"])
    text = str(refused.value)
    assert text.startswith("ModelIoEncoder.decrypt_decode_output: ") and text.endswith(FIX), text
    assert "not this model's output" in text, text


@needs_he_model_methods
@pytest.mark.parametrize("encoder,output", [(e, o) for e in KINDS for o in KINDS if e != o])
def test_another_kinds_output_is_refused_unless_its_shape_is_the_same(models, encoder, output):
    decrypt = models[encoder]["encoder"].decrypt_decode_output
    given = models[output]["out"]
    if (encoder, output) in INDISTINGUISHABLE:
        decrypt(given)  # the same layout and sizes: nothing tells them apart
        return
    with pytest.raises(ValueError) as refused:
        decrypt(given)
    text = str(refused.value)
    assert text.startswith("ModelIoEncoder.decrypt_decode_output: ") and text.endswith(FIX), text
    assert "not this model's output" in text, text


@needs_he_model_methods
def test_the_k_means_encoder_refuses_a_linear_output_naming_both_shapes(models):
    """The k-means encoder decrypted a linear model's output (one value per sample) into labels [0 ... 0]."""
    with pytest.raises(ValueError) as refused:
        models["k-means"]["encoder"].decrypt_decode_output(models["linear"]["out"])
    assert str(refused.value) == (
        "ModelIoEncoder.decrypt_decode_output: tensor 0 of batch 0 of the data given holds values of shape [1, 1, 8] "
        "(1 value per sample), where this model's output 0 has shape [1, 3, samples] (3 values per sample), so the "
        "data is not this model's output (another model's output, or this model's inputs?)" + FIX)


@needs_he_model_methods
def test_the_network_encoder_refuses_a_k_means_output_naming_both_shapes(models):
    """The network's encoder took a k-means output (3 values per sample) for its own, and failed mapping its
    values into the network's output of 1 value per sample."""
    with pytest.raises(ValueError) as refused:
        models["network"]["encoder"].decrypt_decode_output(models["k-means"]["out"])
    assert str(refused.value) == (
        "ModelIoEncoder.decrypt_decode_output: tensor 0 of batch 0 of the data given holds values of shape [1, 3, 8] "
        "(3 values per sample), where this model's output 0 has shape [1, 1, samples] (1 value per sample), so the "
        "data is not this model's output (another model's output, or this model's inputs?)" + FIX)


@needs_he_model_methods
def test_a_saved_network_encoder_reads_its_output_and_refuses_a_tree_output(models):
    """The sizes of the network's output travel with its saved encoder."""
    network = models["network"]
    loaded = pv.load_io_encoder(network["he"], network["encoder"].save_to_buffer())
    got = np.asarray(loaded.decrypt_decode_output(network["out"]))
    np.testing.assert_allclose(got, np.asarray(network["plain"].predict([network["inputs"]])[0]), atol=1e-2)
    with pytest.raises(ValueError) as refused:
        loaded.decrypt_decode_output(models["tree"]["out"])
    assert "not this model's output" in str(refused.value) and str(refused.value).endswith(FIX)


INPUT_FIX = "(another model's input?): encrypt the input with this model's encoder, ModelIoEncoder(model).encode_encrypt"
# What each model takes, as its refusal of another model's input names it. A tree's encoder packs the
# features its model reads, and the refusal says so.
TAKES = {
    "linear": "samples of 4 features",
    "linear of 3 features": "samples of 3 features",
    "logistic": "samples of 4 features",
    "k-means": "samples of 4 features",
    "tree": "samples of 6 features, which its encoder packs as 3 values each",
    "xgboost binary": "samples of 5 features, which its encoder packs as 4 values each",
    "xgboost of 3 classes": "samples of 5 features",
    "arima": "inputs of shape [4, 1]",
    "tree of the xgboost features": "samples of 5 features, which its encoder packs as 4 values each",
    "network": "samples of 4 features",
}
# Inputs of the same layout whose encoders packed other features or the same features in other ways (a
# tree's encoder packs each feature by the thresholds its model compares it with): the input's record of
# its encoder tells them apart.
SAME_LAYOUT = {("xgboost binary", "tree of the xgboost features"), ("tree of the xgboost features", "xgboost binary")}
# A k-means model and an XGBoost model of the same width, 4 values a sample: k-means packs its samples in
# tiles of three dimensions, a tree in tiles of two, and each names the other's input by its values.
EQUAL_WIDTH = {
    ("k-means", "xgboost binary"):
        "HeModel.predict: input 0 holds 32 values packed as another model packs its inputs, where this model takes "
        "samples of 4 features " + INPUT_FIX,
    ("xgboost binary", "k-means"):
        "HeModel.predict: input 0 holds 32 values packed as another model packs its inputs, where this model takes "
        "samples of 5 features, which its encoder packs as 4 values each " + INPUT_FIX,
}


@needs_he_model_methods
@pytest.mark.parametrize("model,inputs", [(m, i) for m in INPUT_KINDS for i in INPUT_KINDS if m != i])
def test_another_kinds_input_is_refused_by_predict_naming_the_encoder(models, model, inputs):
    """Every kind's predict given another kind's encrypted input names it as such, never an operation's shapes
    (k-means given a linear model's input in tiles of the same sizes named tile_tensor functions), nor the
    model's class or its tiles: what the input holds and what this model takes, in samples and features.
    ARIMA compares tile sizes only (its windows hold any number of values): a window of other values per
    tile is refused by the missing record of its range check, which names another model's encoder. A tree
    and an XGBoost model whose encoders pack as many features a sample have the same layout: the record of
    the encoder's packing tells them apart (each read the other's input as its own features before)."""
    with pytest.raises(ValueError) as refused:
        models[model]["model"].predict(pv.EncryptedData(models[model]["he"]), models[inputs]["data"])
    text = str(refused.value)
    if (model, inputs) in EQUAL_WIDTH:
        assert text == EQUAL_WIDTH[model, inputs]
    if model == "arima" and inputs in ("tree", "xgboost binary", "xgboost of 3 classes",
                                       "tree of the xgboost features"):
        assert "it was encrypted by another model's encoder" in text, text
    elif (model, inputs) in SAME_LAYOUT:
        assert text.startswith("HeModel.predict: input 0 was encrypted by an encoder that packs "), text
        assert text.endswith(INPUT_FIX), text
    else:
        assert text.startswith("HeModel.predict: input 0 holds "), text
        assert ", where this model takes " + TAKES[model] + " " + INPUT_FIX in text, text


# Kinds whose profiles share a mode name and tile layout order: one kind's profile may initialise
# another of its family (a tree and XGBoost then check the levels the profile leaves them).
PROFILE_FAMILIES = [{"linear", "linear of 3 features", "logistic", "k-means"},
                    {"tree", "xgboost binary", "xgboost of 3 classes", "tree of the xgboost features"}, {"arima"},
                    {"network"}]
OTHER_PROFILE = "the profile was compiled for another model; give the profile that HeModel.compile returned for this " \
                "plain model"


@needs_he_model_methods
@pytest.mark.parametrize("model,profile", [(m, p) for m in KINDS for p in KINDS
                                           if not any(m in f and p in f for f in PROFILE_FAMILIES)])
def test_another_kinds_profile_is_refused_naming_the_fix(models, model, profile):
    """A linear or k-means model given a tree's profile answered with a bare shape error, and a tree
    given theirs with "a 2-dimensional tile layout is expected"."""
    own = models[model]
    fresh = own["plain"].get_empty_he_model(own["he"])
    with pytest.raises((RuntimeError, ValueError)) as info:
        fresh.encode_encrypt(own["plain"], models[profile]["profile"])
    assert str(info.value).endswith(OTHER_PROFILE), str(info.value)
    # The refused model is left uninitialised: the right profile initialises it.
    fresh.encode_encrypt(own["plain"], own["profile"])


@needs_he_model_methods
def test_k_means_data_keeps_its_encoders_record_through_a_save_and_data_without_one_predicts(models):
    """The k-means encoder records in the data it encrypts that a k-means encoder packed samples of 4
    features, which a tree or XGBoost model refuses as another encoder's and k-means takes as its own
    (it wrote none before); the record survives a save and a load. Data without a record, as saved
    before records or put together batch by batch, is taken: both predict scikit-learn's labels."""
    kmeans = models["k-means"]
    he, model, encoder = kmeans["he"], kmeans["model"], kmeans["encoder"]
    saved = kmeans["data"].save_to_buffer()
    assert b"k-means;features=4;centroids=" in saved
    loaded = pv.EncryptedData(he)
    loaded.load_from_buffer(saved)
    assert b"k-means;features=4;centroids=" in loaded.save_to_buffer()
    batched = pv.EncryptedData(he)
    for b in range(kmeans["data"].get_num_batches()):
        batched.add_batch(kmeans["data"].get_batch(b))
    bare = batched.save_to_buffer()
    assert b"k-means;" not in bare
    without = pv.EncryptedData(he)
    without.load_from_buffer(bare)
    for data in (loaded, without):
        out = pv.EncryptedData(he)
        model.predict(out, data)
        np.testing.assert_array_equal(np.asarray(encoder.decrypt_decode_output(out)).ravel(), kmeans["reference"])


def nearest_centroids(centroids, samples):
    """numpy's label of each sample: the index of its nearest centroid (the lowest on a tie)."""
    return np.argmin(((samples[:, None, :] - centroids[None, :, :]) ** 2).sum(-1), axis=1)


@needs_he_model_methods
@pytest.mark.parametrize("other", ["rows in another order", "halved", "times 2, shifted by 1"])
def test_k_means_predict_refuses_another_k_means_models_input_of_as_many_features(models, other):
    """Two k-means models of 4 features and 3 centroids on one context: each refuses the data the
    other's encoder encrypted, even where the centroids' ranges agree (the rows in another order, which
    would label with the other model's indexes), and labels its own as numpy's nearest centroid. The
    model's record holds through a save and a load of the model, the encoder and the data."""
    kmeans = models["k-means"]
    he, model, centroids, inputs = kmeans["he"], kmeans["model"], kmeans["centroids"], kmeans["inputs"]
    changed = {"rows in another order": centroids[::-1], "halved": centroids / 2,
               "times 2, shifted by 1": centroids * 2 + 1}[other]
    path = kmeans["folder"] / "other_centroids.csv"
    np.savetxt(path, changed, delimiter=",")
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)])
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_explicit_he_config_requirement(kmeans["requirement"])
    req.optimize_for_batch_size(8)
    second = plain.get_empty_he_model(he)
    second.encode_encrypt(plain, pv.HeModel.compile(plain, req))
    encoder = pv.ModelIoEncoder(second)
    theirs = pv.EncryptedData(he)
    encoder.encode_encrypt(theirs, [inputs])
    refusal = ("HeModel.predict: input 0 was encrypted by a k-means model's encoder for other centroids than "
               "this model's " + INPUT_FIX)
    for predicting, data in ((second, kmeans["data"]), (model, theirs)):
        out = pv.EncryptedData(he)
        with pytest.raises(ValueError) as refused:
            predicting.predict(out, data)
        assert str(refused.value) == refusal
        assert out.get_num_batches() == 0
    out = pv.EncryptedData(he)
    second.predict(out, theirs)
    np.testing.assert_array_equal(np.asarray(encoder.decrypt_decode_output(out)).ravel(),
                                  nearest_centroids(changed, inputs))

    # The first model saved and loaded takes its own data, saved and loaded, and that of its loaded
    # encoder; it refuses the second model's.
    loaded = pv.load_he_model(he, model.save_to_buffer())
    loaded_encoder = pv.load_io_encoder(he, kmeans["encoder"].save_to_buffer())
    from_loaded = pv.EncryptedData(he)
    loaded_encoder.encode_encrypt(from_loaded, [inputs])
    own = pv.EncryptedData(he)
    own.load_from_buffer(kmeans["data"].save_to_buffer())
    for data in (own, from_loaded):
        out = pv.EncryptedData(he)
        loaded.predict(out, data)
        np.testing.assert_array_equal(np.asarray(loaded_encoder.decrypt_decode_output(out)).ravel(),
                                      nearest_centroids(centroids, inputs))
    with pytest.raises(ValueError) as refused:
        loaded.predict(pv.EncryptedData(he), theirs)
    assert str(refused.value) == refusal
