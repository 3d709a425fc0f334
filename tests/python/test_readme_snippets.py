"""The Python blocks of the README's section "Encrypted models", each run as a user runs it (a fresh
temporary folder, a fresh namespace, after the block of "The flow every model shares") and checked
against its reference library: a block that changes, or a library change that breaks one, fails
here.

The README asks for 128-bit security; to stay fast, the blocks run here on insecure contexts:
bench/readme_snippets.py's insecure_requirements replaces pv.HeRunRequirements by a subclass that
calls set_not_secure(), and pv.HeConfigRequirement by one at security level 0 with at most 1024
slots, and changes nothing else. The same script runs the blocks as written and prints the
figures the README quotes."""
import importlib.util
import pathlib
import re

import pytest

import pyorvane as pv

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Every block of the section, in order, with the largest error accepted against the reference
# (None: the block reports labels only). Every label (class, nearest centroid, margin sign,
# histogram count) must equal the reference's. The insecure rings add errors far below these; a
# wrong weight, threshold or layout breaks them.
BLOCKS = {
    "The flow every model shares": None,
    "Neural network from ONNX": 1e-5,
    "Neural network from a JSON architecture and HDF5 weights": 1e-6,
    "Logistic regression": 1e-6,
    "Logistic regression with more than two classes": 1e-6,
    "Logistic regression: training under encryption": 1e-4,
    "Linear regression": 1e-4,
    "Decision tree": 1e-4,
    "XGBoost": 1e-4,
    "K-means": None,
    "Completely random forest": 0,
    "ARIMA": 1e-6,
    "Anti-money laundering": 1e-6,
    "Integer precision: what integer_part_precision bounds": 0.1,
    "Statistics": 1e-6,
}


@pytest.fixture(scope="module")
def snippets_module():
    spec = importlib.util.spec_from_file_location("readme_snippets", ROOT / "bench" / "readme_snippets.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def blocks(snippets_module):
    return dict(snippets_module.snippets())


@pytest.fixture(autouse=True)
def resources(monkeypatch):
    """The repository's cost file prices the "SEAL_CKKS" profiles."""
    monkeypatch.setenv("ORVANE_RESOURCES_DIR", str(ROOT / "resources"))


def test_the_section_holds_these_blocks(snippets_module):
    assert [title for title, _ in snippets_module.snippets()] == list(BLOCKS)
    assert set(snippets_module.CHECKS) == set(BLOCKS) - {snippets_module.PRELUDE}


def test_extraction_refuses_two_blocks_under_one_title(snippets_module):
    text = "## Encrypted models\n\n### A\n\n```python\nx = 1\n```\n\n```python\ny = 2\n```\n\n## Next\n"
    with pytest.raises(ValueError, match='README block "A" holds 2 python blocks; one at most'):
        snippets_module.snippets(text)


@pytest.mark.parametrize("title", [t for t in BLOCKS if t != "The flow every model shares"])
def test_block_agrees_with_its_reference(snippets_module, blocks, tmp_path, title):
    with snippets_module.insecure_requirements():
        ns = snippets_module.run(title, blocks[title], blocks[snippets_module.PRELUDE], tmp_path)
    check = snippets_module.CHECKS[title](ns)
    if BLOCKS[title] is not None:
        assert check["error"] <= BLOCKS[title], check
    if "labels" in check:
        equal, total = check["labels"]
        assert total > 0 and equal == total, check


# Blocks outside the section, each checked against scikit-learn: the title, and the largest error.
OTHER_BLOCKS = {"Linear regression: the range of its features": 1e-6}


def block_under(title):
    """The one python block under the "###" title, anywhere in the README."""
    text = (ROOT / "README.md").read_text()
    start = text.index("\n### " + title + "\n")
    ends = [i for i in (text.find("\n## ", start + 1), text.find("\n### ", start + 1)) if i >= 0]
    blocks = re.findall(r"\n```python\n(.*?)\n```", text[start:min(ends, default=len(text))], re.S)
    assert len(blocks) == 1, title
    return blocks[0] + "\n"


@pytest.mark.parametrize("title", list(OTHER_BLOCKS))
def test_block_outside_the_section_agrees_with_its_reference(snippets_module, blocks, tmp_path, title):
    """The block runs as written (numpy and pyorvane from the prelude), after the prelude."""
    with snippets_module.insecure_requirements():
        ns = snippets_module.run(title, block_under(title), blocks[snippets_module.PRELUDE], tmp_path)
    assert snippets_module.largest_error(ns["phi"], ns["expected"]) <= OTHER_BLOCKS[title]


def test_insecure_requirements_are_restored(snippets_module):
    secure = pv.HeRunRequirements, pv.HeConfigRequirement
    with pytest.raises(RuntimeError, match="stop"), snippets_module.insecure_requirements():
        assert "Security level: 0\n" in repr(pv.HeRunRequirements())
        assert pv.HeConfigRequirement(4096, 2, 30, 10).security_level == 0
        raise RuntimeError("stop")
    assert (pv.HeRunRequirements, pv.HeConfigRequirement) == secure
    assert "Security level: 128\n" in repr(pv.HeRunRequirements())
    assert pv.HeConfigRequirement(4096, 2, 30, 10).security_level == 128


def test_simulation_only_sentence_stands_in_the_protocol_docstrings():
    sentence = ("The multi-party protocols and homomorphic AES run on the simulation backends only (the protocols "
                "model the messages and roles; a mockup context holds values in the clear, so they give no threshold "
                "security).")
    does_not = (ROOT / "README.md").read_text().split("## What it does not do")[1].split("\n## ")[0]
    assert sentence in " ".join(does_not.split())
    for cls in (pv.Protocol, pv.InitProtocol, pv.DecryptProtocol):
        assert sentence in " ".join(cls.__doc__.split()), cls.__name__
