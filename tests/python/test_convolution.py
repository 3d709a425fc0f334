"""CTileTensor.get_convolution from Python against a direct-loop numpy convolution: a 5x5 image of
3 values per pixel (tile size 4) convolved by two 3x3 kernels, at two strides, with and without
biases; its refusals."""
import numpy as np
import pytest

import pyorvane as pv
from conftest import MOCKUP, SEAL, seal_only

ROWS, COLS, VALUES, TILE = 5, 5, 3, 4
KERNEL, FILTERS = 3, 2


def make_context(name):
    return pv.HeContext.create(name, pv.HeConfigRequirement.insecure(TILE, 3, 30, 10))


def numpy_convolution(image, filters, biases, stride_rows, stride_cols):
    """Output [1, H*W*e, n]: tile (i*W + j)*e + k holds output (i, j) of filter k for each value."""
    h = (ROWS - KERNEL) // stride_rows + 1
    w = (COLS - KERNEL) // stride_cols + 1
    out = np.zeros((1, h * w * FILTERS, VALUES))
    for i in range(h):
        for j in range(w):
            for k in range(FILTERS):
                acc = np.zeros(VALUES)
                for fi in range(KERNEL):
                    for fj in range(KERNEL):
                        acc += image[i * stride_rows + fi, j * stride_cols + fj, :] * filters[fi, fj, k, 0]
                if biases is not None:
                    acc += biases[0, 0, k, 0]
                out[0, (i * w + j) * FILTERS + k, :] = acc
    return out


def encrypted_operands(he):
    rng = np.random.default_rng(7)
    image = rng.uniform(-1, 1, (ROWS, COLS, VALUES))
    filters = rng.uniform(-1, 1, (KERNEL, KERNEL, FILTERS, 1))
    biases = rng.uniform(-1, 1, (1, 1, FILTERS, 1))
    enc = pv.TTEncoder(he)
    top = he.get_top_chain_index()
    # One pixel per tile; each weight duplicated over the tile.
    duplicated = pv.TTShape(np.array([1, 1, 1, TILE])).get_with_duplicated_dim(3)
    c_image = enc.encode_encrypt(pv.TTShape(np.array([1, 1, TILE])), image, top)
    c_filters = enc.encode_encrypt(duplicated, filters, top)
    c_biases = enc.encode_encrypt(duplicated, biases, top - 1)
    return enc, (image, filters, biases), (c_image, c_filters, c_biases)


@pytest.mark.parametrize("context", [MOCKUP, pytest.param(SEAL, marks=seal_only)])
@pytest.mark.parametrize("strides", [(1, 1), (2, 2)])
@pytest.mark.parametrize("with_biases", [False, True])
def test_convolution_matches_numpy(context, strides, with_biases):
    he = make_context(context)
    enc, (image, filters, biases), (c_image, c_filters, c_biases) = encrypted_operands(he)
    res = c_image.get_convolution(c_filters, c_biases if with_biases else None, *strides)
    expected = numpy_convolution(image, filters, biases if with_biases else None, *strides)
    got = enc.decrypt_decode_double(res)
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, atol=1e-4 if context == SEAL else 1e-12)
    assert res.get_chain_index() == c_image.get_chain_index() - 1
    # The operands are unchanged.
    np.testing.assert_allclose(enc.decrypt_decode_double(c_image), image, atol=1e-4 if context == SEAL else 0)


def test_convolution_refusals():
    he = make_context(MOCKUP)
    enc, _, (c_image, c_filters, c_biases) = encrypted_operands(he)
    with pytest.raises(TypeError):
        c_image.get_convolution(c_filters, 1, 1)  # biases left out
    with pytest.raises(ValueError, match="Strides must be positive numbers"):
        c_image.get_convolution(c_filters, None, 0, 1)
    with pytest.raises(TypeError):
        c_image.get_convolution(c_filters, None, 1.0, 1)  # strides are ints
    level_biases = enc.encode_encrypt(pv.TTShape(np.array([1, 1, 1, TILE])).get_with_duplicated_dim(3),
                                      np.ones((1, 1, FILTERS, 1)), c_image.get_chain_index())
    with pytest.raises(ValueError, match="Biases must have chain index lower than this by 1"):
        c_image.get_convolution(c_filters, level_biases, 1, 1)
    big = enc.encode_encrypt(pv.TTShape(np.array([1, 1, 1, TILE])).get_with_duplicated_dim(3),
                             np.ones((6, 3, FILTERS, 1)))
    with pytest.raises(ValueError, match="Filters of size 6x3 do not fit the image of size 5x5"):
        c_image.get_convolution(big, None, 1, 1)
    with pytest.raises(RuntimeError, match=r"Tile Tensor must be of shape \[a/1,b/1,n/s\], where n<=s"):
        c_filters.get_convolution(c_filters, None, 1, 1)
    diag_shape = pv.TTShape([2, 2])
    diag_shape.set_original_sizes([2, 2])
    diag_shape.set_diagonalized(True)
    diagonal = enc.encode_encrypt(diag_shape, np.ones((2, 2)))
    with pytest.raises(ValueError, match="This convolution method currently doesn't work with a diagonal shape"):
        diagonal.get_convolution(c_filters, None, 1, 1)
