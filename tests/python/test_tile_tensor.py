"""Tile tensors from Python: the encoder against numpy, tile views, shapes, copies, chain indexes,
saving and loading, and the generic-packing configuration."""
import copy
import gc

import numpy as np
import pytest

import pyorvane as pv
from conftest import seal_only, tolerance


def shape(*tile_sizes):
    return pv.TTShape(np.array(tile_sizes))


@pytest.fixture
def enc(mockup):
    return pv.TTEncoder(mockup)


def values_3x5():
    return np.arange(1.0, 16.0).reshape(3, 5)


# ---------------------------------------------------------------- encoding against numpy

@pytest.mark.parametrize("make", [
    lambda a: a,
    lambda a: a.astype(np.int64),
    lambda a: np.asfortranarray(a),
    lambda a: a.tolist(),
    lambda a: a.T.copy().T,  # a column-major view of another array
], ids=["float64", "int64", "column-major", "list", "transposed view"])
def test_encode_encrypt_then_decrypt_decode(enc, make):
    a = values_3x5()
    c = enc.encode_encrypt(shape(4, 4), make(a))
    res = enc.decrypt_decode_double(c)
    assert res.dtype == np.float64 and res.shape == (3, 5)
    np.testing.assert_array_equal(res, a)
    assert enc.assert_equals(c, "same", res) == 0.0


@seal_only
def test_seal_round_trip_within_tolerance(seal):
    enc = pv.TTEncoder(seal)
    rng = np.random.default_rng(3)
    a = rng.uniform(-1, 1, (20, 40))
    c = enc.encode_encrypt(shape(32, 32), a)
    assert c.get_num_used_tiles() == 2
    np.testing.assert_allclose(enc.decrypt_decode_double(c), a, atol=tolerance(seal))
    assert c.assert_integrity(tolerance(seal)) < tolerance(seal)


def test_shape_completion_and_plaintext_round_trip(enc):
    s = shape(4, 4)
    p = enc.encode(s, values_3x5())
    assert isinstance(p, pv.PTileTensor)
    assert list(p.get_shape().get_original_sizes()) == [3, 5]
    assert s.is_incomplete()  # the caller's shape is not changed
    np.testing.assert_array_equal(enc.decode_double(p), values_3x5())


def test_encrypt_and_decrypt_replace_the_result(mockup, enc):
    p = enc.encode(shape(4, 4), values_3x5())
    c = pv.CTileTensor(mockup)
    enc.encrypt(c, p)
    back = pv.PTileTensor(mockup)
    enc.decrypt(back, c)
    assert back.get_shape().get_original_sizes().tolist() == [3, 5]
    np.testing.assert_array_equal(enc.decode_double(back), values_3x5())


def test_arrays_are_copied(enc):
    a = values_3x5()
    c = enc.encode_encrypt(shape(4, 4), a)
    a[0, 0] = 100
    res = enc.decrypt_decode_double(c)
    assert res[0, 0] == 1
    res[0, 0] = 50
    assert enc.decrypt_decode_double(c)[0, 0] == 1


def test_encoding_refusals(mockup, enc):
    # The values' shape, the tile tensor's and the fix.
    with pytest.raises(ValueError, match=r"^Values are of mismatched shape: received 1 dimensions, expecting 2 "
                                         r"dimensions: the values have shape \[3\] and the tile tensor shape "
                                         r"\[-1/4, -1/4\] has 2\. Give values of 2 dimensions \(reshape them\), or a "
                                         r"shape of 1 tile size, one per dimension of the values$"):
        enc.encode(shape(4, 4), np.arange(3.0))
    with pytest.raises(ValueError,
                       match=r"^TTEncoder\.encode: vals is a single value .* give x\.reshape\(1, 1\)"):
        enc.encode(shape(4, 4), 2.5)
    with pytest.raises(ValueError, match=r"incompatible number of slots \(8 slots, while 16 were expected\)"):
        enc.encode(shape(4, 2), values_3x5())
    with pytest.raises(ValueError, match="^Illegal chain index value 4 where max=3; TTEncoder.encode_encrypt "
                                         r"takes chain_index 0 to 3 on this context, or -1 \(the default\) for the top$"):
        enc.encode_encrypt(shape(4, 4), values_3x5(), 4)
    with pytest.raises(TypeError):
        enc.encode(shape(4, 4), values_3x5(), 1.5)
    with pytest.raises(TypeError):  # complex values are refused, not stripped of their imaginary parts
        enc.encode(shape(4, 4), values_3x5() * 1j)
    with pytest.raises(TypeError):
        enc.encode(None, values_3x5())
    with pytest.raises(RuntimeError, match="^Tile Tensor has not been encoded yet$"):
        enc.decode_double(pv.PTileTensor(mockup))
    assert enc.encode_encrypt(shape(4, 4), values_3x5()).get_chain_index() == 3


