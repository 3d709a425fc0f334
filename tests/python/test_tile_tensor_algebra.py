"""Encrypted tile-tensor algebra from Python against numpy: broadcasting, scalars and their
routing, sums over dimensions, matrix products, slices, rotations, layout members, and the
double-dispatch members of TileTensor."""
import numpy as np
import pytest

import pyorvane as pv
from conftest import MOCKUP


def shape(*tile_sizes):
    return pv.TTShape(np.array(tile_sizes))


@pytest.fixture
def he():
    return pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(32, 8, 20, 10))


@pytest.fixture
def enc(he):
    return pv.TTEncoder(he)


def counting(*sizes, first=1.0):
    return np.arange(first, first + np.prod(sizes)).reshape(sizes)


def unused_slot(enc, c):
    """The decrypted value of an unused slot of the first tile of a [3, 5] tensor in [4, 8]."""
    return enc.get_encoder().decrypt_decode_double(c.get_tile_by_flat_index(0))[5]


# ---------------------------------------------------------------- broadcasting

@pytest.mark.parametrize("left,right", [((1, 12), (16, 12)), ((16, 12), (16, 1)), ((1, 12), (16, 1))],
                         ids=["this repeated", "other repeated", "both repeated"])
@pytest.mark.parametrize("op", ["add", "sub", "multiply"])
def test_broadcasting_matches_numpy(enc, left, right, op):
    def encrypt(sizes, first):
        s = shape(4, 8)
        for d, n in enumerate(sizes):
            if n == 1:
                s = s.get_with_duplicated_dim(d)
        return enc.encode_encrypt(s, counting(*sizes, first=first))

    a = encrypt(left, 1.0)
    b = encrypt(right, -20.0)
    expected = {"add": np.add, "sub": np.subtract, "multiply": np.multiply}[op](
        counting(*left), counting(*right, first=-20.0))
    result = getattr(a, "get_" + op)(b)
    np.testing.assert_array_equal(enc.decrypt_decode_double(result), expected)
    getattr(a, op)(b)  # in place
    np.testing.assert_array_equal(enc.decrypt_decode_double(a), expected)
    np.testing.assert_array_equal(enc.decrypt_decode_double(b), counting(*right, first=-20.0))


def test_plain_operands_and_double_dispatch(he, enc):
    a = counting(3, 5)
    b = counting(3, 5, first=-4.0)
    c = enc.encode_encrypt(shape(4, 8), a)
    p = enc.encode(shape(4, 8), b)
    np.testing.assert_array_equal(enc.decrypt_decode_double(c.get_add_plain(p)), a + b)
    np.testing.assert_array_equal(enc.decrypt_decode_double(c.get_sub_plain(p)), a - b)
    np.testing.assert_array_equal(enc.decrypt_decode_double(c.get_multiply_plain(p)), a * b)
    np.testing.assert_array_equal(enc.decrypt_decode_double(p.get_add(c)), a + b)
    np.testing.assert_array_equal(enc.decrypt_decode_double(p.get_multiply(c)), a * b)
    target = pv.CTileTensor(c)
    p.sub_from(target)  # target becomes target - p
    np.testing.assert_array_equal(enc.decrypt_decode_double(target), a - b)
    p.add_to(target)
    np.testing.assert_array_equal(enc.decrypt_decode_double(target), a)
    other = enc.encode_encrypt(shape(4, 8), b)
    other.sub_from(target)
    np.testing.assert_array_equal(enc.decrypt_decode_double(target), a - b)
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), a)  # c never changed


def test_refusals_arrive_as_python_errors(he, enc):
    c = enc.encode_encrypt(shape(4, 8), counting(3, 5))
    with pytest.raises(ValueError, match="Attempting action with an incompatible shape"):
        c.add(enc.encode_encrypt(shape(4, 8), counting(3, 6)))
    with pytest.raises(ValueError, match="Other has not been encoded yet"):
        c.add(pv.CTileTensor(he))
    with pytest.raises(TypeError):
        c.add(None)
    with pytest.raises(TypeError):
        c.sum_over_dim(1.0)


# ---------------------------------------------------------------- scalars

