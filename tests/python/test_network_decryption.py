"""An encrypted network's weights decrypted back into a plain network (decrypt_decode): the network
that was encrypted, and the same network saved and loaded (buffer and file), against the weights of
the ONNX file it came from, a fully connected layer after a flatten of an image among them; the
layers whose weights cannot be given back are refused by name."""
import re

import numpy
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import pyorvane as pv
from conftest import NN_FIXTURES, SEAL

pytestmark = pytest.mark.usefixtures("cost_file")

# CKKS noise on weights below 2 in magnitude on the insecure ring: about 1e-9 at most.
LARGEST_ERROR = 1e-6
# The perturbation that shows the comparison measures the weights: its mean square is some 3e-5,
# compare_weights prints it to 6 digits.
PERTURBATION = 1e-2


def network_decryption_mlp(path, bias=True):
    """An MLP as torch exports Linear(8, 16), a square and Linear(16, 3) (Gemm with transB=1), with
    or without biases, written to path; returns its weights by name."""
    rng = numpy.random.default_rng(0)
    weights = {"w1": rng.uniform(-1, 1, (16, 8)), "w2": rng.uniform(-1, 1, (3, 16))}
    if bias:
        weights |= {"b1": rng.uniform(-1, 1, 16), "b2": rng.uniform(-1, 1, 3)}
    first, second = (["input", "w1", "b1"], ["s", "w2", "b2"]) if bias else (["input", "w1"], ["s", "w2"])
    nodes = [helper.make_node("Gemm", first, ["h"], transB=1), helper.make_node("Mul", ["h", "h"], ["s"]),
             helper.make_node("Gemm", second, ["out"], transB=1)]
    write_network(path, nodes, weights)
    return weights


def network_decryption_matmul(path):
    """x @ w1 + b1, squared, @ w2 (MatMul and Add, no bias on the second), written to path."""
    rng = numpy.random.default_rng(0)
    weights = {"w1": rng.uniform(-1, 1, (8, 16)), "b1": rng.uniform(-1, 1, 16), "w2": rng.uniform(-1, 1, (16, 3))}
    nodes = [helper.make_node("MatMul", ["input", "w1"], ["m"]), helper.make_node("Add", ["m", "b1"], ["h"]),
             helper.make_node("Mul", ["h", "h"], ["s"]), helper.make_node("MatMul", ["s", "w2"], ["out"])]
    write_network(path, nodes, weights)
    return weights


def write_network(path, nodes, weights):
    graph = helper.make_graph(
        nodes, "net", [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", 8])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, ["batch", 3])],
        [numpy_helper.from_array(v.astype(numpy.float32), k) for k, v in weights.items()])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))


def onnx_weights(path):
    return {t.name: numpy_helper.to_array(t).astype(numpy.float64) for t in onnx.load(str(path)).graph.initializer}


def perturbed_copy(path, out):
    """path's network with every weight moved by up to PERTURBATION (numpy); returns the mean square
    of the moves of each weight, by name."""
    model = onnx.load(str(path))
    rng = numpy.random.default_rng(1)
    moves = {}
    for t in model.graph.initializer:
        a = numpy_helper.to_array(t)
        moved = (a + rng.uniform(-PERTURBATION, PERTURBATION, a.shape)).astype(a.dtype)
        moves[t.name] = numpy.mean((moved.astype(numpy.float64) - a.astype(numpy.float64)) ** 2)
        t.CopyFrom(numpy_helper.from_array(moved, t.name))
    onnx.save(model, str(out))
    return moves


def encrypted_network(path, encrypted, slots=1024):
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)])
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.set_fixed_num_slots(slots)
    req.optimize_for_batch_size(1)
    req.set_model_encrypted(encrypted)
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    (model.encode_encrypt if encrypted else model.encode)(plain, profile)
    return he, model


def reloaded(he, model, how, tmp_path):
    if how == "original":
        return model
    if how == "buffer":
        return pv.load_he_model(he, model.save_to_buffer())
    model.save_to_file(str(tmp_path / "model.bin"))
    return pv.load_he_model_from_file(he, str(tmp_path / "model.bin"))


def weight_mean_squares(decrypted, path, capfd):
    """The mean square difference of each weight of decrypted from that of the network in path,
    in layer order (compare_weights prints them)."""
    capfd.readouterr()
    decrypted.compare_weights(pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)]), True, -1)
    return [float(v) for v in re.findall(r" diff: (\S+)", capfd.readouterr().out)]


