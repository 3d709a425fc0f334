"""Error texts that quote bytes of the input reach Python whole and readable: bytes that are not
UTF-8 are escaped ("\\xff"), the rest of the text is kept, and the exception keeps its type and
its cause."""
import pytest

import pyorvane as pv
from checked_forms import content, sealed


@pytest.fixture
def saved_data(mockup):
    return pv.EncryptedData(mockup).save_to_buffer()


def load_model_named(mockup, saved_data, name):
    """Loads a saved object whose class name was replaced by name (of the same length), sealed with
    its check value again."""
    return pv.load_he_model(mockup, sealed(content(saved_data).replace(b"EncryptedData", name, 1)))


def init_from_files(names):
    return pv.KMeansPlain().init_from_files(pv.PlainModelHyperParams(), names)


# What follows the name of a class that no loader reads.
UNKNOWN_FIX = ": no loader of this library reads it; give the bytes that save_to_buffer or save_to_file wrote, unchanged"

# (case, call(context, saved bytes, folder), exception type, text)
ROWS = [
    ("file name", lambda he, data, tmp: pv.PlainModelHyperParams().load(str(tmp).encode() + b"/no\xffsuch.json"),
     RuntimeError, "Failed to open file {tmp}/no\\xffsuch.json: No such file or directory"),
    ("class name", lambda he, data, tmp: load_model_named(he, data, b"\xffncrypted\xfe\xfdta"),
     RuntimeError, "Buffer contains unrecognized saved object \\xffncrypted\\xfe\\xfdta" + UNKNOWN_FIX),
    ("value in a CSV file", lambda he, data, tmp: pv.AnalysisDataPlain(write(tmp / "bad.csv", b"a,b\n1,\xc3\x28\n")),
     RuntimeError, '{tmp}/bad.csv: Illegal CSV file: line 2, column 2: the cell "\\xc3(" is not a number'),
    ("extension", lambda he, data, tmp: init_from_files([b"a.csv", b"m\xff.txt"]),
     ValueError, "The provided file named m\\xff.txt has a name with invalid file extension. The valid extensions are: "
                 "[.csv,.h5,.json,.onnx]."),
    ("valid UTF-8 kept", lambda he, data, tmp: load_model_named(he, data, "Encrypt\u00e9dDat".encode()),
     RuntimeError, "Buffer contains unrecognized saved object Encrypt\u00e9dDat" + UNKNOWN_FIX),
]


def write(path, content):
    path.write_bytes(content)
    return str(path)


@pytest.mark.parametrize("case,call,error,text", ROWS, ids=[row[0] for row in ROWS])
def test_text_with_undecodable_bytes_is_escaped(mockup, saved_data, tmp_path, case, call, error, text):
    with pytest.raises(Exception) as caught:
        call(mockup, saved_data, tmp_path)
    assert type(caught.value) is error
    assert str(caught.value) == text.format(tmp=tmp_path)


def test_nested_cause_is_escaped_too():
    with pytest.raises(RuntimeError) as caught:
        pv.NeuralNetPlain().init_from_files(pv.PlainModelHyperParams(), [b"/no/such/m\xff.onnx"])
    cause = "Failed to open file /no/such/m\\xff.onnx: No such file or directory"
    assert str(caught.value) == "Neural network architecture initialization from ONNX failed: " + cause
    assert type(caught.value.__cause__) is RuntimeError
    assert str(caught.value.__cause__) == cause
