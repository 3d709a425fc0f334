"""HeContext: creation, persistence, secret keys, queries and the copies it hands out."""
import os

import numpy as np
import pytest

import pyorvane as pv

from conftest import MOCKUP, SEAL, mockup_requirement, seal_only, seal_requirement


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


# A key loaded with the other seed_only flag than it was saved with: the refusal named the internal
# flag only, not how the key was saved nor the flag to pass.
SEED_ONLY_REFUSALS = {
    False: "expecting seedOnly=false, but the given stream has seedOnly=true: the key was saved as its seed only "
           "(save_secret_key(seed_only=True)); load it with seed_only=True: load_secret_key(buf, seed_only=True) "
           "or load_secret_key_from_file(file_name, seed_only=True)",
    True: "expecting seedOnly=true, but the given stream has seedOnly=false: the key was saved whole "
          "(save_secret_key() without seed_only); load it with seed_only=False: load_secret_key(buf) or "
          "load_secret_key_from_file(file_name)",
}


@seal_only
def test_secret_key_seed(seal):
    seed = seal.save_secret_key(seed_only=True)
    assert len(seed) < len(seal.save_secret_key())
    ctx = seal.clone()
    ctx.load_from_buffer(seal.save_to_buffer())
    with pytest.raises(RuntimeError) as err:
        ctx.load_secret_key(seed)
    assert str(err.value) == SEED_ONLY_REFUSALS[False]
    with pytest.raises(RuntimeError) as err:
        ctx.load_secret_key(seal.save_secret_key(), True)
    assert str(err.value) == SEED_ONLY_REFUSALS[True]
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


# ---------------------------------------------------------------- keys the context does not hold

def seal_with(rotate, steps, conjugate):
    req = seal_requirement()
    pf = req.public_functions
    pf.rotate = rotate
    pf.set_rotation_steps(np.array(steps, dtype=np.int32))
    pf.conjugate = conjugate
    req.public_functions = pf
    return pv.HeContext.create(SEAL, req)


SAVED_SUBSET = ("; a context saved with save_to_buffer(public_functions) or save_to_file(file_name, public_functions) "
                "keeps only the keys named there")
# (case, the context's rotate, steps and conjugate, the operation, its numpy reference, the refusal, the
# context that the fix names): the refusals named an internal class ("This SealCkksContext does not
# support rotations", "The used SealCKKSContext does not support the required rotation.") or an engine
# object ("Galois key not present"), and no fix.
KEYLESS = [
    ("rotate without rotation keys", (pv.RotationSetType.NO_ROTATIONS, [], pv.ConjugationSupport.FALSE),
     lambda c: c.rotate(1), lambda v: np.roll(v, -1), RuntimeError,
     "This SealCkksContext does not support rotations: the context holds no rotation keys. Create the context with "
     "rotation keys: keep its HeConfigRequirement's public_functions.rotate at RotationSetType.DEFAULT_ROTATIONS (the "
     "default), or set it to RotationSetType.CUSTOM_ROTATIONS with the steps needed (set_rotation_steps)" + SAVED_SUBSET,
     (pv.RotationSetType.DEFAULT_ROTATIONS, [], pv.ConjugationSupport.FALSE)),
    ("rotate by a step the custom steps do not compose",
     (pv.RotationSetType.CUSTOM_ROTATIONS, [2, 4], pv.ConjugationSupport.FALSE),
     lambda c: c.rotate(3), lambda v: np.roll(v, -3), RuntimeError,
     "The used SealCKKSContext does not support the required rotation. The rotation by 3 is not composed of the "
     "context's rotation steps (2 and 4). Create the context with steps that compose it: its HeConfigRequirement's "
     "public_functions.set_rotation_steps with the step itself or steps that add up to it, or "
     "RotationSetType.DEFAULT_ROTATIONS, whose steps compose every rotation" + SAVED_SUBSET,
     (pv.RotationSetType.CUSTOM_ROTATIONS, [1, 2, 4], pv.ConjugationSupport.FALSE)),
    ("conjugate without the conjugation key", (pv.RotationSetType.CUSTOM_ROTATIONS, [1], pv.ConjugationSupport.FALSE),
     lambda c: c.conjugate(), np.conj, ValueError,
     "Conjugation needs a conjugation key, and the context holds none. Create the context with one: set its "
     "HeConfigRequirement's public_functions.conjugate to ConjugationSupport.DEFAULT (the default) or "
     "ConjugationSupport.TRUE" + SAVED_SUBSET,
     (pv.RotationSetType.CUSTOM_ROTATIONS, [1], pv.ConjugationSupport.DEFAULT)),
    ("conjugate without any rotation key", (pv.RotationSetType.NO_ROTATIONS, [], pv.ConjugationSupport.FALSE),
     lambda c: c.conjugate(), np.conj, ValueError,
     "Conjugation needs a conjugation key, and the context holds none. Create the context with one: set its "
     "HeConfigRequirement's public_functions.conjugate to ConjugationSupport.DEFAULT (the default) or "
     "ConjugationSupport.TRUE" + SAVED_SUBSET,
     (pv.RotationSetType.NO_ROTATIONS, [], pv.ConjugationSupport.TRUE)),
]


@seal_only
@pytest.mark.parametrize("case,held,op,reference,error,text,fixed", KEYLESS, ids=[row[0] for row in KEYLESS])
def test_an_operation_without_its_key_names_the_key_and_the_fix(case, held, op, reference, error, text, fixed):
    values = np.arange(1024) / 1024 + 1j * np.linspace(-1, 1, 1024)
    he = seal_with(*held)
    cipher = pv.Encoder(he).encode_encrypt(values)
    with pytest.raises(error) as err:
        op(cipher)
    assert str(err.value) == text
    # The context the fix names does it.
    he = seal_with(*fixed)
    encoder = pv.Encoder(he)
    cipher = encoder.encode_encrypt(values)
    op(cipher)
    assert np.max(np.abs(encoder.decrypt_decode_complex(cipher) - reference(values))) < 1e-3


