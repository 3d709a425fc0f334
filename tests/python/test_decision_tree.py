"""Decision trees from Python: the fixture tree of tests/fixtures/classical/trees (written by
generate.py with scikit-learn) through PlainModel.create, compile, encode_encrypt, the input/output encoder and
load_he_model, against the plain tree, which reproduces the tool's probabilities exactly."""
import pathlib

import numpy
import pytest

import pyorvane as pv

ROOT = pathlib.Path(__file__).resolve().parents[2]
TREES = ROOT / "tests" / "fixtures" / "classical" / "trees"
LOADED_ENCODER = ("creating ModelIoEncoder failed: This DTree model was loaded from a buffer. Creating a "
                  "ModelIoEncoder is only supported for a DTree model initialized from plain files.")


@pytest.fixture(scope="module", autouse=True)
def resources():
    """The repository's cost file prices the "SEAL_CKKS" profiles."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(ROOT / "resources"))
        yield


def samples():
    return numpy.loadtxt(TREES / "samples.csv", delimiter=",", ndmin=2)


def tool_proba(depth):
    return numpy.loadtxt(TREES / f"proba_depth{depth}.csv", ndmin=1)


def stored_thresholds_params(g_rep=3, f_rep=2):
    hp = pv.PlainModelHyperParams()
    hp.store_thresholds = True
    hp.grep = g_rep
    hp.frep = f_rep
    return hp


def plain_tree(depth, hp=None):
    return pv.PlainModel.create(hp or pv.PlainModelHyperParams(), [str(TREES / f"tree_depth{depth}.json")])


def encrypted_predict(model, encoder, x):
    he = model.get_he_context()
    data = pv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    res = pv.EncryptedData(he)
    model.predict(res, data)
    return encoder.decrypt_decode_output(res).reshape(-1)


@pytest.fixture(scope="module")
def compiled():
    """The depth-2 fixture tree (stored thresholds, gRep 3, fRep 2) compiled for "SEAL_CKKS" and
    encrypted on the profile's context."""
    plain = plain_tree(2, stored_thresholds_params())
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return plain, profile, he, model


def test_plain_tree_reproduces_the_tools_probabilities():
    x = samples()
    for depth in (2, 3):
        plain = plain_tree(depth)
        assert isinstance(plain, pv.DTreePlain)
        assert numpy.array_equal(plain.predict([x])[0].reshape(-1), tool_proba(depth))
    assert plain.get_used_features() == {1, 2, 5}


def test_hostile_tree_file_is_refused(tmp_path):
    path = tmp_path / "tree.json"
    # Node 0's left child is node 0: a walk would never end.
    path.write_text('{"n_features_": 2, "tree_": {"node_count": 3, "max_depth": 1, "nodes": [[0, 2, 0, 0.5], '
                    '[-1, -1, -2, -2], [-1, -1, -2, -2]], "values": [[[1, 1]], [[1, 1]], [[1, 1]]]}}')
    with pytest.raises(RuntimeError) as err:
        pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)])
    # The document's "tree_" marks the decision tree: its reason is the answer.
    assert str(err.value).startswith(f"{path}: node 0 has child 0: children come after their parent"), str(err.value)


@pytest.mark.parametrize("values, weights", [
    ("[[[1, 1, 1]], [[2, 0, 1]], [[0, 1, 2]]]", "3 class weights"),      # three classes
    ("[[[0.5]], [[0.25]], [[0.75]]]", "1 class weight"),                 # a regression tree
])
def test_tree_of_other_than_two_classes_is_refused(tmp_path, values, weights):
    """The refusal names the entry and what to fit, not an internal condition."""
    path = tmp_path / "tree.json"
    path.write_text('{"n_features_": 2, "tree_": {"node_count": 3, "max_depth": 1, "nodes": [[1, 2, 0, 0.5], '
                    '[-1, -1, -2, -2], [-1, -1, -2, -2]], "values": ' + values + '}}')
    with pytest.raises(RuntimeError) as err:
        pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)])
    assert (f'{path}: "values" entry 0 holds {weights}, but only a two-class '
            "classification tree is supported (a tree of one class, of more classes or a regression tree is not): "
            "fit the classifier on labels of exactly two classes") in str(err.value)
    assert "currOutputValues" not in str(err.value)


def test_encrypted_tree_predicts_as_the_plain_tree(compiled, capsys):
    plain, profile, he, model = compiled
    assert isinstance(model, pv.DTree)
    assert profile.get_tile_layout().get_tile_sizes()[1] == 1
    x = samples()
    expected = plain.predict([x])[0].reshape(-1)
    encoder = model.create_model_io_encoder()
    got = encrypted_predict(model, encoder, x)
    assert numpy.abs(got - expected).max() < 1e-2
    assert numpy.array_equal(got > 0.5, expected > 0.5)
    assert model.get_max_depth() == 2
    model.print_predict_stats()
    assert capsys.readouterr().out.startswith("Leaves: 4, nodes=3 cached=0 calculated=0\nLast predict time: ")


def test_saved_tree_and_encoder(compiled):
    plain, _, he, model = compiled
    x = samples()[:10]
    encoder = model.create_model_io_encoder()
    before = encrypted_predict(model, encoder, x)

    loaded = pv.load_he_model(he, model.save_to_buffer())
    assert isinstance(loaded, pv.DTree)
    loaded_encoder = pv.load_io_encoder(he, encoder.save_to_buffer())
    assert numpy.abs(encrypted_predict(loaded, loaded_encoder, x) - before).max() < 1e-6
    # The server's loaded tree holds no features manager: the client keeps the encoder.
    with pytest.raises(RuntimeError) as err:
        loaded.create_model_io_encoder()
    assert str(err.value) == LOADED_ENCODER
    # A truncated tree is refused.
    with pytest.raises(RuntimeError):
        pv.load_he_model(he, model.save_to_buffer()[:-5])


def test_empty_tree_on_a_context():
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 20, 40, 10))
    tree = pv.DTree(he)
    assert isinstance(tree, pv.HeModel)
    assert tree.get_max_depth() == 0
    assert isinstance(plain_tree(3).get_empty_he_model(he), pv.DTree)
    with pytest.raises(RuntimeError, match="DTree has not been initialized yet"):
        tree.get_profile()


NO_FEATURE = ("Decision tree: the tree compares no feature (its root is a leaf), so it takes no encrypted input: its "
              "output is the same constant for every sample; give the samples to the plain model's predict, or train "
              "a tree that splits on a feature")


def test_a_tree_whose_root_is_a_leaf_is_the_one_reason_of_compile(tmp_path, capfd):
    """A tree that compares no feature fails on every profile: compile searches none and names it
    alone, with its fix, instead of listing it among slot and precision reasons."""
    path = tmp_path / "leaf.json"
    path.write_text('{"n_features_": 2, "tree_": {"node_count": 1, "max_depth": 0, "nodes": [[-1, -1, -2, -2]], '
                    '"values": [[[1, 3]]]}}')
    plain = pv.PlainModel.create(stored_thresholds_params(), [str(path)])
    # The plain model gives the constant: class 1's share of the leaf.
    numpy.testing.assert_array_equal(plain.predict([numpy.zeros((3, 2))])[0].ravel(), [0.75] * 3)
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    capfd.readouterr()
    assert pv.HeModel.compile(plain, req) is None
    assert capfd.readouterr().out == "Couldn't find any feasible HE profile: " + NO_FEATURE + "\n"
