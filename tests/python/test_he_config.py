"""Requirements, public functions, traits, devices and the multi-party configuration."""
import pickle

import numpy as np
import pytest

import pyorvane as pv

from conftest import MOCKUP, mockup_requirement


# ---------------------------------------------------------------- HeConfigRequirement

def test_requirement_constructor():
    req = pv.HeConfigRequirement(16384, 4, 40, 20)
    assert (req.num_slots, req.multiplication_depth, req.fractional_part_precision,
            req.integer_part_precision, req.security_level) == (16384, 4, 40, 20, 128)
    assert req.bootstrappable is False and req.automatic_bootstrapping is False
    pf = req.public_functions
    assert (pf.encrypt, pf.relinearize, pf.rotate, pf.conjugate) == (
        True, True, pv.RotationSetType.DEFAULT_ROTATIONS, pv.ConjugationSupport.DEFAULT)
    assert len(pf.get_rotation_steps()) == 0
    kw = pv.HeConfigRequirement(num_slots=8, multiplication_depth=1, fractional_part_precision=30,
                                integer_part_precision=10, security_level=192)
    assert kw.security_level == 192


@pytest.mark.parametrize("level", [127, 0])
def test_requirement_security_below_128(level):
    with pytest.raises(ValueError) as err:
        pv.HeConfigRequirement(16384, 4, 40, 20, level)
    assert str(err.value) == (f"HeConfigRequirement: security level {level} is not allowed: use 128, 192 or 256, or "
                              "HeConfigRequirement.insecure for an insecure requirement (security level 0, for "
                              "experiments)")


def test_requirement_insecure():
    req = pv.HeConfigRequirement.insecure(16, 2)
    assert (req.fractional_part_precision, req.integer_part_precision, req.security_level) == (-1, -1, 0)
    req.security_level = 0  # the property does not repeat the constructor's check
    assert req.security_level == 0


@pytest.mark.parametrize("args", [(16.0, 2), (np.float32(16), 2), (16, 2 ** 31), ("16", 2), (16, None)])
def test_requirement_refuses_non_ints(args):
    with pytest.raises(TypeError):
        pv.HeConfigRequirement.insecure(*args)


def test_requirement_accepts_integer_like():
    req = pv.HeConfigRequirement.insecure(np.int64(16), np.int32(2))
    assert req.num_slots == 16
    with pytest.raises(TypeError):
        req.num_slots = 16.5
    assert req.num_slots == 16


def test_requirement_public_functions_is_a_live_view():
    req = mockup_requirement()
    view = req.public_functions
    view.rotate = pv.RotationSetType.NO_ROTATIONS
    assert req.public_functions.rotate == pv.RotationSetType.NO_ROTATIONS
    del req
    assert view.rotate == pv.RotationSetType.NO_ROTATIONS  # the view keeps its owner alive

    req = mockup_requirement()
    replacement = pv.PublicFunctions()
    replacement.encrypt = False
    req.public_functions = replacement
    replacement.encrypt = True  # the setter copied
    assert req.public_functions.encrypt is False
    with pytest.raises(TypeError):
        req.public_functions = None


def test_requirement_multi_party_config():
    req = mockup_requirement()
    with pytest.raises(RuntimeError, match="^This HeConfigRequirement does not have multi-party configuration.$"):
        req.get_multi_party_config()
    mp = pv.MultiPartyConfig()
    mp.participant_id = 3
    mp.key_owners_ids = [3, 4]
    req.set_multi_party_config(mp_config=mp)
    mp.participant_id = 9
    copy = req.get_multi_party_config()
    assert (copy.participant_id, copy.key_owners_ids) == (3, [3, 4])
    copy.participant_id = 5
    assert req.get_multi_party_config().participant_id == 3
    with pytest.raises(TypeError):
        req.set_multi_party_config(None)


def test_requirement_prints(capfd):
    text = mockup_requirement().to_string()
    assert isinstance(text, str) and text
    assert capfd.readouterr().out == ""


def test_requirement_with_invalid_public_functions():
    req = mockup_requirement()
    req.public_functions.set_rotation_steps([1, 2])  # rotate stays DEFAULT_ROTATIONS
    with pytest.raises(ValueError, match="Invalid PublicFunctions"):
        pv.HeContext.create(MOCKUP, req)


# ---------------------------------------------------------------- PublicFunctions

def test_public_functions_defaults_and_clear():
    pf = pv.PublicFunctions()
    assert pf.encrypt is True and pf.relinearize is True
    assert pf.rotate == pv.RotationSetType.DEFAULT_ROTATIONS and pf.rotate == 1
    assert pf.conjugate == pv.ConjugationSupport.DEFAULT
    steps = pf.get_rotation_steps()
    assert steps.dtype == np.int32 and steps.shape == (0,)
    pf.set_rotation_steps([5])
    pf.clear()
    assert (pf.encrypt, pf.relinearize) == (False, False)
    assert pf.rotate == pv.RotationSetType.NO_ROTATIONS
    assert pf.conjugate == pv.ConjugationSupport.FALSE
    assert len(pf.get_rotation_steps()) == 0


