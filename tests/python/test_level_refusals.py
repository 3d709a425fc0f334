"""One level too few, as Python sees it: every operation that consumes levels runs with its input
at the chain index of the levels it needs, and one level lower is refused before any work in one
form, naming the operation, the levels, the chain index and how to get more, with the input
unchanged. Also: a backend that lacks a function names it and the backend."""
import numpy as np
import pytest

import pyorvane as pv
from conftest import MOCKUP, SEAL, seal_only

SLOTS = 16


def context(name):
    return pv.HeContext.create(name, pv.HeConfigRequirement.insecure(SLOTS, 14, 40, 20))


def shape(sizes, tiles):
    s = pv.TTShape(tiles)
    s.set_original_sizes(sizes)
    return s


class Inputs:
    """The operands of every case, made at one chain index; x and tile are checked for changes."""

    def __init__(self, he, ci):
        self.he, self.ci = he, ci
        self.enc = pv.TTEncoder(he)
        self.values = np.linspace(0.25, 0.75, 16).reshape(4, 4)
        self.x = self.encrypt([4, 4], [4, 4])
        self.y = self.encrypt([4, 4], [4, 4])
        self.p = self.enc.encode(pv.TTShape([4, 4]), self.values, ci)
        tiles = pv.Encoder(he)
        self.tile = tiles.encode_encrypt(np.linspace(0.25, 0.75, SLOTS), ci)
        self.tile2 = tiles.encode_encrypt(np.linspace(0.25, 0.75, SLOTS), ci)
        self.plain_tile = tiles.encode(np.linspace(0.25, 0.75, SLOTS), ci)

    def encrypt(self, sizes, tiles):
        n = int(np.prod(sizes))
        return self.enc.encode_encrypt(shape(sizes, tiles), np.linspace(0.25, 0.75, n).reshape(sizes), self.ci)


def unknowns(i):
    u = i.encrypt([3, 4], [4, 4])
    u.add_scalar(1.0)
    u.clear_unknowns()


def convolution(i):
    image = i.encrypt([3, 3, 2], [1, 1, 16])
    filters = shape([2, 2, 1, 1], [1, 1, 1, 16]).get_with_duplicated_dim(3)
    return image.get_convolution(i.enc.encode_encrypt(filters, np.full((2, 2, 1, 1), 0.5), i.ci), None, 1, 1)


def diagonal_product(i):
    ms = shape([4, 4, 4], [2, 2, 4])
    ms.set_diagonalized(True)
    return i.x.get_matrix_multiplication(i.enc.encode(ms, np.full((4, 4, 4), 0.5), i.ci), 0)


TT = pv.TTFunctionEvaluator
FE = pv.FunctionEvaluator

