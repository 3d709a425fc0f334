"""DoubleTensor and the numpy conversions in both directions."""
import numpy as np
import pytest

import pyorvane as pv


@pytest.mark.parametrize("source", [
    pytest.param(np.arange(6, dtype=np.float64).reshape(2, 3), id="float64-2x3"),
    pytest.param(np.arange(6, dtype=np.int64).reshape(2, 3), id="int64-2x3"),
    pytest.param(np.arange(6, dtype=np.float32).reshape(2, 3), id="float32-2x3"),
    pytest.param(np.arange(24, dtype=np.float64).reshape(4, 6).T, id="transposed-view"),
    pytest.param(np.arange(40, dtype=np.float64).reshape(5, 8)[::2, 1::3], id="strided-view"),
    pytest.param(np.asfortranarray(np.arange(12.0).reshape(3, 4)), id="column-major"),
    pytest.param(np.arange(60, dtype=np.float64).reshape(3, 4, 5) * 0.5 - 7, id="3d"),
    pytest.param(np.array([1.5, -2.25, 1e300]), id="1d"),
])
def test_round_trip(source):
    tensor = pv.DoubleTensor(source)
    back = tensor.to_numpy()
    assert back.dtype == np.float64
    assert back.shape == source.shape
    assert back.flags["C_CONTIGUOUS"] and back.flags["OWNDATA"]
    np.testing.assert_array_equal(back, source.astype(np.float64))


def test_strides_are_row_major():
    back = pv.DoubleTensor(np.zeros((2, 3))).to_numpy()
    assert back.strides == (24, 8)


def test_nested_list():
    back = pv.DoubleTensor([[1, 2], [3, 4]]).to_numpy()
    np.testing.assert_array_equal(back, np.array([[1.0, 2.0], [3.0, 4.0]]))


@pytest.mark.parametrize("scalar", [2.5, np.float64(-3.0), np.array(7.25), 4])
def test_zero_dimensional(scalar):
    back = pv.DoubleTensor(scalar).to_numpy()
    assert back.shape == ()
    assert back[()] == float(scalar)


def test_empty_one_dimensional():
    back = pv.DoubleTensor(np.zeros((0,))).to_numpy()
    assert back.shape == (0,)


def test_zero_size_dimension_refused():
    with pytest.raises(ValueError):
        pv.DoubleTensor(np.zeros((2, 0)))


@pytest.mark.parametrize("bad, error", [(["a", "b"], ValueError), (object(), TypeError), ({"a": 1}, TypeError)])
def test_unconvertible(bad, error):
    # Text is refused as such (a ValueError naming it), other objects by their type.
    with pytest.raises(error):
        pv.DoubleTensor(bad)


def test_no_keyword_for_the_array():
    with pytest.raises(TypeError):
        pv.DoubleTensor(arr=np.zeros(2))


def test_copies_are_independent():
    source = np.arange(4.0)
    tensor = pv.DoubleTensor(source)
    source[0] = 100
    first = tensor.to_numpy()
    assert first[0] == 0
    first[1] = 100
    tensor.add_scalar(1)
    np.testing.assert_array_equal(first, [0, 100, 2, 3])
    np.testing.assert_array_equal(tensor.to_numpy(), [1, 2, 3, 4])


@pytest.mark.parametrize("val", [0.5, np.float32(0.5), 1])
def test_add_scalar(val):
    tensor = pv.DoubleTensor(np.zeros((2, 3)))
    tensor.add_scalar(val)
    np.testing.assert_array_equal(tensor.to_numpy(), np.full((2, 3), float(val)))


def test_add_scalar_zero_dimensional():
    tensor = pv.DoubleTensor(1.0)
    tensor.add_scalar(val=0.25)
    assert tensor.to_numpy()[()] == 1.25


def test_add_scalar_refuses_non_numbers():
    with pytest.raises(TypeError):
        pv.DoubleTensor(np.zeros(2)).add_scalar("x")


def test_assert_equals(capfd):
    a = pv.DoubleTensor(np.array([[1.0, 2.0], [3.0, 4.0]]))
    assert a.assert_equals(a, "same") == 0.0
    b = pv.DoubleTensor(np.array([[1.0, 2.0], [3.0, 4.001]]))
    # A negative eps skips the check and returns the mean squared error.
    assert a.assert_equals(b, "mse", -1) == pytest.approx(1e-6 / 4)
    assert a.assert_equals(b, "loose", eps=1e-2) == pytest.approx(1e-6 / 4)
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        a.assert_equals(b, "tight", eps=1e-5)
    assert "Error in checking diff:" in capfd.readouterr().out
    with pytest.raises(ValueError, match="Tensors shape mismatch: "):
        a.assert_equals(pv.DoubleTensor(np.zeros(4)), "shape")
    with pytest.raises(TypeError):
        a.assert_equals(np.zeros((2, 2)), "not a tensor")
