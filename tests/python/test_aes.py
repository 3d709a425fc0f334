"""Homomorphic AES from Python: AesKey, the client's block preparation, the server's decryption of
AES-CTR blocks into a model's inputs, and load_encrypted_data.

The round trips run on a bootstrappable mockup of 2048 slots with automatic bootstrapping: the
client's tensors are laid into blocks, encrypted with AES-CTR by python3-cryptography, decrypted
under the encrypted key and packed as the linear test model (module _orvane_test_models) expects
its inputs; every item must hold the client's numbers, in the layout of the model's own encoder."""
import gc
import json

import numpy
import pytest

import pyorvane as pv

from conftest import MOCKUP

ciphers = pytest.importorskip("cryptography.hazmat.primitives.ciphers",
                              reason="python3-cryptography encrypts the client's blocks")

SLOTS = 2048
DEPTH = 8
MODEL_JSON = b'{"weights": [0.5, -0.25, 0.125, 1.0], "bias": 0.1}'
FEATURES = 4
SAMPLES = 3
KEY = bytes(range(1, 17))
IV = bytes(range(100, 112)) + b"\x00\x00\x00\x01"
FRACTION_BITS = 8

# (number format, client tensor, largest error accepted relative to the magnitude of each number,
# largest absolute error): integers exact, fixed point within 2^-f, 32-bit floats within 2^-24.
RNG = numpy.random.default_rng(7)
FORMATS = {
    "int32": (lambda: pv.NumberConfig.integer(pv.NumberSize.SIZE_32_BIT, pv.NumberSigned.SIGNED),
              RNG.integers(-2**31, 2**31, (SAMPLES, FEATURES)).astype(float), 0, 0),
    "fixed16": (lambda: pv.NumberConfig.fixed_point(pv.NumberSize.SIZE_16_BIT, pv.NumberSigned.SIGNED,
                                                    FRACTION_BITS),
                RNG.uniform(-100, 100, (SAMPLES, FEATURES)), 0, 2.0**-FRACTION_BITS),
    "float32": (lambda: pv.NumberConfig.floating_point(pv.NumberSize.SIZE_32_BIT),
                RNG.uniform(-1e6, 1e6, (SAMPLES, FEATURES)), 2.0**-24, 0),
}


def bootstrappable_context():
    req = pv.HeConfigRequirement.insecure(SLOTS, DEPTH, 10, 40)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    return pv.HeContext.create(MOCKUP, req)


@pytest.fixture(scope="module")
def he():
    return bootstrappable_context()


@pytest.fixture(scope="module")
def tm():
    return pytest.importorskip("_orvane_test_models", reason="the test model module is built with the tests")


