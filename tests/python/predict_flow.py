"""The README's road of an encrypted model, step by step: a context of the compiled profile, the model
encrypted under it, the inputs encrypted, the prediction and its decryption. The tests use it, and so do
the child processes they start, which import it alone (child_env puts this folder on their path): it
imports nothing but pyorvane."""
import os
import pathlib

import pyorvane as pv

FOLDER = str(pathlib.Path(__file__).resolve().parent)


def child_env(**variables):
    """The environment of a child process that imports this module: this process's, with variables set
    and this folder first on PYTHONPATH."""
    path = os.environ.get("PYTHONPATH")
    return dict(os.environ, PYTHONPATH=FOLDER + (os.pathsep + path if path else ""), **variables)


def encrypted_on_profile(plain, profile):
    """plain encrypted under a new context of profile: the model and its context."""
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return model, he


def encrypted_inputs(he, encoder, inputs):
    """The list of input arrays encrypted by encoder (a ModelIoEncoder) under he."""
    data = pv.EncryptedData(he)
    encoder.encode_encrypt(data, inputs)
    return data


def predicted(model, encoder, data):
    """model's prediction of the encrypted data, decrypted by encoder."""
    res = pv.EncryptedData(model.get_he_context())
    model.predict(res, data)
    return encoder.decrypt_decode_output(res)


def predict_on_profile(plain, profile, inputs):
    """plain encrypted under profile's context, predicting the list of input arrays; returns the
    decrypted outputs."""
    model, he = encrypted_on_profile(plain, profile)
    encoder = pv.ModelIoEncoder(model)
    return predicted(model, encoder, encrypted_inputs(he, encoder, inputs))
