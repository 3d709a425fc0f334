"""The tile encoder: the overloads values reach, decoding into numpy arrays, chain
indexes, settings, error statistics and equality assertions."""
import re

import numpy as np
import pytest

import pyorvane as pv

from conftest import random_values, seal_only, tolerance


@pytest.fixture
def enc(mockup):
    return pv.Encoder(mockup)


@pytest.fixture
def wide_mockup():
    """A mockup whose integer part (50 bits) holds the 2^40 of the routing rows."""
    return pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 3, 10, 50))


def padded(he, vals, dtype=float):
    res = np.zeros(he.slot_count(), dtype=dtype)
    res[:len(vals)] = vals
    return res


# ---------------------------------------------------------------- overload routing

# (value, complex slot values it must decode to): an int, a bool and an integer-index
# object reach the int overloads, a float (numpy.float64 included) the real ones, a complex
# the complex ones; numpy.float32 and ints beyond 32 bits keep their values.
SCALAR_VALUES = [
    (7, 7), (True, 1), (np.int32(-4), -4), (7.5, 7.5), (np.float64(0.25), 0.25),
    (np.float32(2.5), 2.5), (2 ** 40, 2 ** 40), (1 + 2j, 1 + 2j), (np.complex128(-1j), -1j),
    (np.complex64(0.5 + 1j), 0.5 + 1j),
]

# (list, slot values): lists of ints, of floats, mixed, with a complex number, with
# numpy.float32 elements, numpy arrays of several element types.
LIST_VALUES = [
    ([1, 2, 3], [1, 2, 3]),
    ([1, 2.5], [1, 2.5]),
    ([1, np.float32(2.5)], [1, 2.5]),
    ([1, 1j], [1, 1j]),
    ([2 ** 40, 1], [2 ** 40, 1]),
    ([True, False, True], [1, 0, 1]),
    (np.array([3, -4], dtype=np.int64), [3, -4]),
    (np.array([0.5, 1.5], dtype=np.float32), [0.5, 1.5]),
    (np.array([0.5 + 1j, 2], dtype=np.complex64), [0.5 + 1j, 2]),
    ([np.complex64(0.5 + 1j), 2], [0.5 + 1j, 2]),
    ((0.5, 0.25), [0.5, 0.25]),
]


@pytest.mark.parametrize("val,expected", SCALAR_VALUES, ids=[repr(v[0]) for v in SCALAR_VALUES])
def test_scalar_overloads(wide_mockup, val, expected):
    enc = pv.Encoder(wide_mockup)
    full = np.full(wide_mockup.slot_count(), expected, dtype=complex)
    np.testing.assert_allclose(enc.decode_complex(enc.encode(val)), full, rtol=1e-12)
    np.testing.assert_allclose(enc.decode_complex(enc.encode(val=val)), full, rtol=1e-12)
    np.testing.assert_allclose(enc.decrypt_decode_complex(enc.encode_encrypt(val)), full, rtol=1e-12)


@pytest.mark.parametrize("vals,expected", LIST_VALUES, ids=[repr(v[0]) for v in LIST_VALUES])
def test_list_overloads(wide_mockup, vals, expected):
    enc = pv.Encoder(wide_mockup)
    full = padded(wide_mockup, expected, complex)
    np.testing.assert_allclose(enc.decode_complex(enc.encode(vals)), full, rtol=1e-12)
    np.testing.assert_allclose(enc.decrypt_decode_complex(enc.encode_encrypt(vals)), full, rtol=1e-12)


def test_argument_names(enc):
    # The int-list overload of encode names its value val, every other list overload vals.
    assert enc.decode_int(enc.encode(val=[1, 2]))[1] == 2
    assert enc.decode_double(enc.encode(vals=[1.5]))[0] == 1.5
    assert enc.decrypt_decode_int(enc.encode_encrypt(vals=[1, 2]))[1] == 2
    assert enc.decrypt_decode_int(enc.encode_encrypt(val=3, chain_index=-1))[0] == 3
    with pytest.raises(TypeError):
        enc.encode(values=[1, 2])


@pytest.mark.parametrize("bad", [None, "abc", b"ab", [1, "a"], {1: 2}])
def test_unconvertible_values(enc, bad):
    with pytest.raises(TypeError):
        enc.encode(bad)
    with pytest.raises(TypeError):
        enc.encode_encrypt(bad)


