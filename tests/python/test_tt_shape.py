"""Tile-tensor layouts from Python: ActionType, TTDim and TTShape."""
import copy
import gc
import weakref

import numpy as np
import pytest

import pyorvane as pv


# ---------------------------------------------------------------- ActionType

def test_action_type():
    assert pv.ActionType(1) == pv.MULTIPLICATIVE_ACTION_TYPE
    assert int(pv.OTHER_ACTION_TYPE) == 2
    assert pv.ActionType.ADDITIVE_ACTION_TYPE == 0
    assert pv.ADDITIVE_ACTION_TYPE is pv.ActionType.ADDITIVE_ACTION_TYPE
    assert [m for m in pv.ActionType.__members__] == [
        "ADDITIVE_ACTION_TYPE", "MULTIPLICATIVE_ACTION_TYPE", "OTHER_ACTION_TYPE"]


# ---------------------------------------------------------------- TTDim

def test_dim_values():
    d = pv.TTDim(4, 8)
    assert (d.get_original_size(), d.get_tile_size(), d.get_num_duplicated(), d.get_external_size()) == (4, 8, 1, 1)
    assert not (d.is_interleaved() or d.get_is_complex_packed() or d.get_are_unused_slots_unknown())
    assert (d.get_num_used_slots(), d.get_num_unused_slots(), d.get_max_used_slots_in_tile()) == (4, 4, 4)
    assert pv.TTDim(-1, 16).is_incomplete()
    assert pv.TTDim(7, 1).is_degenerate_tile() and repr(pv.TTDim(7, 1)) == "7"
    c = pv.TTDim(10, 4, is_complex_packed=True)
    assert (c.get_original_size_slots(), c.get_external_size(), repr(c)) == (6, 2, "10(c)/4")
    u = pv.TTDim(3, 4, are_unused_slots_unkown=True)
    assert u.to_string() == "3?/4" and u.get_are_unused_slots_unknown()


@pytest.mark.parametrize("args, message", [
    ((4, 6), "Tile size must be a power of 2: 6 given; give a power of 2 such as 4 or 8"),
    ((4, 0), "Tile size must be a positive number: 0 given; give a power of 2 such as 1, 2 or 4"),
    ((0, 4), "Original size must be a positive number (or -1 to mark an incomplete dimension)"),
    ((-1, 8, 2), "Incomplete shape must not have duplicated or unknown values"),
    ((3, 4, 2), "Cannot have duplicated values when original size is greater than 1"),
])
def test_dim_validation(args, message):
    with pytest.raises(ValueError) as err:
        pv.TTDim(*args)
    assert str(err.value) == message


def test_dim_setters_return_the_receiver():
    d = pv.TTDim(4, 8)
    e = d.set_tile_size(16)
    assert e is d and d.get_tile_size() == 16
    assert d.set_tile_size(16).set_num_duplicated(1) is d
    assert d.set_interleaved(True, 4) is d and repr(d) == "4~4/16"
    assert d.set_interleaved_external_size(2) is d and d.get_external_size() == 2
    assert d.set_interleaved(False).set_unused_slots_unknown() is d and repr(d) == "4?/16"
    assert d.set_are_unused_slots_unknown(False).set_original_size(5) is d and repr(d) == "5/16"
    with pytest.raises(TypeError):
        d.set_tile_size(8.0)


def test_dim_reduce_duplicate_and_compatibility():
    d = pv.TTDim(4, 8, is_interleaved=True)
    assert d.reduce_original_size(3) is d and d.get_external_size() == 1
    d.reduce_original_size(3, 2)
    assert d.get_external_size() == 2
    with pytest.raises(RuntimeError, match="cannot increase original size"):
        d.reduce_original_size(5)

    full = pv.TTDim(1, 8)
    assert full.duplicate() is None
    assert full.is_fully_duplicated() and full.get_num_duplicated() == 8 and repr(full) == "*/8"
    with pytest.raises(ValueError, match="^Dimension already duplicated$"):
        full.duplicate()

    o = pv.TTDim(3, 8)
    assert full.is_compatible(o) == full.is_compatible(o, pv.OTHER_ACTION_TYPE) is True
    assert not pv.TTDim(5, 4).is_compatible(pv.TTDim(6, 4), action_type=pv.ADDITIVE_ACTION_TYPE)
    full.apply_compatibility_adjustments(o, actionType=pv.ADDITIVE_ACTION_TYPE)
    assert repr(full) == "3?/8"
    assert pv.TTDim(5, 4).is_equal_on_original_slots(pv.TTDim(5, 4, are_unused_slots_unkown=True))
    assert not pv.TTDim(5, 4, is_interleaved=True).set_interleaved_external_size(3).is_equal_on_original_slots(
        pv.TTDim(5, 4, is_interleaved=True), enforceInterleavedExternalSize=True)