def mockup_profile(he):
    """A profile of the linear test model on he: tiles of 512 samples by 4 features, weights
    encoded in plain, the context's bootstrapping (the target found by bootstrapping a tile)."""
    probe = pv.Encoder(he).encode_encrypt(numpy.zeros(SLOTS), 0)
    probe.bootstrap()
    profile = pv.HeProfile()
    profile.set_not_secure_mockup()
    content = json.loads(profile.to_string())
    content["he_conf_req"].update(num_slots=str(SLOTS), multiplication_depth=str(DEPTH), integer_part_precision="10",
                                  fractional_part_precision="40", bootstrappable="true",
                                  automatic_bootstrapping="true")
    content["he_conf_req"]["bootstrap_config"] = {"exists": "true"}
    content["bootstrap_config"] = {"target_chain_index": str(probe.get_chain_index()),
                                   "min_chain_index_for_bootstrapping": "0"}
    content.update(tile_layout={"num_dims": "2", "t1": str(SLOTS // FEATURES), "t2": str(FEATURES)},
                   mode_name="Default", optimal_batch_size=str(SLOTS // FEATURES), model_encrypted="false")
    profile.from_string(json.dumps(content))
    return profile


@pytest.fixture(scope="module")
def encoder(he, tm):
    """The input/output encoder of the linear test model on he."""
    plain = tm.empty_test_linear_plain()
    plain.init(pv.PlainModelHyperParams(), [MODEL_JSON], ["model.json"])
    model = plain.get_empty_he_model(he)
    model.encode(plain, mockup_profile(he))
    return pv.ModelIoEncoder(model)


@pytest.fixture(scope="module")
def aes_key(he):
    """The test key encrypted on he, as the server receives it: compressed, saved and loaded."""
    key = pv.AesKey(he)
    key.he_encrypt(KEY)
    loaded = pv.AesKey(he)
    loaded.load_from_buffer(key.save_to_buffer())
    return loaded


def ctr_encrypt(blocks, key=KEY, iv=IV):
    """The client's AES-CTR encryption of prepared blocks, one bytes object per block."""
    encryptor = ciphers.Cipher(ciphers.algorithms.AES(key), ciphers.modes.CTR(iv)).encryptor()
    return [encryptor.update(bytes(block)) for block in blocks]


def items(he, data):
    """The decrypted items of every batch of data."""
    tt = pv.TTEncoder(he)
    return [[tt.decrypt_decode_double(batch.get_item(i)) for i in range(batch.get_num_items())]
            for batch in (data.get_batch(b) for b in range(data.get_num_batches()))]


# ---------------------------------------------------------------- registration and the key

def test_classes_functions_and_docstrings():
    assert issubclass(pv.AesKey, pv.Saveable)
    assert "encrypted under FHE" in pv.AesKey.__doc__
    assert "16, 24 or 32 bytes" in pv.AesKey.he_encrypt.__doc__
    assert "decrypts only once" in pv.AesKey.he_encrypt.__doc__
    assert "bootstrappable" in pv.decrypt_default_aes_encrypted_blocks_under_fhe.__doc__
    assert "compress: bool = True" in pv.AesKey.he_encrypt.__doc__
    names = list(vars(pv._pyorvane_cppwrappers))
    order = ["DataPacking", "AesKey", "load_encrypted_data", "prepare_default_plain_blocks_for_aes_encryption",
             "decrypt_default_aes_encrypted_blocks_under_fhe", "Padding2d"]
    assert [names.index(name) for name in order] == sorted(names.index(name) for name in order)


@pytest.mark.parametrize("size", [16, 24, 32])
def test_he_encrypt_key_sizes_compressed_by_default(he, size):
    key = pv.AesKey(he)
    assert "Not initialized" in key.to_string()
    key.he_encrypt(bytes(range(size)))
    assert "compressed bits" in key.to_string() and "round key" not in key.to_string()


def test_uncompressed_key_holds_its_round_keys(he):
    key = pv.AesKey(he)
    key.he_encrypt(KEY, compress=False)
    text = key.to_string()
    assert "compressed bits" not in text
    assert [f"round key #{k}," in text for k in range(12)] == [True] * 11 + [False]


def test_he_encrypt_refusals(he):
    key = pv.AesKey(he)
    with pytest.raises(RuntimeError, match=r"^Unsupported AES key size: 136-bit: plain_key must hold 16, 24 or 32 "
                                           r"bytes \(AES-128, AES-192 or AES-256\)$"):
        key.he_encrypt(bytes(17))
    with pytest.raises(TypeError):
        key.he_encrypt(bytearray(16))
    with pytest.raises(TypeError):
        key.he_encrypt("0123456789abcdef")
    with pytest.raises(TypeError):
        pv.AesKey(None)
    with pytest.raises(RuntimeError, match=r"^The AES key is empty: fill it with he_encrypt\(plain_key\) before saving "
                                           r"it$"):
        key.save_to_buffer()


def test_compressed_key_needs_its_slots():
    small = pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(1024, DEPTH, 10, 40))
    with pytest.raises(ValueError, match="^A compressed AES-128 key needs 1408 slots, and the context has 1024: encrypt "
                                         "it with compress=False, or on a context of 2048 slots or more$"):
        pv.AesKey(small).he_encrypt(KEY)


def test_key_outlives_its_context_variable():
    context = bootstrappable_context()
    key = pv.AesKey(context)
    del context
    gc.collect()
    # The key keeps its context alive: it still encrypts, into round keys ready for decryption.
    key.he_encrypt(KEY, compress=False)
    assert "round key #10, chain index: 4" in key.to_string()


# ---------------------------------------------------------------- the client's blocks

def test_prepared_blocks_are_lists_of_16_bytes():
    config = pv.NumberConfig.integer(pv.NumberSize.SIZE_8_BIT, pv.NumberSigned.UNSIGNED)
    blocks = pv.prepare_default_plain_blocks_for_aes_encryption([numpy.arange(20, dtype=numpy.int64)], config)
    assert type(blocks) is list and len(blocks) == 2
    assert all(type(block) is list and len(block) == 16 for block in blocks)
    assert all(type(b) is int and 0 <= b <= 255 for block in blocks for b in block)
    assert blocks[0] == list(range(16)) and blocks[1] == [16, 17, 18, 19] + [0] * 12
    # Row-major arrays: the numbers go in the tensor's element order, dimension 0 fastest.
    int16 = pv.NumberConfig.integer(pv.NumberSize.SIZE_16_BIT, pv.NumberSigned.SIGNED)
    [block] = pv.prepare_default_plain_blocks_for_aes_encryption([[[1, 2], [3, -2]]], int16)
    assert block[:8] == [1, 0, 3, 0, 2, 0, 0xFE, 0xFF]
    with pytest.raises(ValueError, match=r"^prepare_default_plain_blocks_for_aes_encryption: inputs is an empty list; "):
        pv.prepare_default_plain_blocks_for_aes_encryption([], int16)


def test_prepared_blocks_refusals():
    int8 = pv.NumberConfig.integer(pv.NumberSize.SIZE_8_BIT, pv.NumberSigned.SIGNED)
    with pytest.raises(ValueError):
        pv.prepare_default_plain_blocks_for_aes_encryption([numpy.array([128.0])], int8)
    with pytest.raises(ValueError):
        pv.prepare_default_plain_blocks_for_aes_encryption([numpy.array([numpy.nan])], int8)
    with pytest.raises(RuntimeError, match=r"^Number config not supported for bytes extraction: give a NumberConfig\.integer, "
                                           r"NumberConfig\.fixed_point or a 32-bit NumberConfig\.floating_point$"):
        pv.prepare_default_plain_blocks_for_aes_encryption([numpy.zeros(2)], pv.NumberConfig.bit())
    with pytest.raises(TypeError):
        pv.prepare_default_plain_blocks_for_aes_encryption(numpy.zeros(2), None)


# ---------------------------------------------------------------- the server's decryption

def test_decrypt_refuses_before_any_he_work(he, encoder, aes_key):
    config = FORMATS["int32"][0]()
    packing = encoder.get_data_packing(SAMPLES)
    blocks = ctr_encrypt(pv.prepare_default_plain_blocks_for_aes_encryption([numpy.zeros((SAMPLES, FEATURES))], config))
    res = pv.EncryptedData(he)
    call = pv.decrypt_default_aes_encrypted_blocks_under_fhe
    with pytest.raises(TypeError):
        call(res, [list(block) for block in blocks], aes_key, IV, config, packing)
    with pytest.raises(TypeError):
        call(res, blocks, aes_key, bytearray(IV), config, packing)
    # Every refusal names what is wrong and the fix.
    for blocks_given, iv, message in (
            (blocks, IV[:12], "The given IV is not of valid size. Given IV size= 12. Expected IV size= 16: give the IV "
                              "the blocks were encrypted under, a 12-byte nonce followed by 00 00 00 01"),
            (blocks, IV[:15] + b"\x02", "The given IV is not valid. The 4 last bytes, which represent the counter, must "
                                        "equal 0x00000001: encrypt the blocks in counter mode under a 12-byte nonce "
                                        "followed by 00 00 00 01, and give that IV"),
            (blocks[:-1] + [blocks[-1][:15]], IV, f"AES block of size 15 bytes was given. Expecting each block to have "
                                                  f"16 bytes (block {len(blocks) - 1} of the encrypted blocks): give "
                                                  "each block as AES encrypted it, 16 bytes"),
            ([], IV, "No AES blocks were given: give the encrypted blocks, 16 bytes each")):
        with pytest.raises(ValueError) as e:
            call(res, blocks_given, aes_key, iv, config, packing)
        assert str(e.value) == message
    # The client's tensor of 5 samples needs 5 blocks; the model's inputs of 3 samples need 3.
    compressed = pv.AesKey(he)
    compressed.he_encrypt(KEY)
    with pytest.raises(ValueError, match="^The AES key is compressed, and decrypts only once expanded into its round "
                                         "keys: save and load it"):
        call(res, blocks, compressed, IV, config, packing)
    with pytest.raises(ValueError, match="^The AES key is empty: fill it with he_encrypt"):
        call(res, blocks, pv.AesKey(he), IV, config, packing)
    more = ctr_encrypt(pv.prepare_default_plain_blocks_for_aes_encryption([numpy.zeros((5, FEATURES))], config))
    with pytest.raises(ValueError, match="Expected 3 AES blocks for the data packing's tensors, 5 given"):
        call(res, more, aes_key, IV, config, packing)
    assert res.get_num_batches() == 0


@pytest.mark.parametrize("name", list(FORMATS))
def test_round_trip_through_aes_ctr(he, encoder, aes_key, name):
    make_config, tensor, relative, absolute = FORMATS[name]
    config = make_config()
    blocks = pv.prepare_default_plain_blocks_for_aes_encryption([tensor], config)
    res = pv.EncryptedData(he)
    pv.decrypt_default_aes_encrypted_blocks_under_fhe(res, ctr_encrypt(blocks), aes_key, IV, config,
                                                      encoder.get_data_packing(SAMPLES))
    [[item]] = items(he, res)
    numpy.testing.assert_allclose(item, tensor, rtol=relative, atol=absolute)
    # The packing is the one of the model's own encoder.
    direct = pv.EncryptedData(he)
    encoder.encode_encrypt(direct, [tensor])
    assert res.get_batch(0).get_item(0).get_shape().to_string() == (
        direct.get_batch(0).get_item(0).get_shape().to_string())

    restored = pv.load_encrypted_data(he, res.save_to_buffer())
    assert isinstance(restored, pv.EncryptedData)
    assert restored.save_to_buffer() == res.save_to_buffer()
    [[again]] = items(he, restored)
    numpy.testing.assert_array_equal(again, item)


# The check client and server run before any data (README, "Multi-party protocols and homomorphic
# AES"): known values under the AES key and a nonce of their own, decrypted by the server as the
# data will be, compared by the client. With the right key and IV the values come back exactly (the
# int32 round trip above); a wrong key or IV decrypts without an error, to garbage.
CHECK_IV = bytes(range(200, 212)) + b"\x00\x00\x00\x01"  # never the data's IV


@pytest.mark.parametrize("case", ["another key", "another IV"])
def test_the_check_before_any_data_tells_a_wrong_key_or_iv(he, encoder, aes_key, case):
    config = FORMATS["int32"][0]()
    known = numpy.arange(1, SAMPLES * FEATURES + 1).reshape(SAMPLES, FEATURES) * numpy.array([1, -1, 1, -1])
    client_key = bytes(range(2, 18)) if case == "another key" else KEY
    server_iv = IV if case == "another IV" else CHECK_IV
    blocks = ctr_encrypt(pv.prepare_default_plain_blocks_for_aes_encryption([known], config), client_key, CHECK_IV)
    res = pv.EncryptedData(he)
    pv.decrypt_default_aes_encrypted_blocks_under_fhe(res, blocks, aes_key, server_iv, config,
                                                      encoder.get_data_packing(SAMPLES))  # no error
    [[item]] = items(he, res)
    print(case, item[0, :3], "for", known[0, :3])
    assert numpy.abs(item - known).max() > 1e6, item  # garbage, not a near miss


def test_load_encrypted_data_refusals(he, encoder):
    with pytest.raises(TypeError):
        pv.load_encrypted_data(he, bytearray(pv.EncryptedData(he).save_to_buffer()))
    with pytest.raises(RuntimeError, match=r", not encrypted data \(EncryptedData\): "):
        pv.load_encrypted_data(he, encoder.save_to_buffer())
