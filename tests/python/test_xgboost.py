"""Gradient-boosted trees from Python: the committed fixtures of tests/fixtures/classical/xgboost
(written by generate.py) through PlainModel.create, compile, encode_encrypt, the input/output encoder
and load_he_model, against the tool's committed margins minus its base margin; the models written
with gamma > 0 and single-leaf trees, with many thresholds per feature and with missing values
against the tool itself where it is importable; the client's refusals of values its mode cannot
compare; the refusals of other boosters and of a model above its memory limit; the depth advice,
applied once, for a model whose margins need more integer bits."""
import json
import pathlib
import re

import numpy
import pytest

import pyorvane as pv

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures" / "classical" / "xgboost"
NO_CONTEXT = ("XGBoost has no HE context: construct it on a context, or initialise it with a one-call encode or "
              "encode_encrypt form, which creates one")
LOADED_ENCODER = ("creating ModelIoEncoder failed: This XGBoost model was loaded from a buffer. Creating a "
                  "ModelIoEncoder is only supported for an XGBoost model initialized from plain files.")


@pytest.fixture(scope="module", autouse=True)
def resources():
    """The repository's cost file prices the "SEAL_CKKS" profiles."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(ROOT / "resources"))
        yield


def samples():
    return numpy.loadtxt(FIXTURES / "samples.csv", delimiter=",", ndmin=2)


def raw_margins(name):
    """The tool's margins without its base margin: the raw sums of the leaf values."""
    margins = numpy.loadtxt(FIXTURES / f"margins_{name}.csv", delimiter=",", ndmin=2)
    base = numpy.loadtxt(FIXTURES / f"base_margin_{name}.csv", delimiter=",", ndmin=1)
    return margins - base.reshape(1, -1)


def stored_thresholds_params():
    hp = pv.PlainModelHyperParams()
    hp.store_thresholds = True
    hp.grep = 3
    hp.frep = 2
    return hp


def plain_model(name, hp=None):
    return pv.PlainModel.create(hp or pv.PlainModelHyperParams(), [str(FIXTURES / f"{name}.json")])


def encrypted_predict(model, encoder, x):
    he = model.get_he_context()
    data = pv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    res = pv.EncryptedData(he)
    model.predict(res, data)
    return encoder.decrypt_decode_output(res)


@pytest.fixture(scope="module")
def compiled():
    """The binary fixture (stored thresholds, gRep 3, fRep 2) compiled for "SEAL_CKKS" and encrypted."""
    plain = plain_model("binary", stored_thresholds_params())
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return plain, he, model


def test_plain_models_reproduce_the_tools_margins():
    x = samples()
    for name, classes in (("binary", 1), ("multi", 3)):
        plain = plain_model(name)
        assert isinstance(plain, pv.XGBoostPlain) and isinstance(plain, pv.PlainModel)
        got = plain.predict([x])[0]
        assert got.shape == (len(x), classes)
        assert numpy.abs(got - raw_margins(name)).max() < 1e-5


def test_encrypted_model_predicts_the_margins(compiled):
    plain, he, model = compiled
    assert isinstance(model, pv.XGBoost)
    x = samples()
    encoder = model.create_model_io_encoder()
    got = encrypted_predict(model, encoder, x)
    expected = raw_margins("binary")
    assert got.shape == expected.shape
    # Every comparison resolved (errors near 1e-7): a wrong leaf or threshold shows at once.
    assert numpy.abs(got - expected).max() < 1e-3
    assert numpy.array_equal(got > 0, expected > 0)


def test_saved_model_with_the_saved_encoder(compiled):
    _, he, model = compiled
    x = samples()[:10]
    encoder = model.create_model_io_encoder()
    before = encrypted_predict(model, encoder, x)
    loaded = pv.load_he_model(he, model.save_to_buffer())
    assert isinstance(loaded, pv.XGBoost)
    loaded_encoder = pv.load_io_encoder(he, encoder.save_to_buffer())
    assert numpy.abs(encrypted_predict(loaded, loaded_encoder, x) - before).max() < 1e-6
    with pytest.raises(RuntimeError) as err:
        loaded.create_model_io_encoder()
    assert str(err.value) == LOADED_ENCODER
    with pytest.raises(RuntimeError):
        pv.load_he_model(he, model.save_to_buffer()[:-5])


def test_classes_and_refusals():
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 24, 40, 10))
    model = pv.XGBoost(he)
    assert isinstance(model, pv.HeModel)
    assert model.get_he_context().get_context_id() == he.get_context_id()
    assert isinstance(pv.XGBoostPlain(), pv.PlainModel)
    assert isinstance(plain_model("multi").get_empty_he_model(he), pv.XGBoost)
    assert "beta" in pv.XGBoost.__doc__
    for bad in (lambda: pv.XGBoostPlain(he), lambda: pv.XGBoost(he, he), lambda: pv.XGBoost(3)):
        with pytest.raises(TypeError):
            bad()
    from pyorvane import _pyorvane_cppwrappers as module
    names = list(vars(module))
    assert names.index("Arima") < names.index("XGBoostPlain") < names.index("XGBoost") < names.index("FieldType")

    # A model without context refuses every call that needs one, before anything changes.
    empty = pv.XGBoost()
    profile = pv.HeProfile()
    profile.set_not_secure_mockup()
    for call in (lambda: empty.get_he_context(), lambda: empty.save_to_buffer(),
                 lambda: empty.load_from_buffer(b"ORVN"), lambda: empty.encode_encrypt(plain_model("binary"), profile)):
        with pytest.raises(RuntimeError, match="^" + NO_CONTEXT + "$"):
            call()
    assert empty.get_created_he_context() is None


