"""Neural networks from Python: the classes, the network configuration reached through a plain
network, the process-wide verbosity, and a network bound to no context.

The networks are the committed ones of examples/encrypted_cnn (made by its make_model.py)."""
import gc
import pathlib

import numpy
import pytest

import pyorvane as pv
from conftest import (MOCKUP, NN_FIXTURES, SEAL, circuit_mlp_on_mockup, encrypted_network_pending,
                      encrypted_network_prediction, mockup_requirement, nn_fixture_tensor, seal_only)

pytestmark = pytest.mark.usefixtures("cost_file")

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "encrypted_cnn"
CNN = str(EXAMPLE / "cnn.onnx")
NO_CONTEXT = ("NeuralNet has no HE context: construct it on a context, or initialise it with a one-call encode or "
              "encode_encrypt form, which creates one")
CONFIG_METHODS = ["get_channels_last", "set_clear_for_physical_padding", "get_clear_for_physical_padding",
                  "set_overflow_margin", "get_overflow_margin", "set_normalize_poly_activation",
                  "get_normalize_poly_activation", "set_poly_activation_eval_type", "get_poly_activation_eval_type",
                  "get_extra_low_memory", "set_extra_low_memory"]
SLOTS = 4096
# The insecure ring's noise on logits of magnitude up to about 50; a wrong weight breaks it.
TOLERANCE = 1e-2
VERBOSITIES = [pv.VERBOSITY_NONE, pv.VERBOSITY_LOW, pv.VERBOSITY_REGULAR, pv.VERBOSITY_DETAILED,
               pv.VERBOSITY_EXTRA_DETAILED]


@pytest.fixture
def quiet_networks():
    """Restores the process-wide network verbosity after a test that changes it."""
    yield
    pv.set_neural_net_verbosity_level(pv.VERBOSITY_NONE)


def cnn_plain():
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [CNN])


def small_seal_requirements(encrypted=True):
    """Single images on a small insecure "SEAL_CKKS" ring."""
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.set_fixed_num_slots(SLOTS)
    req.optimize_for_batch_size(1)
    req.set_model_encrypted(encrypted)
    return req


# ---------------------------------------------------------------- classes

def test_classes_constructors_and_docstrings():
    assert issubclass(pv.NeuralNet, pv.HeModel) and issubclass(pv.NeuralNetPlain, pv.PlainModel)
    assert [base.__name__ for base in pv.NeuralNetConfig.__bases__] == ["pybind11_object"]
    for cls, doc in ((pv.NeuralNetConfig, "Holds the configuration details of a network."),
                     (pv.NeuralNet, "An encrypted neural network that runs inference and consists of encrypted "
                                    "layers."),
                     (pv.NeuralNetPlain, "A plaintext neural network that runs inference and consists of plaintext "
                                         "layers.")):
        assert cls.__doc__.strip().startswith(doc)
    assert [name for name in vars(pv.NeuralNetConfig) if not name.startswith("_")] == CONFIG_METHODS
    assert [name for name in vars(pv.NeuralNetPlain) if not name.startswith("_")] == ["get_neural_net_config"]
    assert [name for name in vars(pv.NeuralNet) if not name.startswith("_")] == []
    for name in CONFIG_METHODS:
        assert getattr(pv.NeuralNetConfig, name).__doc__, name
    with pytest.raises(TypeError, match="has no constructor: "):
        pv.NeuralNetConfig()
    he = pv.HeContext.create(MOCKUP, mockup_requirement())
    for net in (pv.NeuralNet(), pv.NeuralNet(he)):
        assert type(net) is pv.NeuralNet and isinstance(net, pv.HeModel)
    assert isinstance(pv.NeuralNetPlain(), pv.PlainModel)
    with pytest.raises(TypeError):
        pv.NeuralNet(None)


def test_network_on_a_context_keeps_it_alive():
    net = pv.NeuralNet(pv.HeContext.create(MOCKUP, mockup_requirement()))
    gc.collect()
    assert isinstance(net.get_he_context(), pv.HeContext)
    assert net.get_he_context().slot_count() == 16


