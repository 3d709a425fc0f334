"""HeContext: creation, persistence, secret keys, queries and the copies it hands out."""
import os

import numpy as np
import pytest

import pyorvane as pv

from conftest import MOCKUP, SEAL, mockup_requirement, seal_only


# ---------------------------------------------------------------- creation

def test_create_by_name_returns_concrete_class(mockup):
    assert type(mockup) is pv.MockupContext
    assert mockup.slot_count() == 16
    assert mockup.get_top_chain_index() == 3
    assert mockup.get_library_name() == "Mockup" and mockup.get_scheme_name() == "Mockup"


@seal_only
def test_create_seal(seal):
    assert type(seal) is pv.SealCkksContext
    assert seal.slot_count() == 1024
    assert seal.get_library_name() == "SEAL" and seal.get_scheme_name() == "CKKS"
    assert seal.get_security_level() == 0
    assert seal.has_secret_key()


@pytest.mark.parametrize("names", [["NoSuch", MOCKUP], (MOCKUP,), ["NoSuch", MOCKUP, SEAL]])
def test_create_by_list_is_uninitialised(names):
    he = pv.HeContext.create(names)
    assert type(he) is pv.MockupContext
    with pytest.raises(RuntimeError, match="HE context has not been initialized yet"):
        he.save_to_buffer()
    he.init(mockup_requirement())
    assert he.slot_count() == 16


@pytest.mark.parametrize("names", [[], ["NoSuch"], ["a", "b"]])
def test_create_by_list_none_registered(names):
    with pytest.raises(ValueError, match="^No suitable HE context found$"):
        pv.HeContext.create(names)


@pytest.mark.parametrize("args", [(MOCKUP,), (SEAL,), (MOCKUP, None), (MOCKUP, 3), (3, mockup_requirement())])
def test_create_bad_argument_types(args):
    with pytest.raises(TypeError):
        pv.HeContext.create(*args)


def test_create_unregistered_name():
    # The refusal lists the registered names.
    with pytest.raises(RuntimeError, match="^No registered HE context under the name NoSuch: the registered names "
                                           "are .*Mockup_Mockup, SEAL_CKKS"):
        pv.HeContext.create("NoSuch", mockup_requirement())


def test_create_infeasible():
    # The mockup context accepts insecure requirements only.
    with pytest.raises(RuntimeError, match="^Given configuration requirement is not feasible: the mockup context "
                                           r"computes in the clear and needs an insecure requirement \(security "
                                           r"level 0, HeConfigRequirement.insecure\), got security level 128$"):
        pv.HeContext.create(MOCKUP, pv.HeConfigRequirement(16, 3, 20, 10))


def test_create_keywords():
    he = pv.HeContext.create(context_name=MOCKUP, req=mockup_requirement())
    assert pv.HeContext.create(prioritized_context_names=[MOCKUP]).clone() is not he


def test_is_registered_context():
    assert pv.HeContext.is_registered_context(MOCKUP)
    assert pv.HeContext.is_registered_context(context_name=SEAL)
    assert not pv.HeContext.is_registered_context("Nope")


# ---------------------------------------------------------------- persistence

def test_save_and_load_into_clone(any_context):
    buf = any_context.save_to_buffer()
    clone = any_context.clone()
    assert type(clone) is type(any_context)
    assert clone.load_from_buffer(buf) is None
    assert clone.get_context_id() == any_context.get_context_id()
    assert clone.slot_count() == any_context.slot_count()
    assert clone.get_top_chain_index() == any_context.get_top_chain_index()
    assert clone.save_to_buffer() == buf
    with pytest.raises(RuntimeError, match="HE context has already been initialized"):
        any_context.load_from_buffer(buf)


def test_file_forms_match_buffers(any_context, tmp_path):
    path = str(tmp_path / "ctx.bin")
    written = any_context.save_to_file(path)
    assert written == os.path.getsize(path) == len(any_context.save_to_buffer())
    assert any_context.clone().load_from_file(file_name=path) == written

    pf = pv.PublicFunctions()
    pf.clear()
    pf.encrypt = True
    partial = str(tmp_path / "partial.bin")
    written_partial = any_context.save_to_file(partial, public_fuctions=pf)
    assert written_partial == len(any_context.save_to_buffer(public_functions=pf))
    with pytest.raises(TypeError):
        any_context.save_to_file(partial, public_functions=pf)


def test_load_from_buffer_wants_bytes(mockup):
    with pytest.raises(TypeError):
        mockup.clone().load_from_buffer(bytearray(mockup.save_to_buffer()))


def test_save_uninitialised():
    with pytest.raises(RuntimeError, match="HE context has not been initialized yet"):
        pv.MockupContext().save_to_buffer()


# ---------------------------------------------------------------- secret keys