def test_dim_equality_and_hash():
    assert pv.TTDim(4, 8) == pv.TTDim(4, 8)
    assert pv.TTDim(4, 8) != pv.TTDim(4, 16)
    assert (pv.TTDim(4, 8) == 4) is False
    with pytest.raises(TypeError):
        hash(pv.TTDim(4, 8))


def test_dim_save_and_load():
    d = pv.TTDim(9, 2, is_interleaved=True).set_interleaved_external_size(6)
    buf = d.save_to_buffer()
    assert len(buf) == 20
    e = pv.TTDim(1, 1)
    e.load_from_buffer(buf)
    assert e == d and repr(e) == "9~6/2"


# A refused setter leaves the dimension unchanged.
def test_dim_refused_setter_changes_nothing():
    d = pv.TTDim(5, 4, is_interleaved=True).set_interleaved_external_size(3)
    for change in (lambda: d.set_tile_size(6), lambda: d.set_num_duplicated(2), lambda: d.set_original_size(0),
                   lambda: d.set_original_size(20, True)):
        with pytest.raises(ValueError):
            change()
        assert repr(d) == "5~3/4" and d.get_external_size() == 3


# load checks the bytes and the values before it takes anything.
def test_dim_load_refuses_bad_bytes():
    d = pv.TTDim(3, 4)
    good = pv.TTDim(9, 2, is_interleaved=True).save_to_buffer()
    with pytest.raises(RuntimeError):
        d.load_from_buffer(good[:-1])
    # A plain form names no class: a tile size the bytes hold that no dimension takes means a
    # damaged form or another kind's bytes, not a size the caller gave (it was refused as one).
    bad_tile = good[:4] + bytes([6]) + good[5:]
    with pytest.raises(RuntimeError, match=r"^TTDim: the buffer holds no saved TTDim: it holds another kind of object, "
                                           r"or a damaged TTDim\. Give exactly the bytes that save_to_buffer returned"):
        d.load_from_buffer(bad_tile)
    assert repr(d) == "3/4"


# ---------------------------------------------------------------- TTShape

def test_shape_from_tile_sizes():
    s = pv.TTShape([16, 32])
    sizes = s.get_tile_sizes()
    assert sizes.dtype == np.int32 and sizes.tolist() == [16, 32]
    assert s.get_original_sizes().tolist() == [-1, -1]
    assert s.is_incomplete() and s.are_all_dims_incomplete()
    assert s.get_num_slots_in_tile() == 512 and s.tile_layout_to_string() == "( 16 x 32 )"
    assert repr(s) == "[-1/16, -1/32]"
    assert (s.get_rotate_offset_of_dim(0), s.get_rotate_offset_of_dim(1)) == (32, 1)
    assert repr(pv.TTShape(8)) == "[-1/8]"
    assert repr(pv.TTShape(np.array([16.0, 32.0]))) == repr(s)
    assert repr(pv.TTShape((4, 2))) == "[-1/4, -1/2]"
    # The tile size named by its place, with the fix.
    with pytest.raises(ValueError, match=r"^Tile size must be a power of 2: tshape\[1\] is 24; give powers of 2 "
                                         r"\(such as 16 or 32\) whose product is the slot count"):
        pv.TTShape([16, 24])
    e = pv.TTShape()
    assert e.get_num_dims() == 0 and e.get_num_slots_in_tile() == 1 and e.get_num_used_tiles() == 1
    assert e.get_tile_sizes().dtype == np.int32 and e.get_tile_sizes().size == 0
    assert not e.is_incomplete() and e.are_all_dims_incomplete()
    assert e.tile_layout_to_string() == "(  )"


