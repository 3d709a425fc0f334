"""ONNX networks as torch and the project export them, read right or refused before they cost
anything: a dynamic batch axis whose flatten or view keeps the batch (plain against torch,
encrypted against plain), a first layer that views the input as [batch, features] in any of the
ways torch users write it (compiled and run on the mockup against torch), torch's paddings other
than zero padding and a view folded by the export refused with what to do instead, and a
polynomial-approximation activation that runs encrypted on the range its file declares. Every
network that reads compiles to a profile, or to None with the reasons printed.

The torch fixtures come from tests/fixtures/nn/make_dynamic_batch.py, make_input_views.py and
make_square_stacks.py, the approximation's from make_fixtures.py."""
import re

import numpy
import pytest
from onnx import TensorProto, helper, numpy_helper

import pyorvane as pv
from conftest import MOCKUP, NN_FIXTURES as FIXTURES, SEAL, encrypted_network_prediction, nn_fixture_tensor, seal_only
from predict_flow import encrypted_inputs, encrypted_on_profile, predicted

pytestmark = pytest.mark.usefixtures("cost_file")


def plain_network(name):
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [str(FIXTURES / f"{name}.onnx")])


DYNAMIC = ["view_batch", "flatten2_batch", "reshape_batch"]


@pytest.mark.parametrize("name", DYNAMIC)
def test_dynamic_batch_axis_equals_torch(name):
    """Exported with a batch of 2, predicted on a batch of 3."""
    plain = plain_network(name)
    x, y = nn_fixture_tensor(f"{name}_input.pb"), nn_fixture_tensor(f"{name}_output.pb")
    assert x.shape[0] == 3
    (out,) = plain.predict([x])
    assert out.shape == y.shape
    assert numpy.abs(out - y).max() < 1e-12


# The reshape of reshape_batch reads as view_batch's does: encrypted, the view and the flatten.
ENCRYPTED_ROWS = [("view_batch", "mockup"), pytest.param("view_batch", "seal", marks=seal_only),
                  ("flatten2_batch", "mockup")]


@pytest.mark.parametrize("name, backend", ENCRYPTED_ROWS)
def test_dynamic_batch_axis_encrypted_equals_plain(name, backend):
    plain = plain_network(name)
    x = nn_fixture_tensor(f"{name}_input.pb")
    (expected,) = plain.predict([x])
    out = encrypted_network_prediction(plain, x, backend)
    assert out.shape == expected.shape
    # Outputs of magnitude about 1: the mockup computes in doubles, the insecure ring adds CKKS noise.
    assert numpy.abs(out - expected).max() < (1e-9 if backend == "mockup" else 1e-3)


def test_torch_zero_padding_is_refused_with_what_to_do():
    with pytest.raises(RuntimeError) as err:
        plain_network("zero_pad")
    # The network alone reads ONNX: its reason is the answer.
    assert str(err.value) == (
        f"{FIXTURES / 'zero_pad.onnx'}: Neural network architecture "
        "initialization from ONNX failed: Neural network initialization from ONNX encountered the following currently-unsupported "
        "operator type(s): ConstantOfShape: ConstantOfShape computes the pads of a zero padding as torch exports nn.ZeroPad2d and "
        "F.pad, which is not supported: pad in the layer that follows instead (AvgPool2d(..., padding=p) or "
        "Conv2d(..., padding=p))")


@pytest.mark.parametrize("name", ["polyapprox_float", "polyapprox_int"])
def test_polynomial_approximation_runs_encrypted_on_its_declared_range(name):
    """ReLU by roots on the range the file declares (7.5 and 10), encrypted as in the clear."""
    plain = plain_network(name)
    x = numpy.linspace(-3.5, 3.5, 8).reshape(2, 4)
    (expected,) = plain.predict([x])
    # The approximation is close to ReLU of 2x on the range.
    assert numpy.abs(expected - numpy.maximum(2 * x, 0)).max() < 0.3
    out = encrypted_network_prediction(plain, x, "mockup")
    assert numpy.abs(out - expected).max() < 1e-9


# The first layer of an MLP on images [N, 1, 6, 6] written as torch users write it, at three opsets,
# with a dynamic batch axis or the example's fixed batch of 1: every file is the same network.
INPUT_VIEWS = [f"input_{kind}_{opset}_{batch}" for kind in ("view", "viewn", "reshape", "flatten")
               for opset in (11, 13, 17) for batch in ("dyn", "fixed")]


@pytest.mark.parametrize("name", INPUT_VIEWS)
def test_a_view_of_the_input_compiles_and_predicts_as_torch(name):
    """x.view(x.size(0), -1), x.view(-1, 36), torch.reshape(x, (x.shape[0], -1)) and
    torch.flatten(x, 1) compile (a profile, not a refusal) and predict 3 images as torch did."""
    plain = plain_network(name)
    x, y = nn_fixture_tensor("input_views_input.pb"), nn_fixture_tensor("input_views_output.pb")
    (out,) = plain.predict([x])
    assert numpy.abs(out - y).max() < 1e-12
    # The mockup computes in doubles: any element out of place would show at the scale of the outputs.
    assert numpy.abs(encrypted_network_prediction(plain, x, "mockup") - y).max() < 1e-6


@pytest.mark.parametrize("kind", ["view", "flatten"])
@pytest.mark.parametrize("order", [2, 3, 5])
def test_a_view_of_an_input_of_any_order_compiles_and_predicts_as_torch(kind, order):
    """The view and torch.flatten(x, 1) of inputs [N, 8], [N, 4, 6] and [N, 2, 1, 3, 3]."""
    plain = plain_network(f"input_{kind}_{order}d")
    x = nn_fixture_tensor(f"input_views_{order}d_input.pb")
    y = nn_fixture_tensor(f"input_views_{order}d_output.pb")
    (out,) = plain.predict([x])
    assert numpy.abs(out - y).max() < 1e-12
    assert numpy.abs(encrypted_network_prediction(plain, x, "mockup") - y).max() < 1e-6


def layer_lines(model):
    """The lines of a network's printout that show its layers."""
    return [line for line in str(model).splitlines() if ": [" in line]


# (the first layer as the file has it, the network): the view, the reshape and the flatten of an image
# before a fully connected layer; the first two run encrypted as a flatten.
DECRYPTED_VIEW_ROWS = [("Reshape (/Reshape)", "input_view_13_dyn"), ("Reshape (/Reshape)", "input_reshape_17_fixed"),
                       ("Flatten (/Flatten)", "input_flatten_13_dyn")]


@pytest.mark.parametrize("first, name", DECRYPTED_VIEW_ROWS, ids=[r[1] for r in DECRYPTED_VIEW_ROWS])
def test_a_network_decrypted_shows_its_view_as_the_file_does_and_compares_its_weights(first, name):
    """A reshape of an image ran encrypted as a flatten, and the network decrypted from it printed a
    "Flatten" the file does not hold; compare_weights against the plain network then stopped on an
    internal assertion. Decrypted (also after a save and a load), the network shows the file's layer
    and compares its weights with the plain network's, both ways."""
    plain = plain_network(name)
    x = nn_fixture_tensor("input_views_input.pb")
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.optimize_for_batch_size(len(x))
    profile = pv.HeModel.compile(plain, req)
    profile.set_not_secure_mockup()
    model, he = encrypted_on_profile(plain, profile)
    for decrypted in (model.decrypt_decode(), pv.load_he_model(he, model.save_to_buffer()).decrypt_decode()):
        assert layer_lines(decrypted) == layer_lines(plain)
        assert layer_lines(decrypted)[0].startswith(first + ": [batch,1,6,6] -> [batch,36]")
        decrypted.compare_weights(plain, False, 1e-9)
        plain.compare_weights(decrypted, False, 1e-9)
        (out,) = decrypted.predict([x])
        assert numpy.abs(out - nn_fixture_tensor("input_views_output.pb")).max() < 1e-12


# (the network, its input's shape): an ONNX Flatten of data that is not an image runs as a reshape.
FLATTENS_OF_DATA = [("input_flatten_2d", "[batch,8] -> [batch,8]"), ("input_flatten_3d", "[batch,4,6] -> [batch,24]")]


@pytest.mark.parametrize("name, shapes", FLATTENS_OF_DATA, ids=[r[0] for r in FLATTENS_OF_DATA])
def test_a_flatten_of_data_prints_as_the_files_flatten_everywhere(name, shapes):
    """A Flatten of data that is not an image runs as a reshape and printed "Reshape (/Flatten)" in
    the plain network, while a reshape of an image runs as a flatten: every network, read, decrypted
    or decrypted after a save and a load, now names a layer as its ONNX node."""
    plain = plain_network(name)
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.optimize_for_batch_size(2)
    profile = pv.HeModel.compile(plain, req)
    profile.set_not_secure_mockup()
    model, he = encrypted_on_profile(plain, profile)
    for network in (plain, model.decrypt_decode(), pv.load_he_model(he, model.save_to_buffer()).decrypt_decode()):
        assert layer_lines(network)[0] == "Flatten (/Flatten): " + shapes
        network.compare_weights(plain, False, 1e-9)