# number_of_classes left unset takes the file's count; set, even to its default 2, it must agree.
@pytest.mark.parametrize("name,set_to,json,classes", [
    ("multi", None, False, 3), ("multi", 3, False, 3), ("multi", 2, False, None), ("multi", 2, True, None),
    ("multi", 4, False, None), ("binary", 2, False, 1), ("binary", 2, True, 1), ("binary", 1, False, None),
])
def test_number_of_classes_given_must_agree_with_the_file(name, set_to, json, classes):
    hp = pv.PlainModelHyperParams()
    if set_to is not None and json:
        hp.load_from_buffer(b'{"numberOfClasses": %d}' % set_to)
    elif set_to is not None:
        hp.number_of_classes = set_to
    if classes is None:
        file_classes = 3 if name == "multi" else 2
        with pytest.raises(RuntimeError) as e:
            plain_model(name, hp)
        assert (f"An XGBoost model file classifies {file_classes} classes, but number_of_classes is {set_to}: set "
                f"number_of_classes to {file_classes}, or leave it unset to take the count from the file") in str(e.value)
        return
    assert numpy.asarray(plain_model(name, hp).predict([samples()[:2]])[0]).shape == (2, classes)


# ---------------------------------------------------------------- models as the tool writes them

GAMMA_MODELS = ("gamma_binary", "gamma_multi", "leaf_multi")


def gamma_samples():
    return numpy.loadtxt(FIXTURES / "samples_gamma.csv", delimiter=",", ndmin=2)


def tool_margins(name, x):
    """The tool's own margins when it is importable, else the committed ones."""
    try:
        import xgboost
    except ImportError:
        return numpy.loadtxt(FIXTURES / f"margins_{name}.csv", delimiter=",", ndmin=2)
    booster = xgboost.Booster(model_file=str(FIXTURES / f"{name}.json"))
    return booster.predict(xgboost.DMatrix(x), output_margin=True).reshape(len(x), -1)


def labels(margins):
    return (margins[:, 0] > 0).astype(int) if margins.shape[1] == 1 else margins.argmax(axis=1)


def mockup_model(plain):
    """The plain model compiled for "SEAL_CKKS" and run on the mockup."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    profile = pv.HeModel.compile(plain, req)
    profile.set_not_secure_mockup()
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return model


def document_as(name, objective):
    """The fixture's document with the objective named instead of its own (None: without one)."""
    document = json.loads((FIXTURES / f"{name}.json").read_text())
    if objective is None:
        del document["learner"]["objective"]
    else:
        document["learner"]["objective"] = {"name": objective}
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [json.dumps(document).encode()], ["model.json"])


# (fixture, objective, the plain print's first words, the encrypted print's line of classes).
OBJECTIVE_PRINT_ROWS = [
    ("binary", "reg:squarederror", "XGBoost regression model of 5 features:", "A regression of 1 output."),
    ("multi", "reg:squarederror", "XGBoost regression model of 5 features and 3 outputs:", "A regression of 3 outputs."),
    ("binary", "binary:logistic", "XGBoost model of 5 features and 2 classes:", "2 classes."),
    ("multi", "multi:softprob", "XGBoost model of 5 features and 3 classes:", "3 classes."),
    ("binary", None, "XGBoost model of 5 features and 2 classes:", "2 classes."),
]


@pytest.mark.parametrize("name, objective, plain_words, line", OBJECTIVE_PRINT_ROWS,
                         ids=[f"{r[0]}-{r[1]}" for r in OBJECTIVE_PRINT_ROWS])
def test_the_encrypted_model_prints_its_objective_as_the_plain_one_also_after_loading(name, objective, plain_words,
                                                                                      line):
    """The encrypted model printed "1 classes." for a regression and a two-class model alike, and held
    no objective to print: a regression loaded again could not say what it was. It keeps from the plain
    model whether the trees score values or classes, in its saved form, and prints it so before saving
    and after loading."""
    plain = document_as(name, objective)
    assert str(plain).startswith(plain_words), str(plain)
    model = mockup_model(plain)
    text = str(model)
    assert text.splitlines()[1] == line, text
    assert str(pv.load_he_model(model.get_he_context(), model.save_to_buffer())) == text


def sixteen_slot_profile(plain):
    """The profile compiled for plain on "SEAL_CKKS", for the mockup and on 16 slots, as
    saved_regression.py made the saved model's."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    profile = pv.HeModel.compile(plain, req)
    profile.set_not_secure_mockup()
    small = pv.HeProfile()
    small.from_string(profile.to_string().replace('"num_slots":"2048"', '"num_slots":"16"')
                      .replace('"t1":"2048"', '"t1":"16"').replace('"optimal_batch_size":"2048"', '"optimal_batch_size":"16"'))
    return small


def test_a_saved_regression_of_an_earlier_build_loads_and_predicts():
    """saved_regression_model.bin, saved by a build whose XGBoost model held no objective, loads on its
    saved context as before: it prints as the classifier that build took it for, and predicts the
    plain model's sums (two trees of one split: -2, 3 and 1.75 on these samples)."""
    he = pv.load_he_context((FIXTURES / "saved_regression_context.bin").read_bytes())
    loaded = pv.load_he_model(he, (FIXTURES / "saved_regression_model.bin").read_bytes())
    assert isinstance(loaded, pv.XGBoost)
    assert str(loaded).splitlines()[1] == "2 classes."
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(FIXTURES / "saved_regression.json")])
    assert str(plain).startswith("XGBoost regression model of 2 features: 2 trees")
    # The client's encoder of the same model on that context packs the samples.
    x = numpy.array([[0.0, 0.0], [1.0, -1.0], [0.7, 0.3]])
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, sixteen_slot_profile(plain))
    out = encrypted_predict(loaded, model.create_model_io_encoder(), x)
    assert numpy.abs(out[:, 0] - numpy.array([-2.0, 3.0, 1.75])).max() < 1e-2
    assert numpy.abs(plain.predict([x])[0][:, 0] - numpy.array([-2.0, 3.0, 1.75])).max() < 1e-12