NETWORKS = {"gemm": network_decryption_mlp, "gemm without bias": lambda p: network_decryption_mlp(p, False),
            "matmul and add": network_decryption_matmul}


@pytest.mark.parametrize("how", ["original", "buffer", "file"])
@pytest.mark.parametrize("encrypted", [True, False], ids=["encrypted weights", "plain weights"])
@pytest.mark.parametrize("network", list(NETWORKS))
def test_decrypted_weights_are_the_onnx_files(network, encrypted, how, tmp_path, capfd):
    path = tmp_path / "net.onnx"
    NETWORKS[network](path)
    he, model = encrypted_network(path, encrypted)
    decrypted = reloaded(he, model, how, tmp_path).decrypt_decode()

    # Within the noise of the ONNX file's weights (every element: the tolerance raises).
    decrypted.compare_weights(pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)]), False, LARGEST_ERROR)
    # The comparison measures them: against weights moved by numpy, it finds the moves.
    moves = perturbed_copy(path, tmp_path / "moved.onnx")
    found = weight_mean_squares(decrypted, tmp_path / "moved.onnx", capfd)
    # The weights in layer order, each weight before its bias.
    names = [n for n in ("w1", "b1", "w2", "b2") if n in onnx_weights(path)]
    names = sorted(names, key=lambda n: (n[1], n[0] == "b"))
    assert found == pytest.approx([moves[n] for n in names], rel=1e-4)


def mlp_outputs(w, x):
    """The Gemm MLP's outputs in numpy (transB=1: the weights are [out, in]); without biases where
    w has none."""
    hidden = (x @ w["w1"].T + w.get("b1", 0)) ** 2
    return hidden @ w["w2"].T + w.get("b2", 0)


OUTPUTS = {"gemm": mlp_outputs, "gemm without bias": mlp_outputs,
           "matmul and add": lambda w, x: ((x @ w["w1"] + w["b1"]) ** 2) @ w["w2"]}


@pytest.mark.parametrize("how", ["original", "buffer"])
@pytest.mark.parametrize("encrypted", [True, False], ids=["encrypted weights", "plain weights"])
@pytest.mark.parametrize("network", list(NETWORKS))
def test_a_decrypted_network_prints_its_layers_and_predicts_as_the_onnx_file(network, encrypted, how, tmp_path):
    """The decrypted network printed as a network holding no model yet and refused predict; it is the
    network it was encrypted from: the same print (its layers) and, within the noise of its weights,
    the same predictions as numpy from the ONNX file's weights."""
    path = tmp_path / "net.onnx"
    NETWORKS[network](path)
    original = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)])
    he, model = encrypted_network(path, encrypted)
    decrypted = reloaded(he, model, how, tmp_path).decrypt_decode()

    assert str(decrypted) == str(original)
    assert str(decrypted).startswith("neural-network model of ") and "holding no model" not in str(decrypted)
    x = numpy.random.default_rng(3).uniform(-1, 1, (5, 8))
    expected = OUTPUTS[network](onnx_weights(path), x)
    got = numpy.asarray(decrypted.predict([x])).reshape(expected.shape)
    assert numpy.abs(got - expected).max() < 1e-5, numpy.abs(got - expected).max()


# Networks whose layers keep their weights packed (interleaved convolution filters) or folded (batch
# normalisation into one product and one sum): the first such layer by its type and name, and slots.
REFUSED = {"cnn.onnx": ("Convolution (/conv/Conv)", 4096), "batchnorm1d.onnx": ("Batch_Norm (/bn/BatchNormalization)", 1024)}


@pytest.mark.parametrize("how", ["original", "buffer"])
@pytest.mark.parametrize("network", list(REFUSED))
def test_layers_without_a_way_back_are_refused_with_the_fix(network, how, tmp_path):
    layer, slots = REFUSED[network]
    he, model = encrypted_network(NN_FIXTURES / network, True, slots)
    with pytest.raises(RuntimeError) as err:
        reloaded(he, model, how, tmp_path).decrypt_decode()
    text = str(err.value)
    assert text.startswith(f"Cannot decrypt the weights of layer {layer}: the encrypted network holds them only in "
                           "the packed form its own computation uses"), text
    assert "Take this layer's weights from the model files" in text and "decrypt_decode_output" in text
    assert ".cpp" not in text and "Assertion" not in text and "==" not in text


SAVED = NN_FIXTURES / "saved_network"