def test_shape_original_sizes():
    s = pv.TTShape([16, 32])
    s.set_original_sizes([100, 30])
    assert s.get_original_sizes().tolist() == [100, 30]
    assert s.get_external_sizes().tolist() == [7, 1]
    assert s.get_num_used_tiles() == 7
    with pytest.raises(ValueError, match=r"^orgSizes\.size\(\) == dims\.size\(\): orgSizes holds 1 sizes, the "
                                         r"shape has 2 dims$"):
        s.set_original_sizes([100])
    assert s.get_original_sizes().tolist() == [100, 30]
    t = pv.TTShape([4, 8])
    t.set_original_sizes([1, 5])
    assert repr(t.get_with_duplicated_dim(0)) == "[*/4, 5/8]"
    assert repr(t.get_with_duplicated_dims([0])) == "[*/4, 5/8]" and repr(t) == "[1/4, 5/8]"
    assert t.get_with_duplicated_dim(0).get_original_sizes(include_duplications=True).tolist() == [4, 5]
    assert t.get_original_sizes(include_duplications=True).tolist() == [1, 5]
    with pytest.raises(IndexError):
        t.get_with_duplicated_dim(5)
    with pytest.raises(ValueError, match="^Dimension has size larger than 1 and cannot be duplicated$"):
        t.get_with_duplicated_dim(1)
    assert repr(t.get_incomplete_tile_sizes_and_interleaved()) == "[-1/4, -1/8]"


def test_shape_add_dim_copies():
    s = pv.TTShape([16, 32])
    d = pv.TTDim(4, 8)
    s.add_dim(d)
    d.set_tile_size(16)
    assert repr(s) == "[-1/16, -1/32, 4/8]"
    s.add_dim(d, 0)
    s.add_dim(d, 99)
    s.add_dim(3, 4, are_unused_slots_unkown=True)
    assert repr(s) == "[4/16, -1/16, -1/32, 4/8, 4/16, 3?/4]"
    s.insert_dim_at(pv.TTDim(2, 2), 1)
    assert repr(s) == "[4/16, 2/2, -1/16, -1/32, 4/8, 4/16, 3?/4]"


def test_shape_copies_are_independent():
    s = pv.TTShape([16, 32])
    for c in (copy.copy(s), copy.deepcopy(s), pv.TTShape(s), pv.TTShape(src=s)):
        c.get_dim(0).set_tile_size(8)
        assert repr(c) == "[-1/8, -1/32]" and repr(s) == "[-1/16, -1/32]"
    assert (pv.TTShape([8]) == pv.TTShape([8])) is False


def test_shape_errors_and_reports(capfd):
    s = pv.TTShape([16, 32])
    with pytest.raises(ValueError) as err:
        s.get_dim(2)
    assert str(err.value) == "Dimension 2 does not exist for this shape"
    assert capfd.readouterr().err == ""  # the message says it all; nothing is printed
    with pytest.raises(ValueError, match="^Can't return an empty sub shape$"):
        s.get_sub_shape(1, 1)
    assert repr(s.get_sub_shape(1, 2)) == "[-1/32]"
    capfd.readouterr()
    t = pv.TTShape([4, 2, 1])
    assert not s.is_compatible(t)
    with pytest.raises(ValueError, match="^while testing: Mismatching order: 2 vs 3$"):
        s.assert_compatible(t, text="while testing")
    assert capfd.readouterr().err == ""
    u = pv.TTShape([1, 8, 4])
    assert [u.is_first_non_degenerate_tile_dim(i) for i in range(3)] == [False, True, False]
    with pytest.raises(ValueError, match="^To turn on diagonlization at least two dimensions must be present$"):
        pv.TTShape([8]).set_diagonalized(True)


def test_shape_compatibility_keywords():
    a = pv.TTShape([4, 2])
    a.set_original_sizes([1, 2])
    a.get_dim(0).duplicate()
    b = pv.TTShape([4, 2])
    b.set_original_sizes([3, 2])
    assert a.is_compatible(b, actionType=pv.MULTIPLICATIVE_ACTION_TYPE)
    a.assert_compatible(b, action_type=pv.ADDITIVE_ACTION_TYPE)
    a.apply_compatibility_adjustments(b, action_type=pv.ADDITIVE_ACTION_TYPE)
    assert repr(a) == "[3?/4, 2/2]" and a.contains_unknown_unused_slots()
    a.clear_unknowns()
    assert repr(a) == "[3/4, 2/2]"
    a.set_all_unused_slots_unknown()
    assert repr(a) == "[3?/4, 2/2]"


def test_shape_diagonal_and_buffers():
    s = pv.TTShape([8, 8])
    s.set_original_sizes([64, 16])
    s.set_diagonalized(True)
    assert s.is_diagonalized() and repr(s) == "[ (d)64/8, 16/8]"
    t = pv.TTShape()
    t.load_from_buffer(s.save_to_buffer())
    assert repr(t) == repr(s) and t.is_diagonalized()
    s.set_diagonalized(False)
    assert repr(s) == "[64/8, 16/8]"