# (case, the other model, the words of the refusal): a network of another architecture has no weights that
# correspond to input_view_3d's, and is refused naming what differs, before anything is compared.
OTHER_ARCHITECTURE_ROWS = [
    ("fewer layers", lambda: plain_network("mlp_square"), "this network has 4 layers and the other 3"),
    ("another layer kind", lambda: plain_network("input_flatten_13_dyn"),
     "layer 1 is Reshape (/Reshape) in this network and Flatten (/Flatten) in the other"),
    ("other weight shapes", lambda: plain_network("input_view_13_dyn"),
     "layer 2 is Fully_Connected (/fc1/Gemm) in this network and Fully_Connected (/fc1/Gemm) in the other, its "
     "weight tensor #0 of shape [24, 5] in this network and [36, 5] in the other"),
    ("another model kind", lambda: pv.PlainModel.create(
        pv.PlainModelHyperParams(), [str(FIXTURES.parent / "classical" / "logistic_regression" / "linear_regression.json")]),
     "the other model is a logistic-regression model, not a neural-network model"),
]


@pytest.mark.parametrize("case, other, words", OTHER_ARCHITECTURE_ROWS, ids=[r[0] for r in OTHER_ARCHITECTURE_ROWS])
def test_compare_weights_refuses_a_network_of_another_architecture_naming_what_differs(case, other, words, capfd):
    with pytest.raises(ValueError) as err:
        plain_network("input_view_3d").compare_weights(other(), True, 1e-9)
    text = str(err.value)
    assert text.startswith("PlainModel.compare_weights: " + words), text
    assert "Assertion" not in text and ".cpp" not in text and "NeuralNetPlain" not in text, text
    assert capfd.readouterr().out == ""


def onnx_networks_that_read():
    """Every ONNX file of the network fixtures and of the encrypted CNN example that reads, but the
    views of the input, which the tables above compile."""
    files = sorted(FIXTURES.glob("*.onnx")) + sorted((FIXTURES.parents[2] / "examples" / "encrypted_cnn").glob("*.onnx"))
    res = []
    for f in files:
        if f.name.startswith("input_"):
            continue
        try:
            pv.PlainModel.create(pv.PlainModelHyperParams(), [str(f)])
        except RuntimeError:
            continue
        res.append(f)
    return res


def test_every_network_that_reads_compiles_to_a_profile_or_none_with_its_reasons(capfd):
    files = onnx_networks_that_read()
    assert len(files) > 30
    refused = []
    for f in files:
        plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(f)])
        req = pv.HeRunRequirements()
        req.set_he_context_options([SEAL])
        req.set_not_secure()
        req.set_fixed_num_slots(1024)
        profile = pv.HeModel.compile(plain, req)
        printed = capfd.readouterr().out
        if profile is None:
            assert "Printing representative reasons for not finding a feasible HE profile:" in printed, f.name
            refused.append(f.name)
    # The twelve-block example network and the eight blocks of squares are too deep for any such context.
    assert len(refused) == 2 and "square_stack_8.onnx" in refused, refused


TORCH_PADDING_TAIL = ("which is not supported: only padding with zeros is; train the network with zero padding in the "
                      "layer that follows (AvgPool2d(..., padding=p) or Conv2d(..., padding=p)) instead")
NON_ZERO_PAD_ADVICE = ("pad(x, v) equals pad(x - v, 0) + v: pad x - v with zeros in the layer that follows "
                       "(AvgPool2d(..., padding=p) or Conv2d(..., padding=p)) and add v's share to its output (v for "
                       "AvgPool2d, v times the sum of each filter's weights for Conv2d)")
UNSUPPORTED = ("Neural network initialization from ONNX encountered the following currently-unsupported operator "
               "type(s): ConstantOfShape: ConstantOfShape computes the pads of a padding as torch exports ")
REFUSED_EXPORTS = [
    ("pad_constant", UNSUPPORTED + "nn.ConstantPad2d and F.pad(..., value=v): node /pad/Pad pads with the constant "
     "value 0.500000, which is not supported: only padding with the constant 0 is; " + NON_ZERO_PAD_ADVICE),
    ("pad_reflect", UNSUPPORTED + "nn.ReflectionPad2d, nn.ReplicationPad2d and F.pad(..., mode=...): node /pad/Pad "
     "pads in mode reflect, " + TORCH_PADDING_TAIL),
    ("pad_replicate", UNSUPPORTED + "nn.ReflectionPad2d, nn.ReplicationPad2d and F.pad(..., mode=...): node "
     "/pad/Pad pads in mode edge, " + TORCH_PADDING_TAIL),
    ("pad_circular", "Node /pad/Concat of type Concat puts slices of input on both sides of it along axis 2, as "
     "torch exports circular padding (F.pad(..., mode=\"circular\") or Conv2d(..., padding_mode=\"circular\")): "
     "padding in mode circular is not supported, only padding with zeros is: train the network with zero padding "
     "in the layer that follows (AvgPool2d(..., padding=p) or Conv2d(..., padding=p)) instead"),
    # torch.onnx.export(net, x, "m.onnx", dynamic_axes={"input": {0: "batch"}}) without input_names.
    ("folded_view", "Cannot reshape into shape [1,-1]. The shape has batch size of 1 while the batch size of the "
     "model input is symbolic. The batch size must not be manipulated. torch writes the batch size of its example "
     "input into such a shape when dynamic_axes names an input that the export does not create: export with "
     "input_names matching the keys of dynamic_axes (input_names=[\"input\"], dynamic_axes={\"input\": {0: "
     "\"batch\"}}), or without dynamic_axes for a fixed batch"),
]


@pytest.mark.parametrize("name, message", REFUSED_EXPORTS, ids=[r[0] for r in REFUSED_EXPORTS])
def test_torch_exports_that_cannot_run_are_refused_with_what_to_do(name, message):
    with pytest.raises(RuntimeError) as err:
        plain_network(name)
    assert str(err.value) == (
        f"{FIXTURES / (name + '.onnx')}: Neural network architecture "
        f"initialization from ONNX failed: {message}")


def test_a_nan_literal_in_a_json_architecture_names_the_file_the_line_and_a_number(tmp_path):
    """Python's json.dump writes NaN for a float nan, which is no JSON value."""
    lines = (FIXTURES / "seq_cnn.json").read_text().splitlines()
    line = next(i for i, text in enumerate(lines) if '"filters"' in text)
    lines[line] = lines[line].split(":")[0] + ": NaN,"
    arch = tmp_path / "arch.json"
    arch.write_text("\n".join(lines))
    with pytest.raises(RuntimeError) as err:
        pv.PlainModel.create(pv.PlainModelHyperParams(), [str(arch), str(FIXTURES / "seq_cnn.h5")])
    assert str(err.value).splitlines()[-1] == (
        f"Neural network architecture initialization from JSON failed: {arch}({line + 1}): NaN is not a JSON value: "
        "write a finite JSON number in its place (Python's json.dump writes NaN for a float that is not finite)")


def test_compiling_for_the_mockup_says_which_context_to_compile_for():
    plain = plain_network("input_view_13_dyn")
    req = pv.HeRunRequirements()
    req.set_he_context_options([MOCKUP])
    req.set_not_secure()
    with pytest.raises(ValueError) as err:
        pv.HeModel.compile(plain, req)
    assert str(err.value) == (
        "The HE context option Mockup_Mockup cannot be compiled for (the Mockup_Mockup backend has no slot counts "
        "to search): compile with the context option \"SEAL_CKKS\" (with "
        "set_not_secure() for a quick trial); the profile it finds runs on the mockup after set_not_secure_mockup()")


def deep_mlp(layers, width=4):
    """A fully-connected network as torch exports nn.Linear followed by x * x, layers times: each
    block consumes three levels."""
    rng = numpy.random.default_rng(1)
    nodes, weights, prev = [], [], "x"
    for i in range(layers):
        weights += [numpy_helper.from_array(rng.uniform(-0.5, 0.5, (width, width)), f"w{i}"),
                    numpy_helper.from_array(numpy.zeros(width), f"b{i}")]
        nodes.append(helper.make_node("Gemm", [prev, f"w{i}", f"b{i}"], [f"g{i}"], transB=1))
        prev = "y" if i == layers - 1 else f"a{i}"
        nodes.append(helper.make_node("Mul", [f"g{i}", f"g{i}"], [prev]))
    graph = helper.make_graph(nodes, "deep", [helper.make_tensor_value_info("x", TensorProto.DOUBLE, [1, width])],
                              [helper.make_tensor_value_info("y", TensorProto.DOUBLE, None)], weights)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


DEEP_RING = "(with 16384 slots, security level 128, fractional precision 36 and integer precision 10)"
# (blocks, what the summary says of the levels): a network deeper than the simulation followed to
# its end (more than 50 levels) had no summary, only reasons without its depth; one deeper than the
# simulation follows (89 levels) read "uses at least 89", a figure every such network was given as if
# measured.
DEEP_MLPS = [(16, "uses 48 multiplication levels"), (20, "uses 60 multiplication levels"),
             (24, "uses 72 multiplication levels"),
             (40, "needs 89 or more multiplication levels (compile stops following its run at 89)")]