def test_secret_key_round_trip(any_context, tmp_path):
    key = any_context.save_secret_key()
    assert isinstance(key, bytes)
    public_only = any_context.clone()
    public_only.load_from_buffer(any_context.save_to_buffer())
    assert not public_only.has_secret_key()
    public_only.load_secret_key(key)
    assert public_only.has_secret_key()
    assert public_only.save_secret_key() == key
    with pytest.raises(RuntimeError, match="already has a secret key"):
        public_only.load_secret_key(key)

    path = str(tmp_path / "sk.bin")
    any_context.save_secret_key_to_file(path)
    with open(path, "rb") as f:
        assert f.read() == key
    from_file = any_context.clone()
    from_file.load_from_buffer(any_context.save_to_buffer())
    from_file.load_secret_key_from_file(file_name=path)
    assert from_file.has_secret_key()


@seal_only
def test_secret_key_seed(seal):
    seed = seal.save_secret_key(seed_only=True)
    assert len(seed) < len(seal.save_secret_key())
    ctx = seal.clone()
    ctx.load_from_buffer(seal.save_to_buffer())
    with pytest.raises(RuntimeError, match="^expecting seedOnly=false, but the given stream has seedOnly=true$"):
        ctx.load_secret_key(seed)
    with pytest.raises(RuntimeError, match="^expecting seedOnly=true, but the given stream has seedOnly=false$"):
        ctx.load_secret_key(seal.save_secret_key(), True)
    ctx.load_secret_key(seed, seed_only=True)
    assert ctx.save_secret_key() == seal.save_secret_key()


@seal_only
def test_secret_key_of_another_context(seal, capfd):
    other = pv.HeContext.create(SEAL, pv.HeConfigRequirement.insecure(1024, 2, 30, 10))
    ctx = other.clone()
    ctx.load_from_buffer(other.save_to_buffer())
    with pytest.raises(RuntimeError):
        ctx.load_secret_key(seal.save_secret_key())
    assert not ctx.has_secret_key()
    capfd.readouterr()


def test_secret_key_seed_unsupported(mockup):
    with pytest.raises(RuntimeError, match="this HeContext does not support secret key I/O using seeds"):
        mockup.save_secret_key(True)


def test_secret_key_wants_bytes(mockup):
    with pytest.raises(TypeError):
        mockup.load_secret_key(bytearray(mockup.save_secret_key()))


# ---------------------------------------------------------------- queries

def test_copies_are_independent(mockup):
    traits = mockup.get_traits()
    before = traits.supports_gpu
    traits.supports_gpu = not before
    assert mockup.get_traits().supports_gpu == before

    pf = mockup.get_public_functions()
    pf.encrypt = False
    assert mockup.get_public_functions().encrypt is True

    req = mockup.get_he_config_requirement()
    req.num_slots = 1
    req.public_functions.relinearize = False
    assert mockup.get_he_config_requirement().num_slots == 16
    assert mockup.get_he_config_requirement().public_functions.relinearize is True


def test_traits(mockup):
    traits = mockup.get_traits()
    assert isinstance(traits, pv.HeTraits)
    assert traits.is_debug_empty is False
    assert isinstance(traits.arithmetic_modulus, int)


def test_automatic_bootstrapping(mockup):
    assert mockup.get_automatic_bootstrapping() is False
    mockup.set_automatic_bootstrapping(False)
    with pytest.raises(RuntimeError, match="^This HeContext does not support bootstrapping.$"):
        mockup.set_automatic_bootstrapping(True)
    assert mockup.get_automatic_bootstrapping() is False


@seal_only
def test_modulus_chain(seal):
    chain = seal.get_modulus_chain()
    assert chain.dtype == np.uint64 and chain.ndim == 1 and len(chain) >= 3
    chain[0] = 0
    assert seal.get_modulus_chain()[0] != 0


def test_signature_and_print(mockup, capfd):
    text = mockup.print_signature()
    assert isinstance(text, str) and "Mockup" in text
    assert capfd.readouterr().out == ""
    assert mockup.get_signature() == "Mockup_DEG32_D3"


def test_devices_and_scale(mockup):
    assert mockup.get_default_device() == (pv.DEVICE_CPU, 0)
    assert mockup.get_num_devices_of_type(pv.DEVICE_CPU) >= 1
    mockup.set_default_device(pv.DEVICE_CPU, device_id=0, hybrid_utilization=True)
    assert mockup.get_hybrid_device_utilization()
    with pytest.raises(TypeError):
        mockup.set_default_device(pv.DEVICE_CPU, 0.0)
    with pytest.raises(TypeError):
        mockup.set_default_device(0)
    mockup.set_default_scale(2)
    assert mockup.get_default_scale() == 2.0
    mockup.set_default_scale(v=np.float32(0.5))
    assert mockup.get_default_scale() == 0.5


def test_public_functions_supported(mockup):
    assert mockup.public_functions_supported(pv.PublicFunctions())
    with pytest.raises(TypeError):
        mockup.public_functions_supported(None)


def test_init_for_generic_packing():
    # Generic packing asks for a secure requirement, which the mockup context refuses.
    he = pv.HeContext.create([MOCKUP])
    with pytest.raises(RuntimeError, match="no feasible HE context for generic packing for Mockup_Mockup"):
        he.init_for_generic_packing(light=True)
