"""TTRemapOps from Python against numpy: the reorder of dimensions by the move road and by the
permutator road, the order with -1 entries, the factor and its default, the unchanged argument,
and the refusals."""
import re

import numpy as np
import pytest

import pyorvane as pv
from conftest import MOCKUP, SEAL, seal_only

reorder = pv.TTRemapOps.get_reorder_dims_and_modify_tile_layout


def shape(*tile_sizes):
    return pv.TTShape(np.array(tile_sizes))


def counting(*sizes, first=1.0):
    return np.arange(first, first + np.prod(sizes)).reshape(sizes)


@pytest.fixture
def he():
    return pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 4, 20, 10))


@pytest.fixture
def enc(he):
    return pv.TTEncoder(he)


def test_class_has_no_constructor_and_a_static_method():
    with pytest.raises(TypeError):
        pv.TTRemapOps()
    assert "permutator" in pv.TTRemapOps.__doc__
    doc = reorder.__doc__
    assert "[3, -1, 1]" in doc
    assert "get_reorder_dims_and_modify_tile_layout(ctt: " in doc
    assert "CTileTensor" in doc.splitlines()[0] and "TTShape" in doc.splitlines()[0]


@pytest.mark.parametrize("always_use_permutator", [False, True], ids=["move road", "permutator road"])
def test_transpose_of_a_column_matches_numpy(he, enc, always_use_permutator):
    # [5, 1] to [1, 5]: the move road unless the permutator is forced; both consume one chain index.
    x = counting(5, 1)
    c = enc.encode_encrypt(shape(4, 4), x)
    chain_index = c.get_chain_index()
    res = reorder(c, [1, 0], shape(4, 4), always_use_permutator=always_use_permutator)
    np.testing.assert_array_equal(enc.decrypt_decode_double(res), np.transpose(x))
    assert res.get_chain_index() == chain_index - 1
    assert list(res.get_shape().get_tile_sizes()) == [4, 4]


def test_transpose_of_a_matrix_takes_the_permutator(he, enc):
    x = counting(3, 4, first=-5.0)
    c = enc.encode_encrypt(shape(4, 4), x)
    res = reorder(c, [1, 0], shape(2, 8))
    np.testing.assert_array_equal(enc.decrypt_decode_double(res), np.transpose(x))
    assert list(res.get_shape().get_tile_sizes()) == [2, 8]


def test_three_dimensional_transpose(he, enc):
    x = counting(2, 3, 2)
    c = enc.encode_encrypt(shape(2, 4, 2), x)
    res = reorder(c, [2, 0, 1], shape(2, 2, 4))
    np.testing.assert_array_equal(enc.decrypt_decode_double(res), np.transpose(x, (2, 0, 1)))


def test_order_with_minus_one(he, enc):
    # Input dimensions 0 and 2 have original size 1; the result is [size of 3, 1, size of 1].
    x = counting(1, 3, 1, 5)
    c = enc.encode_encrypt(shape(1, 4, 1, 4), x)
    layout = shape(4, 1, 4)
    layout.get_dim(2).set_interleaved(True)
    res = reorder(c, [3, -1, 1], layout)
    np.testing.assert_array_equal(enc.decrypt_decode_double(res), np.transpose(x[0, :, 0, :])[:, np.newaxis, :])
    assert list(res.get_shape().get_original_sizes()) == [5, 1, 3]
    assert list(res.get_shape().get_tile_sizes()) == [4, 1, 4]
    assert res.get_shape().get_dim(2).is_interleaved()


@pytest.mark.parametrize("always_use_permutator", [False, True], ids=["move road", "permutator road"])
def test_factor(he, enc, always_use_permutator):
    x = counting(5, 1)
    c = enc.encode_encrypt(shape(4, 4), x)
    res = reorder(c, [1, 0], shape(4, 4), 2, always_use_permutator)
    np.testing.assert_array_equal(enc.decrypt_decode_double(res), 2 * np.transpose(x))
    res = reorder(c, [1, 0], shape(4, 4), factor=0.5)
    np.testing.assert_array_equal(enc.decrypt_decode_double(res), 0.5 * np.transpose(x))


def test_no_factor_behaves_as_one(he, enc):
    x = counting(4, 3)
    c = enc.encode_encrypt(shape(4, 4), x)
    chain_index = c.get_chain_index()
    default = reorder(c, [0, 1], shape(4, 4))
    explicit = reorder(c, [0, 1], shape(4, 4), 1.0)
    np.testing.assert_array_equal(enc.decrypt_decode_double(default), x)
    np.testing.assert_array_equal(enc.decrypt_decode_double(explicit), x)
    # The identity with factor 1 changes nothing: no chain index is consumed.
    assert default.get_chain_index() == chain_index
    assert explicit.get_chain_index() == chain_index


def test_argument_is_unchanged(he, enc):
    x = counting(5, 1)
    c = enc.encode_encrypt(shape(4, 4), x)
    before = c.get_shape()
    chain_index = c.get_chain_index()
    reorder(c, [1, 0], shape(4, 4), 3)
    reorder(c, [1, 0], shape(4, 4), 3, True)
    assert list(c.get_shape().get_original_sizes()) == list(before.get_original_sizes())
    assert c.get_chain_index() == chain_index
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), x)


@pytest.mark.parametrize("order,layout,text", [
    ([0, 0], (4, 4), "mappedDims.count(dim) == 0"),
    ([0, -1], (4, 4), "ctt.getShape().getDim(i).getOriginalSize() == 1"),
    ([0, 2], (4, 4), "dim < ctt.getShape().getNumDims()"),
    ([0], (16,), "ctt.getShape().getDim(i).getOriginalSize() == 1"),
    ([0, 1, -1], (4, 4), "dimOrder.size() == newTileLayout.getNumDims()"),
    ([1, 0], (4, 8), "newTileLayout.getNumSlotsInTile() == ctt.getShape().getNumSlotsInTile()"),
], ids=["repeated", "dropped dimension above 1", "out of range", "missing dimension", "order longer than layout", "slot count"])
def test_illegal_order_or_layout_raises_runtime_error(he, enc, order, layout, text):
    c = enc.encode_encrypt(shape(4, 4), counting(3, 2))
    with pytest.raises(RuntimeError, match="Assertion failed: " + re.escape(text)):
        reorder(c, order, shape(*layout))


def test_complete_layout_and_bad_arguments(he, enc):
    c = enc.encode_encrypt(shape(4, 4), counting(3, 2))
    complete = shape(4, 4)
    complete.set_original_sizes([3, 2])
    with pytest.raises(RuntimeError, match="areAllDimsIncomplete"):
        reorder(c, [1, 0], complete)
    with pytest.raises(TypeError):
        reorder(c, "10", shape(4, 4))
    with pytest.raises(TypeError):
        reorder(c, [1.0, 0], shape(4, 4))
    # A dimension order from any sequence, and numpy booleans for the flag.
    res = reorder(c, (1, 0), shape(4, 4), 1, np.bool_(True))
    np.testing.assert_array_equal(enc.decrypt_decode_double(res), np.transpose(counting(3, 2)))


@seal_only
def test_seal_within_tolerance():
    he = pv.HeContext.create(SEAL, pv.HeConfigRequirement.insecure(1024, 2, 30, 10))
    enc = pv.TTEncoder(he)
    x = counting(20, 1, first=-0.5) / 10
    c = enc.encode_encrypt(shape(32, 32), x)
    for always in (False, True):
        res = reorder(c, [1, 0], shape(32, 32), 0.5, always)
        np.testing.assert_allclose(enc.decrypt_decode_double(res), 0.5 * np.transpose(x), atol=1e-3)