# (the operation as the refusal names it, the levels it consumes, the call)
CASES = [
    ("CTile.multiply", 1, lambda i: i.tile.multiply(i.tile2)),
    ("CTile.multiply_plain", 1, lambda i: i.tile.multiply_plain(i.plain_tile)),
    ("CTile.square", 1, lambda i: i.tile.square()),
    ("CTile.multiply_scalar", 1, lambda i: i.tile.multiply_scalar(0.5)),
    ("CTile.rescale", 1, lambda i: i.tile.rescale()),
    ("CTile.reduce_chain_index", 1, lambda i: i.tile.reduce_chain_index()),
    ("CTile.clear_last_n_slots", 1, lambda i: i.tile.clear_last_n_slots(2)),
    ("CTile.nullify_imaginary_part", 1, lambda i: i.tile.nullify_imaginary_part()),
    ("CTileTensor.multiply", 1, lambda i: i.x.multiply(i.y)),
    ("CTileTensor.multiply_plain", 1, lambda i: i.x.multiply_plain(i.p)),
    ("CTileTensor.multiply_scalar", 1, lambda i: i.x.multiply_scalar(0.5)),
    ("CTileTensor.square", 1, lambda i: i.x.square()),
    ("CTileTensor.rescale", 1, lambda i: i.x.rescale()),
    ("CTileTensor.relinearize_and_rescale", 1, lambda i: i.x.relinearize_and_rescale()),
    ("CTileTensor.clear_unknowns", 1, unknowns),
    ("CTileTensor.multiply_and_sum", 1, lambda i: i.x.multiply_and_sum(i.y, 1)),
    ("CTileTensor.multiply_plain_and_sum", 1, lambda i: i.x.multiply_plain_and_sum(i.p, 1)),
    ("CTileTensor.multiply_over_dim", 2, lambda i: i.encrypt([4, 16], [1, 16]).multiply_over_dim(0)),
    ("CTileTensor.get_matrix_multiplication", 1, diagonal_product),
    ("CTileTensor.get_convolution", 1, convolution),
    ("TTRemapOps.get_reorder_dims_and_modify_tile_layout", 1,
     lambda i: pv.TTRemapOps.get_reorder_dims_and_modify_tile_layout(i.x, [1, 0], pv.TTShape([4, 4]))),
    ("TTFunctionEvaluator.pow_in_place", 3, lambda i: TT(i.he).pow_in_place(i.x, 8)),
    ("TTFunctionEvaluator.poly_eval_in_place", 3,
     lambda i: TT(i.he).poly_eval_in_place(i.x, np.array([0.5, 1, 0.5, 0.25, 0.1, 0.2, 0.3, 0.4]))),
    ("TTFunctionEvaluator.sigmoid_in_place (degree 3)", 2,
     lambda i: TT(i.he).sigmoid_in_place(i.x, pv.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL)),
    ("TTFunctionEvaluator.sigmoid_in_place (degree 9)", 5,
     lambda i: TT(i.he).sigmoid_in_place(i.x, pv.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL)),
    ("TTFunctionEvaluator.sign_in_place", 12, lambda i: TT(i.he).sign_in_place(i.x, 2, 2)),
    ("TTFunctionEvaluator.compare", 13, lambda i: TT(i.he).compare(i.x, i.y, 2, 2, 2.0)),
    ("TTFunctionEvaluator.inverse_positive", 7, lambda i: TT(i.he).inverse_positive(i.x, 1.0, 10.0)),
    ("FunctionEvaluator.sign", 12, lambda i: FE(i.he).sign(i.tile, 2, 2)),
    ("FunctionEvaluator.compare", 13, lambda i: FE(i.he).compare(i.tile, i.tile2, 2, 2, 2.0)),
    ("FunctionEvaluator.inverse_positive", 7, lambda i: FE(i.he).inverse_positive(i.tile, 1.0, 10.0)),
]


def refusal(operation, levels):
    return (f"{operation} needs {levels} level{'' if levels == 1 else 's'}, but its input is at chain index "
            f"{levels - 1}: out of levels, and this context cannot bootstrap. Nothing was changed; a requirement "
            "with a larger multiplication depth leaves more levels")


@pytest.mark.parametrize("backend", [MOCKUP, pytest.param(SEAL, marks=seal_only)])
def test_every_operation_is_refused_one_level_short(backend):
    he = context(backend)
    for operation, levels, call in CASES:
        call(Inputs(he, levels))  # enough levels: it runs
        short = Inputs(he, levels - 1)
        before = short.enc.decrypt_decode_double(short.x)
        with pytest.raises(ValueError) as info:
            call(short)
        assert str(info.value) == refusal(operation, levels), operation
        assert short.x.get_chain_index() == levels - 1 and short.tile.get_chain_index() == levels - 1, operation
        np.testing.assert_allclose(short.enc.decrypt_decode_double(short.x), before, atol=1e-6, err_msg=operation)


@pytest.mark.parametrize("backend", [MOCKUP, pytest.param(SEAL, marks=seal_only)])
def test_chain_index_messages_name_no_engine_routine(backend):
    tile = pv.Encoder(context(backend)).encode_encrypt(np.ones(SLOTS), 0)
    for call in (lambda: tile.reduce_chain_index(), lambda: tile.set_chain_index(-1), lambda: tile.multiply(tile)):
        with pytest.raises(ValueError) as info:
            call()
        assert "CI=" not in str(info.value) and "SealCkksCiphertext" not in str(info.value)
        assert str(info.value).startswith("CTile.")


