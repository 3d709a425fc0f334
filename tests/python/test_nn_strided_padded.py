"""Padded strided windows from a user's seat: the ONNX files compile on "SEAL_CKKS" and predict
as torch did when it wrote them.

The fixtures are those of tests/fixtures/nn: made by make_strided_padded.py (torch exports whose
output exceeds input / stride: AvgPool2d(2, stride=2, padding=1) on 8 x 8, a 2 x 2 convolution
at stride 2 with padding 1 on 8 x 8, and a network of both) and make_fixtures.py (a Pad in front
of an AveragePool). Before, their layers failed on most layouts and the profile search ended at
the first layout that failed: the pooling on 8 x 8 and pad_avgpool.onnx never compiled."""
import numpy
import pytest

import pyorvane as pv
from conftest import NN_FIXTURES as FIXTURES, SEAL, nn_fixture_tensor, seal_only

pytestmark = pytest.mark.usefixtures("cost_file")

# The insecure ring's noise on values of magnitude about 1; a wrong window is off by 0.1 or more.
TOLERANCE = 1e-4


@seal_only
@pytest.mark.parametrize("name", ["pool_stride_pad", "conv_stride_pad", "strided_padded_cnn", "pad_avgpool"])
def test_padded_strided_windows_compile_and_predict_as_torch(name):
    x = nn_fixture_tensor(f"{name}_input.pb")
    expected = nn_fixture_tensor(f"{name}_output.pb")
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.optimize_for_batch_size(x.shape[0])
    net = pv.NeuralNet()
    net.encode_encrypt([str(FIXTURES / f"{name}.onnx")], req)
    he = net.get_created_he_context()
    assert isinstance(he, pv.SealCkksContext)
    encoder = net.create_model_io_encoder()
    data, res = pv.EncryptedData(he), pv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    net.predict(res, data)
    out = numpy.asarray(encoder.decrypt_decode_output(res)).reshape(expected.shape)
    assert numpy.abs(out - expected).max() < TOLERANCE