def test_a_network_an_earlier_build_saved_loads_predicts_and_decrypts(tmp_path, capfd):
    """tests/fixtures/nn/saved_network (its generate.py): Gemm with a bias, MatMul, Add and Gemm without
    a bias, saved on the mockup, whose values are exact."""
    he = pv.load_he_context_from_file(str(SAVED / "context.bin"))
    model = pv.load_he_model_from_file(he, str(SAVED / "model.bin"))
    w = onnx_weights(SAVED / "network.onnx")
    x = numpy.random.default_rng(2).uniform(-1, 1, (1, 8))
    expected = (((x @ w["w1"].T + w["b1"]) ** 2 @ w["w2"] + w["b2"]) ** 2) @ w["w3"].T
    encoder = pv.ModelIoEncoder(model)
    data, res = pv.EncryptedData(he), pv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(res, data)
    assert numpy.abs(encoder.decrypt_decode_output(res) - expected).max() < 1e-9

    decrypted = model.decrypt_decode()
    original = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(SAVED / "network.onnx")])
    decrypted.compare_weights(original, False, 1e-9)
    assert str(decrypted) == str(original)
    assert numpy.abs(numpy.asarray(decrypted.predict([x])).reshape(expected.shape) - expected).max() < 1e-9
    moves = perturbed_copy(SAVED / "network.onnx", tmp_path / "moved.onnx")
    found = weight_mean_squares(decrypted, tmp_path / "moved.onnx", capfd)
    assert found == pytest.approx([moves[n] for n in ("w1", "b1", "w2", "b2", "w3")], rel=1e-4)


def exported(net, shape):
    """A torch network, net(torch, square) of a square module, made into an ONNX file the README's
    way (a dynamic batch axis) from an input of the given shape; returns a function writing it to a
    path (the case is skipped without torch)."""
    def write(path):
        torch = pytest.importorskip("torch")

        class Square(torch.nn.Module):
            def forward(self, x):
                return x * x

        torch.manual_seed(0)
        torch.onnx.export(net(torch, Square()).eval(), torch.zeros(shape), str(path), input_names=["input"],
                          dynamic_axes={"input": {0: "batch"}})
    return write


def fixture(name):
    return lambda path: path.write_bytes((NN_FIXTURES / f"{name}.onnx").read_bytes())


# Networks whose first fully connected layer follows a flatten (or a reshape or view): of an image
# [batch, channels, rows, columns], whose weights are packed along the image's rows, columns and
# channels, and of inputs of 2, 3 and 5 dims.
FLATTENED = {
    "flatten of an image": exported(lambda torch, square: torch.nn.Sequential(
        torch.nn.Flatten(), torch.nn.Linear(64, 6), square, torch.nn.Linear(6, 3)), (1, 1, 8, 8)),
    "pool and flatten of an image": exported(lambda torch, square: torch.nn.Sequential(
        torch.nn.AvgPool2d(2), torch.nn.Flatten(), torch.nn.Linear(8, 6), square, torch.nn.Linear(6, 3)),
        (1, 2, 4, 4)),
    "flatten_mlp": fixture("flatten_mlp"),
    **{f"input_{kind}_{opset}_{batch}": fixture(f"input_{kind}_{opset}_{batch}")
       for kind in ("flatten", "reshape", "view", "viewn") for opset in (11, 13, 17) for batch in ("dyn", "fixed")},
    **{f"input_{kind}_{order}d": fixture(f"input_{kind}_{order}d") for kind in ("flatten", "view") for order in (2, 3, 5)},
}


def input_shape(path):
    """The input's shape in the ONNX file, 3 samples for a dynamic batch."""
    dims = onnx.load(str(path)).graph.input[0].type.tensor_type.shape.dim
    return tuple(d.dim_value if d.HasField("dim_value") else 3 for d in dims)


