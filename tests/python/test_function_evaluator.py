"""The tile function evaluator and its enumerations, against numpy references."""
import numpy as np
import pytest

import pyorvane as pv
from conftest import MOCKUP, SEAL, seal_only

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
    """A mockup context deep enough for every approximation here."""
    return pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 16, 20, 10))


@pytest.fixture(scope="module")
def seal_deep():
    """A small insecure SEAL CKKS context of depth 13."""
    if not pv.HeContext.is_registered_context(SEAL):
        pytest.skip("the SEAL CKKS context is not registered")
    return pv.HeContext.create(SEAL, pv.HeConfigRequirement.insecure(16, 13, 40, 20))


def encrypt(he, vals):
    return pv.Encoder(he).encode_encrypt(np.asarray(vals, dtype=float))


def decrypt(he, tile, n=None):
    vals = np.asarray(pv.Encoder(he).decrypt_decode_double(tile))
    return vals if n is None else vals[:n]


# ---------------------------------------------------------------- enumerations

def test_enumerations():
    assert [m for m in pv.EvalType.__members__] == [
        "PATERSONSTOCKMAYER", "EFFICIENT_POWERS", "MIN_DEPTH", "NUMERICAL_STABILITY"]
    assert pv.EvalType.MIN_DEPTH.value == 2 and int(pv.EvalType(3)) == 3
    assert pv.EvalType.MIN_DEPTH == 2 and pv.EvalType(0) == pv.EvalType.PATERSONSTOCKMAYER
    assert [m for m in pv.SigmoidType.__members__] == [
        "SIGMOID_DEGREE_3_POLYNOMIAL", "SIGMOID_DEGREE_7_POLYNOMIAL", "SIGMOID_DEGREE_9_POLYNOMIAL"]
    assert pv.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL.value == 2
    # The values are reached through the types only.
    for name in ("MIN_DEPTH", "PATERSONSTOCKMAYER", "SIGMOID_DEGREE_9_POLYNOMIAL"):
        assert not hasattr(pv, name)
    assert "recursive polynomial division" in pv.EvalType.__doc__
    assert "[-7.8, 7.8]" in pv.SigmoidType.__doc__


def test_members_and_docstrings():
    assert hasattr(pv.FunctionEvaluator, "compareInPlace")
    assert not hasattr(pv.FunctionEvaluator, "compare_in_place")
    assert not issubclass(pv.FunctionEvaluator, pv.Printable)
    for name in ("inverse_positive", "compareInPlace", "compare", "sign", "one_hot"):
        doc = getattr(pv.FunctionEvaluator, name).__doc__
        assert len(doc.splitlines()) > 4, name
    signature = pv.FunctionEvaluator.one_hot.__doc__.splitlines()[0]
    assert "possible_values: numpy.ndarray[numpy.float64]" in signature and "-> " in signature
    assert "max_abs_val: float = 1, binary_res: bool = False" in pv.FunctionEvaluator.sign.__doc__
    assert "bit_resolution: int = 5" in pv.FunctionEvaluator.inverse_positive.__doc__


# ---------------------------------------------------------------- inverse

def test_inverse_positive_keeps_its_source(he):
    fe = pv.FunctionEvaluator(he)
    x = np.linspace(0.5, 2.0, 16)
    src = encrypt(he, x)
    res = fe.inverse_positive(src, 0.5, 2.0)
    np.testing.assert_array_equal(decrypt(he, src), x)
    # Relative error |1 - 0.8 x|^32 <= 0.6^32.
    assert np.max(np.abs(decrypt(he, res) * x - 1)) <= 0.6 ** 32 * 1.01
    fine = fe.inverse_positive(src, 0.5, 2.0, bit_resolution=3)
    assert np.max(np.abs(decrypt(he, fine) * x - 1)) <= 0.6 ** 8 * 1.01