def test_assert_equals(enc):
    c = enc.encode_encrypt(shape(4, 4), values_3x5())
    assert enc.assert_equals(c, "t", values_3x5() + 0.25, 0.5) == 0.25
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        enc.assert_equals(c, "t", values_3x5() + 0.25, 0.1)
    with pytest.raises(RuntimeError, match=r"^Mismatching original shapes: tile tensor=\[3/4, 5/4\] expected: "
                                           r"\[5,3\]$"):
        enc.assert_equals(c, "t", values_3x5().reshape(5, 3))
    assert enc.assert_equals(c, "t", values_3x5() * 1.05, 0.06, True) > 0


def test_get_encoder_keeps_its_tt_encoder_alive(mockup):
    e = pv.TTEncoder(mockup).get_encoder()
    gc.collect()
    tile = e.encode_encrypt([1.0, 2.0])
    assert e.decrypt_decode_double(tile)[:2].tolist() == [1.0, 2.0]


# ---------------------------------------------------------------- tiles, shapes and devices

def test_tile_views_share_the_stored_tile(mockup, enc):
    a = np.arange(1.0, 97.0).reshape(8, 12)
    c = enc.encode_encrypt(shape(4, 4), a)  # external sizes (2, 3)
    t = c.get_tile_at([1, 2])
    assert isinstance(t, pv.CTile)
    flat = c.get_tile_by_flat_index(5)
    t.multiply_scalar(2)
    expected = a.copy()
    expected[4:8, 8:12] *= 2
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), expected)
    assert pv.Encoder(mockup).decrypt_decode_double(flat)[0] == expected[4, 8]
    same = c.get_tile_at(np.array([[1], [2]]))
    assert pv.Encoder(mockup).decrypt_decode_double(same)[0] == expected[4, 8]
    # The views stay valid whatever happens to the tensor.
    c.re_encrypt()
    del c
    gc.collect()
    assert pv.Encoder(mockup).decrypt_decode_double(t)[0] == expected[4, 8]

    c = enc.encode_encrypt(shape(4, 4), a)
    with pytest.raises(ValueError, match="too many indices"):
        c.get_tile_at([1, 2, 0])
    with pytest.raises(ValueError, match="additional non-trivial dimensions"):
        c.get_tile_at([1])
    with pytest.raises(ValueError, match="illegal tile index 2"):
        c.get_tile_at([2, 0])
    with pytest.raises(ValueError, match="^Accessing tensor by an illegal flat index 6$"):
        c.get_tile_by_flat_index(6)
    p = enc.encode(shape(4, 4), a)
    assert isinstance(p.get_tile_by_flat_index(0), pv.PTile)


def test_get_shape_returns_a_copy(enc):
    c = enc.encode_encrypt(shape(4, 4), values_3x5())
    s = c.get_shape()
    s.get_dim(0).set_are_unused_slots_unknown(True)
    assert not c.get_shape().contains_unknown_unused_slots()
    assert repr(c.get_shape()) == "[3/4, 5/4]"


def test_devices_and_memory(enc):
    c = enc.encode_encrypt(shape(4, 4), values_3x5())
    c.to_device(pv.DEVICE_CPU)
    assert c.get_current_device() == (pv.DEVICE_CPU, 0)
    assert c.get_num_used_tiles() == 2


def test_unpacked_tensors(mockup):
    for t in (pv.CTileTensor(mockup), pv.PTileTensor(mockup)):
        with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
            t.validate_packed()
        with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
            t.assert_integrity()
        with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
            t.get_chain_index()
        assert t.get_estimated_memory_usage_bytes() == -1
    with pytest.raises(TypeError):
        pv.TileTensor()


def test_printing_shows_the_summary(enc):
    c = enc.encode_encrypt(shape(4, 4), values_3x5())
    assert repr(c).startswith("CTileTensor [3/4, 5/4] packed=1 CI=3 tiles=2")
    assert "logical content" not in repr(c)
    detailed = c.to_string(pv.VERBOSITY_DETAILED)
    assert "Tile tensor logical content:" in detailed and "Tile Tensor Tiles:" not in detailed
    assert "Tile Tensor Tiles:" in c.to_string(pv.VERBOSITY_EXTRA_DETAILED)


# ---------------------------------------------------------------- construction, copies, chain indexes

def test_constructors(mockup, enc):
    full = shape(4, 4)
    full.set_original_sizes(np.array([3, 5]))
    t = pv.CTileTensor(mockup, full)
    assert t.get_shape().get_original_sizes().tolist() == [3, 5]
    assert pv.CTileTensor(HeContext=mockup, s=full).get_estimated_memory_usage_bytes() == -1
    with pytest.raises(TypeError):
        pv.CTileTensor(he=mockup, s=full)
    with pytest.raises(TypeError):
        pv.CTileTensor(None)
    with pytest.raises(ValueError, match="^Object must have a complete shape$"):
        pv.CTileTensor(mockup, shape(4, 4))


