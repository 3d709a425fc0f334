"""Ciphertext tiles: arithmetic, rotations, sums and complex operations against numpy,
copies, the context, persistence and the failures of the binding."""
import copy

import numpy as np
import pytest

import pyorvane as pv

from conftest import random_values, seal_only, tolerance


def encrypt(he, vals):
    return pv.Encoder(he).encode_encrypt(vals)


def decrypt(he, tile, dtype=float):
    enc = pv.Encoder(he)
    return enc.decrypt_decode_complex(tile) if dtype is complex else enc.decrypt_decode_double(tile)


def assert_close(he, actual, expected):
    np.testing.assert_allclose(actual, expected, rtol=0, atol=tolerance(he))


# ---------------------------------------------------------------- arithmetic

# (name, operation on tiles c and d of the values x and y and the plaintext p of y, numpy reference)
BINARY_OPS = [
    ("add", lambda c, d, p: c.add(d), lambda x, y: x + y),
    ("add_raw", lambda c, d, p: c.add_raw(d), lambda x, y: x + y),
    ("sub", lambda c, d, p: c.sub(d), lambda x, y: x - y),
    ("sub_raw", lambda c, d, p: c.sub_raw(d), lambda x, y: x - y),
    ("multiply", lambda c, d, p: c.multiply(d), lambda x, y: x * y),
    ("multiply_raw", lambda c, d, p: (c.multiply_raw(d), c.relinearize(), c.rescale()), lambda x, y: x * y),
    ("add_plain", lambda c, d, p: c.add_plain(p), lambda x, y: x + y),
    ("add_plain_raw", lambda c, d, p: c.add_plain_raw(p), lambda x, y: x + y),
    ("sub_plain", lambda c, d, p: c.sub_plain(p), lambda x, y: x - y),
    ("sub_plain_raw", lambda c, d, p: c.sub_plain_raw(p), lambda x, y: x - y),
    ("multiply_plain", lambda c, d, p: c.multiply_plain(p), lambda x, y: x * y),
    ("multiply_plain_raw", lambda c, d, p: (c.multiply_plain_raw(p), c.rescale_raw()), lambda x, y: x * y),
    ("add_tile/ctile", lambda c, d, p: c.add_tile(d), lambda x, y: x + y),
    ("add_tile/ptile", lambda c, d, p: c.add_tile(p), lambda x, y: x + y),
    ("add_tile_raw/ptile", lambda c, d, p: c.add_tile_raw(p), lambda x, y: x + y),
    ("sub_tile/ctile", lambda c, d, p: c.sub_tile(d), lambda x, y: x - y),
    ("sub_tile_raw/ptile", lambda c, d, p: c.sub_tile_raw(p), lambda x, y: x - y),
    ("multiply_tile/ctile", lambda c, d, p: c.multiply_tile(d), lambda x, y: x * y),
    ("multiply_tile/ptile", lambda c, d, p: c.multiply_tile(p), lambda x, y: x * y),
    ("square", lambda c, d, p: c.square(), lambda x, y: x * x),
    ("square_raw", lambda c, d, p: (c.square_raw(), c.relinearize(), c.rescale()), lambda x, y: x * x),
    ("negate", lambda c, d, p: c.negate(), lambda x, y: -x),
    ("add_scalar", lambda c, d, p: c.add_scalar(0.25), lambda x, y: x + 0.25),
    ("multiply_scalar", lambda c, d, p: c.multiply_scalar(-1.5), lambda x, y: -1.5 * x),
    ("multiply_scalar_raw", lambda c, d, p: (c.multiply_scalar_raw(0.5), c.rescale()), lambda x, y: 0.5 * x),
    ("multiply_by_changing_scale", lambda c, d, p: c.multiply_by_changing_scale(2.0), lambda x, y: 2 * x),
]


@pytest.mark.parametrize("name,op,ref", BINARY_OPS, ids=[case[0] for case in BINARY_OPS])
def test_arithmetic(any_context, name, op, ref):
    he = any_context
    x, y = random_values(he, 1), random_values(he, 2)
    c, d = encrypt(he, x), encrypt(he, y)
    p = pv.Encoder(he).encode(y)
    op(c, d, p)
    assert_close(he, decrypt(he, c), ref(x, y))
    assert_close(he, decrypt(he, d), y)  # the argument is unchanged


