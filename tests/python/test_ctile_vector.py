"""The list class CTileVector and the native function evaluator."""
import gc

import numpy as np
import pytest

import pyorvane as pv


@pytest.fixture
def enc(mockup):
    return pv.Encoder(mockup)


def tiles(enc, *values):
    return [enc.encode_encrypt(float(v)) for v in values]


def values(enc, vec):
    """The first slot of every tile of a list (each tile holds one value in all slots)."""
    return [enc.decrypt_decode_double(t)[0] for t in vec]


# ---------------------------------------------------------------- list semantics

def test_empty(mockup):
    v = pv.CTileVector()
    assert len(v) == 0 and not v and repr(v) == "CTileVector[]"
    assert list(v) == []
    with pytest.raises(IndexError):
        v[0]
    with pytest.raises(IndexError):
        v.pop()


def test_construction(enc):
    src = tiles(enc, 1, 2, 3)
    v = pv.CTileVector(src)
    assert len(v) == 3 and v and values(enc, v) == [1, 2, 3]
    copied = pv.CTileVector(v)
    copied[0].multiply_scalar(10)
    assert values(enc, v) == [1, 2, 3] and values(enc, copied) == [10, 2, 3]
    from_generator = pv.CTileVector(t for t in src)
    assert values(enc, from_generator) == [1, 2, 3]
    assert repr(v).startswith("CTileVector[CTile") and repr(v).count("CTile CI=") == 3
    with pytest.raises(TypeError, match="^CTileVector elements must be CTile objects, not float$"):
        pv.CTileVector([src[0], 1.0])
    with pytest.raises(TypeError, match="not PTile$"):
        pv.CTileVector([enc.encode(1.0)])
    with pytest.raises(TypeError):
        pv.CTileVector(None)


def test_indexing(enc):
    v = pv.CTileVector(tiles(enc, 1, 2, 3))
    assert values(enc, [v[0], v[-1], v[-3], v[np.int64(1)]]) == [1, 3, 1, 2]
    for bad in (3, -4, 2 ** 40):
        with pytest.raises((IndexError, TypeError)):
            v[bad]
    with pytest.raises(IndexError):
        v[3]
    with pytest.raises(TypeError):
        v[1.0]


def test_modifiers(enc):
    v = pv.CTileVector()
    a, b, c, d = tiles(enc, 1, 2, 3, 4)
    v.append(a)
    v.append(x=b)
    v.insert(0, c)
    v.insert(i=-1, x=d)  # before the last
    v.insert(4, a)  # at the end
    assert values(enc, v) == [3, 1, 4, 2, 1]
    for bad in (6, -6):
        with pytest.raises(IndexError):
            v.insert(bad, a)
    assert enc.decrypt_decode_double(v.pop())[0] == 1
    assert enc.decrypt_decode_double(v.pop(0))[0] == 3
    assert enc.decrypt_decode_double(v.pop(i=-2))[0] == 4
    assert values(enc, v) == [1, 2]
    with pytest.raises(IndexError):
        v.pop(2)
    v.extend(pv.CTileVector(tiles(enc, 5)))
    v.extend(L=tiles(enc, 6, 7))
    assert values(enc, v) == [1, 2, 5, 6, 7]
    with pytest.raises(TypeError):
        v.extend([a, "x"])
    assert len(v) == 5  # a failed extend leaves the list unchanged
    v.clear()
    assert len(v) == 0


def test_self_referencing_operations(enc):
    v = pv.CTileVector(tiles(enc, 1, 2, 3))
    v.extend(v)
    assert values(enc, v) == [1, 2, 3, 1, 2, 3]
    v.extend(iter(v))  # walks the tiles present when the iteration began
    assert len(v) == 12
    v[:] = v[::-1]
    assert values(enc, v)[:6] == [3, 2, 1, 3, 2, 1]
    w = pv.CTileVector(tiles(enc, 1, 2, 3))
    w[::-1] = w
    assert values(enc, w) == [3, 2, 1]
    w.append(w[0])
    w.insert(0, w[-1])
    assert values(enc, w) == [3, 3, 2, 1, 3]


# (slice, remaining values after deleting it from [0, 1, 2, 3, 4, 5])
DELETIONS = [(slice(1, 3), [0, 3, 4, 5]), (slice(None, None, 2), [1, 3, 5]), (slice(None, None, -1), []),
             (slice(None, None, -2), [0, 2, 4]), (slice(4, 0, -3), [0, 2, 3, 5]), (slice(-2, None), [0, 1, 2, 3]),
             (slice(3, 3), [0, 1, 2, 3, 4, 5])]


@pytest.mark.parametrize("s,remaining", DELETIONS, ids=[str(d[0]) for d in DELETIONS])
def test_slices(enc, s, remaining):
    vals = list(range(6))
    v = pv.CTileVector(tiles(enc, *vals))
    part = v[s]
    assert type(part) is pv.CTileVector and values(enc, part) == vals[s]
    del v[s]
    assert values(enc, v) == remaining


