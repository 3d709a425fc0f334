"""The saved form of LinearRegressionEstimator: a fitted estimator keeps its coefficients (loaded
back they decrypt to what they were, against numpy's least squares), the form is checked whole (every
damaged byte refused, the estimator unchanged), its header names its kind to every other loader and
the kind it found to its own, and the settings alone that an earlier release saved are refused as
such."""
import numpy as np
import pytest
from sklearn.datasets import load_diabetes

import pyorvane as pv
from conftest import MOCKUP, SEAL, seal_only

NAME = "LinearRegressionEstimator"
KIND = "a linear-regression estimator (LinearRegressionEstimator)"
SAVED_KIND = "a saved linear-regression estimator (LinearRegressionEstimator)"
OWN_LOADER = ("load it into a new LinearRegressionEstimator(context) with its load_from_buffer(buffer) for the bytes "
              "that save_to_buffer wrote")
GIVE_THE_BYTES = "Give the bytes that save_to_buffer or save_to_file wrote, unchanged (an undamaged copy)."
# The 44 bytes of settings an earlier release saved for an estimator of the default settings.
EARLIER_DEFAULTS = (b"\x00\x00\x00\x00\x01\x00\x00\x00" + np.array([0.0, 1.0, 0.0, 1.0]).tobytes()
                    + b"\x05\x00\x00\x00")


def context(slots=16, depth=40):
    return pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(slots, depth, 20, 10))


def diabetes(features=3):
    """scikit-learn's diabetes data, its first features scaled into the fit's range as the class
    documentation says (c = (5 / det(C)^2)^(1 / (4p))), and its target scaled down."""
    x, y = load_diabetes(return_X_y=True)
    x = x[:, :features]
    c = (5 / np.linalg.det(np.cov(x, rowvar=False, bias=True)) ** 2) ** (1 / (4 * features))
    return x * c, y.reshape(-1, 1) / 100


def least_squares(x, y):
    """Intercept first, then the weights."""
    a = np.hstack([np.ones((len(x), 1)), x])
    return np.linalg.lstsq(a, y[:, 0], rcond=None)[0]


def fitted(he, precision=13):
    estimator = pv.LinearRegressionEstimator(he)
    estimator.set_inverse_approximation_precision(precision)
    x, y = diabetes()
    estimator.fit_multiple_linear_regression(estimator.encode_encrypt([x, y]))
    return estimator


def error_of(f):
    with pytest.raises(RuntimeError) as err:
        f()
    return str(err.value)


def test_a_loaded_estimator_keeps_its_fitted_coefficients():
    # Loaded, a fitted estimator returned [] without a word: its saved form held the settings alone.
    he = context()
    estimator = fitted(he)
    phi = estimator.decrypt_decode_phi()
    np.testing.assert_allclose(phi, least_squares(*diabetes()), rtol=0, atol=1e-9)
    saved = estimator.save_to_buffer()
    loaded = pv.LinearRegressionEstimator(he)
    loaded.load_from_buffer(saved)
    assert loaded.decrypt_decode_phi() == phi
    assert loaded.save_to_buffer() == saved
    # The settings come back with them: the precision is the saved one, not the default.
    assert pv.LinearRegressionEstimator(he).save_to_buffer() != fitted(he, precision=5).save_to_buffer()
    other = pv.LinearRegressionEstimator(he)
    other.set_inverse_approximation_precision(13)
    other.load_from_buffer(fitted(he, precision=5).save_to_buffer())
    assert other.save_to_buffer() == fitted(he, precision=5).save_to_buffer()