@pytest.mark.parametrize("name", GAMMA_MODELS)
def test_pruned_and_single_leaf_models_follow_the_tool(name):
    """gamma > 0 leaves pruned entries and single-leaf trees; the samples lie on float32 thresholds
    or round to them. The plain model gives the tool's margins; encrypted in the stored-thresholds
    mode (mockup), the labels are the tool's on every sample."""
    x = gamma_samples()
    expected = tool_margins(name, x)
    base = numpy.loadtxt(FIXTURES / f"base_margin_{name}.csv", delimiter=",", ndmin=1).reshape(1, -1)
    plain = plain_model(name, stored_thresholds_params())
    assert numpy.abs(plain.predict([x])[0] + base - expected).max() < 1e-5
    model = mockup_model(plain)
    got = encrypted_predict(model, model.create_model_io_encoder(), x) + base
    # Every comparison resolved: errors near 1e-7 per tree; a wrong leaf shows at once.
    assert numpy.abs(got - expected).max() < 1e-3
    assert numpy.array_equal(labels(got), labels(expected))


def test_many_thresholds_per_feature_are_resolved():
    """Feature 0 carries 151 thresholds, 0.5 / 152 from the mapped values: grep 3 and frep 2 are
    raised until every comparison is resolved, and the encrypted margins are the tool's."""
    x = numpy.loadtxt(FIXTURES / "samples_many.csv", delimiter=",", ndmin=2)
    expected = tool_margins("many_thresholds", x)
    base = numpy.loadtxt(FIXTURES / "base_margin_many_thresholds.csv", delimiter=",", ndmin=1).reshape(1, -1)
    plain = plain_model("many_thresholds", stored_thresholds_params())
    model = mockup_model(plain)
    got = encrypted_predict(model, model.create_model_io_encoder(), x) + base
    assert numpy.abs(got - expected).max() < 1e-3


def test_missing_values_follow_the_tool():
    """A model trained with missing values: the plain twin sends a NaN the way each node's
    default_left says, as the tool does; the encrypted model does the same for a feature whose nodes
    agree, and its encoder refuses a NaN of a feature whose nodes disagree, naming the sample and the
    feature."""
    x = numpy.loadtxt(FIXTURES / "samples_missing.csv", delimiter=",", ndmin=2)
    routes = numpy.loadtxt(FIXTURES / "missing_routes.csv", delimiter=",", ndmin=1)
    expected = tool_margins("missing", x)
    base = numpy.loadtxt(FIXTURES / "base_margin_missing.csv", delimiter=",", ndmin=1).reshape(1, -1)
    assert numpy.isnan(x).any()
    plain = plain_model("missing", stored_thresholds_params())
    assert numpy.abs(plain.predict([x])[0] + base - expected).max() < 1e-5

    model = mockup_model(plain)
    encoder = model.create_model_io_encoder()
    refused = numpy.array([any(numpy.isnan(v) and routes[f] == 2 for f, v in enumerate(row)) for row in x])
    assert 0 < refused.sum() < len(x)
    got = encrypted_predict(model, encoder, x[~refused]) + base
    assert numpy.abs(got - expected[~refused]).max() < 1e-3
    assert numpy.array_equal(got[:, 0] > 0, expected[~refused][:, 0] > 0)
    batch = x[refused][:3].copy()
    batch[:2] = x[~refused][:2]
    feature = next(f for f, v in enumerate(batch[2]) if numpy.isnan(v) and routes[f] == 2)
    with pytest.raises(ValueError, match=rf"^ModelIoEncoder.encode_encrypt: input 0, sample 2, feature {feature}: "
                                         r"a missing value \(NaN\) cannot be encrypted: .*; impute missing values "
                                         r"before encrypting$"):
        encoder.encode_encrypt(pv.EncryptedData(model.get_he_context()), [batch])


def test_default_directions_written_as_booleans_read_as_the_numbers(tmp_path):
    """Older versions of the tool write "default_left" as true/false where newer ones write 1/0: the
    missing-values model with its directions as Booleans predicts as the original, the tool's margins."""
    import json
    content = json.loads((FIXTURES / "missing.json").read_text())
    trees = content["learner"]["gradient_booster"]["model"]["trees"]
    for tree in trees:
        tree["default_left"] = [bool(v) for v in tree["default_left"]]
    assert any(any(tree["default_left"]) for tree in trees)
    assert any(not all(tree["default_left"]) for tree in trees)
    path = tmp_path / "m.json"
    path.write_text(json.dumps(content))
    x = numpy.loadtxt(FIXTURES / "samples_missing.csv", delimiter=",", ndmin=2)
    base = numpy.loadtxt(FIXTURES / "base_margin_missing.csv", delimiter=",", ndmin=1).reshape(1, -1)
    got = plain_model_from(path).predict([x])[0]
    numpy.testing.assert_array_equal(got, plain_model("missing").predict([x])[0])
    assert numpy.abs(got + base - tool_margins("missing", x)).max() < 1e-5


# The README's table: per objective, what completes the decrypted sums into the tool's margins.
OBJECTIVES = [("reg:squarederror", "diabetes", 150.0), ("binary:logistic", "breast_cancer", 0.3),
              ("multi:softprob", "wine", 0.2), ("multi:softmax", "wine", 0.2)]