def test_polynomial_with_rotation(any_context):
    # z = 2x^3 - 3x^2 + x + 1 + x[i+1]: two multiplications deep.
    he = any_context
    x = random_values(he)
    c = encrypt(he, x)
    x2 = copy.copy(c)
    x2.square()
    x3 = x2.get_multiply(c)
    x3.multiply_scalar(2)
    x2.multiply_scalar(-3)
    x3.add(x2)
    x3.add(c)
    x3.add_scalar(1)
    shifted = pv.CTile(c)
    shifted.rotate(1)
    x3.add(shifted)
    assert_close(he, decrypt(he, x3), 2 * x ** 3 - 3 * x ** 2 + x + 1 + np.roll(x, -1))


def test_get_multiply_and_get_conjugate_leave_the_tile(any_context):
    he = any_context
    z = random_values(he, dtype=complex)
    c = encrypt(he, z)
    product = c.get_multiply(c)
    conj = c.get_conjugate()
    assert type(product) is pv.CTile and type(conj) is pv.CTile
    assert_close(he, decrypt(he, product, complex), z * z)
    assert_close(he, decrypt(he, conj, complex), np.conj(z))
    assert_close(he, decrypt(he, c, complex), z)


# ---------------------------------------------------------------- rotations and sums

@pytest.mark.parametrize("n", [0, 1, 3, -1, -5, 7, 16, -17])
def test_rotate(any_context, n):
    he = any_context
    x = random_values(he)
    c = encrypt(he, x)
    c.rotate(n)
    assert_close(he, decrypt(he, c), np.roll(x, -n))


def test_rotate_refuses_non_int(mockup):
    c = encrypt(mockup, 1.0)
    for bad in (1.5, np.float32(1), 2 ** 31, None):
        with pytest.raises(TypeError):
            c.rotate(bad)
    c.rotate(np.int64(2))  # integer-index objects are ints


def test_inner_sum(any_context):
    he = any_context
    x = random_values(he)
    c = encrypt(he, x)
    c.inner_sum()
    assert_close(he, decrypt(he, c), np.full(he.slot_count(), x.sum()))


# (rot1, rot2, reverse, offsets whose shifted copies are summed)
PARTIAL_SUMS = [(1, 4, False, [0, 1, 2, 3]), (1, 4, True, [0, -1, -2, -3]), (2, 8, False, [0, 2, 4, 6]),
                (1, 2, False, [0, 1]), (3, 3, False, [0])]


@pytest.mark.parametrize("rot1,rot2,reverse,offsets", PARTIAL_SUMS)
def test_partial_inner_sum(any_context, rot1, rot2, reverse, offsets):
    he = any_context
    x = random_values(he)
    c = encrypt(he, x)
    c.inner_sum(rot1, rot2, reverse)
    assert_close(he, decrypt(he, c), sum(np.roll(x, -k) for k in offsets))


def test_partial_inner_sum_keywords_and_all_ones(any_context):
    he = any_context
    c = encrypt(he, 1)
    c.inner_sum(rot1=1, rot2=4)
    assert_close(he, decrypt(he, c), np.full(he.slot_count(), 4.0))
    c = encrypt(he, 1)
    c.inner_sum()
    assert_close(he, decrypt(he, c), np.full(he.slot_count(), float(he.slot_count())))


@seal_only
def test_partial_inner_sum_refuses_non_positive_offsets(seal):
    c = encrypt(seal, 1.0)
    with pytest.raises(ValueError, match="Rotation offsets should be positive."):
        c.inner_sum(0, 4)
    with pytest.raises(ValueError, match="Rotation offsets should be positive."):
        c.inner_sum(1, -1)