@pytest.mark.parametrize("backend", [MOCKUP, pytest.param(SEAL, marks=seal_only)])
def test_a_missing_function_names_itself_and_the_backend(backend):
    he = context(backend)
    c = pv.Encoder(he).encode_encrypt(np.ones(SLOTS))
    evaluator = pv.NativeFunctionEvaluator(he)
    with pytest.raises(RuntimeError) as info:
        evaluator.power_in_place(c, 2)
    assert str(info.value) == (f"NativeFunctionEvaluator.power_in_place is not implemented by the {backend} backend: "
                               "TTFunctionEvaluator.pow_in_place computes powers on every backend")
    with pytest.raises(RuntimeError) as info:
        evaluator.total_product(pv.CTileVector([c, c]), he)
    assert str(info.value).startswith(f"NativeFunctionEvaluator.total_product is not implemented by the {backend} "
                                      "backend: ")


# The evaluations that refresh their input only through automatic bootstrapping, on a mockup that
# can bootstrap but does not automatically: (the operation, the levels, the call).
NOT_SELF_REFRESHING = [
    ("TTFunctionEvaluator.pow_in_place", 2, lambda i: TT(i.he).pow_in_place(i.x, 3)),
    ("TTFunctionEvaluator.poly_eval_in_place", 3,
     lambda i: TT(i.he).poly_eval_in_place(i.x, np.array([0.5, 1, 0.5, 0.25, 0.1, 0.2, 0.3, 0.4]))),
    ("TTFunctionEvaluator.sigmoid_in_place (degree 7)", 4,
     lambda i: TT(i.he).sigmoid_in_place(i.x, pv.SigmoidType.SIGMOID_DEGREE_7_POLYNOMIAL)),
    ("TTFunctionEvaluator.inverse_positive", 7, lambda i: TT(i.he).inverse_positive(i.x, 1.0, 10.0)),
    ("FunctionEvaluator.inverse_positive", 7, lambda i: FE(i.he).inverse_positive(i.tile, 1.0, 10.0)),
]


def test_one_level_short_on_a_mockup_that_bootstraps_only_when_asked():
    req = pv.HeConfigRequirement.insecure(SLOTS, 14, 40, 20)
    req.bootstrappable = True
    he = pv.HeContext.create(MOCKUP, req)
    advice = ("out of levels. Nothing was changed; bootstrap the input first (bootstrap()), or let the context "
              "bootstrap automatically (automatic_bootstrapping)")
    for operation, levels, call in NOT_SELF_REFRESHING:
        call(Inputs(he, levels))
        short = Inputs(he, levels - 1)
        with pytest.raises(ValueError) as info:
            call(short)
        assert str(info.value) == f"{operation} needs {levels} levels, but its input is at chain index " \
                                  f"{levels - 1}: {advice}", operation
    # The sign bootstraps by itself when a round would not fit: it still runs one level short.
    short = Inputs(he, 11)
    TT(he).sign_in_place(short.x, 2, 2)
    np.testing.assert_allclose(short.enc.decrypt_decode_double(short.x), np.ones((4, 4)), atol=1e-3)
    he.set_automatic_bootstrapping(True)
    for _, levels, call in NOT_SELF_REFRESHING:
        call(Inputs(he, levels - 1))


@pytest.mark.parametrize("backend", [MOCKUP, pytest.param(SEAL, marks=seal_only)])
def test_an_empty_tile_is_refused_by_name(backend):
    he = context(backend)
    full = pv.Encoder(he).encode_encrypt(np.ones(SLOTS), 2)
    calls = [("CTile.multiply", lambda e: e.multiply(full)), ("CTile.multiply", lambda e: full.get_multiply(e)),
             ("CTile.square", lambda e: e.square()), ("CTile.rescale", lambda e: e.rescale()),
             ("CTile.multiply_scalar", lambda e: e.multiply_scalar(0.5)),
             ("CTile.reduce_chain_index", lambda e: e.reduce_chain_index()),
             ("CTile.set_chain_index", lambda e: e.set_chain_index(0))]
    for operation, call in calls:
        with pytest.raises(ValueError) as info:
            call(pv.CTile(he))
        assert str(info.value) == (f"{operation}: the tile is empty (nothing has been encrypted into it); encrypt "
                                   "values into it first (Encoder.encode_encrypt)")