SUBSET_FIX = (". Start from the context's own PublicFunctions (get_public_functions()) and turn off what is not to be "
              "saved: a new PublicFunctions() asks for every function, with DEFAULT_ROTATIONS and conjugation DEFAULT")
# (case, the context's rotate, steps and conjugate, the fields changed in the PublicFunctions to save, what
# the refusal names): it named no field, value or fix.
NOT_A_SUBSET = [
    ("a new PublicFunctions without encryption", (pv.RotationSetType.CUSTOM_ROTATIONS, [1, 2], pv.ConjugationSupport.FALSE),
     lambda pf: setattr(pf, "encrypt", False),
     "its rotate is RotationSetType.DEFAULT_ROTATIONS where the context's is RotationSetType.CUSTOM_ROTATIONS; its "
     "conjugate is ConjugationSupport.DEFAULT where the context's is ConjugationSupport.FALSE"),
    ("a step the context lacks", (pv.RotationSetType.CUSTOM_ROTATIONS, [1, 2], pv.ConjugationSupport.TRUE),
     lambda pf: (setattr(pf, "rotate", pv.RotationSetType.CUSTOM_ROTATIONS),
                 pf.set_rotation_steps(np.array([1, 3, 5], dtype=np.int32))),
     "its rotation steps hold 3 and 5, which the context's (1 and 2) do not"),
]


@seal_only
@pytest.mark.parametrize("case,held,change,named", NOT_A_SUBSET, ids=[row[0] for row in NOT_A_SUBSET])
def test_saving_functions_the_context_does_not_hold_names_them_and_the_fix(case, held, change, named):
    he = seal_with(*held)
    asked = pv.PublicFunctions()
    change(asked)
    with pytest.raises(ValueError) as err:
        he.save_to_buffer(asked)
    assert str(err.value) == ("The PublicFunctions to be saved must be a subset of the PublicFunctions used to "
                              "initialized this HeContext: " + named + SUBSET_FIX)
    # The fix: the context's own functions with encryption turned off save, and the loaded context
    # holds no public key but still decrypts what the original encrypted.
    own = he.get_public_functions()
    own.encrypt = False
    server = pv.load_he_context(he.save_to_buffer(own))
    assert server.get_public_functions().encrypt is False
    encrypted = pv.Encoder(he).encode_encrypt(np.arange(4.0))
    assert not server.has_secret_key()
    server.load_secret_key(he.save_secret_key())
    loaded = pv.load_ctile(server, encrypted.save_to_buffer())
    assert np.allclose(pv.Encoder(server).decrypt_decode_double(loaded)[:4], np.arange(4.0), atol=1e-3)


@seal_only
def test_saving_functions_of_a_loaded_subset_names_the_field():
    he = seal_with(pv.RotationSetType.NO_ROTATIONS, [], pv.ConjugationSupport.FALSE)
    subset = he.get_public_functions()
    subset.relinearize = False
    loaded = pv.load_he_context(he.save_to_buffer(subset))
    with pytest.raises(ValueError) as err:
        loaded.save_to_buffer(he.get_public_functions())
    assert str(err.value) == ("The PublicFunctions to be saved must be a subset of the PublicFunctions used to "
                              "initialized this HeContext: its relinearize is True where the context's is False"
                              + SUBSET_FIX)


# Following the subset advice by turning rotations off in the context's own functions kept its custom
# steps, and the refusal ("... "rotationSteps" vector is not empty.") did not say to clear them; a
# context saved without relinearisation keys refused a product naming no fix. Each refusal's fix,
# applied once, saves the context and multiplies.
@seal_only
def test_the_refusals_on_the_way_to_a_saved_subset_name_their_fix():
    he = seal_with(pv.RotationSetType.CUSTOM_ROTATIONS, [1, 2], pv.ConjugationSupport.FALSE)
    own = he.get_public_functions()
    own.rotate = pv.RotationSetType.NO_ROTATIONS
    with pytest.raises(ValueError) as err:
        he.save_to_buffer(own)
    assert str(err.value).endswith("vector is not empty. Set rotate to CUSTOM_ROTATIONS to keep the steps, or clear "
                                   "them (set_rotation_steps([])) for another rotate"), str(err.value)
    own.set_rotation_steps([])
    assert pv.load_he_context(he.save_to_buffer(own)).get_public_functions().rotate == pv.RotationSetType.NO_ROTATIONS

    values = np.arange(8.0)
    product = {}
    for relinearize in (False, True):
        own = he.get_public_functions()
        own.relinearize = relinearize
        server = pv.load_he_context(he.save_to_buffer(own))
        cipher = pv.load_ctile(server, pv.Encoder(he).encode_encrypt(values).save_to_buffer())
        try:
            cipher.multiply(cipher)
            product[relinearize] = pv.Encoder(he).decrypt_decode_double(pv.load_ctile(he, cipher.save_to_buffer()))[:8]
        except RuntimeError as e:
            product[relinearize] = str(e)
    assert product[False] == ("This SealCkksContext doesn't have reliniarization keys: multiplying two ciphertexts "
                              "needs them. Create the context with public_functions.relinearize True, and keep it "
                              "True in the PublicFunctions given when saving the context")
    assert np.allclose(product[True], values ** 2, atol=1e-3)