@pytest.mark.parametrize("method", ["sum_exp_by_squaring_left_to_right", "sum_exp_by_squaring_right_to_left"])
@pytest.mark.parametrize("n", [1, 3, 5])
def test_sum_exp_by_squaring(any_context, method, n):
    he = any_context
    x = random_values(he)
    c = encrypt(he, x)
    getattr(c, method)(n)
    assert_close(he, decrypt(he, c), sum(np.roll(x, -k) for k in range(n)))


# ---------------------------------------------------------------- clear_last_n_slots

@pytest.mark.parametrize("part", [0.0, 0.25, 1.0])
def test_clear_last_n_slots(any_context, part):
    he = any_context
    slots = he.slot_count()
    n = int(part * slots)
    x = random_values(he)
    c = encrypt(he, x)
    c.clear_last_n_slots(n)
    expected = x.copy()
    expected[slots - n:] = 0
    assert_close(he, decrypt(he, c), expected)


def test_clear_last_n_slots_bounds(any_context):
    he = any_context
    slots = he.slot_count()
    c = encrypt(he, 1.0)
    for n in (slots + 1, -1):
        with pytest.raises(ValueError) as err:
            c.clear_last_n_slots(n)
        assert str(err.value) == (f"The number of slots to clear must be in the range [0, {slots}], "
                                  f"while the given number is {n}")
    with pytest.raises(TypeError):
        c.clear_last_n_slots(n=1)  # positional only
    for bad in (1.0, np.float32(1), 2 ** 40):
        with pytest.raises(TypeError):
            c.clear_last_n_slots(bad)
    assert_close(he, decrypt(he, c), np.ones(slots))


# ---------------------------------------------------------------- complex values

# (name, operation, numpy reference)
COMPLEX_OPS = [
    ("conjugate", lambda c: c.conjugate(), np.conj),
    ("conjugate_raw", lambda c: c.conjugate_raw(), np.conj),
    ("multiply_imaginary_unit", lambda c: c.multiply_imaginary_unit(), lambda z: 1j * z),
    ("nullify_imaginary_part", lambda c: c.nullify_imaginary_part(), lambda z: z.real + 0j),
    ("multiply_scalar/complex", lambda c: c.multiply_scalar(0.5 - 0.5j), lambda z: (0.5 - 0.5j) * z),
    ("multiply_scalar_raw/complex", lambda c: (c.multiply_scalar_raw(1j), c.rescale()), lambda z: 1j * z),
    ("add_scalar/complex", lambda c: c.add_scalar(0.5 + 0.25j), lambda z: z + 0.5 + 0.25j),
    ("rotate", lambda c: c.rotate(-2), lambda z: np.roll(z, 2)),
    ("square", lambda c: c.square(), lambda z: z * z),
]


@pytest.mark.parametrize("name,op,ref", COMPLEX_OPS, ids=[case[0] for case in COMPLEX_OPS])
def test_complex_operations(any_context, name, op, ref):
    he = any_context
    z = random_values(he, dtype=complex)
    c = encrypt(he, z)
    op(c)
    assert_close(he, decrypt(he, c, complex), ref(z))


def test_real_part_by_conjugation(any_context):
    # (z + conj(z)) / 2 is the real part; (z - conj(z)) * (-i/2) the imaginary part.
    he = any_context
    z = random_values(he, dtype=complex)
    c = encrypt(he, z)
    re = c.get_conjugate()
    re.add(c)
    re.multiply_scalar(0.5)
    im = c.get_conjugate()
    im.negate()
    im.add(c)
    im.multiply_imaginary_unit()
    im.multiply_scalar(-0.5)
    assert_close(he, decrypt(he, re, complex), z.real + 0j)
    assert_close(he, decrypt(he, im, complex), z.imag + 0j)


# ---------------------------------------------------------------- scalar routing

# (scalar, factor reached by multiply_scalar, summand reached by add_scalar): an int, a bool
# and an integer-index object reach the int overloads, a float and numpy.float64 the float
# overloads, a complex the complex ones; numpy.float32 and an int beyond 32 bits keep their
# values (no truncation, no wrap-around).
SCALARS = [
    (2, 2, 2),
    (True, 1, 1),
    (np.int64(3), 3, 3),
    (2.5, 2.5, 2.5),
    (np.float64(-0.75), -0.75, -0.75),
    (2 + 0j, 2, 2),
    (0.5j, 0.5j, 0.5j),
    (np.float32(2.5), 2.5, 2.5),
    (2 ** 40, 2 ** 40, 2 ** 40),
    (-(2 ** 33), -(2 ** 33), -(2 ** 33)),
]