def deep_mlp_layer_advice(blocks):
    """What the summary says of deep_mlp's layers on the deepest ring (21 levels): each Gemm costs
    one level and each square two; 7 blocks fit. Of a run the simulation stopped it says nothing."""
    if blocks == 40:
        return ""
    return (f" Its {2 * blocks} layers use {3 * blocks} levels: {blocks} Fully_Connected layers 1 level each, "
            f"{blocks} activations (Polynomial) 2 levels each. The 21 levels hold its first 14 (layers 1 to 14, 7 "
            "activations); layer 15 (Fully_Connected) would end at level 22. To fit, keep at most 7 of its "
            f"{blocks} activations: drop {blocks - 7}, each with the layers between it and the activation before "
            "(3 levels a block), and the network uses at most 21 levels.")


@pytest.mark.parametrize("layers, levels", DEEP_MLPS, ids=[str(r[0]) for r in DEEP_MLPS])
def test_a_network_too_deep_for_any_ring_is_summed_up_after_the_opening(capfd, layers, levels):
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [deep_mlp(layers)], ["deep.onnx"])
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_security_level(128)
    assert pv.HeModel.compile(plain, req) is None
    lines = capfd.readouterr().out.splitlines()
    start = lines.index("Couldn't find any feasible HE profile. Consider using a different library, relaxing your "
                        "security and precision requirements and/or simplifying your model.")
    assert lines[start + 1] == (
        f"The model {levels}, while the deepest ring searched {DEEP_RING} holds 21, and "
        "SEAL_CKKS does not bootstrap. Make the model shallower (at most 21 levels: fewer layers, or activations of "
        "lower degree)." + deep_mlp_layer_advice(layers))


def square_stack(blocks):
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [str(FIXTURES / f"square_stack_{blocks}.onnx")])


def square_stack_requirements(slots):
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    if slots is None:
        req.set_security_level(128)
    else:
        req.set_not_secure()
        req.set_fixed_num_slots(slots)
    return req


# (blocks of Linear and x * x, fixed slots (None: 128-bit, free), the levels the deepest ring holds,
# the leading layers that fit there, the activations the advice keeps): a network deeper than every
# ring was refused with its levels only ("at most 21 levels: fewer layers, ..."), which left the
# user to find how many of the layers they wrote that is.
SQUARE_STACKS = [(8, None, 21, 14, 6), (7, None, 21, 14, 6), (8, 4096, 24, 16, 7)]


@seal_only
@pytest.mark.parametrize("blocks, slots, held, fit, keep", SQUARE_STACKS,
                         ids=[f"{r[0]}_blocks_{r[1] or 'secure'}" for r in SQUARE_STACKS])
def test_a_network_too_deep_names_its_layers_and_the_activations_that_fit(capfd, blocks, slots, held, fit, keep):
    """torch's Sequential of Linear(8, 8) and a square, blocks times, then Linear(8, 3): each linear
    layer costs a level and each square two. The advice, applied once (keep activations, each with
    the linear layer before it), compiles on the same requirements."""
    assert pv.HeModel.compile(square_stack(blocks), square_stack_requirements(slots)) is None
    summary = next(line for line in capfd.readouterr().out.splitlines() if line.startswith("The model uses"))
    levels = 3 * blocks + 1
    dropped = blocks - keep
    assert summary.startswith(f"The model uses {levels} multiplication levels, while the deepest ring searched ")
    assert summary.endswith(
        f"Its {2 * blocks + 1} layers use {levels} levels: {blocks + 1} Fully_Connected layers 1 level each, {blocks} "
        f"activations (Polynomial) 2 levels each. The {held} levels hold its first {fit} (layers 1 to {fit}, "
        f"{fit // 2} activations); layer {fit + 1} (Fully_Connected /{fit}/Gemm) would end at level {held + 1}. To "
        f"fit, keep at most {keep} of its {blocks} activations: drop {dropped}"
        f"{' with' if dropped == 1 else ', each with'} the layers between it and the activation before (3 "
        f"levels{'' if dropped == 1 else ' a block'}), and the network uses at most {3 * keep + 1} levels.")
    assert pv.HeModel.compile(square_stack(keep), square_stack_requirements(slots)) is not None


def fixed_slots_requirements(slots, security):
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    if security is None:
        req.set_not_secure()
    else:
        req.set_security_level(security)
    req.set_fixed_num_slots(slots)
    return req


# (blocks, fixed slots, security (None: insecure), the slot count the summary names, None where
# none holds the levels): a fixed slot count's summary said "or allow more slots
# (set_fixed_num_slots)" whatever the larger rings hold, where on the insecure rings 8192 slots and
# more hold 24 levels as 4096 do; a model that a larger ring does hold was summed up by the depth of
# its deeper layouts only, without the slot count that holds the shallower ones.
SLOT_FIXES = [(8, 4096, None, None), (8, 8192, 128, None), (6, 8192, 128, 16384)]


@seal_only
@pytest.mark.parametrize("blocks, slots, security, more", SLOT_FIXES,
                         ids=[f"{r[0]}_blocks_{r[1]}_{r[2] or 'insecure'}" for r in SLOT_FIXES])
def test_a_fixed_slot_count_too_small_for_the_network_names_the_one_that_holds_it(capfd, blocks, slots, security,
                                                                                   more):
    """The summary names more slots only where a larger ring holds the levels, and then the fewest
    that do. Every slot count the summary or the reasons name, with the precision named with it,
    applied once, compiles."""
    assert pv.HeModel.compile(square_stack(blocks), fixed_slots_requirements(slots, security)) is None
    out = capfd.readouterr().out
    summary = next(line for line in out.splitlines() if line.startswith("The model uses"))
    if more is None:
        assert "slots" not in summary.split("does not bootstrap.")[1], summary
    else:
        assert f"or allow more slots: call set_fixed_num_slots({more}) (a ring of {more} slots holds " in summary
    named = set(re.findall(r"call (?:HeRunRequirements\.set_fractional_part_precision\((\d+)\) and )?"
                           r"set_fixed_num_slots\((\d+)\)", out))
    if more is not None:
        assert ("", str(more)) in named, out
    for fractional, named_slots in named:
        req = fixed_slots_requirements(int(named_slots), security)
        if fractional:
            req.set_fractional_part_precision(int(fractional))
        assert pv.HeModel.compile(square_stack(blocks), req) is not None, (fractional, named_slots)


def linear_with_bias(bias, tmp_path, divided_by=1):
    """nn.Linear(8, 3) as torch exports it, its first output's bias set to bias, weights and bias
    divided by divided_by: the plain model and 16 samples."""
    rng = numpy.random.default_rng(2)
    b = rng.uniform(-0.3, 0.3, 3)
    b[0] = bias
    w = rng.uniform(-0.3, 0.3, (3, 8))
    weights = [numpy_helper.from_array(w / divided_by, "w"), numpy_helper.from_array(b / divided_by, "b")]
    graph = helper.make_graph([helper.make_node("Gemm", ["x", "w", "b"], ["y"], name="/fc/Gemm", transB=1)], "linear",
                              [helper.make_tensor_value_info("x", TensorProto.DOUBLE, ["batch", 8])],
                              [helper.make_tensor_value_info("y", TensorProto.DOUBLE, None)], weights)
    path = tmp_path / "linear.onnx"
    path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)]), rng.uniform(-1, 1, (16, 8))


def bias_requirements(batch):
    """The README's 128-bit run requirements for a batch of batch samples."""
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.optimize_for_batch_size(batch)
    return req


def bias_outputs(plain, profile, x):
    """plain encrypted under a context of profile, predicting x: the decrypted outputs."""
    model, he = encrypted_on_profile(plain, profile)
    encoder = pv.ModelIoEncoder(model)
    return numpy.asarray(predicted(model, encoder, encrypted_inputs(he, encoder, [x])))


def apply_named_precisions(out, x):
    """The requirements of bias_requirements with the precisions out names applied."""
    named = re.search(r"call HeRunRequirements\.set_integer_part_precision\((\d+)\)(?: and "
                      r"set_fractional_part_precision\((\d+)\) together)? \((2\^\d+|[\d.]+) holds it\)", out)
    assert named, out
    req = bias_requirements(len(x))
    req.set_integer_part_precision(int(named.group(1)))
    if named.group(2):
        req.set_fractional_part_precision(int(named.group(2)))
    return req


