"""Refusals of the model path that say why, as a data scientist meets them: one row per text.

A model file chooses the model families tried (by its extension, then by the keys of a JSON
document) and only their reasons are shown, with no internal assertion text (nor a source path,
also where a reader wraps it); a JSON document that holds no family's key is told which keys mark
one; an ONNX operator
without an encrypted form names what to use instead; out-of-range requirement arguments are
ValueErrors that give the allowed values; a single array where a list of inputs is expected says so."""
import json
import pathlib

import numpy
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import pyorvane as pv

pytestmark = pytest.mark.usefixtures("cost_file")

ROOT = pathlib.Path(__file__).resolve().parents[2]
CLASSICAL = ROOT / "tests" / "fixtures" / "classical"
HEADER = "The provided parameters are not a valid representation of any supported model type."
# The family of each model class, as a refusal names its section.
FAMILIES = {"NeuralNetPlain": "neural network", "DTreePlain": "decision tree", "XGBoostPlain": "XGBoost",
            "KMeansPlain": "k-means", "AmlPlain": "anti-money laundering", "ArimaPlain": "ARIMA",
            "LogisticRegressionPlain": "logistic or linear regression"}
ONNX_PREFIX = ("Neural network architecture initialization from ONNX failed: Neural network initialization from ONNX "
               "encountered the following currently-unsupported operator type(s): ")
POLYNOMIAL = "has no encrypted form, use a polynomial activation or a square instead"


def onnx_bytes(op, shape, **attributes):
    """A one-node network x -> op -> y."""
    node = helper.make_node(op, ["x"], ["y"], **attributes)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.DOUBLE, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.DOUBLE, None)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


def onnx_graph_bytes(nodes, shape, initializers=()):
    """A network x -> nodes -> y with the given initializers."""
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.DOUBLE, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.DOUBLE, None)], list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


def xgboost_without_trees():
    document = json.loads((CLASSICAL / "xgboost" / "binary.json").read_text())
    document["learner"]["gradient_booster"]["model"]["trees"] = []
    return json.dumps(document).encode()


def network(reason):
    """A refusal of the network, the one type that reads an ONNX file."""
    return f"{ONNX_PREFIX}{reason}"


def hyper_params(**fields):
    hp = pv.PlainModelHyperParams()
    for name, value in fields.items():
        setattr(hp, name, value)
    return hp


