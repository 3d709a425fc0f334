"""The tile-tensor function evaluator from Python, against numpy references."""
import numpy as np
import pytest

import pyorvane as pv
from conftest import MOCKUP, SEAL

SIGN_REPS_MESSAGE = "FunctionEvaluator.sign_in_place: given gRep and fRep are invalid."


def f3(x):
    return (35 * x - 35 * x ** 3 + 21 * x ** 5 - 5 * x ** 7) / 16


def g3(x):
    return (4589 * x - 16577 * x ** 3 + 25614 * x ** 5 - 12860 * x ** 7) / 1024


def composed_sign(x, g_rep, f_rep):
    for _ in range(g_rep):
        x = g3(x)
    for _ in range(f_rep):
        x = f3(x)
    return x


@pytest.fixture
def he():
    """A mockup context of 8 slots, deep enough for every approximation here."""
    return pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(8, 30, 20, 10))


@pytest.fixture
def enc(he):
    return pv.TTEncoder(he)


def shape(*tile_sizes):
    return pv.TTShape(np.array(tile_sizes))


def values(lo=-1.0, hi=1.0):
    """A [5, 3] array of distinct values in [lo, hi]: over [4, 2] tiles it leaves unused slots."""
    return np.linspace(lo, hi, 15)[np.random.default_rng(3).permutation(15)].reshape(5, 3)


def unused_slots(enc, c):
    """The decrypted unused slots of the last tile of a [5, 3] tensor in [4, 2] tiles."""
    tile = enc.get_encoder().decrypt_decode_double(c.get_tile_by_flat_index(3))
    # Tile (1, 1) holds element (4, 2) in slot 0 only.
    return np.asarray(tile)[1:]


# ---------------------------------------------------------------- members

def test_members_and_defaults():
    names = ["inverse_positive", "poly_eval_in_place", "pow_in_place", "sigmoid_in_place", "sign_in_place",
             "compare"]
    for name in names:
        assert len(getattr(pv.TTFunctionEvaluator, name).__doc__.splitlines()) > 4, name
    doc = pv.TTFunctionEvaluator.poly_eval_in_place.__doc__
    assert "coefs: numpy.ndarray[numpy.float64], type: pyorvane._pyorvane_cppwrappers.EvalType = " \
           "<EvalType.MIN_DEPTH: 2>" in doc
    assert "coefs: pyorvane._pyorvane_cppwrappers.CTileVector, normalized: bool = False" in doc
    sign = pv.TTFunctionEvaluator.sign_in_place.__doc__.splitlines()[0]
    assert "gRep: int, fRep: int, max_abs_val: float = 1, binary_res: bool = False" in sign
    assert "g_rep: int, f_rep: int, max_diff: float" in pv.TTFunctionEvaluator.compare.__doc__.splitlines()[0]
    assert "bit_resolution: int = 5" in pv.TTFunctionEvaluator.inverse_positive.__doc__.splitlines()[0]


# ---------------------------------------------------------------- polynomials

@pytest.mark.parametrize("coefs", [[1.0, 2.0], [1, 2], np.array([[1.0], [2.0]]), (1, 2), np.array([1, 2])],
                         ids=["floats", "ints", "column", "tuple", "int array"])
def test_poly_eval_plain_coefficients(he, enc, coefs):
    x = values()
    c = enc.encode_encrypt(shape(4, 2), x)
    alias = c
    assert pv.TTFunctionEvaluator(he).poly_eval_in_place(c, coefs) is None
    np.testing.assert_allclose(enc.decrypt_decode_double(alias), 1 + 2 * x, atol=1e-12)
    # The free coefficient reached the used slots only.
    np.testing.assert_array_equal(unused_slots(enc, c), 0)


def test_poly_eval_types_and_default(he, enc):
    tfe = pv.TTFunctionEvaluator(he)
    x = values()
    coefs = np.array([0.5, -1.0, 0.25, 0.75])
    expected = np.polynomial.polynomial.polyval(x, coefs)
    results = {}
    for t in [None] + list(pv.EvalType.__members__.values()):
        c = enc.encode_encrypt(shape(4, 2), x)
        if t is None:
            tfe.poly_eval_in_place(c, coefs)
        else:
            tfe.poly_eval_in_place(c, coefs, t)
        results[t] = c
        np.testing.assert_allclose(enc.decrypt_decode_double(c), expected, atol=1e-12)
    assert results[None].get_chain_index() == results[pv.EvalType.MIN_DEPTH].get_chain_index()
    with pytest.raises(TypeError):
        tfe.poly_eval_in_place(enc.encode_encrypt(shape(4, 2), x), coefs, 2)