@seal_only
def test_a_bias_beyond_the_integer_range_is_refused_naming_the_layer_and_a_precision_that_holds_it(tmp_path, capfd):
    """A last layer's bias of 520, beyond the 512 the default integer_part_precision holds at chain
    index 0, passed compile and encode_encrypt failed in the encoder with "scale the values down",
    naming neither the layer nor a precision. Compile now refuses the profiles that cannot hold it,
    naming the layer, the bias, the precisions that hold it and the power of ten that brings the layer
    inside; each, applied once, runs and equals the plain model. encode_encrypt on a profile of
    another network of the same layers refuses it alike."""
    plain, x = linear_with_bias(520.0, tmp_path)
    expected = numpy.asarray(plain.predict([x])).reshape(len(x), 3)
    assert numpy.abs(expected[:, 0]).min() > 518
    capfd.readouterr()
    assert pv.HeModel.compile(plain, bias_requirements(len(x))) is None
    out = capfd.readouterr().out
    assert ("The output layer Fully_Connected (/fc/Gemm) has a bias of 520, which reaches 512, the largest value the "
            "context holds at chain index 0") in out, out
    assert "or divide the layer's weights and bias by 1e1 and multiply the network's outputs by 1e1" in out, out
    named = re.search(r"set_integer_part_precision\((\d+)\)", out)
    got = bias_outputs(plain, pv.HeModel.compile(plain, apply_named_precisions(out, x)), x).reshape(expected.shape)
    assert numpy.abs(got - expected).max() < 1e-6 * numpy.abs(expected).max()
    divided, _ = linear_with_bias(520.0, tmp_path, divided_by=10)
    got = bias_outputs(divided, pv.HeModel.compile(divided, bias_requirements(len(x))), x).reshape(expected.shape)
    assert numpy.abs(got * 10 - expected).max() < 1e-6 * numpy.abs(expected).max()

    small, _ = linear_with_bias(0.5, tmp_path)
    profile = pv.HeModel.compile(small, bias_requirements(len(x)))
    plain, _ = linear_with_bias(520.0, tmp_path)
    he = pv.HeModel.create_context(profile)
    with pytest.raises(ValueError) as err:
        plain.get_empty_he_model(he).encode_encrypt(plain, profile)
    text = str(err.value)
    assert text.startswith("HeModel.encode_encrypt: the Fully_Connected (/fc/Gemm) layer's bias holds 520, which "
                           "reaches 512, the largest value the context holds there at the layer's scale"), text
    assert ("To fit, divide the layer's weights and bias by 1e1 and multiply the network's outputs by 1e1, or call "
            "HeRunRequirements.set_integer_part_precision(%s)" % named.group(1)) in text, text


def hidden_bias_network(kind, tmp_path):
    """A Gemm /fc1/Gemm of 8 inputs to 4, one of its biases 2000, feeding the output through kind:
    a flatten, an added constant (-1990), the sum with a second Gemm of the input, or a Gemm of
    weights below 3e-4 (which costs a level: fc1 then ends above chain index 0). Returns the plain
    model, 16 samples and their outputs in numpy."""
    rng = numpy.random.default_rng(2)
    w1, b1 = rng.uniform(-0.3, 0.3, (4, 8)), rng.uniform(-0.3, 0.3, 4)
    b1[1] = 2000.0
    w2, b2 = rng.uniform(-0.3, 0.3, (4, 8)), rng.uniform(-0.3, 0.3, 4)
    const = numpy.full(4, -1990.0)
    x = rng.uniform(-1, 1, (16, 8))
    h = x @ w1.T + b1
    first = helper.make_node("Gemm", ["x", "w1", "b1"], ["h"], name="/fc1/Gemm", transB=1)
    weights = {"w1": w1, "b1": b1}
    if kind == "flatten":
        nodes, expected = [first, helper.make_node("Flatten", ["h"], ["y"], name="/flat/Flatten", axis=1)], h
    elif kind == "added constant":
        nodes, expected = [first, helper.make_node("Add", ["h", "c"], ["y"], name="/add/Add")], h + const
        weights["c"] = const
    elif kind == "sum of two":
        nodes = [first, helper.make_node("Gemm", ["x", "w2", "b2"], ["g"], name="/fc2/Gemm", transB=1),
                 helper.make_node("Add", ["h", "g"], ["y"], name="/add/Add")]
        expected = h + x @ w2.T + b2
        weights |= {"w2": w2, "b2": b2}
    else:
        w2 = w2[:, :4] * 1e-3
        nodes = [first, helper.make_node("Gemm", ["h", "w2", "b2"], ["y"], name="/fc2/Gemm", transB=1)]
        expected = h @ w2.T + b2
        weights |= {"w2": w2, "b2": b2}
    graph = helper.make_graph(nodes, "hidden", [helper.make_tensor_value_info("x", TensorProto.DOUBLE, ["batch", 8])],
                              [helper.make_tensor_value_info("y", TensorProto.DOUBLE, None)],
                              [numpy_helper.from_array(v, k) for k, v in weights.items()])
    path = tmp_path / "hidden.onnx"
    path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)]), x, expected


@seal_only
@pytest.mark.parametrize("kind", ["flatten", "added constant", "sum of two"])
def test_a_hidden_layers_bias_beyond_the_integer_range_is_refused_by_compile(kind, tmp_path, capfd):
    """A layer before the output whose bias of 2000 lands at chain index 0, beyond the 512 the default
    integer_part_precision holds there, passed compile (which judged the output layer alone), and
    encode_encrypt refused the profile compile returned. Compile now refuses the profiles that cannot
    hold it, naming the layer and the precisions that hold it; applied, the network runs and equals
    numpy."""
    plain, x, expected = hidden_bias_network(kind, tmp_path)
    capfd.readouterr()
    assert pv.HeModel.compile(plain, bias_requirements(len(x))) is None
    out = capfd.readouterr().out
    assert ("The layer Fully_Connected (/fc1/Gemm) has a bias of 2000, which reaches 512, the largest value the "
            "context holds at chain index 0") in out, out
    assert "divide the layer's weights" not in out, out
    assert "(2^11 holds it)" in out, out
    got = bias_outputs(plain, pv.HeModel.compile(plain, apply_named_precisions(out, x)), x).reshape(expected.shape)
    assert numpy.abs(got - expected).max() < 1e-6 * numpy.abs(expected).max()


@seal_only
def test_a_hidden_layers_bias_above_chain_index_0_is_accepted(tmp_path):
    """The bias of 2000 of a layer a product follows ends above chain index 0, where the room is
    2^(p - 1 + f): compile returns the default profile and the network equals numpy."""
    plain, x, expected = hidden_bias_network("product", tmp_path)
    got = bias_outputs(plain, pv.HeModel.compile(plain, bias_requirements(len(x))), x).reshape(expected.shape)
    assert numpy.abs(got - expected).max() < 1e-6 * numpy.abs(expected).max()


def added_constant_network(kind, constant, tmp_path):
    """A Gemm /fc/Gemm of 8 inputs to 4 (weights and bias below 0.3), then node kind combining its
    output with a constant initializer c: "add" x + c, "sub" x - c, "sub from" c - x, "add, flatten"
    x + c then a flatten. One of c's entries is constant. Returns the plain model, 16 samples and
    their outputs in numpy."""
    rng = numpy.random.default_rng(3)
    w, b = rng.uniform(-0.3, 0.3, (4, 8)), rng.uniform(-0.3, 0.3, 4)
    c = rng.uniform(-0.3, 0.3, 4)
    c[2] = constant
    x = rng.uniform(-1, 1, (16, 8))
    h = x @ w.T + b
    op, inputs, expected = {"add": ("Add", ["h", "c"], h + c), "sub": ("Sub", ["h", "c"], h - c),
                            "sub from": ("Sub", ["c", "h"], c - h), "add, flatten": ("Add", ["h", "c"], h + c)}[kind]
    last = "y" if kind != "add, flatten" else "s"
    nodes = [helper.make_node("Gemm", ["x", "w", "b"], ["h"], name="/fc/Gemm", transB=1),
             helper.make_node(op, inputs, [last], name="/%s/%s" % (op.lower(), op))]
    if kind == "add, flatten":
        nodes.append(helper.make_node("Flatten", ["s"], ["y"], name="/flat/Flatten", axis=1))
    graph = helper.make_graph(nodes, "constant", [helper.make_tensor_value_info("x", TensorProto.DOUBLE, ["batch", 8])],
                              [helper.make_tensor_value_info("y", TensorProto.DOUBLE, None)],
                              [numpy_helper.from_array(v, k) for k, v in {"w": w, "b": b, "c": c}.items()])
    path = tmp_path / "constant.onnx"
    path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)]), x, expected


@seal_only
@pytest.mark.parametrize("kind, layer, what", [("add", "Add_Unary (/add/Add)", "added constant"),
                                               ("sub", "Sub_Unary (/sub/Sub)", "subtracted constant"),
                                               ("sub from", "Sub_Unary (/sub/Sub)", "constant"),
                                               ("add, flatten", "Add_Unary (/add/Add)", "added constant")])