@pytest.mark.parametrize("scalar,factor,summand", SCALARS, ids=[repr(s[0]) for s in SCALARS])
def test_scalar_routing(mockup, scalar, factor, summand):
    z = random_values(mockup, dtype=complex)
    c = encrypt(mockup, z)
    c.multiply_scalar(scalar)
    np.testing.assert_allclose(decrypt(mockup, c, complex), factor * z, rtol=1e-12)
    c = encrypt(mockup, z)
    c.add_scalar(scalar)
    np.testing.assert_allclose(decrypt(mockup, c, complex), z + summand, rtol=1e-12)
    c = encrypt(mockup, z)
    c.multiply_scalar_raw(scalar)
    np.testing.assert_allclose(decrypt(mockup, c, complex), factor * z, rtol=1e-12)


@seal_only
def test_scalar_routing_on_ckks(seal):
    x = random_values(seal)
    for scalar, factor in ((np.float32(2.5), 2.5), (True, 1), (3, 3), (0.5, 0.5)):
        c = encrypt(seal, x)
        c.multiply_scalar(scalar)
        assert_close(seal, decrypt(seal, c), factor * x)
        c = encrypt(seal, x)
        c.add_scalar(scalar)
        assert_close(seal, decrypt(seal, c), x + factor)


def test_scalar_refusals(mockup):
    c = encrypt(mockup, 1.0)
    for method in (c.add_scalar, c.multiply_scalar, c.multiply_scalar_raw):
        for bad in (None, "2", [1]):
            with pytest.raises(TypeError):
                method(bad)


# ---------------------------------------------------------------- copies, context, devices

def test_copies_are_independent(any_context):
    he = any_context
    x = random_values(he)
    c = encrypt(he, x)
    for dup in (copy.copy(c), copy.deepcopy(c), pv.CTile(c), pv.CTile(src=c)):
        assert type(dup) is pv.CTile and dup is not c
        dup.multiply_scalar(3)
        dup.add_scalar(1)
        assert_close(he, decrypt(he, dup), 3 * x + 1)
    assert_close(he, decrypt(he, c), x)
    with pytest.raises(TypeError):
        c.__deepcopy__([])
    with pytest.raises(TypeError):
        pv.CTile(None)


def test_tile_members(any_context):
    he = any_context
    c = encrypt(he, 0.5)
    assert isinstance(c, pv.Tile) and isinstance(c, pv.Saveable)
    assert c.slot_count() == he.slot_count()
    assert c.get_chain_index() == he.get_top_chain_index()
    assert pv.Tile.get_chain_index(c) == c.get_chain_index()
    c.reduce_chain_index()
    assert c.get_chain_index() == he.get_top_chain_index() - 1
    c.set_chain_index(0)
    assert c.get_chain_index() == 0
    assert_close(he, decrypt(he, c), np.full(he.slot_count(), 0.5))
    scale = c.get_scale()
    c.assert_correct_scale(target_scale=scale)
    assert c.get_scale() == scale
    empty = pv.CTile(he=he)
    assert empty.is_empty() and not c.is_empty()
    assert isinstance(c.get_estimated_memory_usage_bytes(), int)


def test_get_he_context_is_the_python_object(any_context):
    c = encrypt(any_context, 1.0)
    got = c.get_he_context()
    assert got is any_context
    assert type(got) is type(any_context)
    assert type(got) in (pv.MockupContext, pv.SealCkksContext)


def test_get_he_context_of_loaded_context():
    # A context loaded from bytes is a new Python object of its concrete class.
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 3, 20, 10))
    loaded = pv.load_he_context(he.save_to_buffer())
    tile = pv.CTile(loaded)
    assert tile.get_he_context() is loaded and type(loaded) is pv.MockupContext


