"""An encrypted network's weights decrypted back into a plain network (decrypt_decode): the network
that was encrypted, and the same network saved and loaded (buffer and file), against the weights of
the ONNX file it came from; the layers whose weights cannot be given back are refused by name."""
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