def test_a_constant_beyond_the_integer_range_is_refused_as_a_bias(kind, layer, what, tmp_path, capfd):
    """A constant of 2000 added to (or subtracted from, or by) a layer's output that ends at chain
    index 0 reaches the 512 the default integer_part_precision holds there whatever the inputs.
    Compile accepted the profile and encode_encrypt failed with a RuntimeError "encoded values are
    too large ... scale the values down", naming no precision. Compile now refuses it as it refuses
    a bias, naming the layer, the constant and the precisions that hold it; applied, the network
    runs and equals numpy. encode_encrypt on a profile of the same network with a small constant
    refuses it alike, with a ValueError."""
    plain, x, expected = added_constant_network(kind, 2000.0, tmp_path)
    capfd.readouterr()
    assert pv.HeModel.compile(plain, bias_requirements(len(x))) is None
    out = capfd.readouterr().out
    assert ("The %s %s has %s %s of 2000, which reaches 512, the largest value the context holds at chain index 0"
            % ("layer" if kind == "add, flatten" else "output layer", layer, "an" if what[0] == "a" else "a",
               what)) in out, out
    assert "divide the layer's weights" not in out, out
    assert "(2^11 holds it)" in out, out
    named = re.search(r"set_integer_part_precision\((\d+)\)", out)
    got = bias_outputs(plain, pv.HeModel.compile(plain, apply_named_precisions(out, x)), x).reshape(expected.shape)
    assert numpy.abs(got - expected).max() < 1e-6 * numpy.abs(expected).max()

    small, _, _ = added_constant_network(kind, 0.5, tmp_path)
    profile = pv.HeModel.compile(small, bias_requirements(len(x)))
    plain, _, _ = added_constant_network(kind, 2000.0, tmp_path)
    with pytest.raises(ValueError) as err:
        plain.get_empty_he_model(pv.HeModel.create_context(profile)).encode_encrypt(plain, profile)
    text = str(err.value)
    assert text.startswith("HeModel.encode_encrypt: the %s layer's %s holds 2000, which reaches 512, the largest "
                           "value the context holds there at the layer's scale" % (layer, what)), text
    assert "call HeRunRequirements.set_integer_part_precision(%s)" % named.group(1) in text, text
    assert "divide the layer's weights" not in text, text


def exported_plain(net, x, path):
    """The plain model of the torch network net exported to the ONNX file path for batches of x's
    samples (x's first sample traces it; a batch axis of any size)."""
    torch = pytest.importorskip("torch")
    torch.onnx.export(net, torch.from_numpy(x[:1]), str(path), input_names=["x"], output_names=["y"],
                      dynamic_axes={"x": {0: "batch"}, "y": {0: "batch"}})
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)])