@pytest.mark.parametrize("steps,expected", [
    (np.array([[1, 2], [3, 4]]), [1, 2, 3, 4]),
    (np.array([2.0, -3.0]), [2, -3]),
    ([7, -8, 9], [7, -8, 9]),
    (np.arange(4, dtype=np.int64)[::-2], [3, 1]),
])
def test_rotation_steps(steps, expected):
    pf = pv.PublicFunctions()
    pf.set_rotation_steps(rotation_steps=steps)
    out = pf.get_rotation_steps()
    assert out.dtype == np.int32 and list(out) == expected
    out[0] = 99
    assert list(pf.get_rotation_steps()) == expected


def test_rotation_steps_refused():
    pf = pv.PublicFunctions()
    pf.set_rotation_steps([1])
    with pytest.raises(TypeError):
        pf.set_rotation_steps(["a", "b"])
    assert list(pf.get_rotation_steps()) == [1]


STEP_FIX = ": give each step once, within the slot count"
# Steps that are no whole number, or beyond what a 32-bit step holds: 1.5 became step 1, -2.5 step -2
# and 2^32 + 1 step 1, silently.
@pytest.mark.parametrize("steps,problem", [
    (np.array([1.5]), "the rotation step 1.5 is not a whole number: give whole-number steps"),
    ([2, -2.5], "the rotation step -2.5 is not a whole number: give whole-number steps"),
    (np.array([1, np.nan]), "the rotation step nan is not a whole number: give whole-number steps"),
    (np.array([np.inf]), "the rotation step inf is not a whole number: give whole-number steps"),
    (np.array([(1 << 32) + 1], dtype=np.int64), "the rotation step 4294967297 is out of range: a step lies strictly "
     "between -65536 and 65536" + STEP_FIX),
    (np.array([1 << 63], dtype=np.uint64), "the rotation step 9223372036854775808 is out of range: a step lies "
     "strictly between -65536 and 65536" + STEP_FIX),
])
def test_rotation_steps_that_are_no_whole_step_are_refused(steps, problem):
    pf = pv.PublicFunctions()
    pf.set_rotation_steps([1])
    with pytest.raises(ValueError) as err:
        pf.set_rotation_steps(steps)
    assert str(err.value) == "Invalid PublicFunctions: " + problem
    assert list(pf.get_rotation_steps()) == [1]


# Steps that a saved PublicFunctions refuses to load (damage shows so in a form without a check
# value) are refused when set: a step listed twice was set, saved, and refused when loaded back. A step
# lies within the largest ring's 65536 slots.
@pytest.mark.parametrize("steps,problem", [
    ([7, -8, 7], "the rotation step 7 is listed twice"),
    ([1, 1 << 16], "the rotation step 65536 is out of range: a step lies strictly between -65536 and 65536"),
    ([-(1 << 16)], "the rotation step -65536 is out of range: a step lies strictly between -65536 and 65536"),
])
def test_rotation_steps_that_would_not_load_back_are_refused(steps, problem):
    pf = pv.PublicFunctions()
    pf.rotate = pv.RotationSetType.CUSTOM_ROTATIONS
    pf.set_rotation_steps([1])
    with pytest.raises(ValueError) as err:
        pf.set_rotation_steps(np.array(steps, dtype=np.int32))
    assert str(err.value) == f"Invalid PublicFunctions: {problem}: give each step once, within the slot count"
    assert list(pf.get_rotation_steps()) == [1]
    top = pv.PublicFunctions()
    top.rotate = pv.RotationSetType.CUSTOM_ROTATIONS
    top.set_rotation_steps(np.array([(1 << 16) - 1, -((1 << 16) - 1)], dtype=np.int32))
    loaded = pv.PublicFunctions()
    loaded.load_from_buffer(top.save_to_buffer())
    assert list(loaded.get_rotation_steps()) == [(1 << 16) - 1, -((1 << 16) - 1)]


def test_public_functions_enum_properties():
    pf = pv.PublicFunctions()
    seen = pf.rotate
    pf.rotate = pv.RotationSetType.CUSTOM_ROTATIONS
    assert seen == pv.RotationSetType.CUSTOM_ROTATIONS  # a view of the field
    with pytest.raises(TypeError):
        pf.rotate = 2
    with pytest.raises(TypeError):
        pf.conjugate = pv.RotationSetType.NO_ROTATIONS
    pf.conjugate = pv.ConjugationSupport.TRUE
    assert pf.conjugate == pv.ConjugationSupport.TRUE