def test_factory_and_empty_encrypted_network():
    plain = cnn_plain()
    assert type(plain) is pv.NeuralNetPlain
    assert [str(m) for m in plain.get_inputs_plain_tensor_metadata()] == ["[-1 (batch), 1, 28, 28]"]
    he = pv.HeContext.create(MOCKUP, mockup_requirement())
    assert type(plain.get_empty_he_model(he)) is pv.NeuralNet
    with pytest.raises(RuntimeError, match="The neural-network model has not been initialized yet"):
        pv.NeuralNetPlain().predict([numpy.zeros((1, 1, 28, 28))])


# ---------------------------------------------------------------- configuration

def test_configuration_defaults():
    for plain, channels_last in ((pv.NeuralNetPlain(), True), (cnn_plain(), False)):
        config = plain.get_neural_net_config()
        assert type(config) is pv.NeuralNetConfig
        assert config.get_channels_last() is channels_last
        assert config.get_clear_for_physical_padding() is True
        assert config.get_overflow_margin() == 0.5
        assert config.get_normalize_poly_activation() is None
        assert config.get_poly_activation_eval_type() is None
        assert config.get_extra_low_memory() is False


@pytest.mark.parametrize("setter, getter, value", [
    ("set_clear_for_physical_padding", "get_clear_for_physical_padding", False),
    ("set_overflow_margin", "get_overflow_margin", 2.0),            # stored unchecked
    ("set_overflow_margin", "get_overflow_margin", 0.125),
    ("set_normalize_poly_activation", "get_normalize_poly_activation", False),
    ("set_normalize_poly_activation", "get_normalize_poly_activation", True),
    ("set_poly_activation_eval_type", "get_poly_activation_eval_type", pv.EvalType.NUMERICAL_STABILITY),
    ("set_poly_activation_eval_type", "get_poly_activation_eval_type", pv.EvalType.PATERSONSTOCKMAYER),
    ("set_extra_low_memory", "get_extra_low_memory", True),
])
def test_configuration_is_shared_by_every_view(setter, getter, value):
    plain = pv.NeuralNetPlain()
    first, second = plain.get_neural_net_config(), plain.get_neural_net_config()
    assert getattr(first, setter)(value) is None
    got = getattr(second, getter)()
    assert got == value and type(got) is type(value)
    assert getattr(plain.get_neural_net_config(), getter)() == value


def test_configuration_keeps_its_network_alive():
    plain = cnn_plain()
    config = plain.get_neural_net_config()
    del plain
    gc.collect()
    config.set_overflow_margin(0.75)
    assert config.get_overflow_margin() == 0.75
    assert config.get_channels_last() is False


@pytest.mark.parametrize("setter, value", [
    ("set_overflow_margin", "0.5"),
    ("set_poly_activation_eval_type", 1),
    ("set_poly_activation_eval_type", None),
    ("set_normalize_poly_activation", "yes"),
])
def test_configuration_refuses_wrong_types(setter, value):
    config = pv.NeuralNetPlain().get_neural_net_config()
    with pytest.raises(TypeError):
        getattr(config, setter)(value)
    assert config.get_overflow_margin() == 0.5 and config.get_poly_activation_eval_type() is None


# ---------------------------------------------------------------- verbosity

def test_verbosity_takes_the_levels_only(quiet_networks):
    for level in VERBOSITIES:
        assert pv.set_neural_net_verbosity_level(level) is None
    for wrong in (3, "VERBOSITY_LOW", None):
        with pytest.raises(TypeError):
            pv.set_neural_net_verbosity_level(wrong)


@seal_only
def test_verbosity_changes_what_networks_print(quiet_networks, capfd, tmp_path):
    plain = cnn_plain()
    x = numpy.zeros((1, 1, 28, 28))
    printed = {}
    with encrypted_network_pending():
        profile = pv.HeModel.compile(plain, small_seal_requirements())
        profile.set_not_secure_mockup()
        he = pv.HeModel.create_context(profile)
        for level in (pv.VERBOSITY_NONE, pv.VERBOSITY_REGULAR, pv.VERBOSITY_NONE):
            pv.set_neural_net_verbosity_level(level)
            capfd.readouterr()
            net = plain.get_empty_he_model(he)
            net.encode_encrypt(plain, profile)
            encoder = pv.ModelIoEncoder(net)
            data, res = pv.EncryptedData(he), pv.EncryptedData(he)
            encoder.encode_encrypt(data, [x])
            net.predict(res, data)
            printed.setdefault(int(level), []).append(capfd.readouterr().out)
    assert printed[0] == ["", ""]
    assert printed[int(pv.VERBOSITY_REGULAR)][0] != ""