def carried_constant_network(kind, constant, tmp_path):
    """A small torch network of kind whose one large constant (constant) is added at a layer whose
    output a later layer carries without scaling it down, exported to ONNX: "matmul add" x @ w + b as
    the output, "matmul add, flatten" the same then a flatten, "batch norm" Linear, square, Linear,
    BatchNorm1d with the shift as bias[1], "poly" Linear, square, Linear (bias[0]) then + 3, "concat"
    the same Linear concatenated with a square of a second branch, "square plus" Linear, then h * h +
    constant (a polynomial whose constant term it is), "conv, flatten" a Conv2d (bias[0])
    then a flatten, "conv, view" a Conv2d (bias[0]) as the last layer before h.view(h.size(0), -1),
    "conv, mean, flatten" a Conv2d (bias[0]) then h.mean(3) (a mean of 2, scale 2) and a flatten,
    "conv, pool, flatten" a Conv2d then a 2x2 average pool and a flatten, "conv, padded pool,
    flatten" the same with a 3x3 pool padded by 1 (scale 9: the rooms are not powers of two), "conv, pool, flatten,
    linear" the same (a small bias) then a Linear whose bias[0] is constant, "conv, view, add" a Conv2d
    (bias[0]) viewed as a vector plus a buffer whose entry 0 is constant, "conv, view, mean, add" the
    same viewed as h.view(h.size(0), 2, 4) then .mean(2) (scale 4) plus the buffer, "conv, mean, view,
    add" h.mean(3) (scale 2) then the view plus the buffer, "conv, view, times one" the view then
    * 1.0 + 0.0 (a polynomial of the file's /Mul and /Add), "linear, add" a Linear (bias[0]) plus the
    buffer, "linear and conv, concat" a Linear of the flattened input concatenated with a padded
    Conv2d (bias[0]) flattened. Returns the plain model, 16 samples and torch's outputs."""
    torch = pytest.importorskip("torch")
    torch.manual_seed(5)
    nn = torch.nn

    class Square(nn.Module):
        def forward(self, x):
            return x * x

    class View(nn.Module):
        def forward(self, x):
            return x.view(x.size(0), -1)

    class Mean(nn.Module):
        def __init__(self, dim=3, shape=None):
            super().__init__()
            self.dim, self.shape = dim, shape

        def forward(self, x):
            return (x if self.shape is None else x.view(x.size(0), *self.shape)).mean(self.dim)

    class AddFirst(nn.Module):
        def __init__(self, size):
            super().__init__()
            c = torch.zeros(size, dtype=torch.float64)
            c[0] = constant
            self.register_buffer("c", c)

        def forward(self, x):
            return x + self.c

    class TimesOne(nn.Module):
        def forward(self, x):
            return x * 1.0 + 0.0

    class MatMulAdd(nn.Module):
        def __init__(self, flatten):
            super().__init__()
            self.w = nn.Parameter(torch.rand(8, 4) * 0.6 - 0.3)
            b = torch.rand(4) * 0.6 - 0.3
            b[0] = constant
            self.b = nn.Parameter(b)
            self.flatten = flatten

        def forward(self, x):
            y = torch.matmul(x, self.w) + self.b
            return torch.flatten(y, 1) if self.flatten else y

    class Shifted(nn.Module):
        def __init__(self, concat):
            super().__init__()
            self.fc1, self.fc2, self.fc3 = nn.Linear(8, 4), nn.Linear(4, 4), nn.Linear(8, 4)
            with torch.no_grad():
                self.fc2.bias[0] = constant
            self.concat = concat

        def forward(self, x):
            h = self.fc2(self.fc1(x) ** 2)
            if self.concat:
                g = self.fc3(x)
                return torch.cat([h, g * g], dim=1)
            return h + 3.0

    class Joined(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc, self.conv = nn.Linear(16, 4), nn.Conv2d(1, 2, 3, padding=1)
            with torch.no_grad():
                self.fc.weight *= 0.1
                self.conv.weight *= 0.1
                self.conv.bias[0] = constant

        def forward(self, x):
            return torch.cat([self.fc(x.flatten(1)), self.conv(x).flatten(1)], 1)

    class SquarePlus(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(8, 4)

        def forward(self, x):
            h = self.fc(x)
            return h * h + constant

    image = kind.startswith("conv") or kind == "linear and conv, concat"
    if kind.startswith("matmul add"):
        net = MatMulAdd(kind.endswith("flatten"))
    elif kind == "batch norm":
        net = nn.Sequential(nn.Linear(8, 4), Square(), nn.Linear(4, 4), nn.BatchNorm1d(4))
        with torch.no_grad():
            net[3].bias[1] = constant
    elif kind == "square plus":
        net = SquarePlus()
    elif kind in ("poly", "concat"):
        net = Shifted(kind == "concat")
    elif kind == "linear and conv, concat":
        net = Joined()
    elif kind == "linear, add":
        net = nn.Sequential(nn.Linear(8, 4), AddFirst(4))
        with torch.no_grad():
            net[0].bias[0] = constant
    elif kind == "conv, pool, flatten, linear":
        net = nn.Sequential(nn.Conv2d(1, 2, 3), nn.AvgPool2d(2), nn.Flatten(), nn.Linear(2, 3))
        with torch.no_grad():
            net[3].bias[0] = constant
    else:
        conv = nn.Conv2d(1, 2, 3)
        with torch.no_grad():
            conv.bias[0] = constant
        after = {"conv, flatten": [nn.Flatten()], "conv, view": [View()], "conv, mean, flatten": [Mean(), nn.Flatten()],
                 "conv, pool, flatten": [nn.AvgPool2d(2), nn.Flatten()],
                 "conv, padded pool, flatten": [nn.AvgPool2d(3, stride=2, padding=1), nn.Flatten()],
                 "conv, view, add": [View(), AddFirst(8)], "conv, view, mean, add": [Mean(2, (2, 4)), AddFirst(2)],
                 "conv, mean, view, add": [Mean(), View(), AddFirst(4)], "conv, view, times one": [View(), TimesOne()]}[kind]
        net = nn.Sequential(conv, *after)
    net = net.double().eval()
    rng = numpy.random.default_rng(4)
    x = rng.uniform(-1, 1, (16, 1, 4, 4) if image else (16, 8))
    with torch.no_grad():
        expected = net(torch.from_numpy(x)).numpy()
    return exported_plain(net, x, tmp_path / "carried.onnx"), x, expected


@seal_only
@pytest.mark.parametrize("kind, constant, owner, what, reached", [
    ("matmul add", 2000.0, r"\S+ \(/Add\)", "added constant", None),
    ("matmul add, flatten", 2000.0, r"\S+ \(/Add\)", "added constant", None),
    ("batch norm", 2000.0, r"Batch_Norm \(\S+\)", "shift", None),
    ("batch norm", 513.0, r"Batch_Norm \(\S+\)", "shift", None),
    ("batch norm", -600.0, r"Batch_Norm \(\S+\)", "shift", None),
    ("poly", 2000.0, r"Fully_Connected \(/fc2/Gemm\) layer's bias of 2000 and the Polynomial \(/Add\) layer's constant "
                     r"term of 3", None, r"Polynomial \(/Add\)"),
    ("poly", -2000.0, r"Fully_Connected \(/fc2/Gemm\) layer's bias of -2000 and the Polynomial \(/Add\) layer's "
                      r"constant term of 3", None, r"Polynomial \(/Add\)"),
    ("concat", 600.0, r"Fully_Connected \(/fc2/Gemm\)", "bias", r"\S+ \(/Concat\)"),
    ("square plus", 600.0, r"Polynomial \(/Mul, /Add\)", "constant term", None),
    ("conv, flatten", 2000.0, r"Convolution \(\S+\)", "bias", r"Flatten \(\S+\)"),
    ("linear and conv, concat", 1500.0, r"Convolution \(\S+\)", "bias", r"Concat \(/Concat\)"),
    ("conv, view", 600.0, r"Convolution \(\S+\)", "bias", r"Reshape \(/\S*Reshape\)"),
    ("conv, mean, flatten", 300.0, r"Convolution \(\S+\)", "bias", r"Flatten \(/\S*Flatten\)"),
    ("conv, pool, flatten", 2000.0, r"Convolution \(\S+\)", "bias", r"Flatten \(\S+\)"),
    ("conv, pool, flatten", 300.0, r"Convolution \(\S+\)", "bias", r"Flatten \(\S+\)"),
    ("conv, padded pool, flatten", 300.0, r"Convolution \(\S+\)", "bias", r"Flatten \(\S+\)"),
    ("conv, view, times one", 600.0, r"Convolution \(\S+\)", "bias", r"Polynomial \(/\S*Mul, /\S*Add\)"),
    ("conv, view, add", 600.0, r"Convolution \(\S+\) layer's bias of 600 and the Add_Unary \(\S+\) layer's added "
                               r"constant of 600", None, r"Add_Unary \(\S+\)"),
    ("linear, add", 600.0, r"Fully_Connected \(\S+\) layer's bias of 600 and the Add_Unary \(\S+\) layer's added "
                           r"constant of 600", None, r"Add_Unary \(\S+\)"),
    ("conv, view, mean, add", 300.0, r"Convolution \(\S+\) layer's bias of 300 and the Add_Unary \(\S+\) layer's "
                                     r"added constant of 300", None, r"Add_Unary \(\S+\)"),
    ("conv, mean, view, add", 130.0, r"Convolution \(\S+\) layer's bias of 130 and the Add_Unary \(\S+\) layer's "
                                     r"added constant of 130", None, r"Add_Unary \(\S+\)"),
])
def test_a_constant_a_later_layer_carries_beyond_the_integer_range_is_refused_by_compile(
        kind, constant, owner, what, reached, tmp_path, capfd):
    """A bias, added constant or batch normalisation shift beyond the 512 the default
    integer_part_precision holds at chain index 0, at the layer that adds it or at a later layer that
    carries it unscaled (a flatten, an added constant, a concat, an average pool), passed compile, and
    encode_encrypt or the encoder refused the profile it returned. Compile now refuses it, naming the
    layer whose constant it is, the signed constant and the precisions that hold it (a view that
    flattens the network's output named as the file's reshape, a mean followed alike, a
    polynomial's constant term judged as a bias and named by the file's nodes it was made of; the rows
    without what: torch's + 3 after a bias named beside it, as a sum, and a constant that reaches the
    room alone then meets another beyond it, the sum named with the precision that holds both, where
    the constant alone was named with one the sum then exceeded; a bias carried by a flatten and a
    concat named at the concat by both, where they named a layer each); applied once, the network runs and
    equals torch. encode_encrypt on a profile of the same network with a small constant refuses it
    alike, with a ValueError, naming the same precision and the room it gives at the layer's scale
    (it named the room at scale 1)."""
    plain, x, expected = carried_constant_network(kind, constant, tmp_path)
    capfd.readouterr()
    assert pv.HeModel.compile(plain, bias_requirements(len(x))) is None
    out = capfd.readouterr().out
    reaches = "reaches" if reached is None else r"gives -?[\d.]+ at the output of the %s layer, reaching" % reached
    summed = r"the %s add up to -?[\d.]+ at entry 0 of the output of the %s layer, reaching" % (owner, reached)
    pattern = r"The (output )?layer %s has an? %s of %s, which %s" % (owner, what, re.escape("%g" % constant), reaches)
    pattern = (pattern if what else "T" + summed[1:]) + r" [\d.]+, the largest value the context holds at chain index 0"
    assert re.search(pattern, out), (pattern, out)
    held = re.search(r"\((2\^(\d+)|[\d.]+) holds it\)", out)
    given = re.search(r"(gives|add up to) (-?[\d.]+)", out)
    assert (2 ** int(held.group(2)) if held.group(2) else float(held.group(1))) > abs(
        float(given.group(2)) if given else constant), out
    got = bias_outputs(plain, pv.HeModel.compile(plain, apply_named_precisions(out, x)), x).reshape(expected.shape)
    assert numpy.abs(got - expected).max() < 1e-6 * numpy.abs(expected).max()

    small, _, _ = carried_constant_network(kind, 0.5, tmp_path)
    profile = pv.HeModel.compile(small, bias_requirements(len(x)))
    plain, _, _ = carried_constant_network(kind, constant, tmp_path)
    with pytest.raises(ValueError) as err:
        plain.get_empty_he_model(pv.HeModel.create_context(profile)).encode_encrypt(plain, profile)
    pattern = r"the %s layer's %s holds %s, which %s" % (owner, what, re.escape("%g" % constant), reaches if kind != "concat"
                                                         else r"(reaches|gives 600 at the output of the \S+ \(/Concat\) "
                                                              r"layer, reaching)")
    pattern = "HeModel.encode_encrypt: " + (pattern if what else summed) + r" [\d.]+, the largest value the context " \
              r"holds there"
    assert re.match(pattern, str(err.value)), (pattern, str(err.value))
    named = re.search(r"set_integer_part_precision\(\d+\)", out).group(0)
    assert named + " " in str(err.value) and "(%s holds it)" % held.group(1) in str(err.value), (out, str(err.value))


def meeting_constants_network(kind, constant, tmp_path):
    """A small torch network of kind where two constants of constant each meet at one layer's
    output, exported to ONNX: "linear, add" a Linear (bias[0]) plus a vector buffer (entry 0),
    "two branches" the sum of two Linears of the input (each bias[0]), "linear, batch norm" a Linear
    (bias[1]) then a BatchNorm1d (bias[1]), "added twice" a Linear then (h + c) + c with a vector
    buffer c (entry 0), "square plus, add" a Linear then (h * h + constant) + c (a polynomial's
    constant term, then c's entry 0), "mixed signs" a Linear (bias [5/3, -2/3] x constant) plus c
    [0, -4/3 x constant] (the sum at entry 1), "concat, add" the concat of two Linears (each bias[0])
    plus a buffer of 8 (entry 0), which only the first meets. Returns the plain model, 16 samples and torch's outputs."""
    torch = pytest.importorskip("torch")
    torch.manual_seed(6)
    nn = torch.nn

    class Meeting(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc, self.other = nn.Linear(8, 4), nn.Linear(8, 4)
            c = torch.rand(4) * 0.6 - 0.3
            c[0] = constant
            self.register_buffer("c", c)
            with torch.no_grad():
                self.fc.bias[0] = constant if kind not in ("added twice", "square plus, add") else 0.1
                self.other.bias[0] = constant

        def forward(self, x):
            h = self.fc(x)
            if kind in ("linear, add", "mixed signs"):
                return h + self.c
            if kind == "two branches":
                return h + self.other(x)
            if kind == "square plus, add":
                return (h * h + constant) + self.c
            if kind == "concat, add":
                return torch.cat([h, self.other(x)], 1) + torch.cat([self.c, self.c * 0], 0)
            return (h + self.c) + self.c

    if kind == "linear, batch norm":
        net = nn.Sequential(nn.Linear(8, 4), nn.BatchNorm1d(4))
        with torch.no_grad():
            net[0].bias[1] = constant
            net[1].bias[1] = constant
    else:
        net = Meeting()
    if kind == "mixed signs":
        with torch.no_grad():
            net.fc.bias[:2] = torch.tensor([constant * 5 / 3, -constant * 2 / 3])
            net.c[:2] = torch.tensor([0, -constant * 4 / 3])
    net = net.double().eval()
    x = numpy.random.default_rng(7).uniform(-1, 1, (16, 8))
    with torch.no_grad():
        expected = net(torch.from_numpy(x)).numpy()
    return exported_plain(net, x, tmp_path / "meeting.onnx"), x, expected


@seal_only
@pytest.mark.parametrize("kind, owners, reached", [
    ("linear, add", [r"Fully_Connected \(/fc/Gemm\) layer's bias of 300",
                     r"Add_Unary \(/Add\) layer's added constant of 300"], r"entry 0 of the output of the Add_Unary \(/Add\)"),
    ("two branches", [r"Fully_Connected \(/fc/Gemm\) layer's bias of 300",
                      r"Fully_Connected \(/other/Gemm\) layer's bias of 300"], r"entry 0 of the output of the Add_Binary \(/Add\)"),
    ("linear, batch norm", [r"Fully_Connected \(\S+\) layer's bias of 300, which gives 299\.99\d* there",
                            r"Batch_Norm \(\S+\) layer's shift of 300"], r"entry 1 of the output of the Batch_Norm \(\S+\)"),
    ("added twice", [r"Fully_Connected \(/fc/Gemm\) layer's bias of -?[\d.]+",
                     r"Add_Unary \(/Add\) layer's added constant of 300",
                     r"Add_Unary \(/Add_1\) layer's added constant of 300"], r"entry 0 of the output of the Add_Unary \(/Add_1\)"),
    ("square plus, add", [r"Polynomial \(/Mul, /Add\) layer's constant term of 300",
                          r"Add_Unary \(/Add_1\) layer's added constant of 300"],
     r"entry 0 of the output of the Add_Unary \(/Add_1\)"),
    ("mixed signs", [r"Fully_Connected \(/fc/Gemm\) layer's bias of -200", r"Add_Unary \(/Add\) layer's added constant of -400"],
     r"entry 1 of the output of the Add_Unary \(/Add\)"),
    ("concat, add", [r"Fully_Connected \(/fc/Gemm\) layer's bias of 300", r"Add_Unary \(/Add\) layer's added constant of 300"],
     r"entry 0 of the output of the Add_Unary \(/Add\)"),
])
def test_constants_that_fit_alone_and_meet_beyond_the_integer_range_are_refused_by_compile(
        kind, owners, reached, tmp_path, capfd):
    """Two constants of 300, each inside the 512 the default integer_part_precision holds at chain
    index 0, meet at a layer that ends there (a bias then an added constant, two branches added, a
    batch normalisation after a bias, a constant added twice, a polynomial's constant term then an
    added constant, a bias and a constant of other signs, a concat then a constant): compile judged each alone and
    accepted, and the encoder then refused the samples (the layer computes 600). Compile now refuses
    the sum, naming the layers whose constants meet (a bias the batch normalisation scales as the
    layer has it and what it gives there), the sum, the layer where it reaches the room and the
    precisions that hold it; applied, the network runs and equals torch. encode_encrypt on a
    profile of the same network with small constants refuses it with the same words. Constants of
    200 (sum 400) fit: compile returns the default profile and the network equals torch."""
    plain, x, expected = meeting_constants_network(kind, 300.0, tmp_path)
    capfd.readouterr()
    assert pv.HeModel.compile(plain, bias_requirements(len(x))) is None
    out = capfd.readouterr().out
    words = r"%s add up to -?(599\.\d+|600(\.\d+)?) at %s layer, reaching 512, " % (
        "(, | and |, and )".join("the " + owner for owner in owners), reached)
    assert re.search("T" + words[1:] + "the largest value the context holds at chain index 0", out), (words, out)
    named = re.search(r"set_integer_part_precision\((\d+)\)", out)
    got = bias_outputs(plain, pv.HeModel.compile(plain, apply_named_precisions(out, x)), x).reshape(expected.shape)
    assert numpy.abs(got - expected).max() < 1e-3

    small, _, _ = meeting_constants_network(kind, 0.5, tmp_path)
    profile = pv.HeModel.compile(small, bias_requirements(len(x)))
    with pytest.raises(ValueError) as err:
        plain.get_empty_he_model(pv.HeModel.create_context(profile)).encode_encrypt(plain, profile)
    text = str(err.value)
    assert re.match("HeModel.encode_encrypt: " + words + "the largest value the context holds there", text), text
    assert "call HeRunRequirements.set_integer_part_precision(%s)" % named.group(1) in text, text

    fitting, _, expected = meeting_constants_network(kind, 200.0, tmp_path)
    got = bias_outputs(fitting, pv.HeModel.compile(fitting, bias_requirements(len(x))), x).reshape(expected.shape)
    assert numpy.abs(got - expected).max() < 1e-3


@seal_only
def test_the_encoder_names_a_folded_polynomial_by_the_files_nodes(tmp_path):
    """torch's h * h + 0.5 folds into one polynomial, which the file does not name: the encoder's
    refusal of inputs that take it beyond the room named it "Polynomial (Polynomial_2_orvane_autonamed)";
    it now names the file's nodes it was made of."""
    plain, x, _ = carried_constant_network("square plus", 0.5, tmp_path)
    model, he = encrypted_on_profile(plain, pv.HeModel.compile(plain, bias_requirements(len(x))))
    with pytest.raises(ValueError) as err:
        pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [x * 100])
    assert str(err.value).startswith("ModelIoEncoder.encode_encrypt: input 0: on these inputs the Polynomial (/Mul, "
                                     "/Add) layer computes "), str(err.value)


@pytest.fixture(scope="module")
def saved_linear_network(tmp_path_factory):
    """nn.Linear(8, 3) encrypted for 16 samples, its context, secret key and model saved: the folder,
    the model and context kept in this process, and the samples."""
    folder = tmp_path_factory.mktemp("saved_linear")
    plain, x = linear_with_bias(0.5, folder)
    model, he = encrypted_on_profile(plain, pv.HeModel.compile(plain, bias_requirements(len(x))))
    he.save_to_file(str(folder / "context"))
    he.save_secret_key_to_file(str(folder / "secret_key"))
    model.save_to_file(str(folder / "model"))
    return folder, model, he, x


@seal_only
@pytest.mark.parametrize("key", ["loaded before the encoder", "loaded after the encoder", "never loaded"])
def test_an_encoder_of_a_loaded_network_bounds_its_layers_with_the_secret_key_and_else_warns_once(
        saved_linear_network, key, capfd):
    """An encoder made with pv.ModelIoEncoder(model) on a network loaded from its file (weights
    encrypted) ran no plain twin: inputs x 1000 took the layer's values beyond the context's room and
    the outputs came back wrong with no error. With the secret key in the context, also loaded after
    the encoder was made, it decrypts the network and refuses them naming the layer (saved then, it
    keeps the plain twin); without it, it still encrypts and says once on standard error what goes
    unchecked, why, and the fix."""
    folder, _, _, x = saved_linear_network
    he = pv.load_he_context_from_file(str(folder / "context"))
    if key == "loaded before the encoder":
        he.load_secret_key_from_file(str(folder / "secret_key"))
    encoder = pv.ModelIoEncoder(pv.load_he_model_from_file(he, str(folder / "model")))
    if key == "loaded after the encoder":
        he.load_secret_key_from_file(str(folder / "secret_key"))
    capfd.readouterr()
    for _ in range(2):
        if key == "never loaded":
            encoder.encode_encrypt(pv.EncryptedData(he), [x * 1000])
            continue
        with pytest.raises(ValueError) as err:
            encoder.encode_encrypt(pv.EncryptedData(he), [x * 1000])
        assert str(err.value).startswith("ModelIoEncoder.encode_encrypt: input 0: on these inputs the Fully_Connected "
                                         "(/fc/Gemm) layer computes "), str(err.value)
    if key == "loaded after the encoder":
        # Saved once the key decrypted the network, it keeps the plain twin: loaded without the key, it
        # refuses alike.
        encoder.save_to_file(str(folder / "encoder_key_later"))
        keyless = pv.load_he_context_from_file(str(folder / "context"))
        loaded = pv.load_io_encoder_from_file(keyless, str(folder / "encoder_key_later"))
        with pytest.raises(ValueError, match="Fully_Connected \\(/fc/Gemm\\) layer computes"):
            loaded.encode_encrypt(pv.EncryptedData(keyless), [x * 1000])
    err = capfd.readouterr().err
    if key != "never loaded":
        assert err == "", err
        return
    assert err.count("WARNING") == 1, err
    assert err.startswith("WARNING: ModelIoEncoder.encode_encrypt: this network encoder does not know the model's "
                          "weights, so it cannot run the network in the clear on the inputs"), err
    for part in ("this context holds no secret key to decrypt them", "come back wrong with no error",
                 "load the secret key into this context", "where the plain network or the secret key is at hand",
                 "save the encoder made there with save_to_file and load it with pv.load_io_encoder_from_file"):
        assert part in err, err


@seal_only
def test_an_encoder_of_a_loaded_network_with_a_layer_that_does_not_decrypt_warns_naming_it(tmp_path, capfd):
    """A batch normalisation keeps its weights only in the packed form the encrypted network computes
    with: with the secret key, the encoder of the loaded network cannot decrypt a plain twin either. It
    still encrypts and says once on standard error that the layers go unchecked, naming that layer,
    with the fix that holds for it (the plain network, not the key)."""
    plain, x, _ = carried_constant_network("batch norm", 1.0, tmp_path)
    model, he = encrypted_on_profile(plain, pv.HeModel.compile(plain, bias_requirements(len(x))))
    model.save_to_file(str(tmp_path / "model"))
    encoder = pv.ModelIoEncoder(pv.load_he_model_from_file(he, str(tmp_path / "model")))
    capfd.readouterr()
    for _ in range(2):
        encoder.encode_encrypt(pv.EncryptedData(he), [x * 1000])
    err = capfd.readouterr().err
    assert err.count("WARNING") == 1, err
    for part in ("this network encoder does not know the model's weights",
                 "its layer Batch_Norm (/3/BatchNormalization) holds them only in the packed form",
                 "make the encoder with pv.ModelIoEncoder(model) where the plain network is at hand"):
        assert part in err, err


@seal_only
def test_an_encoder_that_knows_the_networks_weights_prints_nothing(saved_linear_network, capfd):
    """The encoder of a network encrypted from its plain model in this process, and that encoder saved
    and loaded on a context without the secret key, refuse the inputs x 1000 and say nothing on
    standard error."""
    folder, model, he, x = saved_linear_network
    encoder = pv.ModelIoEncoder(model)
    encoder.save_to_file(str(folder / "encoder"))
    loaded_he = pv.load_he_context_from_file(str(folder / "context"))
    loaded = pv.load_io_encoder_from_file(loaded_he, str(folder / "encoder"))
    capfd.readouterr()
    for context, enc in ((he, encoder), (loaded_he, loaded)):
        enc.encode_encrypt(pv.EncryptedData(context), [x])
        with pytest.raises(ValueError, match="Fully_Connected \\(/fc/Gemm\\) layer computes"):
            enc.encode_encrypt(pv.EncryptedData(context), [x * 1000])
    assert capfd.readouterr().err == ""


@seal_only
def test_an_output_bias_after_an_average_pool_that_fits_is_accepted(tmp_path):
    """A Linear's bias of 300 after a convolution, an average pool (whose output is at scale 4) and a
    flatten ends at scale 1, where 512 holds it: compile returns the default profile and the network
    equals torch."""
    plain, x, expected = carried_constant_network("conv, pool, flatten, linear", 300.0, tmp_path)
    got = bias_outputs(plain, pv.HeModel.compile(plain, bias_requirements(len(x))), x).reshape(expected.shape)
    assert numpy.abs(got - expected).max() < 1e-3


@seal_only
def test_a_batch_norm_shift_that_fits_is_accepted(tmp_path):
    """A shift of 511 fits the 512 the default integer_part_precision holds at chain index 0: compile
    returns the default profile and the network equals torch."""
    plain, x, expected = carried_constant_network("batch norm", 511.0, tmp_path)
    got = bias_outputs(plain, pv.HeModel.compile(plain, bias_requirements(len(x))), x).reshape(expected.shape)
    assert numpy.abs(got - expected).max() < 1e-6 * numpy.abs(expected).max()


@seal_only
def test_a_negative_bias_is_printed_signed(tmp_path, capfd):
    """A last layer's bias of -520: compile and encode_encrypt print it as -520 (they printed its
    magnitude, 520)."""
    plain, x = linear_with_bias(-520.0, tmp_path)
    capfd.readouterr()
    assert pv.HeModel.compile(plain, bias_requirements(len(x))) is None
    out = capfd.readouterr().out
    assert "The output layer Fully_Connected (/fc/Gemm) has a bias of -520, which reaches 512" in out, out
    small, _ = linear_with_bias(0.5, tmp_path)
    profile = pv.HeModel.compile(small, bias_requirements(len(x)))
    plain, _ = linear_with_bias(-520.0, tmp_path)
    with pytest.raises(ValueError) as err:
        plain.get_empty_he_model(pv.HeModel.create_context(profile)).encode_encrypt(plain, profile)
    assert "the Fully_Connected (/fc/Gemm) layer's bias holds -520, which reaches 512" in str(err.value), str(err.value)


def unnamed_squares_network(constant, depth, first_add, tmp_path):
    """An ONNX file of floats whose nodes have no names, as onnx.helper and many converters write
    them: the input x, then, when first_add, x plus a vector whose entry 0 is constant, as the
    output; else depth blocks of x @ w + b then its square, then plus constant (with the last square,
    a polynomial h * h + constant). The plain model and 16 samples."""
    rng = numpy.random.default_rng(0)
    weights, nodes, current = [], [], "x"

    def tensor(value, name):
        weights.append(numpy_helper.from_array(numpy.asarray(value, dtype=numpy.float32), name))
        return name

    if first_add:
        big = numpy.zeros(8)
        big[0] = constant
        nodes.append(helper.make_node("Add", ["x", tensor(big, "c")], ["y"]))
    for i in range(depth):
        nodes += [helper.make_node("MatMul", [current, tensor(rng.uniform(-0.3, 0.3, (8, 8)), f"w{i}")], [f"m{i}"]),
                  helper.make_node("Add", [f"m{i}", tensor(rng.uniform(-0.1, 0.1, 8), f"b{i}")], [f"a{i}"]),
                  helper.make_node("Mul", [f"a{i}", f"a{i}"], [f"s{i}"])]
        current = f"s{i}"
    if not first_add:
        nodes.append(helper.make_node("Add", [current, tensor(constant, "c")], ["y"]))
    graph = helper.make_graph(nodes, "unnamed", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 8])], weights)
    path = tmp_path / "unnamed.onnx"
    path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)]), rng.uniform(-1, 1, (16, 8))