def test_devices(any_context):
    c = encrypt(any_context, 1.0)
    assert c.get_current_device() == (pv.DEVICE_CPU, 0)
    c.to_device(pv.DEVICE_CPU)
    device = c.get_current_device()
    assert isinstance(device, tuple) and isinstance(device[0], pv.DeviceType) and device == (pv.DEVICE_CPU, 0)
    with pytest.raises(TypeError):
        c.to_device(pv.DEVICE_CPU, 0.0)


def test_mockup_device_is_what_was_asked(mockup):
    c = encrypt(mockup, 1.0)
    c.to_device(pv.DEVICE_GPU, 1)
    assert c.get_current_device() == (pv.DEVICE_GPU, 1)


@seal_only
def test_seal_device_stays_cpu(seal):
    c = encrypt(seal, 1.0)
    c.to_device(pv.DEVICE_GPU, 1)
    assert c.get_current_device() == (pv.DEVICE_CPU, 0)


@seal_only
def test_seal_get_size(seal):
    c = encrypt(seal, 1.0)
    assert c.get_size() == 2
    c.multiply_raw(c)
    assert c.get_size() == 3
    c.relinearize()
    assert c.get_size() == 2


def test_bootstrap_unsupported(any_context):
    with pytest.raises(RuntimeError, match="This HE context does not support bootstrap"):
        encrypt(any_context, 1.0).bootstrap()


def test_assert_correct_scale_error(any_context):
    c = encrypt(any_context, 1.0)
    with pytest.raises(RuntimeError, match="^ERROR: "):
        c.assert_correct_scale("checked", target_scale=c.get_scale() * 2, fix=False)


# ---------------------------------------------------------------- persistence

def test_ctile_bytes_round_trip(any_context):
    he = any_context
    x = random_values(he)
    c = encrypt(he, x)
    buf = c.save_to_buffer()
    assert isinstance(buf, bytes) and c.get_class_name() == "CTile"
    for loaded in (pv.load_ctile(he, buf), pv.load_ctile(context=he, buf=buf)):
        assert type(loaded) is pv.CTile
        assert_close(he, decrypt(he, loaded), x)
    target = pv.CTile(he)
    target.load_from_buffer(buf)
    assert_close(he, decrypt(he, target), x)
    assert target.get_chain_index() == c.get_chain_index()


def test_ctile_file_round_trip(mockup, tmp_path):
    x = random_values(mockup)
    path = str(tmp_path / "tile.bin")
    written = encrypt(mockup, x).save_to_file(path)
    assert written > 0
    assert_close(mockup, decrypt(mockup, pv.load_ctile_from_file(mockup, path)), x)


def test_ptile_bytes_round_trip(any_context):
    he = any_context
    enc = pv.Encoder(he)
    x = random_values(he)
    p = enc.encode(x)
    loaded = pv.PTile(he)
    loaded.load_from_buffer(p.save_to_buffer())
    assert_close(he, enc.decode_double(loaded), x)
    assert loaded.get_chain_index() == p.get_chain_index()


def test_load_ctile_refuses_bytearray(mockup):
    with pytest.raises(TypeError):
        pv.load_ctile(mockup, bytearray(encrypt(mockup, 1.0).save_to_buffer()))


@seal_only
def test_decrypt_without_secret_key(seal):
    public = pv.load_he_context(seal.save_to_buffer())
    assert not public.has_secret_key()
    x = random_values(seal)
    buf = encrypt(seal, x).save_to_buffer()
    tile = pv.load_ctile(public, buf)
    tile.multiply_scalar(2)  # computing needs only public keys
    enc = pv.Encoder(public)
    own = enc.encode_encrypt(x)
    for decrypt_fn in (enc.decrypt_decode_double, enc.decrypt_decode_int, enc.decrypt_decode_complex,
                       enc.decrypt_decode_tile_double):
        for t in (tile, own):
            with pytest.raises(RuntimeError, match="This context has no secret key"):
                decrypt_fn(t)
    # The secret-key holder decrypts the result computed with the public context.
    assert_close(seal, decrypt(seal, pv.load_ctile(seal, tile.save_to_buffer())), 2 * x)