@pytest.mark.parametrize("objective, dataset, base_score", OBJECTIVES, ids=[o for o, _, _ in OBJECTIVES])
def test_sums_plus_the_base_score_are_the_tools_margins_for_every_objective(tmp_path, objective, dataset, base_score):
    """The outputs are the sums of the leaves for every objective: with the base score read from the
    saved model, as the README adds it (its log-odds for binary:logistic), they are the tool's
    predict(output_margin=True); the sigmoid or softmax of those its predict_proba. Without it the
    regression and multi-class margins come back short by the base score."""
    import json
    xgboost = pytest.importorskip("xgboost")
    from sklearn import datasets
    x, y = getattr(datasets, "load_" + dataset)(return_X_y=True)
    x = x.astype(numpy.float32).astype(float)
    kind = xgboost.XGBRegressor if objective.startswith("reg") else xgboost.XGBClassifier
    m = kind(n_estimators=4, max_depth=3, objective=objective, base_score=base_score, n_jobs=1).fit(x, y)
    m.save_model(str(tmp_path / "m.json"))
    read = float(json.loads(m.get_booster().save_config())["learner"]["learner_model_param"]["base_score"])
    assert read == base_score
    offset = numpy.log(read / (1 - read)) if objective == "binary:logistic" else read
    margins = m.predict(x, output_margin=True).reshape(len(x), -1)

    (sums,) = plain_model_from(tmp_path / "m.json").predict([x])
    assert numpy.abs(sums + offset - margins).max() < 1e-4
    assert numpy.abs(sums - margins).max() > 0.1
    if objective == "multi:softprob":
        # Encrypted (stored thresholds, on the mockup), the same sums.
        model = mockup_model(plain_model_from(tmp_path / "m.json", stored_thresholds_params()))
        got = encrypted_predict(model, model.create_model_io_encoder(), x[:40]) + offset
        numpy.testing.assert_allclose(got, margins[:40], rtol=0, atol=1e-3)
        probabilities = numpy.exp(got - got.max(axis=1, keepdims=True))
        probabilities /= probabilities.sum(axis=1, keepdims=True)
        numpy.testing.assert_allclose(probabilities, m.predict_proba(x[:40]), rtol=0, atol=1e-3)
    elif objective == "binary:logistic":
        numpy.testing.assert_allclose(1 / (1 + numpy.exp(-(sums[:, 0] + offset))), m.predict_proba(x)[:, 1], rtol=0,
                                      atol=1e-6)


def plain_model_from(path, hp=None):
    return pv.PlainModel.create(hp or pv.PlainModelHyperParams(), [str(path)])


@pytest.mark.parametrize("booster, body", [
    ("dart", '"gbtree": {"model": {"trees": [], "tree_info": []}}, "weight_drop": []'),
    ("gblinear", '"model": {"weights": [0.5, 0.25]}'),
])
def test_other_boosters_are_refused(tmp_path, booster, body):
    path = tmp_path / "m.json"
    path.write_text('{"learner": {"gradient_booster": {"name": "' + booster + '", ' + body + "}}}")
    with pytest.raises(RuntimeError) as err:
        pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)])
    # The document's "learner" marks the XGBoost model: its reason is the answer.
    assert str(err.value).startswith(f'{path}: XGBoost model: the model\'s booster is "{booster}", but only '
                                     'gradient-boosted trees (booster "gbtree") are supported'), str(err.value)
    assert 'train with booster="gbtree"' in str(err.value)
    assert "No subtree" not in str(err.value)


@pytest.fixture(scope="module")
def tool_document(tmp_path_factory):
    """A document as the tool's save_model writes it: two classes, 5 features, trees that compare
    features 1 and 4 (the label is drawn from them), and its samples."""
    xgboost = pytest.importorskip("xgboost")
    x = numpy.random.default_rng(7).normal(size=(200, 5))
    y = (x[:, 4] + 0.5 * x[:, 1] > 0).astype(int)
    booster = xgboost.XGBClassifier(n_estimators=3, max_depth=2, n_jobs=1).fit(x, y).get_booster()
    path = tmp_path_factory.mktemp("tool") / "model.json"
    booster.save_model(str(path))
    margins = booster.predict(xgboost.DMatrix(x), output_margin=True)
    return json.loads(path.read_text()), x, margins


def damaged_tree(document, member, change):
    """Changes tree 1's member in place (the refusals name tree 1)."""
    tree = document["learner"]["gradient_booster"]["model"]["trees"][1]
    change(tree, member)


def learner_num_feature(value):
    return lambda d: d["learner"]["learner_model_param"].__setitem__("num_feature", value)