@seal_only
@pytest.mark.parametrize("depth, first_add, layer, computes", [
    (1, False, "Polynomial (after Add_Unary)", "Polynomial (after Add_Unary)"),
    (3, False, "Polynomial (after Add_Unary)", "Polynomial (after Add_Unary)"),
    (0, True, "Add_Unary (after input x)", "Input (x)"),
])
def test_a_layer_the_file_does_not_name_is_named_by_the_layer_it_follows_alone(depth, first_add, layer, computes,
                                                                               tmp_path, capfd):
    """A file whose nodes have no names: the refusals of compile, encode_encrypt and the encoder
    named a layer through every earlier one ("Polynomial (after Add_Unary (after
    Matrix_Multiplication_Unary (after Input)))", nine levels deep for three blocks), the file's
    input as "Input". They now name the layer it follows alone, and the file's input by its name
    (the encoder's first refusal of inputs far beyond the room is of the input layer itself)."""
    plain, x = unnamed_squares_network(600.0, depth, first_add, tmp_path)
    capfd.readouterr()
    assert pv.HeModel.compile(plain, bias_requirements(len(x))) is None
    out = capfd.readouterr().out
    assert re.search(r"The (output )?layer %s has an? " % re.escape(layer), out), out
    small, _ = unnamed_squares_network(0.5, depth, first_add, tmp_path)
    profile = pv.HeModel.compile(small, bias_requirements(len(x)))
    model, he = encrypted_on_profile(small, profile)
    with pytest.raises(ValueError) as err:
        plain.get_empty_he_model(he).encode_encrypt(plain, profile)
    assert str(err.value).startswith("HeModel.encode_encrypt: the %s layer's " % layer), str(err.value)
    with pytest.raises(ValueError) as err:
        pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [x * 1000])
    assert "the %s layer computes " % computes in str(err.value), str(err.value)
    assert "(after Input" not in str(err.value) and "(after Add_Unary (" not in str(err.value), str(err.value)