def test_poly_eval_constant_and_empty(he, enc):
    tfe = pv.TTFunctionEvaluator(he)
    x = values()
    c = enc.encode_encrypt(shape(4, 2), x)
    tfe.poly_eval_in_place(c, [3.0, 0.0])
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), np.full((5, 3), 3.0))
    np.testing.assert_array_equal(unused_slots(enc, c), 0)
    d = enc.encode_encrypt(shape(4, 2), x)
    with pytest.raises(IndexError, match="^TTFunctionEvaluator.poly_eval_in_place: coefs is empty"):
        tfe.poly_eval_in_place(d, np.array([]))
    with pytest.raises(RuntimeError, match="zero polynomial"):
        tfe.poly_eval_in_place(d, [0.0, 0.0])
    np.testing.assert_array_equal(enc.decrypt_decode_double(d), x)
    with pytest.raises(RuntimeError, match="This tile tensor has not been packed"):
        tfe.poly_eval_in_place(pv.CTileTensor(he), [1.0, 2.0])


def test_poly_eval_encrypted_coefficients(he, enc):
    tfe = pv.TTFunctionEvaluator(he)
    e = pv.Encoder(he)
    x = values()
    k = [0.5, -0.25]
    tiles = [e.encode_encrypt(np.full(8, v)) for v in k]
    coefs = pv.CTileVector(tiles)
    c = enc.encode_encrypt(shape(4, 2), x)
    tfe.poly_eval_in_place(c, coefs, True)  # 0.5 - 0.25 x + x^2
    np.testing.assert_allclose(enc.decrypt_decode_double(c), k[0] + k[1] * x + x ** 2, atol=1e-12)
    d = enc.encode_encrypt(shape(4, 2), x)
    tfe.poly_eval_in_place(d, coefs)
    np.testing.assert_allclose(enc.decrypt_decode_double(d), k[0] + k[1] * x, atol=1e-12)
    # A Python list of tiles reaches neither overload.
    with pytest.raises(TypeError):
        tfe.poly_eval_in_place(d, tiles)
    with pytest.raises(ValueError):
        tfe.poly_eval_in_place(d, pv.CTileVector())


def test_pow_in_place(he, enc):
    tfe = pv.TTFunctionEvaluator(he)
    x = values()
    for degree in (0, 1, 3, 6):
        c = enc.encode_encrypt(shape(4, 2), x)
        tfe.pow_in_place(c, degree)
        np.testing.assert_allclose(enc.decrypt_decode_double(c), x ** degree, atol=1e-12)
    with pytest.raises(RuntimeError, match="degree must be >= 0"):
        tfe.pow_in_place(c, -1)
    with pytest.raises(TypeError):
        tfe.pow_in_place(c, 2.0)


# ---------------------------------------------------------------- inverse, sigmoid

def test_inverse_positive_returns_a_new_tensor(he, enc):
    tfe = pv.TTFunctionEvaluator(he)
    x = values(0.5, 2.0)
    src = enc.encode_encrypt(shape(4, 2), x)
    res = tfe.inverse_positive(src, 0.5, 2.0)
    assert isinstance(res, pv.CTileTensor)
    np.testing.assert_array_equal(enc.decrypt_decode_double(src), x)
    assert src.get_chain_index() > res.get_chain_index()
    assert np.max(np.abs(enc.decrypt_decode_double(res) * x - 1)) <= 0.6 ** 32 * 1.01
    five = tfe.inverse_positive(src, 0.5, 2.0, 5)
    np.testing.assert_array_equal(enc.decrypt_decode_double(five), enc.decrypt_decode_double(res))
    with pytest.raises(ValueError, match="inverse_positive"):
        tfe.inverse_positive(src, 3, 2)