@pytest.mark.parametrize("scalar,factor,consumes,clears", [
    (3, 3.0, False, False),
    (True, 1.0, False, False),
    (np.int64(3), 3.0, False, False),
    (3.0, 3.0, True, True),
    (np.float32(2.5), 2.5, True, True),
    (2 ** 40, 2.0 ** 40, True, True),
], ids=["int", "bool", "numpy.int64", "float", "numpy.float32", "2**40"])
def test_multiply_scalar_routing(enc, scalar, factor, consumes, clears):
    a = counting(3, 5)
    c = enc.encode_encrypt(shape(4, 8), a)
    c.add_scalar(0.0)  # every unused slot unknown
    assert c.get_shape().contains_unknown_unused_slots()
    ci = c.get_chain_index()
    c.multiply_scalar(scalar)
    np.testing.assert_allclose(enc.decrypt_decode_double(c), a * factor, rtol=1e-12)
    assert c.get_chain_index() == ci - (1 if consumes else 0)
    assert c.get_shape().contains_unknown_unused_slots() == (not clears)


def test_add_scalar_and_its_unknown_slots(enc):
    a = counting(3, 5)
    c = enc.encode_encrypt(shape(4, 8), a)
    kept = pv.CTileTensor(c)
    kept.add_scalar(1.5, keep_unknowns_clear=True)
    assert not kept.get_shape().contains_unknown_unused_slots() and unused_slot(enc, kept) == 0
    marked = pv.CTileTensor(c)
    marked.add_scalar(1.5)
    assert marked.get_shape().contains_unknown_unused_slots() and unused_slot(enc, marked) == 1.5
    got = c.get_add_scalar(1.5)
    np.testing.assert_array_equal(enc.decrypt_decode_double(got), a + 1.5)
    assert got.get_shape().contains_unknown_unused_slots()
    assert not c.get_shape().contains_unknown_unused_slots()
    cleared = marked.get_clear_unknowns()
    assert not cleared.get_shape().contains_unknown_unused_slots() and unused_slot(enc, cleared) == 0
    raw = pv.CTileTensor(marked)
    raw.multiply_scalar_raw(2.0)
    assert raw.get_shape().contains_unknown_unused_slots()
    np.testing.assert_array_equal(enc.decrypt_decode_double(marked.get_multiply_scalar(2.0)), (a + 1.5) * 2)


# ---------------------------------------------------------------- get forms

@pytest.mark.parametrize("call", [
    lambda c, o, p: c.get_sum_over_dim(0),
    lambda c, o, p: c.get_sum_tiles_over_dim(0),
    lambda c, o, p: c.get_square(),
    lambda c, o, p: c.get_multiply(o),
    lambda c, o, p: c.get_multiply_and_sum(o, sum_dim=1),
    lambda c, o, p: c.get_multiply_plain_and_sum(p, 1),
    lambda c, o, p: c.get_slice(0, 4, 4),
    lambda c, o, p: c.get_pseudo_rotate_along_dim(1, 2),
    lambda c, o, p: c.get_duplicate_over_dim(2),
    lambda c, o, p: c.get_rescale(),
    lambda c, o, p: c.get_sub_raw(o),
], ids=["sum_over_dim", "sum_tiles_over_dim", "square", "multiply", "multiply_and_sum",
        "multiply_plain_and_sum", "slice", "pseudo_rotate", "duplicate", "rescale", "sub_raw"])
def test_get_forms_leave_the_source_unchanged(enc, call):
    a = counting(8, 3, 1)
    s = shape(4, 4, 2)
    c = enc.encode_encrypt(s, a)
    o = enc.encode_encrypt(s, counting(8, 3, 1, first=2.0))
    p = enc.encode(s, counting(8, 3, 1, first=2.0))
    before = c.get_shape().to_string()
    result = call(c, o, p)
    assert isinstance(result, pv.CTileTensor)
    assert c.get_shape().to_string() == before and c.get_chain_index() == 8
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), a)


# ---------------------------------------------------------------- reductions and products

@pytest.mark.parametrize("sizes,tiles,dim", [
    ((4, 8), (4, 8), 0), ((4, 5), (4, 8), 1), ((10, 3), (4, 8), 0), ((3, 20), (1, 32), 1)])
def test_sum_over_dim_matches_numpy(enc, sizes, tiles, dim):
    a = counting(*sizes)
    c = enc.encode_encrypt(shape(*tiles), a)
    c.sum_over_dim(dim)
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), np.sum(a, axis=dim, keepdims=True))