@pytest.mark.parametrize("make_copy", [
    lambda t: type(t)(t), copy.copy, copy.deepcopy,
], ids=["constructor", "copy", "deepcopy"])
def test_copies_are_independent(enc, make_copy):
    c = enc.encode_encrypt(shape(4, 4), values_3x5())
    p = enc.encode(shape(4, 4), values_3x5())
    for t in (c, p):
        dup = make_copy(t)
        assert type(dup) is type(t)
        t.reduce_chain_index()
        assert dup.get_chain_index() == 3 and t.get_chain_index() == 2
    dup = make_copy(c)
    dup.get_tile_by_flat_index(0).multiply_scalar(3)
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), values_3x5())


def test_chain_indexes(mockup, enc):
    c = enc.encode_encrypt(shape(4, 4), values_3x5())
    other = enc.encode_encrypt(shape(4, 4), values_3x5(), 1)
    assert c.get_reduce_chain_index().get_chain_index() == 2
    assert c.get_set_chain_index(other).get_chain_index() == 1
    assert c.get_set_chain_index(2).get_chain_index() == 2
    assert c.get_chain_index() == 3
    c.set_chain_index(other)
    assert c.get_chain_index() == 1
    c.adjust_chain_index(2)  # re-encrypts, then lowers
    assert c.get_chain_index() == 2
    c.set_chain_index(0)
    c.re_encrypt()
    assert c.get_chain_index() == 3
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), values_3x5())
    p = enc.encode(shape(4, 4), values_3x5())
    assert p.get_set_chain_index(1).get_chain_index() == 1
    assert p.get_reduce_chain_index().get_chain_index() == 2


# ---------------------------------------------------------------- saving and loading

def test_bytes_and_file_round_trips(mockup, enc, tmp_path):
    c = enc.encode_encrypt(shape(4, 4), values_3x5(), 2)
    p = enc.encode(shape(4, 4), values_3x5())
    loaded = pv.CTileTensor(mockup)
    loaded.load_from_buffer(c.save_to_buffer())
    assert loaded.get_class_name() == "CTileTensor" and loaded.get_chain_index() == 2
    np.testing.assert_array_equal(enc.decrypt_decode_double(loaded), values_3x5())
    plain = pv.PTileTensor(mockup)
    plain.load_from_buffer(p.save_to_buffer())
    np.testing.assert_array_equal(enc.decode_double(plain), values_3x5())

    path = str(tmp_path / "c.bin")
    written = c.save_to_file(path)
    from_file = pv.CTileTensor(mockup)
    assert from_file.load_from_file(path) == written
    np.testing.assert_array_equal(enc.decrypt_decode_double(from_file), values_3x5())

    with pytest.raises(RuntimeError):
        pv.CTileTensor(mockup).load_from_buffer(c.save_to_buffer()[:-5])
    with pytest.raises(RuntimeError):
        pv.PTileTensor(mockup).load_from_buffer(c.save_to_buffer())


# ---------------------------------------------------------------- enumerations and generic packing

def test_lazy_mode():
    assert pv.LazyMode.LAZY_LOADING == 2
    assert int(pv.LazyMode.LAZY_ENCODING) == 1
    assert not hasattr(pv, "LAZY_ENCODING") and not hasattr(pv, "LOW_SPACE")


def test_generic_packing_config(enc):
    g = pv.GenericPackingConfig()
    assert g.option == pv.GenericPackingOption.LOW_SPACE and g.option == 0 and g.batch_dim is None
    g.batch_dim = 0
    assert g.batch_dim == 0
    g.batch_dim = None
    assert g.batch_dim is None
    g.batch_dim = -1
    assert g.batch_dim == -1
    read = g.option
    g.option = pv.GenericPackingOption.BATCH_PACKING
    assert read == pv.GenericPackingOption.BATCH_PACKING  # tied to the configuration
    assert int(pv.GenericPackingOption.SEPARATE_ELEMENTS) == 1
    with pytest.raises(TypeError):
        g.option = 1
    with pytest.raises(TypeError):
        g.batch_dim = 1.5

    a = np.arange(20.0).reshape(4, 5)
    default = enc.encode_encrypt_generic_packing(a)
    explicit = enc.encode_encrypt_generic_packing(a, pv.GenericPackingConfig())
    assert default.get_shape().get_tile_sizes().tolist() == [4, 4]
    assert repr(default.get_shape()) == repr(explicit.get_shape())
    np.testing.assert_array_equal(enc.decrypt_decode_double(default), a)
    separate = pv.GenericPackingConfig()
    separate.option = pv.GenericPackingOption.SEPARATE_ELEMENTS
    with pytest.raises(RuntimeError, match="must indicate a batch dimension"):
        enc.encode_encrypt_generic_packing(a, separate)
    with pytest.raises(ValueError, match=r"^dimsToSkip\.size\(\) < plainShape\.size\(\): the array to pack has no "
                                         r"dimensions \(a 0-d array\)"):
        enc.encode_encrypt_generic_packing(np.array(3.0))