@pytest.mark.parametrize("lower, upper, text", [
    (3, 2, 'The given "lowerBound" (3.000000) is larger than "upperBound" (2.000000).'),
    (-1, 1, '"lowerBound" must be non-negative, while the given "lowerBound" is -1.000000.'),
    (0, 0, '"upperBound" must be strictly positive, while the given "upperBound" is 0.000000.'),
])
def test_inverse_positive_refuses_bounds(he, lower, upper, text):
    fe = pv.FunctionEvaluator(he)
    x = np.linspace(0.5, 2.0, 16)
    src = encrypt(he, x)
    with pytest.raises(ValueError) as err:
        fe.inverse_positive(src, lower, upper)
    assert str(err.value) == "FunctionEvaluator.inverse_positive() failed: " + text
    np.testing.assert_array_equal(decrypt(he, src), x)
    with pytest.raises(TypeError):
        fe.inverse_positive(src, 0.5, 2.0, 5.0)


# ---------------------------------------------------------------- sign and comparison

def test_sign(he):
    fe = pv.FunctionEvaluator(he)
    x = np.linspace(-1, 1, 16)
    a = encrypt(he, x)
    np.testing.assert_allclose(decrypt(he, fe.sign(a, 1, 1)), composed_sign(x, 1, 1), atol=1e-12)
    binary = fe.sign(a, 2, 1, max_abs_val=2, binary_res=True)
    np.testing.assert_allclose(decrypt(he, binary), (composed_sign(x / 2, 2, 1) + 1) / 2, atol=1e-12)
    for flag in (None, np.bool_(False), 0):
        np.testing.assert_allclose(decrypt(he, fe.sign(a, 1, 0, 1, flag)), g3(x), atol=1e-12)
    np.testing.assert_array_equal(decrypt(he, a), x)
    with pytest.raises(ValueError) as err:
        fe.sign(a, 0, 0)
    assert str(err.value) == SIGN_REPS_MESSAGE
    with pytest.raises(ValueError, match="maxAbsVal must be a positive number"):
        fe.sign(a, 1, 1, max_abs_val=0)
    with pytest.raises(TypeError):
        fe.sign(a, 1.0, 1)


def test_compare(he):
    fe = pv.FunctionEvaluator(he)
    enc = pv.Encoder(he)
    av = np.array([3, -1, 0.5, 2, -2, 0, 1.5, -0.3, 0, 1, 2, 3, -3, -2, -1, 0.25])
    bv = np.array([1, -1, 2, 2, 1, -1.5, 1.6, 0.3, 0, 1, -2, 3, 3, 2, 1, 0.5])
    expected = (composed_sign((av - bv) / 8, 3, 2) + 1) / 2
    a = encrypt(he, av)
    for b in (encrypt(he, bv), enc.encode(bv)):
        res = fe.compare(a, b, 3, 2, 8)
        np.testing.assert_allclose(decrypt(he, res), expected, atol=1e-12)
        np.testing.assert_array_equal(decrypt(he, a), av)
        target = encrypt(he, av)
        assert fe.compareInPlace(target, b, 3, 2, 8) is None
        np.testing.assert_allclose(decrypt(he, target), expected, atol=1e-12)
    # Ties give exactly one half, clear differences 0 or 1.
    np.testing.assert_allclose(decrypt(he, res), np.where(av > bv, 1, np.where(av < bv, 0, 0.5)), atol=1e-2)


@pytest.mark.parametrize("g_rep, f_rep, diff, text", [
    (0, 0, 8, SIGN_REPS_MESSAGE),
    (-1, 2, 8, SIGN_REPS_MESSAGE),
    (1, 1, 0, "FunctionEvaluator.sign: maxPossibleAbsOfDiff must be a positive number, "
              "while the given value is 0"),
])
def test_compare_in_place_leaves_a_on_error(he, g_rep, f_rep, diff, text):
    fe = pv.FunctionEvaluator(he)
    av = np.linspace(-1, 1, 16)
    a = encrypt(he, av)
    b = encrypt(he, np.full(16, 0.25))
    with pytest.raises(ValueError) as err:
        fe.compareInPlace(a, b, g_rep, f_rep, diff)
    assert str(err.value) == text
    np.testing.assert_array_equal(decrypt(he, a), av)
    with pytest.raises(ValueError):
        fe.compare(a, b, g_rep, f_rep, diff)