def test_multiply_and_sum_is_matmul(he, enc):
    rng = np.random.default_rng(5)
    a = rng.integers(-5, 5, (4, 6)).astype(float)
    b = rng.integers(-5, 5, (6, 3)).astype(float)
    ca = enc.encode_encrypt(shape(4, 4, 2).get_with_duplicated_dim(2), a.reshape(4, 6, 1))
    cb = enc.encode_encrypt(shape(4, 4, 2).get_with_duplicated_dim(0), b.reshape(1, 6, 3))
    product = ca.get_multiply_and_sum(cb, 1)
    np.testing.assert_array_equal(enc.decrypt_decode_double(product).reshape(4, 3), a @ b)
    np.testing.assert_array_equal(enc.decrypt_decode_double(cb.get_matrix_multiplication(ca, 1)).reshape(4, 3),
                                  a @ b)
    pb = enc.encode(shape(4, 4, 2).get_with_duplicated_dim(0), b.reshape(1, 6, 3))
    np.testing.assert_array_equal(enc.decrypt_decode_double(ca.get_matrix_multiplication(pb, 1)).reshape(4, 3),
                                  a @ b)
    np.testing.assert_array_equal(enc.decrypt_decode_double(pb.get_multiply_and_sum(ca, 1)).reshape(4, 3), a @ b)
    ca.multiply_and_sum(cb, 1)
    np.testing.assert_array_equal(enc.decrypt_decode_double(ca).reshape(4, 3), a @ b)
    with pytest.raises(TypeError):
        ca.get_multiply_and_sum(cb, dim=1)  # CTileTensor's own member takes sum_dim


def test_product_over_dim(enc):
    a = counting(4, 32) / 64
    c = enc.encode_encrypt(shape(1, 32), a)
    ci = c.get_chain_index()
    c.multiply_over_dim(0)
    np.testing.assert_allclose(enc.decrypt_decode_double(c), np.prod(a, axis=0, keepdims=True), rtol=1e-12)
    assert c.get_chain_index() == ci - 2
    with pytest.raises(RuntimeError, match="must be of width 1"):
        enc.encode_encrypt(shape(4, 8), counting(4, 8)).multiply_over_dim(0)


# ---------------------------------------------------------------- slices, rotations, layout

@pytest.mark.parametrize("dim,start,depth", [(0, 4, 4), (0, 8, 2), (0, 4, 2), (-1, 0, 2), (1, 0, 3)])
def test_get_slice_matches_numpy(enc, dim, start, depth):
    a = counting(10, 3)
    c = enc.encode_encrypt(shape(4, 8), a)
    sliced = c.get_slice(dim, start, depth)
    expected = np.take(a, range(start, start + depth), axis=dim)
    np.testing.assert_array_equal(enc.decrypt_decode_double(sliced), expected)


def test_get_slice_refusals(enc):
    c = enc.encode_encrypt(shape(4, 8), counting(10, 3))
    with pytest.raises(ValueError, match="must be a multiple of the current dimension's tile size"):
        c.get_slice(0, 2, 4)
    with pytest.raises(ValueError, match="Slice depth must be positive"):
        c.get_slice(0, 0, 0)


@pytest.mark.parametrize("rot", [1, -1, 3, 7, -9])
@pytest.mark.parametrize("layout", ["one tile", "interleaved"])
def test_rotations_match_numpy_roll(enc, rot, layout):
    a = counting(12, 8) if layout == "interleaved" else counting(4, 8)
    s = shape(4, 8)
    if layout == "interleaved":
        s.get_dim(0).set_interleaved(True)  # 12 elements over 3 tiles of 4 slots
    c = enc.encode_encrypt(s, a)
    c.rotate_along_dim(0, rot)
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), np.roll(a, -rot, axis=0))


def test_rotation_refusal_and_pseudo_rotation(enc):
    a = counting(4, 8)
    c = enc.encode_encrypt(shape(4, 8), a)
    with pytest.raises(ValueError, match="Real rotation is only supported"):
        c.rotate_along_dim(1, 1)
    with pytest.raises(ValueError, match="Real rotation is only supported"):
        c.pseudo_rotate_along_dim(1, 1, real_rotate=True)
    c.pseudo_rotate_along_dim(1, 2)
    np.testing.assert_array_equal(enc.decrypt_decode_double(c)[:, :6], a[:, 2:])


def test_layout_members(enc):
    a = counting(3, 1, 1)
    c = enc.encode_encrypt(shape(1, 4, 8), a)
    c.add_dim()
    assert c.get_shape().get_num_dims() == 4
    c.add_dim(0)
    assert list(c.get_shape().get_original_sizes()) == [1, 3, 1, 1, 1]
    flat = enc.encode_encrypt(shape(1, 4, 8), a)
    assert flat.flatten(1, 3) is None
    assert flat.get_shape().to_string() == "[3, 1/32]"
    with pytest.raises(RuntimeError, match="startDim must be < endDim"):
        flat.flatten(1, 1)
    d = enc.encode_encrypt(shape(4, 8), counting(4, 1))
    d.duplicate_over_dim(1)
    assert d.get_shape().to_string() == "[4/4, */8]"
    np.testing.assert_array_equal(enc.decrypt_decode_double(d), counting(4, 1))