TREE_1 = "learner.gradient_booster.model.trees[1]."
MISSING = "the XGBoost model file lacks its \"{0}\" member (" + TREE_1 + "{1})"
SAVE_AGAIN = "write the file with the booster's save_model as JSON (booster.save_model(\"model.json\"))"
# (case, the change to the document, the words of the refusal): a damaged save_model document is
# refused saying what the XGBoost model file lacks or holds wrong, and how to write it. "{n}" is the
# node count of tree 1, "{m}" one less and "{p}" one more. A missing node array got the JSON reader's bare words ("No subtree exists
# under the specified key: left_children"); a learner's count of -1, 0, or of fewer features than the
# trees compare was taken.
DAMAGED_ROWS = [
    ("no trees", lambda d: d["learner"]["gradient_booster"]["model"].pop("trees"),
     ['the XGBoost model file lacks its "trees" member (learner.gradient_booster.model.trees)',
      "write the file with the booster's save_model as JSON"]),
    ("no model", lambda d: d["learner"]["gradient_booster"].pop("model"),
     ['the XGBoost model file lacks its "model" member (learner.gradient_booster.model)', "save_model"]),
    ("num_feature not a count", learner_num_feature("x"),
     ['"learner_model_param"["num_feature"] holds the text "x" where a whole number of features is expected',
      "as save_model writes it"]),
    ("num_feature a fraction", learner_num_feature("4.5"),
     ['"learner_model_param"["num_feature"] holds the text "4.5"']),
] + [
    (f"no {key}", lambda d, key=key: damaged_tree(d, key, lambda t, k: t.pop(k)),
     ["No subtree exists under the specified key: " + key, MISSING.format(key, key), SAVE_AGAIN])
    for key in ("left_children", "right_children", "split_indices", "split_conditions", "tree_param")
] + [
    ("no tree num_feature", lambda d: damaged_tree(d, "tree_param", lambda t, k: t[k].pop("num_feature")),
     ["No subtree exists under the specified key: num_feature", MISSING.format("num_feature",
                                                                             "tree_param.num_feature"), SAVE_AGAIN]),
] + [
    # Arrays of one tree with other numbers of entries than its nodes.
    (f"short {key}", lambda d, key=key: damaged_tree(d, key, lambda t, k: t[k].pop()),
     [f'XGBoost model: tree 1: "{key}" holds {{m}} entries for {{n}} nodes ("left_children" holds {{n}})',
      'give the document as save_model writes it (model.save_model("model.json"))'])
    for key in ("right_children", "split_indices", "split_conditions", "default_left", "split_type")
] + [
    ("long split_type", lambda d: damaged_tree(d, "split_type", lambda t, k: t[k].append(0)),
     ['XGBoost model: tree 1: "split_type" holds {p} entries for {n} nodes']),
    ("short left_children", lambda d: damaged_tree(d, "left_children", lambda t, k: t[k].pop()),
     ['XGBoost model: tree 1: "right_children" holds {n} entries for {m} nodes ("left_children" holds {m})']),
] + [
    (f"num_feature {value!r}", learner_num_feature(value),
     [f'XGBoost model: "learner_model_param"["num_feature"] is {int(value)}, outside [1, 30000]: write the number '
      'of features the model was trained on, as save_model writes it ("learner_model_param": {"num_feature": "5"})'])
    for value in ("-1", "0", -1, 0)
] + [
    # The trees compare feature 4 of 5; the learner's count says otherwise.
    (f"num_feature {value} of 5", learner_num_feature(value),
     [f'XGBoost model: "learner_model_param"["num_feature"] is {value}, but the trees have 5 features '
      '("tree_param"["num_feature"])' + (" and tree 0 compares feature 4" if int(value) <= 4 else "") +
      ': write the number of features the model was trained on in both places, as save_model writes it '
      '(booster.save_model("model.json"))'])
    for value in ("4", "2", "6")
]


@pytest.mark.parametrize("case, change, words", DAMAGED_ROWS, ids=[r[0] for r in DAMAGED_ROWS])
def test_a_damaged_document_is_refused_naming_what_it_lacks(tmp_path, tool_document, case, change, words):
    """A document the tool wrote, damaged: the refusal names the model file, what it lacks or holds
    wrong and the fix; the undamaged document reads as the tool predicts."""
    original, x, margins = tool_document
    document = json.loads(json.dumps(original))
    n = len(document["learner"]["gradient_booster"]["model"]["trees"][1]["left_children"])
    change(document)
    path = tmp_path / "m.json"
    path.write_text(json.dumps(document))
    with pytest.raises(RuntimeError) as err:
        plain_model_from(path)
    text = str(err.value)
    assert text.startswith(f"{path}: "), text
    for word in words:
        word = word.replace("{n}", str(n)).replace("{m}", str(n - 1)).replace("{p}", str(n + 1))
        assert word in text, (word, text)
    assert "not a valid representation" not in text
    path.write_text(json.dumps(original))
    (sums,) = plain_model_from(path).predict([x])
    base = float(original["learner"]["learner_model_param"]["base_score"])
    assert numpy.abs(sums[:, 0] + numpy.log(base / (1 - base)) - margins).max() < 1e-4


def test_compile_refuses_a_model_above_its_memory_limit(capfd):
    """A model-memory limit below the estimate: compile returns None and says why and how to shrink
    the model."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_max_model_memory(1_000_000)
    assert pv.HeModel.compile(plain_model("many_thresholds", stored_thresholds_params()), req) is None
    out = capfd.readouterr().out
    assert "The estimated model memory, " in out and " MiB, exceeds its limit of 0.95 MiB.\n" in out
    assert "To lower the estimated model memory: fewer trees or a smaller depth" in out
    # Turning stored thresholds off is priced with what it costs in accuracy (the distance below
    # which grep 3 and frep 2 blur a raw comparison by more than 0.01 is 0.043).
    assert ("or store_thresholds off, which costs accuracy: values then meet the thresholds unmapped, and with "
            "grep 3 and frep 2 a comparison of a value within about 0.04 of a threshold is blurred (by up to 0.5), "
            "so a prediction can be off by a good part of a leaf value (estimated ") in out
    # The trees take the slots whatever the batch: no advice that would keep the estimate.
    assert "optimize for a batch size" not in out


def shifted_model(folder, name, shift, hp=None):
    """The fixture with every threshold of feature 0 moved by shift: on samples whose feature 0 moves
    alike, it predicts the fixture's margins."""
    model = json.loads((FIXTURES / f"{name}.json").read_text())
    for tree in model["learner"]["gradient_booster"]["model"]["trees"]:
        for i, left in enumerate(tree["left_children"]):
            if left != -1 and tree["split_indices"][i] == 0:
                tree["split_conditions"][i] += shift
    path = folder / f"{name}_shifted.json"
    path.write_text(json.dumps(model))
    return pv.PlainModel.create(hp or pv.PlainModelHyperParams(), [str(path)])


