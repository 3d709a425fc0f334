"""The README's client and server flow (section "Client and server"): each block runs as a process
of its own in one folder, as the two parties run it. The server's process never sees the secret
key (its file is moved away while the server runs) and holds no secret key; the client's
decrypted scores give scikit-learn's probabilities. The blocks ask for 128-bit security; here
they run on insecure contexts (bench/readme_snippets.py's run requirements that call
set_not_secure()), unchanged otherwise."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import StandardScaler

import pyorvane as pv

from conftest import seal_only

ROOT = pathlib.Path(__file__).resolve().parents[2]
SECTION = "## Client and server"
CLIENT, SERVER, DECRYPT = ("The client: keys, model, encoder and data", "The server: loads and predicts",
                           "The client: decrypts")
# Run before each block: the insecure run requirements of the README tests.
INSECURE = f"""import sys
sys.path.insert(0, {str(ROOT / "bench")!r})
import pyorvane as pv
import readme_snippets
pv.HeRunRequirements = readme_snippets._InsecureRunRequirements
"""
# Run after the server's block: it holds no secret key and cannot decrypt.
SERVER_CHECK = """
assert not he.has_secret_key()
try:
    pv.TTEncoder(he).decrypt_decode_double(res.get_batch(0).get_item(0))
except RuntimeError as e:
    print("decryption refused:", e)
"""
# Run after the client's last block: the scores, for the test to compare.
DECRYPT_CHECK = """
np.save("scores.npy", scores)
"""

pytestmark = [seal_only, pytest.mark.usefixtures("cost_file")]


def section_blocks():
    """{title: code} of the section's python blocks, one under each "###" title."""
    text = (ROOT / "README.md").read_text()
    start = text.index("\n" + SECTION + "\n")
    end = text.index("\n## ", start + 1)
    res = {}
    for part in re.split(r"\n### ", text[start:end])[1:]:
        title, _, body = part.partition("\n")
        found = re.findall(r"\n```python\n(.*?)\n```", body, re.S)
        assert len(found) == 1, title
        res[title.strip()] = found[0] + "\n"
    return res