# An array of strings is named as text, where it lies. Arrays of bytes, and arrays of one text value
# or of one per row, were read as the numbers they spell (np.array([b"5"]) encoded 5 in every slot).
@pytest.mark.parametrize("bad, where", [(np.array(["1", "2"]), "'1' at flat index 0"),
                                        (np.array([b"1", b"2"]), "b'1' at flat index 0"),
                                        (np.array([b"5"]), "b'5' at flat index 0"),
                                        (np.array(["5"]), "'5' at flat index 0"),
                                        (np.array([[b"5"], [b"6"]]), "b'5' at flat index 0"),
                                        (np.array([b"5"], dtype=object), "b'5' at flat index 0")])
def test_text_for_numbers_is_named(enc, bad, where):
    for call in (enc.encode, enc.encode_encrypt):
        head = r"^Encoder\.encode(_encrypt)?: val holds the text " + re.escape(where)
        with pytest.raises(ValueError, match=head) as refused:
            call(bad)
        assert "give numbers, not strings" in str(refused.value)
    # The advice, applied once: the numbers the text spells.
    numbers = np.asarray(bad, dtype=float).ravel()
    got = enc.decrypt_decode_double(enc.encode_encrypt(np.asarray(bad, dtype=float).ravel()))
    np.testing.assert_allclose(got[:len(numbers)], numbers, atol=1e-6)


# A str or bytes alone got the list of the forms' types; it is named as text, as arrays of it are.
@pytest.mark.parametrize("bad", ["2.5", b"2.5", np.str_("2.5"), np.bytes_(b"2.5")])
def test_text_alone_for_a_number_is_named(enc, bad):
    for call in (enc.encode, enc.encode_encrypt):
        with pytest.raises(TypeError) as refused:
            call(bad)
        assert str(refused.value).startswith("Encoder.encode") and (": val is the text %r" % bad) in str(
            refused.value), str(refused.value)
        assert "give numbers, not strings" in str(refused.value)
    assert enc.decrypt_decode_double(enc.encode_encrypt(float(bad)))[0] == pytest.approx(2.5, abs=1e-6)


def test_decoded_arrays(mockup, enc):
    x = [1.4, -2.6, 3]
    p = enc.encode(x)
    c = enc.encode_encrypt(x)
    for result, dtype in ((enc.decode_int(p), np.int32), (enc.decode_double(p), np.float64),
                          (enc.decode_complex(p), np.complex128), (enc.decrypt_decode_int(c), np.int32),
                          (enc.decrypt_decode_double(c), np.float64), (enc.decrypt_decode_complex(c), np.complex128),
                          (enc.decrypt_decode_tile_double(c), np.float64),
                          (enc.decrypt_decode_tile_double(p), np.float64)):
        assert isinstance(result, np.ndarray) and result.dtype == dtype
        assert result.shape == (mockup.slot_count(),) and result.flags.c_contiguous
    np.testing.assert_array_equal(enc.decode_int(p)[:4], [1, -3, 3, 0])
    np.testing.assert_array_equal(enc.decrypt_decode_int(c)[:4], [1, -3, 3, 0])
    assert np.all(enc.decode_complex(enc.encode(2.5)).imag == 0)


def test_arrays_are_copies(enc):
    c = enc.encode_encrypt([1.0, 2.0])
    first = enc.decrypt_decode_double(c)
    first[0] = 100
    assert enc.decrypt_decode_double(c)[0] == 1.0


def test_encrypt_tile(any_context):
    he = any_context
    enc = pv.Encoder(he)
    x = random_values(he)
    from_plain = enc.encrypt_tile(enc.encode(x))
    assert type(from_plain) is pv.CTile
    np.testing.assert_allclose(enc.decrypt_decode_double(from_plain), x, atol=tolerance(he))
    copied = enc.encrypt_tile(from_plain)
    assert copied is not from_plain
    copied.multiply_scalar(2)
    np.testing.assert_allclose(enc.decrypt_decode_double(from_plain), x, atol=tolerance(he))
    np.testing.assert_allclose(enc.decrypt_decode_double(copied), 2 * x, atol=tolerance(he))
    with pytest.raises(TypeError):
        enc.encrypt_tile(None)