# (name, hyper-parameters, buffers or None for files, file names, the types that read or recognise the file,
# the text after the header or None when the sections are compared alone). Where one type reads the file, or
# its JSON keys or settings mark one, that type's reason is the whole text, without the header.
CREATE_ROWS = [
    ("relu", {}, [onnx_bytes("Relu", [1, 3])], ["m.onnx"], ["NeuralNetPlain"], network(f"Relu: Relu {POLYNOMIAL}")),
    ("sigmoid", {}, [onnx_bytes("Sigmoid", [1, 3])], ["m.onnx"], ["NeuralNetPlain"],
     network(f"Sigmoid: Sigmoid {POLYNOMIAL}")),
    ("tanh", {}, [onnx_bytes("Tanh", [1, 3])], ["m.onnx"], ["NeuralNetPlain"], network(f"Tanh: Tanh {POLYNOMIAL}")),
    ("max pooling", {}, [onnx_bytes("MaxPool", [1, 1, 4, 4], kernel_shape=[2, 2])], ["m.onnx"], ["NeuralNetPlain"],
     network("MaxPool: MaxPool has no encrypted form, use AveragePool instead")),
    ("softmax", {}, [onnx_bytes("Softmax", [1, 3])], ["m.onnx"], ["NeuralNetPlain"],
     network("Softmax: Softmax has no encrypted form, apply it after decryption")),
    ("xgboost document", {}, [xgboost_without_trees()], ["model.json"], ["XGBoostPlain"],
     "XGBoost model: the model holds no tree"),
    ("json of no family", {}, [b"{}"], ["model.json"], [],
     'The file model.json holds none of the keys that mark a model type read from JSON: "tree_" (decision tree), '
     '"learner" (XGBoost), "class_name" (neural network), "coef_" (logistic or linear regression); give a file '
     'written as one of these model types writes it'),
    ("onnx division by zero", {},
     [onnx_graph_bytes([helper.make_node("Div", ["x", "zero"], ["y"], name="div")], [1, 3],
                       [numpy_helper.from_array(numpy.array(0.0), "zero")])], ["m.onnx"], ["NeuralNetPlain"],
     "Neural network architecture initialization from ONNX failed: Node div of type Div "
     "divides by zero, whose value 0.000000 is zero or within 1e-10 of it: the divisor must be a non-zero scalar"),
    ("onnx shape start beyond the rank", {},
     [onnx_graph_bytes([helper.make_node("Shape", ["x"], ["s"], name="shape", start=5),
                        helper.make_node("Reshape", ["x", "s"], ["y"], name="view")], [1, 3])], ["m.onnx"],
     ["NeuralNetPlain"],
     "Neural network architecture initialization from ONNX failed: Node shape of type "
     "Shape includes an attribute \"start\" of 5, outside the rank 2 of x: it must lie in [-2,1]"),
    ("k-means centroids with sizes", {"num_centers": 4}, None, [str(CLASSICAL / "kmeans" / "centroids.csv")],
     ["KMeansPlain"], None),
    ("trained tree in fit mode", {"trainable": True}, None, [str(CLASSICAL / "trees" / "tree_depth2.json")],
     ["DTreePlain"],
     f"{CLASSICAL / 'trees' / 'tree_depth2.json'}: A decision-tree model does not train: set trainable to "
     "False to read a trained model"),
    ("another extension", {}, None, ["model.txt"], [],
     "The provided file named model.txt has a name with invalid file extension. Extension must either be .onnx or "
     ".json or .csv or .h5"),
    ("two kinds of file", {}, [b"1,2", b"x"], ["c.csv", "m.onnx"], [],
     "No supported model type reads .csv and .onnx files together"),
    ("a missing file", {}, None, ["/nonexistent/orvane/model.json"], [], None),
]


@pytest.mark.parametrize("name, fields, buffers, files, sections, text", CREATE_ROWS, ids=[r[0] for r in CREATE_ROWS])
def test_create_shows_the_reasons_of_the_families_that_read_the_file(name, fields, buffers, files, sections, text):
    hp = hyper_params(**fields)
    with pytest.raises(RuntimeError) as err:
        if buffers is None:
            pv.PlainModel.create(hp, files)
        else:
            pv.PlainModel.create(hp, buffers, files)
    message = str(err.value)
    if len(sections) == 1:
        # The one type that read the file answers: no header, no section.
        body = message
        assert HEADER not in message and "*** " not in message, message
    else:
        head = "%s No model type reads %s.%s" % (HEADER, ", ".join(files), " Why each refused:" if sections else "")
        assert message.startswith(head + "\n"), message
        body = message[len(head) + 1:]
        assert [line[4:-4] for line in body.split("\n") if line.startswith("*** ")] == [
            FAMILIES[s] for s in sections]
    assert "Assertion failed" not in message and ".cpp:" not in message
    if text is not None:
        assert body == text
    if name == "a missing file":
        assert body.startswith("Failed to open file /nonexistent/orvane/model.json")


REQUIREMENT_ROWS = [
    ("security level", lambda: pv.HeConfigRequirement(1024, 3, 40, 20, security_level=100),
     "HeConfigRequirement: security level 100 is not allowed: use 128, 192 or 256, or HeConfigRequirement.insecure for "
     "an insecure requirement (security level 0, for experiments)"),
    ("slots", lambda: pv.HeConfigRequirement(0, 3, 40, 20),
     "HeConfigRequirement: the number of slots 0 is outside [1, 1048576] (or -1 for unset)"),
    ("depth", lambda: pv.HeConfigRequirement(1024, -3, 40, 20),
     "HeConfigRequirement: the multiplication depth -3 is outside [0, 10000] (or -1 for unset)"),
    ("precision", lambda: pv.HeConfigRequirement(1024, 3, -40, 20),
     "HeConfigRequirement: the fractional part precision -40 is outside [0, 10000] (or -1 for unset)"),
]


