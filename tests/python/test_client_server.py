"""The README's client and server flow (section "Client and server"): each block runs as a process
of its own in one folder, as the two parties run it. The server's process never sees the secret
key (its file is moved away while the server runs) and holds no secret key; the client's
decrypted scores give scikit-learn's probabilities. The blocks ask for 128-bit security; here
they run on insecure contexts (bench/readme_snippets.py's run requirements that call
set_not_secure()), unchanged otherwise."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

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