def test_raw_mode_takes_only_thresholds_within_its_bound(tmp_path, capfd):
    """Unmapped values are compared within a bound of 10, which the thresholds themselves must keep:
    the encrypted input's padding zeros meet them too, and a difference beyond the bound breaks the
    whole ciphertext (margins off by about 1e4). Feature 0's thresholds of the binary fixture lie in
    [-1.04, 1.11]: moved by 8.5 they are compared; moved by +-12 no profile helps, and compile
    refuses the model before any search with that one reason, naming the threshold and the fix."""
    x = samples()[:8]
    expected = raw_margins("binary")[:8]
    for shift, refused in ((8.5, None), (12.0, "13.11073"), (-12.0, "-13.04326")):
        plain = shifted_model(tmp_path, "binary", shift)
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_not_secure()
        req.optimize_for_batch_size(8)
        profile = pv.HeModel.compile(plain, req)
        out = capfd.readouterr().out
        moved = x.copy()
        moved[:, 0] += shift
        if refused:
            assert profile is None
            assert re.fullmatch(
                "Couldn't find any feasible HE profile: XGBoost: feature 0 has the threshold "
                f"{re.escape(refused)}[0-9]*, beyond the bound of 10: without stored thresholds or feature ranges "
                r"the encrypted comparison takes thresholds within \[-10, 10\] only; set store_thresholds = True, "
                "which takes any threshold and value\n", out), out
            continue
        he = pv.HeModel.create_context(profile)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        got = numpy.asarray(encrypted_predict(model, pv.ModelIoEncoder(model), moved)).reshape(expected.shape)
        # Raw comparisons blur values near a threshold (up to 0.09 here); garbage would be 1e3 or more.
        numpy.testing.assert_allclose(got, expected, atol=0.2)


def test_memory_advice_offers_raw_mode_only_for_thresholds_within_its_bound(tmp_path, capfd):
    """The advice to turn stored thresholds off would lead a model with a threshold beyond 10 into
    comparisons raw mode cannot make: compile then leaves it out and keeps the others."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_max_model_memory(1_000_000)
    assert pv.HeModel.compile(shifted_model(tmp_path, "many_thresholds", 12.0, stored_thresholds_params()), req) is None
    out = capfd.readouterr().out
    assert "To lower the estimated model memory: fewer trees or a smaller depth" in out
    assert "store_thresholds off" not in out


def test_client_refuses_values_the_mode_cannot_compare():
    """Passthrough and scale modes refuse NaN, infinite and out-of-range values, naming the sample,
    the feature and the range."""
    scaled = pv.PlainModelHyperParams()
    scaled.feature_ranges = [(-20.0, 20.0)] * 5
    scaled.features_scale_target = 500
    scaled.features_bin_size = 1
    rows = ((pv.PlainModelHyperParams(), numpy.nan, r"the value nan is not a finite number within \["),
            # An infinity is refused with the mode that takes it.
            (pv.PlainModelHyperParams(), numpy.inf,
             r"the value inf is not a finite number within \[-?[0-9.]+, [0-9.]+\], the values within 10 of every "
             r"threshold of the feature; set store_thresholds = True, which takes any value$"),
            # A finite value out of range is called so, and the refusal names the fix.
            (pv.PlainModelHyperParams(), 12.0,
             r"the value 12 is out of range: without stored thresholds or feature ranges, a value must lie within "
             r"10 of every threshold of its feature, here within \[-?[0-9.]+, [0-9.]+\]; "
             r"set store_thresholds = True, which takes any value$"),
            (scaled, 21.0, r"the value 21 is outside the feature's range \[-20, 20\]: give feature_ranges that "
                           r"hold every value of the feature, or set store_thresholds = True$"))
    for hp, bad, message in rows:
        model = mockup_model(plain_model("gamma_binary", hp))
        encoder = model.create_model_io_encoder()
        x = gamma_samples()[:4].copy()
        x[2, 0] = bad
        with pytest.raises(ValueError, match=r"^ModelIoEncoder.encode_encrypt: input 0, sample 2, feature 0: "
                                             + message):
            encoder.encode_encrypt(pv.EncryptedData(model.get_he_context()), [x])


def large_margins_model(tmp_path, factor=1000.0):
    """The binary fixture (stored thresholds) with its leaf values multiplied by factor, the least
    integer precision that holds its margins, and the margins it computes on the samples."""
    doc = json.loads((FIXTURES / "binary.json").read_text())
    trees = doc["learner"]["gradient_booster"]["model"]["trees"]
    bound = 0.0
    for tree in trees:
        values = tree["split_conditions"]
        leaves = [i for i, left in enumerate(tree["left_children"]) if left == -1]
        for i in leaves:
            values[i] *= factor
        bound += max(abs(values[i]) for i in leaves)
    least = int(numpy.floor(numpy.log2(bound))) + 2
    path = tmp_path / "large_margins.json"
    path.write_text(json.dumps(doc))
    plain = pv.PlainModel.create(stored_thresholds_params(), [str(path)])
    expected = raw_margins("binary") * factor
    assert numpy.abs(numpy.asarray(plain.predict([samples()])[0]) - expected).max() < 1e-6 * factor
    return plain, least, expected


def test_margins_beyond_the_integer_precision_are_refused_with_the_precision_that_holds_them(tmp_path, capfd):
    """Regression margins sum leaf values: when their bound (per class, each tree's largest leaf
    magnitude summed) passes 2^(p - 1), compile refuses, naming the least integer precision that holds
    it; that precision applied, the encrypted margins are the plain ones, not wrapped around."""
    factor = 1000.0
    plain, least, expected = large_margins_model(tmp_path, factor)
    assert least > 10
    x = samples()

    def run_requirements():
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_not_secure()
        return req

    assert pv.HeModel.compile(plain, run_requirements()) is None
    out = capfd.readouterr().out
    assert ("XGBoost: the trees' margins can reach " in out and " which reaches the bound 2^9 = 512 of the context's "
            "integer_part_precision (10): encrypted, the margins would wrap around and come back wrong. Call "
            f"HeRunRequirements.set_integer_part_precision({least}), which holds them (a classifier's labels are "
            "classes: keep them)\n") in out
    # A classifier's labels are not to be scaled.
    assert "scale the training targets" not in out

    req = run_requirements()
    req.set_integer_part_precision(least)
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None
    model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
    model.encode_encrypt(plain, profile)
    got = encrypted_predict(model, model.create_model_io_encoder(), x)
    # A wrapped margin is off by 2^p or more.
    assert numpy.abs(got - expected).max() < 1e-3 * factor

    # Under an explicit requirement of that ring at 10 integer bits the refusal named the run
    # requirements' setter, which compile refuses beside it: it names the requirement's field.
    found = profile.get_he_config_requirement()
    fields = dict(num_slots=found.num_slots, multiplication_depth=found.multiplication_depth,
                  fractional_part_precision=found.fractional_part_precision, integer_part_precision=10)

    def explicit_requirements(fields):
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_explicit_he_config_requirement(pv.HeConfigRequirement.insecure(**fields))
        return req

    assert pv.HeModel.compile(plain, explicit_requirements(fields)) is None
    out = capfd.readouterr().out
    named = re.search(r"come back wrong\. Set ((?:\w+ = \d+(?:, | and )?)+) in the explicit HE config requirement "
                      r"\(set_explicit_he_config_requirement\), which holds them", out)
    assert named and "set_integer_part_precision(" not in out, out
    changed = {k: int(v) for k, v in re.findall(r"(\w+) = (\d+)", named.group(1))}
    # The requirement's own fractional bits hold them: it is not lowered to the run requirements' default.
    assert changed == {"integer_part_precision": least}, (found.fractional_part_precision, out)
    fields.update(changed)
    profile = pv.HeModel.compile(plain, explicit_requirements(fields))
    assert profile is not None
    model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
    model.encode_encrypt(plain, profile)
    got = encrypted_predict(model, model.create_model_io_encoder(), x)
    assert numpy.abs(got - expected).max() < 1e-3 * factor


def margin_refusal_run(plain, x, integer=None, fractional=None):
    """Compiles plain for an insecure "SEAL_CKKS" context with the precisions given; returns the
    encrypted margins of x when compile found a profile, else None."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(len(x))
    if integer is not None:
        req.set_integer_part_precision(integer)
    if fractional is not None:
        req.set_fractional_part_precision(fractional)
    profile = pv.HeModel.compile(plain, req)
    if profile is None:
        return None
    model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
    model.encode_encrypt(plain, profile)
    return numpy.asarray(encrypted_predict(model, model.create_model_io_encoder(), x)).reshape(len(x), -1)