def run_process(code, folder):
    """Runs code as a new Python process in folder; returns its standard output."""
    proc = subprocess.run([sys.executable, "-c", INSECURE + code], cwd=folder, capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_the_section_holds_the_three_blocks():
    assert list(section_blocks()) == [CLIENT, SERVER, DECRYPT]


def test_client_and_server_in_processes_of_their_own(tmp_path):
    blocks = section_blocks()
    run_process(blocks[CLIENT], tmp_path)
    saved = {"context.bin", "secret.key", "model.bin", "encoder.bin", "input.bin"}
    assert saved <= set(os.listdir(tmp_path))
    assert os.stat(tmp_path / "secret.key").st_mode & 0o777 == 0o600
    # The saved context holds no secret key.
    assert not pv.load_he_context_from_file(str(tmp_path / "context.bin")).has_secret_key()

    away = tmp_path / "client_only"
    away.mkdir()
    shutil.move(tmp_path / "secret.key", away / "secret.key")
    out = run_process(blocks[SERVER] + SERVER_CHECK, tmp_path)
    assert "decryption refused:" in out
    shutil.move(away / "secret.key", tmp_path / "secret.key")

    run_process(blocks[DECRYPT] + DECRYPT_CHECK, tmp_path)
    scores = np.load(tmp_path / "scores.npy")
    from sklearn.datasets import load_breast_cancer
    from sklearn.linear_model import LogisticRegression
    from sklearn.preprocessing import StandardScaler
    x, y = load_breast_cancer(return_X_y=True)
    x = StandardScaler().fit_transform(x)
    m = LogisticRegression(max_iter=1000).fit(x, y)
    assert scores.shape == (len(x),)
    np.testing.assert_allclose(1 / (1 + np.exp(-scores)), m.predict_proba(x)[:, 1], rtol=0, atol=1e-6)


def test_a_secret_key_loads_into_its_own_context_only(tmp_path):
    """The README's statement: another context's key is refused with a RuntimeError, from a buffer
    and from a file, and the context keeps no key."""
    req = pv.HeConfigRequirement.insecure(1024, 2, 30, 10)
    owner, other = pv.HeContext.create("SEAL_CKKS", req), pv.HeContext.create("SEAL_CKKS", req)
    public = pv.load_he_context(other.save_to_buffer())
    path = str(tmp_path / "owner.key")
    owner.save_secret_key_to_file(path)
    for load in (lambda: public.load_secret_key(owner.save_secret_key()),
                 lambda: public.load_secret_key_from_file(path)):
        with pytest.raises(RuntimeError, match="loading failed due to mismatching contexts"):
            load()
        assert not public.has_secret_key()
    public.load_secret_key(other.save_secret_key())
    assert public.has_secret_key()
    # The docstrings say the same.
    for method in (pv.HeContext.load_secret_key, pv.HeContext.load_secret_key_from_file):
        assert "mismatching contexts" in method.__doc__.split(":raises RuntimeError:")[1].split(":raises")[0]
    for method in (pv.HeContext.save_to_file, pv.HeContext.save_to_buffer):
        assert "never the secret key" in method.__doc__


@pytest.fixture(scope="module")
def split_model(tmp_path_factory):
    """A logistic-regression score on breast cancer (insecure SEAL context of 512 slots), its model and input
    saved for a server, and sklearn's scores."""
    x, y = load_breast_cancer(return_X_y=True)
    x = StandardScaler().fit_transform(x)
    m = LogisticRegression(max_iter=1000).fit(x, y)
    folder = tmp_path_factory.mktemp("split")
    coefs = folder / "m.json"
    coefs.write_text(json.dumps({"coef_": m.coef_.tolist(), "intercept_": m.intercept_.tolist()}))
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = pv.LRActivation.NONE
    plain = pv.PlainModel.create(hp, [str(coefs)])
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(64)  # 512 slots: the model rotates by 64, 128 and 256
    profile = pv.HeModel.compile(plain, req)
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    model.save_to_file(str(folder / "model.bin"))
    encoder = pv.ModelIoEncoder(model)
    data = pv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    data.save_to_file(str(folder / "input.bin"))
    return dict(folder=folder, he=he, encoder=encoder, profile=profile, expected=m.decision_function(x))


def functions(rotate, steps, conjugate):
    pf = pv.PublicFunctions()
    pf.rotate = rotate
    pf.set_rotation_steps(np.array(steps, dtype=np.int32))
    pf.conjugate = conjugate
    return pf


# (case, the keys saved with the context, the keys the refusal names; None: the server predicts;
# "save": the context refuses to save them). A context saved without rotation keys loaded, and predict
# refused with "public functions mismatch" and advice about an HE profile and compile, which a server
# has neither of. The rotation and conjugation keys are saved as one set: all or none.
MODEL_STEPS = [64, 128, 256]
SAVED_KEYS = [
    ("no rotation keys", (pv.RotationSetType.NO_ROTATIONS, [], pv.ConjugationSupport.FALSE),
     "the rotation keys of steps 64, 128 and 256 and the conjugation key"),
    ("the model's steps without conjugation", (pv.RotationSetType.CUSTOM_ROTATIONS, MODEL_STEPS,
                                               pv.ConjugationSupport.FALSE), "save"),
    ("one step short", (pv.RotationSetType.CUSTOM_ROTATIONS, [64, 256], pv.ConjugationSupport.DEFAULT), "save"),
    ("the model's own keys", (pv.RotationSetType.CUSTOM_ROTATIONS, MODEL_STEPS, pv.ConjugationSupport.DEFAULT), None),
]


@pytest.mark.parametrize("case,saved,missing", SAVED_KEYS, ids=[row[0] for row in SAVED_KEYS])
def test_a_server_context_saved_with_a_subset_of_the_keys(split_model, case, saved, missing):
    """A context saves its rotation and conjugation keys all or none; the server's predict names the
    keys its model needs that the context was saved without, and the fix."""
    needed = split_model["profile"].get_he_config_requirement().public_functions
    assert list(needed.get_rotation_steps()) == MODEL_STEPS
    folder, he = split_model["folder"], split_model["he"]
    context = str(folder / f"context {case}.bin")
    if missing == "save":
        with pytest.raises(ValueError, match="non-trivial subset of the conjugation and rotation keys: save them all"):
            he.save_to_file(context, functions(*saved))
        assert not os.path.exists(context)
        return
    he.save_to_file(context, functions(*saved))
    server = pv.load_he_context_from_file(context)
    model = pv.load_he_model_from_file(server, str(folder / "model.bin"))
    data = pv.EncryptedData(server)
    data.load_from_file(str(folder / "input.bin"))
    res = pv.EncryptedData(server)
    if missing is not None:
        with pytest.raises(RuntimeError) as err:
            model.predict(res, data)
        assert str(err.value) == (
            f"This LogisticRegression model needs {missing}, which the HE context does not hold: the context was "
            "saved (or created) without these keys. Save the client's context with the keys the model needs: "
            "he.save_to_file(path) saves all its keys, and a PublicFunctions given to save_to_file must ask for "
            "these too; then load that context here")
        return
    model.predict(res, data)
    returned = pv.EncryptedData(he)
    returned.load_from_buffer(res.save_to_buffer())
    scores = split_model["encoder"].decrypt_decode_output(returned)[:, 0]
    np.testing.assert_allclose(scores, split_model["expected"], atol=1e-3)