def test_slice_assignment(enc):
    v = pv.CTileVector(tiles(enc, 0, 1, 2, 3))
    v[1:3] = pv.CTileVector(tiles(enc, 10, 20))
    v[::-3] = pv.CTileVector(tiles(enc, 30, 40))
    assert values(enc, v) == [40, 10, 20, 30]
    with pytest.raises(RuntimeError, match="^Left and right hand size of slice assignment have different sizes!$"):
        v[0:2] = pv.CTileVector(tiles(enc, 1))
    with pytest.raises(TypeError):
        v[0:1] = tiles(enc, 1)  # a Python list is not a CTileVector
    v[-1] = tiles(enc, 50)[0]
    del v[0]
    assert values(enc, v) == [10, 20, 50]
    with pytest.raises(IndexError):
        v[3] = tiles(enc, 1)[0]
    with pytest.raises(IndexError):
        del v[-4]


# ---------------------------------------------------------------- elements

def test_stored_tiles_are_copies(enc):
    t = tiles(enc, 2)[0]
    v = pv.CTileVector()
    v.append(t)
    t.multiply_scalar(5)
    assert values(enc, v) == [2]
    v.insert(0, t)
    v[1] = t
    t.add_scalar(1)
    assert values(enc, v) == [10, 10]


def test_elements_are_views(enc):
    v = pv.CTileVector(tiles(enc, 1, 2))
    v[0].multiply_scalar(3)
    for t in v:
        t.add_scalar(1)
    assert values(enc, v) == [4, 3]
    assert type(v[0]) is pv.CTile and v[0] is not v[0]


def test_views_survive_growth_and_deletion(enc):
    v = pv.CTileVector(tiles(enc, 1, 2, 3))
    first, last = v[0], v[-1]
    for t in tiles(enc, *range(100)):
        v.append(t)  # reallocates the list's storage
    first.multiply_scalar(7)
    assert values(enc, [v[0]]) == [7]
    del v[0]
    v.clear()
    gc.collect()
    # The views still hold their tiles after the list let go of them.
    assert enc.decrypt_decode_double(first)[0] == 7 and enc.decrypt_decode_double(last)[0] == 3


def test_replaced_element_detaches_view(enc):
    v = pv.CTileVector(tiles(enc, 1))
    view = v[0]
    v[0] = tiles(enc, 5)[0]
    view.multiply_scalar(2)
    assert values(enc, v) == [5] and enc.decrypt_decode_double(view)[0] == 2


def test_views_and_iterators_outlive_the_list(enc):
    v = pv.CTileVector(tiles(enc, 1, 2, 3))
    it = iter(v)
    element = v[1]
    del v
    gc.collect()
    assert values(enc, list(it)) == [1, 2, 3]
    assert enc.decrypt_decode_double(element)[0] == 2


def test_iteration_while_shrinking(enc):
    v = pv.CTileVector(tiles(enc, 1, 2, 3, 4))
    seen = []
    for t in v:
        seen.append(enc.decrypt_decode_double(t)[0])
        v.pop()
    assert seen == [1, 2]


# ---------------------------------------------------------------- native function evaluator

def test_native_function_evaluator(any_context):
    he = any_context
    enc = pv.Encoder(he)
    evaluator = pv.NativeFunctionEvaluator(he=he)
    c = enc.encode_encrypt(1.5)
    with pytest.raises(RuntimeError, match="not implemented"):
        evaluator.power_in_place(c, 2)
    with pytest.raises(RuntimeError, match="not implemented"):
        evaluator.power_in_place(c=c, p=3)
    np.testing.assert_allclose(enc.decrypt_decode_double(c), 1.5, atol=1e-3)
    with pytest.raises(RuntimeError, match="not implemented"):
        evaluator.total_product(pv.CTileVector([c, c]), he)
    with pytest.raises(TypeError):
        evaluator.power_in_place(c, 2.0)
    with pytest.raises(TypeError):
        pv.NativeFunctionEvaluator(None)


def test_total_product_arguments(mockup, enc):
    evaluator = pv.NativeFunctionEvaluator(mockup)
    with pytest.raises(ValueError, match="^Empty multiplicands vector$"):
        evaluator.total_product(pv.CTileVector(), mockup)
    with pytest.raises(TypeError):
        evaluator.total_product(tiles(enc, 1, 2), mockup)  # a Python list is not a CTileVector
    with pytest.raises(TypeError):
        evaluator.total_product(None, mockup)
    with pytest.raises(RuntimeError, match="not implemented"):
        evaluator.total_product(v=pv.CTileVector(tiles(enc, 1, 2)), he=mockup)