def trained_regression(folder, objective, eta, target_scale, base_score):
    """An XGBoost regression of the diabetes targets times target_scale (for reg:logistic, the
    targets mapped onto [0, 1]), saved and read back with stored thresholds, with its samples."""
    xgboost = pytest.importorskip("xgboost")
    from sklearn import datasets
    x, y = datasets.load_diabetes(return_X_y=True)
    x = x.astype(numpy.float32).astype(float)
    if objective == "reg:logistic":
        y = (y - y.min()) / (y.max() - y.min())
    params = {"objective": objective, "eta": eta, "max_depth": 2, "nthread": 1}
    if base_score is not None:
        params["base_score"] = base_score
    booster = xgboost.train(params, xgboost.DMatrix(x, label=y * target_scale), 10)
    path = folder / f"{objective.replace(':', '_')}_{target_scale:g}.json"
    booster.save_model(str(path))
    return pv.PlainModel.create(stored_thresholds_params(), [str(path)]), x[:16]


# objective, eta, targets times, base_score, integer precision; the advice the refusal gives:
# "precision", "precisions" (the integer and the fractional one), "none" (no precision holds them);
# whether it offers scaling the targets. Insecure: the 128-bit rings take a minute per run.
MARGIN_ROWS = [
    # Margins on a link's scale: scaling the targets moves them by log F or grows them.
    ("reg:logistic", 1000.0, 1.0, None, None, "precision", False),
    ("reg:gamma", 1.0, 1.0, None, 2, "precision", False),
    # Squared error with a base score far from 0: its leaves carry y - base_score.
    ("reg:squarederror", 0.3, 1.0, 5000.0, None, "precision", True),
    # Margins beyond what the default fractional precision leaves room for.
    ("reg:squarederror", 0.3, 1e5, 0.0, None, "precisions", True),
    # Margins held only with a fractional precision below the advised floor, which the text names as
    # too few (20 bits: 4e-3 of the margins off), leading with the scaling.
    ("reg:squarederror", 0.3, 1e9, 0.0, None, "inaccurate", True),
    # Margins no precision holds.
    ("reg:squarederror", 0.3, 1e13, 0.0, None, "none", True),
]


@pytest.mark.parametrize("objective, eta, scale, base, integer, advice, scaling", MARGIN_ROWS,
                         ids=[f"{r[0]}-x{r[2]:g}-base{r[3]}" for r in MARGIN_ROWS])
