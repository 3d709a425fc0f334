"""Networks that bring their input to 4-D (x.unsqueeze(1), x.view) in front of a padded
convolution compile on "SEAL_CKKS" and predict as torch did, as the same networks fed 4-D input do.

Before, the convolution put its filters one chain index above its input whenever it was not fed by
the network input directly, so a convolution behind an Unsqueeze asked for a chain index above the
network's own and compile failed on an internal invariant. The fixtures come from
tests/fixtures/nn/make_unsqueeze_padded.py."""
import numpy as np
import pytest

import pyorvane as pv
from conftest import NN_FIXTURES, SEAL, nn_fixture_tensor, predict_on_profile, seal_only

pytestmark = pytest.mark.usefixtures("cost_file")

# The mockup computes in doubles; a wrong window or a lost padding row is off by 0.01 or more.
TOLERANCE = 1e-9


@seal_only
@pytest.mark.parametrize("name", ["unsqueeze_pad_pool", "unsqueeze_pad_two_convs", "view_pad_stride"])
def test_reshaped_input_before_padded_conv_compiles_and_predicts_as_torch(name):
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(NN_FIXTURES / f"{name}.onnx")])
    x, y = nn_fixture_tensor(f"{name}_input.pb"), nn_fixture_tensor(f"{name}_output.pb")
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.optimize_for_batch_size(len(x))
    profile = pv.HeModel.compile(plain, req)
    assert profile is not None
    profile.set_not_secure_mockup()
    out = predict_on_profile(plain, profile, [x])
    assert np.abs(np.asarray(out).reshape(y.shape) - y).max() < TOLERANCE