# ---------------------------------------------------------------- mended faults

# set_original_sizes is all or nothing.
def test_set_original_sizes_all_or_nothing():
    s = pv.TTShape([16, 8])
    with pytest.raises(ValueError):
        s.set_original_sizes([20, 0])
    assert repr(s) == "[-1/16, -1/8]"


# A refused set_diagonalized(True) leaves the shape unchanged, flag included.
def test_refused_set_diagonalized_changes_nothing():
    one = pv.TTShape([8])
    with pytest.raises(ValueError):
        one.set_diagonalized(True)
    assert not one.is_diagonalized()
    s = pv.TTShape([4, 4])
    s.add_dim(3, 2)
    s.get_dim(0).set_interleaved(True)
    with pytest.raises(ValueError, match="^Diagonalized dim can't be interleaved, complex packed, or duplicated$"):
        s.set_diagonalized(True)
    assert not s.is_diagonalized() and repr(s) == "[-1~/4, -1/4, 3/2]"


# load_from_buffer bounds the count, detects truncation, validates, and only then takes the shape.
def test_shape_load_refuses_bad_buffers():
    s = pv.TTShape([4, 2])
    s.set_original_sizes([5, 3])
    good = pv.TTShape([8, 8, 2])
    good.set_original_sizes([64, 16, 2])
    good.set_diagonalized(True)
    buf = good.save_to_buffer()
    for bad in (buf[:-1], buf[:3], b"\xff\xff\xff\xff\x00", b"\x00\x00\x01\x00\x00"):
        with pytest.raises(RuntimeError):
            s.load_from_buffer(bad)
        assert repr(s) == "[5/4, 3/2]"
    plain = pv.TTShape([8, 8]).save_to_buffer()
    marked = plain[:4] + b"\x01" + plain[5:]  # says diagonalized, its dimensions do not
    with pytest.raises(RuntimeError, match="^TTShape: the buffer holds no saved TTShape: it holds another kind of "
                                           "object, or a damaged TTShape"):
        s.load_from_buffer(marked)
    assert repr(s) == "[5/4, 3/2]"


# Positions outside the shape raise ValueError, and print nothing.
def test_out_of_range_positions(capfd):
    s = pv.TTShape([4, 2])
    for call in (lambda: s.insert_dim_at(pv.TTDim(2, 2), -1), lambda: s.insert_dim_at(pv.TTDim(2, 2), 3),
                 lambda: s.get_sub_shape(-1, 1), lambda: s.get_sub_shape(0, 3),
                 lambda: s.get_rotate_offset_of_dim(2), lambda: s.get_rotate_offset_of_dim(-1)):
        with pytest.raises(ValueError):
            call()
        assert capfd.readouterr().err == ""
        assert repr(s) == "[-1/4, -1/2]"


# ---------------------------------------------------------------- get_dim lifetime

def test_get_dim_is_the_shapes_dimension():
    s = pv.TTShape([16, 32])
    d = s.get_dim(0)
    assert s.get_dim(0) is d
    d.set_tile_size(8).duplicate()
    assert s.get_tile_sizes().tolist() == [8, 32] and repr(s) == "[*/8, -1/32]"


def test_get_dim_keeps_its_shape_alive():
    s = pv.TTShape([16, 32])
    d = s.get_dim(1)
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is not None
    d.set_tile_size(4)
    assert repr(ref()) == "[-1/16, -1/4]"
    del d
    gc.collect()
    assert ref() is None


def test_get_dim_survives_shape_changes():
    s = pv.TTShape([16, 32])
    d0, d1 = s.get_dim(0), s.get_dim(1)
    for _ in range(50):  # the shape's list of dimensions grows and moves
        s.add_dim(pv.TTDim(2, 2))
    s.insert_dim_at(pv.TTDim(7, 1), 0)
    d0.set_tile_size(4)
    assert s.get_tile_sizes()[:3].tolist() == [1, 4, 32]
    assert s.get_dim(1) is d0

    # load_from_buffer refreshes dimension i in place; a dimension it drops becomes a detached copy.
    s.load_from_buffer(pv.TTShape([64, 128]).save_to_buffer())
    assert repr(d0) == "-1/128" and repr(d1) == "-1/32"
    d0.set_tile_size(8)
    d1.set_tile_size(2)
    assert repr(s) == "[-1/64, -1/8]"
    with pytest.raises(ValueError):
        s.get_dim(2)