@seal_only
def test_a_loaded_estimator_keeps_its_coefficients_on_seal():
    he = pv.HeContext.create(SEAL, pv.HeConfigRequirement.insecure(1024, 17, 30, 12))
    estimator = fitted(he, precision=5)
    phi = estimator.decrypt_decode_phi()
    np.testing.assert_allclose(phi, least_squares(*diabetes()), rtol=0, atol=1e-4)
    loaded = pv.LinearRegressionEstimator(he)
    loaded.load_from_buffer(estimator.save_to_buffer())
    assert loaded.decrypt_decode_phi() == phi
    # A context loaded from the saved context, with its secret key, is the same context.
    twin = pv.load_he_context(he.save_to_buffer())
    twin.load_secret_key(he.save_secret_key())
    on_twin = pv.LinearRegressionEstimator(twin)
    on_twin.load_from_buffer(estimator.save_to_buffer())
    assert on_twin.decrypt_decode_phi() == phi


def test_coefficients_load_on_their_own_context_alone_and_settings_on_any():
    he, other = context(), context()
    saved = fitted(he).save_to_buffer()
    target = pv.LinearRegressionEstimator(other)
    text = error_of(lambda: target.load_from_buffer(saved))
    assert text.startswith("loading failed due to mismatching contexts. The input file belongs to context with "
                           "id "), text
    assert text.endswith("Load it into the context it was saved from, or one loaded from that context's saved "
                         "form."), text
    assert target.decrypt_decode_phi() == []
    # Before a fit the saved form holds the settings alone, which hold on any context.
    unfitted = pv.LinearRegressionEstimator(he)
    unfitted.set_inverse_approximation_precision(9)
    target.load_from_buffer(unfitted.save_to_buffer())
    assert target.decrypt_decode_phi() == []
    same = pv.LinearRegressionEstimator(other)
    same.set_inverse_approximation_precision(9)
    assert target.save_to_buffer() == same.save_to_buffer()


def test_every_damaged_byte_is_refused_and_the_estimator_is_left_as_it_was():
    he = context()
    saved = fitted(he).save_to_buffer()
    target = fitted(he, precision=5)
    before = target.save_to_buffer()
    phi = target.decrypt_decode_phi()
    messages = []
    for i in range(len(saved)):
        damaged = bytearray(saved)
        damaged[i] ^= 1 << (i % 8)
        text = error_of(lambda: target.load_from_buffer(bytes(damaged)))
        assert text.startswith(NAME + ": ") and GIVE_THE_BYTES in text, (i, text)
        messages.append(text)
    assert target.save_to_buffer() == before
    assert target.decrypt_decode_phi() == phi
    # The magic, the block lengths and the check value each find the damage their own way.
    assert any("not an Orvane file" in m for m in messages), messages
    assert any("the saved form is damaged" in m for m in messages), messages
    for n in (0, 3, 20, len(saved) - 1):
        text = error_of(lambda: target.load_from_buffer(saved[:n]))
        assert text.startswith(NAME + ": the saved form "), (n, text)
    assert target.save_to_buffer() == before


def test_the_settings_an_earlier_release_saved_are_refused_naming_them():
    target = pv.LinearRegressionEstimator(context())
    before = target.save_to_buffer()
    assert error_of(lambda: target.load_from_buffer(EARLIER_DEFAULTS)) == (
        NAME + ": the saved form has no check value: it was saved by an earlier release of this library, which saved "
        "the settings alone (inverse approximation precision 5, x stated uniform on [0, 1]); make the "
        "estimator again with these settings and save it with this release")
    assert target.save_to_buffer() == before
    # 44 bytes that are no settings are not called settings.
    text = error_of(lambda: target.load_from_buffer(b"\x07" + EARLIER_DEFAULTS[1:]))
    assert text.startswith(NAME + ": Input file is corrupt, or not an Orvane file. First 4 bytes are 07 00 00 "
                                  "00."), text


def other_kinds(he):
    """Saved objects of other kinds on he: (class name in the header, bytes) by kind."""
    shape = pv.TTShape([4, 4])
    return {"HeContext": he.save_to_buffer(),
            "SECRETKEY": he.save_secret_key(),
            "CTile": pv.Encoder(he).encode_encrypt(np.ones(16)).save_to_buffer(),
            "CTileTensor": pv.TTEncoder(he).encode_encrypt(shape, np.ones((4, 4))).save_to_buffer(),
            "PTile": pv.PTile(he).save_to_buffer(),
            "EncryptedData": pv.EncryptedData(he).save_to_buffer()}