def pooled_bias_network(constant, tmp_path):
    """A Conv2d(1, 2, 3, padding=1) whose bias[1] is constant, a padded 3x3 average pool of stride 2
    (an edge entry averages 6 of its 9 inputs: the bias gives two thirds of itself there), a flatten,
    plus a buffer whose entry 5 is 40. The plain model and 16 samples."""
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    nn = torch.nn

    class Pooled(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv, self.pool = nn.Conv2d(1, 2, 3, padding=1), nn.AvgPool2d(3, stride=2, padding=1)
            with torch.no_grad():
                self.conv.weight *= 0.01
                self.conv.bias[0] = 0.1
                self.conv.bias[1] = constant
            c = torch.zeros(8)
            c[5] = 40
            self.register_buffer("c", c)

        def forward(self, x):
            return self.pool(self.conv(x)).flatten(1) + self.c

    net = Pooled().double().eval()
    x = numpy.random.default_rng(4).uniform(-1, 1, (16, 1, 4, 4))
    return exported_plain(net, x, tmp_path / "pooled.onnx"), x


@seal_only
def test_a_sum_names_a_bias_as_the_file_has_it_and_what_it_gives_where_they_meet(tmp_path, capfd):
    """A bias of 30 that a padded pool brings to 20 at the entry where it meets an added constant of
    40: compile and encode_encrypt called it a "bias of 20". They now name the file's bias and what it
    gives there; the precision named, applied, compiles."""
    plain, x = pooled_bias_network(30.0, tmp_path)
    capfd.readouterr()
    assert pv.HeModel.compile(plain, bias_requirements(len(x))) is None
    out = capfd.readouterr().out
    words = ("he Convolution (/conv/Conv) layer's bias of 30, which gives 20 there, and the Add_Unary (/Add) layer's "
             "added constant of 40 add up to 60 at entry 5 of the output of the Add_Unary (/Add) layer, reaching ")
    assert "T" + words in out, out
    assert pv.HeModel.compile(plain, apply_named_precisions(out, x)) is not None
    small, _ = pooled_bias_network(0.5, tmp_path)
    profile = pv.HeModel.compile(small, bias_requirements(len(x)))
    with pytest.raises(ValueError) as err:
        plain.get_empty_he_model(pv.HeModel.create_context(profile)).encode_encrypt(plain, profile)
    assert str(err.value).startswith("HeModel.encode_encrypt: t" + words), str(err.value)
