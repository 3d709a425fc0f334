"""The product of an encrypted vector by a diagonally packed matrix from Python
(CTileTensor.get_matrix_multiplication with a diagonalized other), against numpy's v @ M."""
import numpy as np
import pytest

import pyorvane as pv
from conftest import MOCKUP, seal_only


def shape(*tile_sizes):
    return pv.TTShape(np.array(tile_sizes))


def expected_product(v, m):
    """v [rows, batch] @ m [rows, cols, batch] batch by batch (a batch of one broadcast), as the
    library lays it out: [1, cols, batch]."""
    batch = max(v.shape[1], m.shape[2])
    vb = np.broadcast_to(v, (v.shape[0], batch))
    mb = np.broadcast_to(m, m.shape[:2] + (batch,))
    per_batch = np.stack([vb[:, b] @ mb[:, :, b] for b in range(batch)], axis=-1)
    return per_batch[np.newaxis]


# (t0, t1, tb, rows, cols, matrix batch, vector batch); a batch of 0 is one duplicated value.
CASES = {
    "t1=1": (4, 1, 4, 4, 3, 4, 4),
    "t1=2": (2, 2, 4, 4, 3, 4, 4),
    "t1=8": (1, 8, 2, 8, 12, 2, 2),
    "two blocks": (2, 4, 2, 16, 6, 2, 2),
    "vector batch broadcast": (2, 4, 2, 8, 5, 4, 0),
    "matrix batch broadcast": (2, 4, 2, 8, 5, 0, 4),
}


@pytest.fixture
def he():
    return pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 4, 20, 10))


def encode_case(enc, case, encrypted_matrix, rng):
    t0, t1, tb, rows, cols, mb, vb = case
    m = rng.uniform(-1, 1, (rows, cols, max(mb, 1)))
    v = rng.uniform(-1, 1, (rows, max(vb, 1)))
    ms = shape(t0, t1, tb)
    if mb == 0:
        ms = ms.get_with_duplicated_dim(2)
    ms.set_diagonalized(True)
    vs = shape(t0 * t1, tb)
    if vb == 0:
        vs = vs.get_with_duplicated_dim(1)
    matrix = enc.encode_encrypt(ms, m) if encrypted_matrix else enc.encode(ms, m)
    return enc.encode_encrypt(vs, v), matrix, v, m


@pytest.mark.parametrize("encrypted_matrix", [False, True], ids=["plain matrix", "encrypted matrix"])
@pytest.mark.parametrize("name", list(CASES))
def test_matches_numpy(he, name, encrypted_matrix):
    enc = pv.TTEncoder(he)
    vector, matrix, v, m = encode_case(enc, CASES[name], encrypted_matrix, np.random.default_rng(7))
    assert matrix.get_shape().is_diagonalized()
    result = vector.get_matrix_multiplication(matrix, 0)
    assert isinstance(result, pv.CTileTensor)
    np.testing.assert_allclose(enc.decrypt_decode_double(result), expected_product(v, m), atol=1e-12)
    assert result.get_chain_index() == vector.get_chain_index() - 1
    assert not result.get_shape().is_diagonalized()


def test_sum_dim_must_be_zero(he):
    enc = pv.TTEncoder(he)
    vector, matrix, _, _ = encode_case(enc, CASES["t1=2"], False, np.random.default_rng(1))
    with pytest.raises(ValueError, match="'other' has diagonalized shape: sumDim must be 0. Instead found 1"):
        vector.get_matrix_multiplication(matrix, 1)


def test_refusals_reach_python(he):
    enc = pv.TTEncoder(he)
    vector, matrix, _, _ = encode_case(enc, CASES["t1=2"], False, np.random.default_rng(1))
    wrong_tile = enc.encode_encrypt(shape(2, 8), np.zeros((4, 4)))
    with pytest.raises(ValueError, match="Tile size of vector's first dimension is expected to be matrix "
                                         r"tileSize\[0\]\*tileSize\[1\], 4"):
        wrong_tile.get_matrix_multiplication(matrix, 0)
    with pytest.raises(RuntimeError, match="This tile tensor has not been packed"):
        pv.CTileTensor(he).get_matrix_multiplication(matrix, 0)


@seal_only
def test_seal_tolerance():
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, 2, 30, 10))
    enc = pv.TTEncoder(he)
    # t1 = 16: G = 4 baby steps, giant steps 1 to 3; 64 rows in two blocks of 32.
    vector, matrix, v, m = encode_case(enc, (2, 16, 32, 64, 16, 32, 32), True, np.random.default_rng(3))
    result = vector.get_matrix_multiplication(matrix, 0)
    # Measured over 20 runs at this 30-bit scale: at most 3.1e-5.
    np.testing.assert_allclose(enc.decrypt_decode_double(result), expected_product(v, m), atol=1.5e-4)