def test_wrong_argument_types(he):
    fe = pv.FunctionEvaluator(he)
    p = pv.Encoder(he).encode(np.ones(16))
    with pytest.raises(TypeError):
        fe.sign(p, 1, 1)
    with pytest.raises(TypeError):
        fe.inverse_positive(p, 0.5, 2.0)
    with pytest.raises(TypeError):
        fe.one_hot(p, [0.0, 1.0])


# ---------------------------------------------------------------- one-hot

def lagrange(values, i, x):
    others = np.delete(values, i)
    return np.prod([(x - v) / (values[i] - v) for v in others], axis=0)


def test_one_hot_of_a_2x2_array(he):
    fe = pv.FunctionEvaluator(he)
    values = np.array([[0.0, 1.0], [2.0, -1.0]])
    src = np.array([0, 1, 2, -1, -1, 2, 1, 0, 0, 0, 1, 1, 2, 2, -1, 0.5])
    res = fe.one_hot(encrypt(he, src), values)
    assert isinstance(res, pv.CTileVector) and len(res) == 4
    flat = values.flatten()  # row-major: 0, 1, 2, -1
    for i, tile in enumerate(res):
        got = decrypt(he, tile)
        np.testing.assert_allclose(got[:15], (src[:15] == flat[i]).astype(float), atol=1e-12)
        np.testing.assert_allclose(got, lagrange(flat, i, src), atol=1e-12)
    # A list and integers convert as well.
    res = fe.one_hot(encrypt(he, src), [0, 1, 2, -1])
    np.testing.assert_allclose(decrypt(he, res[3])[:4], [0, 0, 0, 1], atol=1e-12)


@pytest.mark.parametrize("values, error, text", [
    ([1.0], ValueError, "FunctionEvaluator.one_hot requires at least two possible values, got 1"),
    (np.zeros((0,)), ValueError, "FunctionEvaluator.one_hot requires at least two possible values, got 0"),
    ([0.0, 1.0, 0.0], ValueError, "FunctionEvaluator.one_hot requires distinct possible values; 0 appears more "
                                  "than once"),
    (np.array([0, 1j]), TypeError, None),
])
def test_one_hot_refusals(he, values, error, text):
    fe = pv.FunctionEvaluator(he)
    with pytest.raises(error) as err:
        fe.one_hot(encrypt(he, np.zeros(16)), values)
    if text is not None:
        assert str(err.value) == text


# ---------------------------------------------------------------- SEAL CKKS

@seal_only
def test_on_seal_ckks(seal_deep):
    he = seal_deep
    fe = pv.FunctionEvaluator(he)
    n = he.slot_count()
    x = np.concatenate([np.linspace(0.05, 1, n // 2), -np.linspace(0.05, 1, n - n // 2)])
    sign = decrypt(he, fe.sign(encrypt(he, x), 2, 2))
    assert np.max(np.abs(sign - np.sign(x))) <= 1.08e-7 + 1e-4

    av = np.resize([0.5, -0.5, 0.3, 0.0, 0.9, -0.7, 0.2, 0.1], n)
    bv = np.resize([-0.5, 0.5, 0.3, 0.0, 0.8, -0.6, 0.2, 0.2], n)
    cmp = decrypt(he, fe.compare(encrypt(he, av), encrypt(he, bv), 2, 2, 2))
    assert np.max(np.abs(cmp - np.where(av > bv, 1, np.where(av < bv, 0, 0.5)))) <= 1.08e-7 + 1e-4

    y = np.linspace(1, 10, n)
    inv = decrypt(he, fe.inverse_positive(encrypt(he, y), 1, 10))
    assert np.max(np.abs(inv * y - 1)) <= 1.63e-3 + 1e-4

    src = np.resize([0, 1, 2, 1, 0, 2], n)
    res = fe.one_hot(encrypt(he, src), np.array([0.0, 1.0, 2.0]))
    for i, tile in enumerate(res):
        assert np.max(np.abs(decrypt(he, tile) - (src == i))) <= 1e-4