# (call, the list given for n slots, the argument that holds it). The backend's refusal (its text
# is kept) knew no call and named no Python argument.
TOO_LONG_LISTS = [
    ("encode", lambda n: [1] * (n + 1), "val"),
    ("encode", lambda n: np.zeros(n + 1), "vals"),
    ("encode", lambda n: [1j] * (n + 1), "vals"),
    ("encode_encrypt", lambda n: [1] * (n + 1), "vals"),
    ("encode_encrypt", lambda n: np.zeros(n + 1), "vals"),
    ("encode_encrypt", lambda n: [1j] * (n + 1), "vals"),
]


def too_long_text(call, arg, n):
    return (f"Encoder.{call}: {arg} is too long: values_size is too large: {n + 1} values for {n} slots; give at most "
            f"{n} values per ciphertext (or use a context with more slots), or encode larger data with a TTEncoder, "
            "which spreads it over several tiles")


@pytest.mark.parametrize("call,values,arg", TOO_LONG_LISTS, ids=[f"{c[0]}-{c[2]}-{i}" for i, c in
                                                                 enumerate(TOO_LONG_LISTS)])
def test_too_long_list(mockup, enc, call, values, arg):
    n = mockup.slot_count()
    with pytest.raises(ValueError) as err:
        getattr(enc, call)(values(n))
    assert str(err.value) == too_long_text(call, arg, n)


@seal_only
@pytest.mark.parametrize("call,values,arg", TOO_LONG_LISTS, ids=[f"{c[0]}-{c[2]}-{i}" for i, c in
                                                                 enumerate(TOO_LONG_LISTS)])
def test_too_long_list_ckks(seal, call, values, arg):
    n = seal.slot_count()
    with pytest.raises(ValueError) as err:
        getattr(pv.Encoder(seal), call)(values(n))
    assert str(err.value) == too_long_text(call, arg, n)


# ---------------------------------------------------------------- chain indexes

@seal_only
def test_chain_index(seal):
    enc = pv.Encoder(seal)
    top = seal.get_top_chain_index()
    assert enc.encode_encrypt(1.5).get_chain_index() == top
    assert enc.encode(1.5).get_chain_index() == top
    low = enc.encode_encrypt([1.5, 2.5], chain_index=0)
    assert low.get_chain_index() == 0
    np.testing.assert_allclose(enc.decrypt_decode_double(low)[:2], [1.5, 2.5], atol=tolerance(seal))
    for method in (enc.encode, enc.encode_encrypt):
        with pytest.raises(ValueError, match=f"Illegal chain index value {top + 1} where max={top}"):
            method(1.0, chain_index=top + 1)
        with pytest.raises(ValueError, match="Illegal chain index value -2"):
            method([1.0], -2)
    with pytest.raises(ValueError, match="Illegal chain index value"):
        enc.get_default_scale(top + 1)


def test_chain_index_type(enc):
    for bad in (2 ** 40, 1.0, np.float32(0), None):
        with pytest.raises(TypeError):
            enc.encode(1.0, chain_index=bad)
        with pytest.raises(TypeError):
            enc.encode_encrypt([1.0], chain_index=bad)


# ---------------------------------------------------------------- settings

def test_default_device(any_context):
    enc = pv.Encoder(any_context)
    assert enc.get_default_device() == (pv.DEVICE_CPU, 0)
    assert isinstance(enc.get_default_device()[0], pv.DeviceType)
    enc.set_default_device(pv.DEVICE_CPU)
    assert enc.get_default_device() == (pv.DEVICE_CPU, 0)
    with pytest.raises(TypeError):
        enc.set_default_device(pv.DEVICE_CPU, 0.0)


@seal_only
def test_default_scale(seal):
    enc = pv.Encoder(seal)
    default = enc.get_default_scale(chain_index=0)
    assert 2 ** 29 < default < 2 ** 31
    enc.set_default_scale(scale=2.0 ** 25)
    assert enc.get_default_scale(0) == 2.0 ** 25
    assert pv.Encoder(seal).get_default_scale(0) == default  # settings stay with their encoder
    c = enc.encode_encrypt(0.5)
    assert c.get_scale() == 2.0 ** 25
    np.testing.assert_allclose(enc.decrypt_decode_double(c), 0.5, atol=1e-2)
    enc.restore_default_scale()
    assert enc.get_default_scale(0) == default
    with pytest.raises(TypeError):
        enc.get_default_scale()


