"""The resources folder from any working directory: with ORVANE_RESOURCES_DIR unset, a program
started outside the checkout finds the checkout's resources (the cost file that compile prices
"SEAL_CKKS" profiles with, the nickname table of record linkage); a resource that is missing is
reported with the folders searched and the variable to set."""
import os
import pathlib
import subprocess
import sys

import numpy
import pytest

import pyorvane as pv

ROOT = pathlib.Path(__file__).resolve().parents[2]
RECORDS = ROOT / "tests" / "data" / "er"

# A user's first steps, from a folder of their own: a k-means model compiled for an insecure
# "SEAL_CKKS" ring, and one party of record linkage with its records.
SCRIPT = """
import numpy
import pyorvane as pv

plain = pv.KMeansPlain()
plain.set_centroids(numpy.array([[0.0, 0.0], [1.0, 1.0]]))
req = pv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
req.set_not_secure()
req.optimize_for_batch_size(4)
profile = pv.HeModel.compile(plain, req)
print("compiled", profile is not None)

config = pv.RecordLinkageConfig()
config.set_records_fields(["first", "last", "city", "year"], "first")
config.set_num_bands_and_size_bands(16, 4)
party = pv.RecordLinkageManager(config)
party.init_records_from_file({records!r}, -1)
print("records", party.get_num_of_records())
"""


def kmeans():
    plain = pv.KMeansPlain()
    plain.set_centroids(numpy.array([[0.0, 0.0], [1.0, 1.0]]))
    return plain


def seal_requirements():
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(4)
    return req


def linkage_config():
    config = pv.RecordLinkageConfig()
    config.set_records_fields(["first", "last"], "first")
    config.set_num_bands_and_size_bands(16, 4)
    return config


def without_resources_variable():
    """This environment without ORVANE_RESOURCES_DIR, importing the package under test."""
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_RESOURCES_DIR"}
    package_root = str(pathlib.Path(pv.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join([package_root] + [p for p in [env.get("PYTHONPATH")] if p])
    return env


@pytest.mark.parametrize("variable", [None, ""], ids=["unset", "empty"])
def test_compile_and_record_linkage_from_a_folder_outside_the_checkout(tmp_path, variable):
    # An empty ORVANE_RESOURCES_DIR counts as unset (it used to send the lookup to the root of
    # the file system).
    script = SCRIPT.format(records=str(RECORDS / "records_a.csv"))
    env = without_resources_variable()
    if variable is not None:
        env["ORVANE_RESOURCES_DIR"] = variable
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if line.startswith(("compiled", "records"))]
    assert lines == ["compiled True", "records 40"]


@pytest.mark.parametrize("call, prefix, resource", [
    (lambda: pv.HeModel.compile(kmeans(), seal_requirements()), "SEAL measures file not found at: ",
     "optimizer/seal.json"),
    (lambda: pv.RecordLinkageManager(linkage_config()), "Failed to open file ", "er/nick_to_name.csv"),
])
def test_a_missing_resource_names_the_folders_searched(monkeypatch, tmp_path, call, prefix, resource):
    monkeypatch.setenv("ORVANE_RESOURCES_DIR", str(tmp_path))
    with pytest.raises(RuntimeError) as err:
        call()
    assert str(err.value) == (f"{prefix}{tmp_path}/{resource}: looked in {tmp_path}, named by ORVANE_RESOURCES_DIR; "
                              f"set ORVANE_RESOURCES_DIR to the resources folder that holds {resource}")