def test_every_fix_of_the_margin_refusal_holds_applied_once(tmp_path, capfd, objective, eta, scale, base, integer,
                                                             advice, scaling):
    """Margins beyond the integer precision are refused with the fixes that hold them when applied
    once: the precision the context offers (with the fractional precision it offers it with when
    that must fall too), and for squared error the training targets and the base score scaled
    alike; for an objective with a link, no scaling; where no precision holds them, it says so."""
    plain, x = trained_regression(tmp_path, objective, eta, scale, base)
    expected = numpy.asarray(plain.predict([x])[0]).reshape(len(x), -1)
    assert margin_refusal_run(plain, x, integer) is None
    out = capfd.readouterr().out
    assert "XGBoost: the trees' margins can reach " in out, out
    precisions = re.search(r"Call HeRunRequirements\.set_integer_part_precision\((\d+)\)"
                           r"( and set_fractional_part_precision\((\d+)\), which hold them)?", out)
    if advice == "none":
        assert precisions is None
        assert "No precision of the SEAL_CKKS context holds them without security" in out, out
    elif advice == "inaccurate":
        assert precisions is None, out
        assert "No precision of the SEAL_CKKS context holds them accurately without security: scale the " in out, out
        offered = re.search(r"offers the (\d+) integer bits that hold them without security with a fractional part "
                            r"precision of (\d+) at most: too few", out)
        assert offered is not None, out
        least, fractional = int(offered.group(1)), int(offered.group(2))
        assert fractional < 33
        # The pair offered holds the margins, not wrapped, but rounds them far beyond 34 bits' 3e-7.
        got = margin_refusal_run(plain, x, least, fractional)
        assert got is not None, capfd.readouterr().out
        error = numpy.abs(got - expected).max() / numpy.abs(expected).max()
        assert 1e-5 < error < 0.5, error
    else:
        assert precisions is not None, out
        assert (precisions.group(2) is not None) == (advice == "precisions"), out
        least = int(precisions.group(1))
        fractional = int(precisions.group(3)) if precisions.group(3) else None
        got = margin_refusal_run(plain, x, least, fractional)
        assert got is not None, capfd.readouterr().out
        # A wrapped margin is off by 2^(p - 1) or more; the comparisons' noise grows with the leaves.
        assert numpy.abs(got - expected).max() < 1e-4 * numpy.abs(expected).max() + 1e-3
    factor = re.search(r"scale the training targets and the base_score \(([-0-9.e+]+) in this model\) alike, by "
                       r"([-0-9.e+]+) or less, and train again", out)
    assert (factor is not None) == scaling, out
    if not scaling:
        assert f'the margins of objective "{objective}" are on its link\'s scale' in out, out
        return
    assert float(factor.group(1)) == (base if base is not None else 0.5)
    f = float(factor.group(2))
    capfd.readouterr()
    scaled, _ = trained_regression(tmp_path, objective, eta, scale * f, base * f)
    got = margin_refusal_run(scaled, x, integer)
    assert got is not None, capfd.readouterr().out
    expected = numpy.asarray(scaled.predict([x])[0]).reshape(len(x), -1)
    assert numpy.abs(got - expected).max() < 1e-4 * numpy.abs(expected).max() + 1e-3


# leaves times, the objective as written (None: removed), the advice after "wrong. ".
HAND_MARGIN_ROWS = [
    # No precision holds a classifier's margins: fewer or smaller leaves do.
    (1e30, "binary:logistic", "No precision of the SEAL_CKKS context holds them without security: a classifier's "
                              "labels are classes: keep them, and train again with fewer trees or a smaller learning "
                              "rate (eta), whose margins sum fewer or smaller leaves (holding them needs integer part "
                              "precision 103, which no profile of the SEAL_CKKS context offers without security)\n"),
    # Without an objective, scaling is named only for the regression it holds for.
    (1000.0, None, "Call HeRunRequirements.set_integer_part_precision(13), which holds them; if the model is a "
                   "regression with squared error (objective \"reg:squarederror\"), scaling the training targets and "
                   "the base_score (0.5 in this model) alike, by 0.1 or less, and training again holds them too\n"),
    (1e30, None, "No precision of the SEAL_CKKS context holds them without security: if the model is a "
                 "regression with squared error (objective "
                 "\"reg:squarederror\"), scale the training targets and the base_score (0.5 in this model) alike, by "
                 "1e-28 or less, and train again; otherwise train again with fewer trees or a smaller learning rate "
                 "(eta), whose margins sum fewer or smaller leaves (holding them needs integer part precision 103, "
                 "which no profile of the SEAL_CKKS context offers without security)\n"),
]


@pytest.mark.parametrize("factor, objective, advice", HAND_MARGIN_ROWS)
def test_margin_refusal_words_its_advice_by_the_objective(tmp_path, capfd, factor, objective, advice):
    """The binary fixture with its leaves scaled: a classifier keeps its labels; a document without
    an objective is offered scaling only on the condition under which it holds."""
    doc = json.loads((FIXTURES / "binary.json").read_text())
    for tree in doc["learner"]["gradient_booster"]["model"]["trees"]:
        for i, left in enumerate(tree["left_children"]):
            if left == -1:
                tree["split_conditions"][i] *= factor
    if objective is None:
        del doc["learner"]["objective"]
    else:
        assert doc["learner"]["objective"]["name"] == objective
    path = tmp_path / "m.json"
    path.write_text(json.dumps(doc))
    plain = pv.PlainModel.create(stored_thresholds_params(), [str(path)])
    assert margin_refusal_run(plain, samples()) is None
    out = capfd.readouterr().out
    assert "come back wrong. " + advice in out, out


# The calls a depth advice names, as "set_security_level(128)", "set_integer_part_precision(13)".
ADVISED_CALL = re.compile(r"\b(set_security_level|set_integer_part_precision|set_fractional_part_precision|"
                          r"set_fixed_num_slots)\((\d+)\)")


@pytest.mark.parametrize("security,fixed_slots", [(192, None), (256, None), (128, 8192)])
def test_depth_advice_applied_once_also_holds_the_margins(tmp_path, capfd, security, fixed_slots):
    """A model too deep for the run requirements' ring whose margins also need more integer bits than
    asked: the depth advice (a lower security level, a larger ring) names the integer precision that
    holds the margins too, and the calls it names, applied once, compile. (Keys of that ring take
    tens of seconds: that precision's encrypted margins are checked on an insecure ring above.)"""
    plain, least, _ = large_margins_model(tmp_path)
    assert least > 10

    def run_requirements(calls):
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_security_level(security)
        if fixed_slots:
            req.set_fixed_num_slots(fixed_slots)
        for name, value in calls:
            getattr(req, name)(value)
        return req

    assert pv.HeModel.compile(plain, run_requirements([])) is None
    out = capfd.readouterr().out
    advice = [line for line in out.splitlines() if "No ring of the" in line or "A larger ring of" in line]
    assert advice, out
    calls = ADVISED_CALL.findall(advice[0].split("Maximal depth feasible")[1].split(", or ")[0])
    assert ("set_integer_part_precision", str(least)) in calls, advice[0]
    profile = pv.HeModel.compile(plain, run_requirements([(name, int(value)) for name, value in calls]))
    assert profile is not None, capfd.readouterr().out
