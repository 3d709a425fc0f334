"""Keys and saved data that cannot silently go wrong, from Python: key files survive refused
saves, ciphertexts of another context are refused, wrong secret keys are refused, setters
refuse what could not be loaded back, and the small refusals of the bindings."""
import math
import os

import numpy as np
import pytest

import pyorvane as pv
from checked_forms import content, sealed

from conftest import MOCKUP, SEAL, mockup_requirement, seal_only, seal_requirement


def public_copy(he):
    """The context loaded from its saved form: public keys only."""
    ctx = he.clone()
    ctx.load_from_buffer(he.save_to_buffer())
    return ctx


# ---------------------------------------------------------------- key files

def test_refused_key_save_keeps_the_key_file(any_context, tmp_path):
    path = str(tmp_path / "sk.bin")
    any_context.save_secret_key_to_file(path)
    with open(path, "rb") as f:
        before = f.read()
    keyless = public_copy(any_context)
    with pytest.raises(RuntimeError):
        keyless.save_secret_key_to_file(path)
    with open(path, "rb") as f:
        assert f.read() == before
    assert os.listdir(tmp_path) == ["sk.bin"]
    keyless.load_secret_key_from_file(path)
    assert keyless.has_secret_key()
    assert os.stat(path).st_mode & 0o777 == 0o600


@pytest.mark.parametrize("writer", ["secret_key", "context", "tile"])
def test_writers_refuse_links(mockup, tmp_path, writer):
    target = tmp_path / "target"
    target.write_bytes(b"precious")
    link = tmp_path / "link"
    link.symlink_to(target)
    write = {
        "secret_key": lambda p: mockup.save_secret_key_to_file(p),
        "context": lambda p: mockup.save_to_file(p),
        "tile": lambda p: pv.Encoder(mockup).encode_encrypt([1.0]).save_to_file(p),
    }[writer]
    with pytest.raises(RuntimeError, match="is a symbolic link"):
        write(str(link))
    assert target.read_bytes() == b"precious"
    with pytest.raises(ValueError, match="NUL"):
        write(str(tmp_path / "a\0b"))


@pytest.mark.parametrize("suffix", ["", "/", "/."])
def test_file_storage_spellings_and_links(mockup, tmp_path, suffix):
    root = tmp_path / "st"
    storage = pv.FileStorage(str(root), True)
    storage.save(pv.Encoder(mockup).encode(np.ones(16)), "p")
    link = tmp_path / "link"
    link.symlink_to(root)
    # Opening follows a link in every spelling; creating (which empties) never does.
    assert pv.FileStorage(str(link) + suffix).load(mockup, "p") is not None
    with pytest.raises(ValueError, match="path exists"):
        pv.FileStorage(str(link) + suffix, True)
    assert (root / "p").exists()
    pv.FileStorage(str(root) + suffix, True)
    assert not (root / "p").exists() and root.is_dir()
    with pytest.raises(ValueError, match="NUL"):
        storage.save(pv.PTile(mockup), "a\0b")


# ---------------------------------------------------------------- decryption and keys

def test_ciphertext_of_another_context_is_refused(any_context):
    name = SEAL if isinstance(any_context, pv.SealCkksContext) else MOCKUP
    req = seal_requirement() if name == SEAL else mockup_requirement()
    other = pv.HeContext.create(name, req)
    tile = pv.Encoder(any_context).encode_encrypt(np.ones(any_context.slot_count()))
    with pytest.raises(ValueError, match="^operand belongs to another context: make both with the same HeContext object "):
        pv.Encoder(other).decrypt_decode_double(tile)


@seal_only
@pytest.mark.parametrize("seed_only", [True, False])
def test_wrong_secret_key_is_refused(seal, seed_only):
    ctx = public_copy(seal)
    saved = seal.save_secret_key(seed_only=seed_only)
    if seed_only:
        # A corrupted seed, sealed with a check value of its own: the public keys refuse it.
        key = bytearray(content(saved))
        key[-3] ^= 0x10
        with pytest.raises(ValueError, match="does not match this context's public keys"):
            ctx.load_secret_key(sealed(bytes(key)), seed_only=True)
    else:
        key = bytearray(saved)
        key[len(key) // 2] ^= 0x10  # a corrupted key: the check value refuses it
        with pytest.raises(RuntimeError, match=r"^secret key: the saved form is damaged"):
            ctx.load_secret_key(bytes(key))
    assert not ctx.has_secret_key()


# ---------------------------------------------------------------- setters

@pytest.mark.parametrize("scale", [math.nan, -1.0, 0.0, math.inf])
def test_default_scale_refuses_what_cannot_be_loaded(any_context, scale):
    before = any_context.get_default_scale()
    with pytest.raises(ValueError, match="The default scale must be finite and positive"):
        any_context.set_default_scale(scale)
    assert any_context.get_default_scale() == before
    public_copy(any_context)  # still loads back


@pytest.mark.parametrize("slots", [-16, 0, 2 ** 30])
def test_mockup_slot_counts(slots):
    with pytest.raises(ValueError, match=r"num_slots is -?\d+; give an int of 1 to 1048576"):
        pv.HeContext.create(MOCKUP, mockup_requirement(num_slots=slots))


def test_automatic_bootstrapping_needs_bootstrapping():
    req = mockup_requirement()
    req.automatic_bootstrapping = True
    with pytest.raises(RuntimeError, match="getAutomaticBootstrapping"):
        pv.HeContext.create(MOCKUP, req)


# ---------------------------------------------------------------- small refusals

def test_ctile_repr_shows_no_values(any_context):
    tile = pv.Encoder(any_context).encode_encrypt(np.full(any_context.slot_count(), 0.123456))
    assert "max value" not in repr(tile) and "0.123" not in repr(tile)
    assert repr(tile) == tile.to_string(pv.VERBOSITY_REGULAR)
    assert "0.123" in tile.to_string(pv.VERBOSITY_DETAILED)


@pytest.mark.parametrize("method", ["sum_exp_by_squaring_left_to_right", "sum_exp_by_squaring_right_to_left"])
@pytest.mark.parametrize("n", [0, -1])
def test_sum_exp_by_squaring_refuses_empty_windows(mockup, method, n):
    tile = pv.Encoder(mockup).encode_encrypt(np.ones(16))
    with pytest.raises(ValueError, match="n must be positive"):
        getattr(tile, method)(n)


def test_assert_equals_refuses_nan_tolerance():
    a = pv.DoubleTensor(np.zeros(3))
    b = pv.DoubleTensor(np.ones(3))
    with pytest.raises(ValueError, match="eps is NaN"):
        a.assert_equals(b, "nan", eps=math.nan)


@pytest.mark.parametrize("values", [np.array([1 + 2j, 3]), [1j, 2.0], 2j, np.ones(3, dtype=np.complex64)],
                         ids=["complex128", "list", "scalar", "complex64"])
def test_double_tensor_refuses_complex_values(values):
    with pytest.raises(ValueError, match="complex"):
        pv.DoubleTensor(values)