@pytest.mark.parametrize("name, make, text", REQUIREMENT_ROWS, ids=[r[0] for r in REQUIREMENT_ROWS])
def test_requirement_arguments_out_of_range_are_value_errors(name, make, text):
    with pytest.raises(ValueError) as err:
        make()
    assert str(err.value) == text


LIST_EXPECTED = ("The model requires 1 input(s), 30 input(s) given: a list of input arrays is expected, one per model "
                 "input ([x] for a model of one input x)")


@pytest.fixture(scope="module")
def kmeans():
    """The k-means fixture's plain model, encrypted on the mockup, with its 30 samples."""
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(CLASSICAL / "kmeans" / "centroids.csv")])
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(4)
    profile = pv.HeModel.compile(plain, req)
    profile.set_not_secure_mockup()
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    samples = numpy.loadtxt(CLASSICAL / "kmeans" / "samples.csv", delimiter=",", ndmin=2)
    return plain, model, samples


@pytest.mark.parametrize("name", ["plain predict", "encode_encrypt"])
def test_a_single_array_where_a_list_is_expected(kmeans, name):
    plain, model, samples = kmeans
    assert samples.shape[0] == 30
    with pytest.raises(RuntimeError) as err:
        if name == "plain predict":
            plain.predict(samples)
        else:
            pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(model.get_he_context()), samples)
    who = "PlainModel.predict" if name == "plain predict" else "ModelIoEncoder.encode_encrypt"
    assert str(err.value) == who + ": " + LIST_EXPECTED
    # The list of one array is what works.
    assert plain.predict([samples])[0].size == 30


# Model files that parse but are damaged or incomplete, one per format: every refusal names the
# file (before, none of these did but the HDF5 reader's own). Made here from the committed
# fixtures: an ONNX graph whose nodes are not sorted, a network architecture whose class name is
# damaged, weights whose kernel lost a column, JSON models that lost a key.
def unsorted_onnx():
    weights = numpy_helper.from_array(numpy.ones((3, 3)), "W")
    first = helper.make_node("Gemm", ["x", "W"], ["/0/Gemm_output_0"], name="/0/Gemm")
    second = helper.make_node("Gemm", ["/0/Gemm_output_0", "W"], ["y"], name="/1/Gemm")
    return onnx_graph_bytes([second, first], [1, 3], [weights])


def json_without(fixture, *path):
    """The fixture's JSON document without the key at the end of path."""
    document = json.loads(fixture.read_text())
    node = document
    for key in path[:-1]:
        node = node[key]
    del node[path[-1]]
    return json.dumps(document).encode()


def weights_with_a_short_kernel(tmp_path):
    """seq_cnn's weights, the first convolution's kernel one output channel short."""
    import h5py
    with h5py.File(ROOT / "tests" / "fixtures" / "nn" / "seq_cnn.h5", "r") as source:
        names = []
        source.visit(names.append)
        with h5py.File(tmp_path / "w.h5", "w") as cut:
            for name in names:
                if isinstance(source[name], h5py.Dataset):
                    value = source[name][()]
                    cut.create_dataset(name, data=value[..., :-1] if name == "conv1/conv1/kernel:0" else value)
    return (tmp_path / "w.h5").read_bytes()


