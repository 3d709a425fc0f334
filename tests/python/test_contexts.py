"""The concrete context classes, plaintext tiles, and the lifetime of contexts."""
import copy
import gc

import pytest

import pyorvane as pv

from conftest import mockup_requirement, seal_only, seal_requirement

TRACKING_OFF = ("Performance tracking is disabled.\n"
                "Call startOperationCountTrack() (Python: start_operation_count_track()) to enable tracking.\n")


# ---------------------------------------------------------------- MockupContext and TrackingContext

def test_mockup_init():
    he = pv.MockupContext()
    he.init(req=mockup_requirement())
    assert he.slot_count() == 16
    with pytest.raises(RuntimeError, match="HE context has already been initialized"):
        he.init(mockup_requirement())
    with pytest.raises(RuntimeError, match="Given configuration requirement is not feasible"):
        pv.MockupContext().init(pv.HeConfigRequirement(16, 2, 20, 10))
    with pytest.raises(TypeError):
        pv.MockupContext().init(None)


def test_tracking_stats(mockup):
    assert mockup.get_stats_and_clear() == TRACKING_OFF
    mockup.start_operation_count_track()
    report = mockup.get_stats_and_clear()
    assert report.startswith("Run stats")
    with pytest.raises(RuntimeError, match="HE context has not been initialized yet"):
        pv.MockupContext().start_operation_count_track()


# ---------------------------------------------------------------- SealCkksContext

@seal_only
def test_seal_accurate_scaling():
    he = pv.SealCkksContext()
    assert he.get_use_accurate_scaling() is True
    he.set_use_accurate_scaling(use_accurate_scaling=False)
    assert he.get_use_accurate_scaling() is False
    he.init(seal_requirement())
    with pytest.raises(RuntimeError, match="Accurate scaling is not enabled"):
        he.get_accurate_scale(0)
    with pytest.raises(RuntimeError, match="This context is already initialized"):
        he.set_use_accurate_scaling(True)


@seal_only
def test_seal_accurate_scale(seal):
    scales = [seal.get_accurate_scale(chain_index=i) for i in range(seal.get_top_chain_index() + 1)]
    assert all(2 ** 29 < s < 2 ** 31 for s in scales)
    with pytest.raises(TypeError):
        seal.get_accurate_scale(1.0)
    with pytest.raises(RuntimeError, match="This context has not been initialized"):
        pv.SealCkksContext().get_accurate_scale(0)


@seal_only
def test_seal_infeasible():
    he = pv.SealCkksContext()
    with pytest.raises(RuntimeError):
        he.init(pv.HeConfigRequirement(1024, 40, 50, 10))
    he.init(seal_requirement())  # a failed init leaves the context usable
    assert he.slot_count() == 1024


# ---------------------------------------------------------------- DebugContext

def test_debug_context_from_uninitialised():
    he1, he2 = pv.MockupContext(), pv.MockupContext()
    debug = pv.DebugContext(he1, he2)
    assert debug.diff_threshold == 1e-5
    debug.diff_threshold = 0.5
    assert debug.diff_threshold == 0.5
    debug.init(mockup_requirement())
    assert debug.slot_count() == 16
    assert he1.slot_count() == 16 and he2.slot_count() == 16
    with pytest.raises(RuntimeError, match="HE context has already been initialized"):
        debug.init(mockup_requirement())


def test_debug_context_from_initialised(mockup):
    other = pv.HeContext.create("Mockup_Mockup", mockup_requirement())
    debug = pv.DebugContext(he1=mockup, he2=other, diff_threshold=0.5)
    assert debug.diff_threshold == 0.5
    assert debug.slot_count() == 16


def test_debug_context_mixed_states(mockup):
    with pytest.raises(RuntimeError, match="h1.isInitialized\\(\\) == h2.isInitialized\\(\\)"):
        pv.DebugContext(mockup, pv.MockupContext())
    with pytest.raises(TypeError):
        pv.DebugContext(mockup, None)


# ---------------------------------------------------------------- Tile and PTile

def test_ptile(any_context):
    tile = pv.PTile(he=any_context)
    assert tile.slot_count() == any_context.slot_count()
    assert tile.get_current_device() == (pv.DEVICE_CPU, 0)
    assert isinstance(tile.get_current_device()[0], pv.DeviceType)
    tile.to_device(pv.DEVICE_CPU)
    for dup in (pv.PTile(tile), pv.PTile(src=tile), copy.copy(tile), copy.deepcopy(tile)):
        assert type(dup) is pv.PTile and dup is not tile
        assert dup.slot_count() == tile.slot_count()
    with pytest.raises(TypeError):
        tile.__deepcopy__([])
    with pytest.raises(TypeError):
        pv.PTile(None)
    with pytest.raises(TypeError):
        tile.set_chain_index(1.0)


# ---------------------------------------------------------------- lifetime

@pytest.mark.parametrize("backend", ["mockup", "seal"])
def test_objects_outlive_their_context(backend):
    if backend == "seal" and not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    he = pv.HeContext.create("Mockup_Mockup" if backend == "mockup" else "SEAL_CKKS",
                             mockup_requirement() if backend == "mockup" else seal_requirement())
    slots = he.slot_count()
    tile = pv.PTile(he)
    copied = copy.deepcopy(tile)
    saved = tile.save_to_buffer()
    del he
    gc.collect()
    # The tiles keep their context alive: every operation still works.
    for t in (tile, copied):
        assert t.slot_count() == slots
        assert t.save_to_buffer() == saved
        assert pv.PTile(t).slot_count() == slots


def test_debug_context_keeps_inner_contexts():
    he1, he2 = pv.MockupContext(), pv.MockupContext()
    debug = pv.DebugContext(he1, he2)
    del he1, he2
    gc.collect()
    debug.init(mockup_requirement())
    tile = pv.PTile(debug)
    del debug
    gc.collect()
    assert tile.slot_count() == 16
    assert tile.to_string()