def test_decrypt_added_noise(any_context):
    enc = pv.Encoder(any_context)
    enc.set_decrypt_added_noise_enabled(False)
    assert enc.get_decrypt_added_noise_enabled() is False
    with pytest.raises(RuntimeError, match="Enabling decrypt added noise not supported"):
        enc.set_decrypt_added_noise_enabled(val=True)
    with pytest.raises(RuntimeError, match="Decrypt added noise precision not supported"):
        enc.set_decrypt_added_noise_precision(10)
    with pytest.raises(RuntimeError, match="Decrypt added noise precision not supported"):
        enc.get_decrypt_added_noise_precision()
    with pytest.raises(TypeError):
        enc.set_decrypt_added_noise_precision(val=10)  # positional only


def test_encoder_has_no_copies(enc):
    import copy
    with pytest.raises(TypeError):
        copy.copy(enc)
    with pytest.raises(TypeError):
        pv.Encoder(None)


# ---------------------------------------------------------------- checks

def test_print_error_stats(mockup, enc):
    x = np.arange(mockup.slot_count()) / 10
    c = enc.encode_encrypt(x)
    text = enc.print_error_stats(c, x + 0.01)
    lines = text.splitlines()
    assert [line[:21] for line in lines[:2]] == ["Max diff  : expected=", "Max diff% : expected="]
    assert lines[2].startswith("Mean diff :") and lines[3].startswith("STD diff  :")
    csv = enc.print_error_stats(actual_c=c, expected_z=list(x + 0.01), as_csv=True)
    assert "\n" not in csv
    max_diff, mean_diff, std_diff = (float(v) for v in csv.split(", "))
    assert max_diff == pytest.approx(0.01) and mean_diff == pytest.approx(0.01) and std_diff < 1e-6


@pytest.mark.parametrize("length_change", [-1, 1, -16])
def test_print_error_stats_checks_length(mockup, enc, length_change):
    c = enc.encode_encrypt(1.0)
    n = mockup.slot_count() + length_change
    with pytest.raises(ValueError, match=f"expected_z holds {n} values, but the context has 16 slots"):
        enc.print_error_stats(c, np.ones(n))


def test_print_error_stats_refuses_complex(enc):
    with pytest.raises(TypeError):
        enc.print_error_stats(enc.encode_encrypt(1.0), np.ones(16, dtype=complex))


# (expected values as given, whether they equal the encrypted values [1.5, -2.5, 0, ...]
# within 1e-6): fractional values given as a list or as any real array are compared as
# real numbers, never truncated to int32; complex arrays keep their imaginary parts.
ASSERT_CASES = [
    (np.array([1.5, -2.5]), True),
    ([1.5, -2.5], True),
    (np.array([1.5, -2.5], dtype=np.float32), True),
    ((1.5, -2.5), True),
    (np.array([1.5, -2.5]) + 0j, True),
    (np.array([1.5 + 1j, -2.5]), False),
    (np.array([1.5 + 1j, -2.5], dtype=np.complex64), False),
    ([1, -2], False),
    (np.array([1, -2], dtype=np.int32), False),
    (np.array([[1.5], [-2.5]]), True),
]


@pytest.mark.parametrize("expected,equal", ASSERT_CASES, ids=[repr(c[0]) for c in ASSERT_CASES])
def test_assert_equals(enc, expected, equal, capsys):
    c = enc.encode_encrypt([1.5, -2.5])
    if equal:
        assert enc.assert_equals(c, "title", expected) == pytest.approx(0, abs=1e-12)
        assert enc.assert_equals(c=c, title="t", expected_vals=expected, eps=1, percent=False) < 1e-12
    else:
        with pytest.raises(RuntimeError, match="Assert Equals Failed"):
            enc.assert_equals(c, "title", expected)


def test_assert_equals_returns_largest_difference(any_context):
    he = any_context
    enc = pv.Encoder(he)
    x = random_values(he)
    c = enc.encode_encrypt(x)
    shifted = x.copy()
    shifted[3] += 0.125
    assert enc.assert_equals(c, "shifted", shifted, eps=0.5) == pytest.approx(0.125, abs=tolerance(he))
    ints = enc.encode_encrypt([3, -7])
    assert enc.assert_equals(ints, "ints", np.array([3, -7], dtype=np.int32), eps=1e-3) < 1e-3


def test_assert_equals_too_many_values(mockup, enc):
    with pytest.raises(RuntimeError, match=re.escape("Size of expected values vector is bigger than size of cipher")):
        enc.assert_equals(enc.encode_encrypt(1.0), "t", np.ones(mockup.slot_count() + 1))