def onnx_outputs(path, x):
    """The outputs of a network of average pools, flattens, reshapes, Gemms and squares in numpy,
    from the ONNX file's weights (the nodes that compute a view's shape are passed over: every
    reshape keeps the batch and flattens the rest)."""
    model = onnx.load(str(path))
    values = {t.name: numpy_helper.to_array(t).astype(numpy.float64) for t in model.graph.initializer}
    values["input"] = x
    for node in model.graph.node:
        a = {attr.name: helper.get_attribute_value(attr) for attr in node.attribute}
        ins = [values.get(i) for i in node.input]
        if node.op_type in ("Shape", "Gather", "Unsqueeze", "Concat"):
            continue
        if node.op_type == "Constant":
            out = numpy_helper.to_array(a["value"])
        elif node.op_type == "Pad":
            pads = ins[1].reshape(2, -1).T
            out = numpy.pad(ins[0], pads)
        elif node.op_type in ("Flatten", "Reshape"):
            out = ins[0].reshape(len(ins[0]), -1)
        elif node.op_type == "AveragePool":
            k = a["kernel_shape"]
            n, c, h, w = ins[0].shape
            out = ins[0].reshape(n, c, h // k[0], k[0], w // k[1], k[1]).mean(axis=(3, 5))
        elif node.op_type == "Gemm":
            out = ins[0] @ (ins[1].T if a.get("transB") else ins[1]) + (ins[2] if len(ins) > 2 else 0)
        elif node.op_type == "Mul":
            out = ins[0] * ins[1]
        else:
            raise NotImplementedError(node.op_type)
        values[node.output[0]] = out
    return values[model.graph.output[0].name]


def as_compiled(path, out):
    """path's network with each reshape or view of an image into [batch, features] written as the
    Flatten the encrypted network compiles it to (and the nodes that computed its shape dropped),
    written to out."""
    model = onnx.load(str(path))
    nodes = [helper.make_node("Flatten", n.input[:1], n.output, name=n.name, axis=1) if n.op_type == "Reshape" else n
             for n in model.graph.node]
    outputs = {o.name for o in model.graph.output}
    while True:
        used = {i for n in nodes for i in n.input} | outputs
        kept = [n for n in nodes if any(o in used for o in n.output)]
        if len(kept) == len(nodes):
            break
        nodes = kept
    del model.graph.node[:]
    model.graph.node.extend(nodes)
    onnx.save(model, str(out))


def gemm_weight_names(path):
    """The names of the Gemms' weights and biases, in layer order."""
    return [i for n in onnx.load(str(path)).graph.node if n.op_type == "Gemm" for i in n.input[1:]]


def perturbed_floats(path, out):
    """perturbed_copy of path's network that moves only its floating-point initializers (a reshape's
    shape stays as it is)."""
    model = onnx.load(str(path))
    shapes = [t for t in model.graph.initializer if t.data_type not in (TensorProto.FLOAT, TensorProto.DOUBLE)]
    for t in shapes:
        model.graph.initializer.remove(t)
    onnx.save(model, str(out))
    moves = perturbed_copy(out, out)
    model = onnx.load(str(out))
    model.graph.initializer.extend(shapes)
    onnx.save(model, str(out))
    return moves


@pytest.mark.parametrize("how", ["original", "buffer"])
@pytest.mark.parametrize("network", list(FLATTENED))
def test_a_fully_connected_layer_after_a_flatten_decrypts_as_the_onnx_file(network, how, tmp_path, capfd):
    """The first fully connected layer after a flatten of an image holds its weights laid out along
    the image's dims: decrypt_decode gives them back in the ONNX file's order (it refused them). A
    reshape or view that flattens an image runs as a Flatten, yet the decrypted network prints each
    layer as the file has it, as the plain network read from the file does; its weights compare with
    those of both the file's network and the one whose reshapes are written as Flatten nodes."""
    path = tmp_path / "net.onnx"
    FLATTENED[network](path)
    he, model = encrypted_network(path, True)
    decrypted = reloaded(he, model, how, tmp_path).decrypt_decode()

    as_compiled(path, tmp_path / "compiled.onnx")
    original = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)])
    decrypted.compare_weights(original, False, LARGEST_ERROR)
    decrypted.compare_weights(pv.PlainModel.create(pv.PlainModelHyperParams(), [str(tmp_path / "compiled.onnx")]),
                              False, LARGEST_ERROR)
    moves = perturbed_floats(tmp_path / "compiled.onnx", tmp_path / "moved.onnx")
    found = weight_mean_squares(decrypted, tmp_path / "moved.onnx", capfd)
    assert found == pytest.approx([moves[n] for n in gemm_weight_names(path)], rel=1e-4)
    assert str(decrypted) == str(original)
    x = numpy.random.default_rng(4).uniform(-1, 1, input_shape(path))
    expected = onnx_outputs(path, x)
    got = numpy.asarray(decrypted.predict([x])).reshape(expected.shape)
    assert numpy.abs(got - expected).max() < 1e-5, numpy.abs(got - expected).max()