# ---------------------------------------------------------------- a network bound to no context

@pytest.mark.parametrize("call", [
    lambda net, tmp: net.save_to_buffer(),
    lambda net, tmp: net.save_to_file(str(tmp / "net.bin")),
    lambda net, tmp: net.create_model_io_encoder(),
    lambda net, tmp: pv.ModelIoEncoder(net),
    lambda net, tmp: net.get_he_context(),
    lambda net, tmp: net.load_encrypted_data(b"ORVN"),
    lambda net, tmp: net.predict(pv.EncryptedData(pv.HeContext.create(MOCKUP, mockup_requirement())),
                                 pv.EncryptedData(pv.HeContext.create(MOCKUP, mockup_requirement()))),
    lambda net, tmp: net.predict(pv.EncryptedBatch(pv.HeContext.create(MOCKUP, mockup_requirement())),
                                 pv.EncryptedBatch(pv.HeContext.create(MOCKUP, mockup_requirement()))),
])
def test_network_without_a_context_refuses(call, tmp_path):
    net = pv.NeuralNet()
    with pytest.raises(RuntimeError) as err:
        call(net, tmp_path)
    assert str(err.value) == NO_CONTEXT
    assert net.get_created_he_context() is None
    assert not (tmp_path / "net.bin").exists()


@seal_only
@pytest.mark.parametrize("method, encrypted", [("encode_encrypt", True), ("encode", False)])
def test_one_call_form_gives_a_network_its_context(method, encrypted):
    net = pv.NeuralNet()
    with encrypted_network_pending():
        getattr(net, method)([CNN], small_seal_requirements(encrypted))
    he = net.get_created_he_context()
    assert he is not None and net.get_he_context() is he
    x = numpy.random.default_rng(3).uniform(0, 1, (1, 1, 28, 28))
    encoder = net.create_model_io_encoder()
    data, res = pv.EncryptedData(he), pv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    net.predict(res, data)
    (out,) = encoder.decrypt_decode_output(res)
    (expected,) = cnn_plain().predict([x])
    assert isinstance(he, pv.SealCkksContext)
    assert numpy.abs(numpy.asarray(out).reshape(expected.shape) - expected).max() < TOLERANCE


# ---------------------------------------------------------------- circuit optimisation

@seal_only
def test_circuit_optimised_network_saves_and_loads():
    """A network run through the circuit engine (profile priced for "SEAL_CKKS", run on the mockup)
    is saved, loaded with load_he_model and predicts as before and as the plain network."""
    plain, he, net = circuit_mlp_on_mockup()
    shape = plain.get_inputs_plain_tensor_metadata()[0].get_shape()
    x = numpy.random.default_rng(5).uniform(-1, 1, [16] + list(shape[1:]))

    def predict(model):
        encoder = model.create_model_io_encoder()
        data, res = pv.EncryptedData(he), pv.EncryptedData(he)
        encoder.encode_encrypt(data, [x])
        model.predict(res, data)
        return numpy.asarray(encoder.decrypt_decode_output(res))

    before = predict(net)
    (expected,) = plain.predict([x])
    assert numpy.abs(before.reshape(expected.shape) - expected).max() < 1e-6
    loaded = pv.load_he_model(he, net.save_to_buffer())
    assert isinstance(loaded, pv.NeuralNet)
    assert numpy.array_equal(predict(loaded), before)


# ---------------------------------------------------------------- a network that starts with a flatten


@pytest.mark.parametrize("backend", ["mockup", pytest.param("seal", marks=seal_only)])
def test_an_mlp_that_starts_with_flatten_predicts_as_torch(backend):
    """nn.Flatten(), Linear(64, 8), a square, Linear(8, 3) on images [4, 1, 8, 8], against torch's outputs."""
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(NN_FIXTURES / "flatten_mlp.onnx")])
    x, y = nn_fixture_tensor("flatten_mlp_input.pb"), nn_fixture_tensor("flatten_mlp_output.pb")
    assert x.shape == (4, 1, 8, 8) and y.shape == (4, 3)
    out = encrypted_network_prediction(plain, x, backend)
    assert out.shape == y.shape
    # Outputs of magnitude about 1: the mockup computes in doubles, the insecure ring adds CKKS noise.
    assert numpy.abs(out - y).max() < (1e-9 if backend == "mockup" else 1e-3)