# Each other kind: how a loader names it, what a buffer of it holds, and the call that loads it.
FOR_BYTES = " for the bytes that save_to_buffer wrote"
OTHER_KINDS = {
    "HeContext": ("an HE context", "a saved HE context",
                  "load the context with load_he_context_from_file(file_name), or load_he_context(buffer)" + FOR_BYTES),
    "SECRETKEY": ("a secret key", "a saved secret key",
                  "load it into its context with he.load_secret_key_from_file(file_name), or "
                  "he.load_secret_key(buffer) for the bytes that save_secret_key wrote"),
    "CTile": ("a ciphertext (CTile)", "a saved ciphertext (CTile)",
              "load the ciphertext with load_ctile_from_file(context, file_name), or load_ctile(context, buffer)"
              + FOR_BYTES),
    "CTileTensor": ("an encrypted tile tensor (CTileTensor)", "a saved encrypted tile tensor (CTileTensor)",
                    "load it into a new CTileTensor object with its load_from_file(file_name), or "
                    "load_from_buffer(buffer)" + FOR_BYTES),
    "PTile": ("a plaintext tile (PTile)", "a saved plaintext tile (PTile)",
              "load it into a new PTile object with its load_from_file(file_name), or load_from_buffer(buffer)"
              + FOR_BYTES),
    "EncryptedData": ("encrypted data (EncryptedData)", "saved encrypted data (EncryptedData)",
                      "load the data with EncryptedData(context).load_from_file(file_name), or "
                      "load_encrypted_data(context, buffer)" + FOR_BYTES),
}


@pytest.mark.parametrize("kind", sorted(OTHER_KINDS))
def test_the_estimators_loader_names_the_kind_it_found_and_its_loader(kind):
    # Given a saved context it said "LinearRegressionEstimator.load: verbosity out of range: 1129730639".
    he = context()
    target = pv.LinearRegressionEstimator(he)
    assert error_of(lambda: target.load_from_buffer(other_kinds(he)[kind])) == (
        f"Buffer holds {OTHER_KINDS[kind][1]}, not {KIND}: {OTHER_KINDS[kind][2]}.")


LOADERS = [
    ("load_he_context", "an HE context", lambda he, b: pv.load_he_context(b)),
    ("load_secret_key", "a secret key", lambda he, b: pv.load_he_context(he.save_to_buffer()).load_secret_key(b)),
    ("load_he_model", "a model", pv.load_he_model),
    ("load_io_encoder", "a model encoder (ModelIoEncoder)", pv.load_io_encoder),
    ("load_ctile", "a ciphertext (CTile)", pv.load_ctile),
    ("load_statistic_output", "a statistics output (StatisticOutput)", pv.load_statistic_output),
    ("load_encrypted_data", "encrypted data (EncryptedData)", pv.load_encrypted_data),
    ("CTileTensor", "an encrypted tile tensor (CTileTensor)", lambda he, b: pv.CTileTensor(he).load_from_buffer(b)),
    ("PTile", "a plaintext tile (PTile)", lambda he, b: pv.PTile(he).load_from_buffer(b)),
    ("EncryptedData", "encrypted data (EncryptedData)", lambda he, b: pv.EncryptedData(he).load_from_buffer(b)),
]


@pytest.mark.parametrize("loader,expects,load", LOADERS, ids=[row[0] for row in LOADERS])
def test_every_other_loader_names_the_estimator_and_its_loader(loader, expects, load):
    # They said "Input file is corrupt, or not an Orvane file": the estimator wrote no header.
    he = context()
    for estimator in (pv.LinearRegressionEstimator(he), fitted(he)):
        assert error_of(lambda: load(he, estimator.save_to_buffer())) == (
            f"Buffer holds {SAVED_KIND}, not {expects}: {OWN_LOADER}.")
