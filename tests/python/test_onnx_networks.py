"""ONNX networks as torch and the project export them, read right or refused before they cost
anything: a dynamic batch axis whose flatten or view keeps the batch (plain against torch,
encrypted against plain), torch's zero padding refused with what to do instead, and a
polynomial-approximation activation that runs encrypted on the range its file declares.

The torch fixtures come from tests/fixtures/nn/make_dynamic_batch.py, the approximation's from
make_fixtures.py."""
import numpy
import pytest

import pyorvane as pv
from conftest import NN_FIXTURES as FIXTURES, encrypted_network_prediction, nn_fixture_tensor, seal_only

pytestmark = pytest.mark.usefixtures("cost_file")

HEADER = ("The provided parameters are not a valid representation of any supported model type. Printing each "
          "supported model type and the reason for which the provided parameters are not valid for it.")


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
    assert str(err.value) == (
        f"{HEADER}\n*** NeuralNetPlain ***\nNeural network architecture initialization from ONNX failed: Neural "
        "network initialization from ONNX encountered the following currently-unsupported operator type(s): "
        "ConstantOfShape: ConstantOfShape computes the pads of a zero padding as torch exports nn.ZeroPad2d and "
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