def test_sigmoid_in_place(he, enc):
    tfe = pv.TTFunctionEvaluator(he)
    x = values(-7, 7)
    for member, error in zip(pv.SigmoidType.__members__.values(), (0.1, 0.025, 0.011)):
        c = enc.encode_encrypt(shape(4, 2), x)
        tfe.sigmoid_in_place(c, member)
        assert np.max(np.abs(enc.decrypt_decode_double(c) - 1 / (1 + np.exp(-x)))) < error
    with pytest.raises(RuntimeError, match="false"):
        tfe.sigmoid_in_place(c, pv.SigmoidType(5))


# ---------------------------------------------------------------- sign and comparison

def test_sign_in_place(he, enc):
    tfe = pv.TTFunctionEvaluator(he)
    x = np.tile([-0.5, 0.5, -0.25], (5, 1))
    c = enc.encode_encrypt(shape(4, 2), x)
    tfe.sign_in_place(c, 3, 2, binary_res=True)
    np.testing.assert_allclose(enc.decrypt_decode_double(c), (composed_sign(x, 3, 2) + 1) / 2, atol=1e-12)
    np.testing.assert_allclose(enc.decrypt_decode_double(c), x > 0, atol=1e-6)
    d = enc.encode_encrypt(shape(4, 2), 2 * x)
    tfe.sign_in_place(d, 3, 2, 2)
    np.testing.assert_allclose(enc.decrypt_decode_double(d), np.sign(x), atol=1e-6)
    e = enc.encode_encrypt(shape(4, 2), x)
    for g, f in ((0, 0), (-1, 1), (1, -1)):
        with pytest.raises(ValueError) as err:
            tfe.sign_in_place(e, g, f)
        assert str(err.value) == SIGN_REPS_MESSAGE
    with pytest.raises(ValueError):
        tfe.sign_in_place(e, 1, 1, 0)
    np.testing.assert_array_equal(enc.decrypt_decode_double(e), x)
    with pytest.raises(TypeError):
        tfe.sign_in_place(e, 1.0, 1)


def test_compare(he, enc):
    tfe = pv.TTFunctionEvaluator(he)
    a = values(-0.5, 0.5)
    b = 0.2 - a
    ca = enc.encode_encrypt(shape(4, 2), a)
    pb = enc.encode(shape(4, 2), b)
    res = tfe.compare(ca, pb, 3, 2, 2)
    assert isinstance(res, pv.CTileTensor)
    np.testing.assert_allclose(enc.decrypt_decode_double(res), (composed_sign((a - b) / 2, 3, 2) + 1) / 2,
                               atol=1e-12)
    np.testing.assert_allclose(enc.decrypt_decode_double(res), a > b, atol=1e-3)
    np.testing.assert_array_equal(enc.decrypt_decode_double(ca), a)
    np.testing.assert_array_equal(enc.decode_double(pb), b)
    same = tfe.compare(ca, ca, 1, 1, 1)
    np.testing.assert_allclose(enc.decrypt_decode_double(same), 0.5, atol=1e-12)
    with pytest.raises(ValueError):
        tfe.compare(ca, enc.encode_encrypt(shape(4, 2), np.ones((3, 5))), 1, 1, 1)
    with pytest.raises(ValueError) as err:
        tfe.compare(ca, pb, 0, 0, 1)
    assert str(err.value) == SIGN_REPS_MESSAGE


def test_on_seal_ckks():
    if not pv.HeContext.is_registered_context(SEAL):
        pytest.skip("the SEAL CKKS context is not registered")
    he = pv.HeContext.create(SEAL, pv.HeConfigRequirement.insecure(16, 8, 40, 20))
    enc = pv.TTEncoder(he)
    tfe = pv.TTFunctionEvaluator(he)
    x = np.linspace(-1, 1, 18).reshape(6, 3)
    c = enc.encode_encrypt(shape(8, 2), x)
    tfe.poly_eval_in_place(c, [0.25, 1.0, -0.5, 0.3])
    np.testing.assert_allclose(enc.decrypt_decode_double(c), 0.25 + x - 0.5 * x ** 2 + 0.3 * x ** 3, atol=1e-3)
    d = enc.encode_encrypt(shape(8, 2), x / 2)
    tfe.sign_in_place(d, 1, 1, binary_res=True)
    np.testing.assert_allclose(enc.decrypt_decode_double(d), (composed_sign(x / 2, 1, 1) + 1) / 2, atol=1e-3)
