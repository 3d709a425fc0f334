"""Bootstrapping ciphertext tiles on a bootstrappable mockup context: explicit and automatic,
checked against numpy."""
import numpy as np
import pytest

import pyorvane as pv

from conftest import MOCKUP, mockup_requirement, random_values

# A bootstrappable requirement carries no bootstrap configuration from Python: the mockup
# context derives the default one, which bootstraps to chain index 4 and allows bootstrapping
# from chain index 0 on.
TARGET = 4
MIN_CHAIN_INDEX = 0
DEPTH = 6


@pytest.fixture
def bootstrappable():
    req = mockup_requirement(16, DEPTH)
    req.bootstrappable = True
    return pv.HeContext.create(MOCKUP, req)


@pytest.mark.parametrize("chain_index", [0, 1, TARGET, DEPTH])
def test_bootstrap_moves_to_the_target_and_keeps_values(bootstrappable, chain_index):
    he = bootstrappable
    enc = pv.Encoder(he)
    x = random_values(he, seed=chain_index, dtype=complex) * 5
    c = enc.encode_encrypt(x, chain_index)
    scale = c.get_scale()
    c.bootstrap()
    assert c.get_chain_index() == TARGET
    assert c.get_scale() == scale
    np.testing.assert_array_equal(enc.decrypt_decode_complex(c), x)


def test_bootstrap_then_compute(bootstrappable):
    he = bootstrappable
    enc = pv.Encoder(he)
    x, y = random_values(he, seed=1), random_values(he, seed=2)
    c = enc.encode_encrypt(x, 1)
    c.bootstrap()
    c.multiply(enc.encode_encrypt(y, TARGET))
    assert c.get_chain_index() == TARGET - 1
    np.testing.assert_allclose(enc.decrypt_decode_double(c), x * y, rtol=0, atol=1e-12)


def test_automatic_bootstrapping_of_a_product(bootstrappable):
    he = bootstrappable
    enc = pv.Encoder(he)
    x, y = random_values(he, seed=3), random_values(he, seed=4)
    c = enc.encode_encrypt(x, MIN_CHAIN_INDEX)
    d = enc.encode_encrypt(y, MIN_CHAIN_INDEX)

    # Without automatic bootstrapping the product at the minimum chain index has no level left.
    with pytest.raises(ValueError, match="^CTile\.multiply needs 1 level, but its input is at chain index 0: "):
        c.get_multiply(d)

    he.set_automatic_bootstrapping(True)
    c.multiply(d)
    # Both operands were bootstrapped first, then the product used one level.
    assert c.get_chain_index() == TARGET - 1
    np.testing.assert_allclose(enc.decrypt_decode_double(c), x * y, rtol=0, atol=1e-12)
    # The operand was bootstrapped on a copy: the caller's tile is unchanged.
    assert d.get_chain_index() == MIN_CHAIN_INDEX
    np.testing.assert_array_equal(enc.decrypt_decode_double(d), y)


def test_automatic_bootstrapping_waits_for_the_minimum(bootstrappable):
    he = bootstrappable
    he.set_automatic_bootstrapping(True)
    enc = pv.Encoder(he)
    x, y = random_values(he, seed=5), random_values(he, seed=6)
    c = enc.encode_encrypt(x, MIN_CHAIN_INDEX + 1)
    c.multiply(enc.encode_encrypt(y, MIN_CHAIN_INDEX + 1))
    assert c.get_chain_index() == MIN_CHAIN_INDEX  # above the minimum: not bootstrapped
    np.testing.assert_allclose(enc.decrypt_decode_double(c), x * y, rtol=0, atol=1e-12)