NN = ROOT / "tests" / "fixtures" / "nn"
GRAPH_FAILURE = "Neural network architecture initialization from {} failed: "
# (format, family, hyper-parameters, [(file name, content maker)], the reason after "<path>: ", or the
# message with {path} for the first file and {both} for the two)
DAMAGED_MODEL_ROWS = [
    ("onnx", "NeuralNetPlain", {}, [("m.onnx", lambda t: unsorted_onnx())],
     GRAPH_FAILURE.format("ONNX") + "Node /1/Gemm of type Gemm reads /0/Gemm_output_0 before any node produces it: "
     "the graph must be acyclic and sorted"),
    ("json network", "NeuralNetPlain", {"init_random_weights": True},
     [("net.json", lambda t: json.dumps({"class_name": "Functio/al", "config": {"layers": []}}).encode())],
     GRAPH_FAILURE.format("JSON") + "Only Sequential or Functional model architectures are supported, received "
     "Functio/al"),
    ("hdf5 weights", "NeuralNetPlain", {},
     [("w.h5", weights_with_a_short_kernel), ("net.json", lambda t: (NN / "seq_cnn.json").read_bytes())],
     "{both}: Node Convolution (conv1), weight filters: shape meta data is [3,3,2,3] while actual shape is "
     "[3,3,2,2]"),
    # The HDF5 reader names the data set in its file itself.
    ("hdf5 logistic-regression weights", "LogisticRegressionPlain", {},
     [("lr.h5", lambda t: (ROOT / "tests" / "fixtures" / "hdf5" / "lr_weights_crash.h5").read_bytes())],
     "Reading HDF5 data failed, damaged compact storage under path: weights in file {path} (0 bytes stored for 24 "
     "expected): the file is damaged (its bytes are not those its writer saved): give an undamaged copy of it, or "
     "save the weights again"),
    ("logistic regression json", "LogisticRegressionPlain", {}, [("lr.json", lambda t: b'{"coef_": [[1, 2]]}')],
     'PlainModel.create: the file holds "coef_" but no "intercept_": write the model\'s intercept_ beside its '
     'coef_ ("intercept_": np.atleast_1d(m.intercept_).tolist()), or "intercept_": [0] for a model fit without one'),
    ("xgboost json", "XGBoostPlain", {},
     [("x.json", lambda t: json_without(CLASSICAL / "xgboost" / "binary.json", "learner", "gradient_booster", "model",
                                        "trees", 0, "split_conditions"))],
     "No subtree exists under the specified key: split_conditions: the XGBoost model file lacks its "
     "\"split_conditions\" member (learner.gradient_booster.model.trees[0].split_conditions): write the file with "
     "the booster's save_model as JSON (booster.save_model(\"model.json\"))"),
    ("decision tree json", "DTreePlain", {},
     [("t.json", lambda t: json_without(CLASSICAL / "trees" / "tree_depth2.json", "tree_", "values"))],
     "No subtree exists under the specified key: values"),
]


@pytest.mark.parametrize("fmt, family, fields, files, reason", DAMAGED_MODEL_ROWS, ids=[r[0] for r in DAMAGED_MODEL_ROWS])
def test_a_damaged_model_file_is_refused_naming_it(tmp_path, fmt, family, fields, files, reason):
    paths = []
    for name, make in files:
        (tmp_path / name).write_bytes(make(tmp_path))
        paths.append(str(tmp_path / name))
    # A refusal that one file explains names it, one that the pair explains (weights that do not
    # fit the architecture) names both.
    named = paths[0]
    both = " and ".join(paths)
    expected = reason.format(path=named, both=both) if "{" in reason else f"{named}: {reason}"
    with pytest.raises((RuntimeError, ValueError)) as err:
        getattr(pv, family)().init_from_files(hyper_params(**fields), paths)
    assert str(err.value) == expected
    # The factory answers with the reason of the type that reads or recognises the file alone; an HDF5
    # file alone is read by two types that no key tells apart, and each says why it refused.
    with pytest.raises(RuntimeError) as err:
        pv.PlainModel.create(hyper_params(**fields), paths)
    if len(paths) == 1 and paths[0].endswith(".h5"):
        assert str(err.value).startswith(HEADER) and f"*** {FAMILIES[family]} ***\n{expected}" in str(err.value)
    else:
        assert str(err.value) == expected
