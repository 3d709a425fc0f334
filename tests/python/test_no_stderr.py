"""The library prints only through its verbosity settings: a refusal says everything in its message
and writes nothing to standard error (file descriptor 2, where C++ code writes), even when the
caller catches it; and a compile that succeeds writes nothing either. The unsqueeze network comes
from tests/fixtures/nn/make_unsqueeze.py."""
import numpy as np
import pytest

import pyorvane as pv
from conftest import MOCKUP, NN_FIXTURES, SEAL, nn_fixture_tensor, predict_on_profile, seal_only


def test_a_caught_shape_error_prints_nothing(capfd):
    he = pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 2, 30, 10))
    enc = pv.TTEncoder(he)
    a = enc.encode_encrypt(pv.TTShape([4, 4]), np.ones((4, 4)))
    b = enc.encode_encrypt(pv.TTShape([2, 8]), np.ones((2, 8)))
    capfd.readouterr()
    for call in (lambda: a.multiply(b), lambda: a.sum_over_dim(5), lambda: pv.TTShape([4, 4]).get_dim(2),
                 lambda: a.get_shape().assert_compatible(b.get_shape())):
        with pytest.raises(ValueError):
            call()
    assert capfd.readouterr() == ("", "")


@seal_only
@pytest.mark.usefixtures("cost_file")
def test_compiling_a_network_that_starts_with_unsqueeze_prints_nothing(capfd):
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(NN_FIXTURES / "unsqueeze_conv.onnx")])
    x, y = nn_fixture_tensor("unsqueeze_conv_input.pb"), nn_fixture_tensor("unsqueeze_conv_output.pb")
    (out,) = plain.predict([x])
    assert np.abs(out - y).max() < 1e-12
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.optimize_for_batch_size(len(x))
    capfd.readouterr()  # set_not_secure's own warning
    profile = pv.HeModel.compile(plain, req)
    assert capfd.readouterr() == ("", "")
    assert profile is not None
    profile.set_not_secure_mockup()
    assert np.abs(predict_on_profile(plain, profile, [x]) - y).max() < 1e-9