@pytest.mark.parametrize("enum,members", [
    (pv.RotationSetType, {"NO_ROTATIONS": 0, "DEFAULT_ROTATIONS": 1, "CUSTOM_ROTATIONS": 2}),
    (pv.ConjugationSupport, {"FALSE": 0, "DEFAULT": 1, "TRUE": 2}),
    (pv.DeviceType, {"DEVICE_CPU": 0, "DEVICE_GPU": 1}),
    (pv.Verbosity, {"VERBOSITY_NONE": 0, "VERBOSITY_LOW": 1, "VERBOSITY_REGULAR": 2, "VERBOSITY_DETAILED": 3,
                    "VERBOSITY_EXTRA_DETAILED": 4}),
])
def test_enumerations(enum, members):
    assert {name: int(m) for name, m in enum.__members__.items()} == members
    for name, value in members.items():
        member = getattr(enum, name)
        assert member == value and not (member != value) and member != value + 1
        assert member != None  # noqa: E711
        assert enum(value) == member and member.value == value and member.name == name
        assert hash(member) == value
        assert pickle.loads(pickle.dumps(member)) == member
        assert str(member) == f"{enum.__name__}.{name}"
    with pytest.raises(TypeError):
        enum(1.0)
    first = getattr(enum, next(iter(members)))
    with pytest.raises(TypeError):
        first < first


def test_enumerations_compare_by_value():
    assert pv.ConjugationSupport.TRUE == 2
    assert pv.RotationSetType.CUSTOM_ROTATIONS == 2
    assert pv.ConjugationSupport.TRUE == pv.RotationSetType.CUSTOM_ROTATIONS  # both convert to 2


# ---------------------------------------------------------------- DeviceType and HeTraits

def test_device_type():
    assert pv.DeviceType(1) == pv.DEVICE_GPU and pv.DEVICE_GPU == 1 and int(pv.DEVICE_GPU) == 1
    assert pv.DeviceType(0) is not None and pv.DeviceType(0) == pv.DEVICE_CPU
    assert pv.DeviceType(7).name == "???"
    assert repr(pv.DEVICE_GPU) == "<DeviceType.DEVICE_GPU: 1>"


BOOL_TRAITS = ["supports_bootstrap_utils", "supports_bootstrapping", "supports_explicit_rescale",
               "automatically_manages_chain_indices", "arithmetic_requires_default_scale", "defers_rescale",
               "supports_explicit_chain_indices", "supports_complex_numbers", "supports_bitwise_operations",
               "is_modular_arithmetic", "supports_scaled_encoding", "is_debug_empty",
               "supports_decrypt_added_noise", "supports_sec_key_seed", "supports_gpu", "has_gpu_measures",
               "supports_handle_transparent_ciphertexts"]


@pytest.mark.parametrize("name", BOOL_TRAITS)
def test_trait_flags(mockup, name):
    traits = mockup.get_traits()
    for value, expected in ((True, True), (0, False), (2, True), (None, False), (np.bool_(True), True)):
        setattr(traits, name, value)
        assert getattr(traits, name) is expected
    with pytest.raises(TypeError):
        setattr(traits, name, "yes")


def test_trait_modulus(mockup):
    traits = mockup.get_traits()
    traits.arithmetic_modulus = 2 ** 64 - 1
    assert traits.arithmetic_modulus == 2 ** 64 - 1
    for bad in (2 ** 64, -1, 3.0, np.float32(3)):
        with pytest.raises(TypeError):
            traits.arithmetic_modulus = bad
    assert traits.arithmetic_modulus == 2 ** 64 - 1


# ---------------------------------------------------------------- MultiPartyConfig

def test_multi_party_config_defaults():
    mp = pv.MultiPartyConfig()
    assert (mp.participant_id, mp.key_owners_ids, mp.initiator_id, mp.aggregator_id) == (-1, [], 0, 0)
    assert mp.num_key_owners() == 0
    assert (mp.is_key_owner(), mp.is_initiator(), mp.is_aggregator()) == (False, False, False)
    mp.participant_id = 0
    assert (mp.is_key_owner(), mp.is_initiator(), mp.is_aggregator()) == (False, True, True)


def test_multi_party_config_key_owners():
    mp = pv.MultiPartyConfig()
    mp.key_owners_ids = (4, 2, 4)
    assert mp.key_owners_ids == [4, 2, 4] and mp.num_key_owners() == 3
    mp.key_owners_ids.append(9)
    assert mp.key_owners_ids == [4, 2, 4]
    assert mp.is_id_key_owner(id=2) and not mp.is_id_key_owner(9)
    with pytest.raises(TypeError):
        mp.key_owners_ids = [1.5]
    with pytest.raises(TypeError):
        mp.participant_id = 1.0
    assert mp.key_owners_ids == [4, 2, 4]
