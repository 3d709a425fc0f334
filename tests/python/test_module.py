"""The module itself: version, name constants, module functions, registration."""
import importlib
import pydoc
import re
import sys

import pytest

import pyorvane as pv
from pyorvane import _pyorvane_cppwrappers as native

from conftest import seal_only


def test_version_and_names():
    assert pv.VERSION == "1.5.4.0"
    names = [pv.SEAL_LIBRARY_NAME, pv.HEAAN_LIBRARY_NAME, pv.OPENFHE_LIBRARY_NAME,
             pv.PALISADE_LIBRARY_NAME, pv.LATTIGO_LIBRARY_NAME, pv.MOCKUP_LIBRARY_NAME,
             pv.EMPTY_LIBRARY_NAME, pv.CKKS_SCHEME_NAME, pv.TFHE_SCHEME_NAME,
             pv.BGV_SCHEME_NAME, pv.MOCKUP_SCHEME_NAME, pv.EMPTY_SCHEME_NAME]
    assert names == ["SEAL", "HEaaN", "OpenFHE", "PALISADE", "Lattigo", "Mockup", "Empty",
                     "CKKS", "TFHE", "BGV", "Mockup", "Empty"]
    assert native.__doc__ is None


def test_enum_members_placed_in_module():
    assert pv.VERBOSITY_LOW is pv.Verbosity.VERBOSITY_LOW
    assert pv.DEVICE_CPU is pv.DeviceType.DEVICE_CPU
    # Members of the other enumerations stay inside them.
    assert not hasattr(native, "NO_ROTATIONS")
    assert not hasattr(native, "DEFAULT")


def test_class_hierarchy():
    assert issubclass(pv.MockupContext, pv.TrackingContext)
    assert issubclass(pv.TrackingContext, pv.HeContext)
    assert issubclass(pv.SealCkksContext, pv.HeContext)
    assert issubclass(pv.DebugContext, pv.HeContext)
    assert issubclass(pv.HeContext, pv.Printable)
    assert issubclass(pv.PTile, pv.Tile) and issubclass(pv.Tile, pv.Saveable)
    assert issubclass(pv.CTile, pv.Tile) and not issubclass(pv.CTile, pv.PTile)
    assert issubclass(pv.Saveable, pv.SaveableBasic) and issubclass(pv.SaveableBasic, pv.Printable)
    assert issubclass(pv.PublicFunctions, pv.SaveableBasic)
    assert issubclass(pv.HeConfigRequirement, pv.Printable)
    assert issubclass(pv.FileStorage, pv.Storage) and issubclass(pv.PythonBackedStorage, pv.Storage)
    assert issubclass(pv.Padding2d, pv.Printable) and not issubclass(pv.Padding2d, pv.SaveableBasic)
    for standalone in (pv.BootstrapConfig, pv.HeTraits, pv.DoubleTensor, pv.PrintOptions, pv.MultiPartyConfig,
                       pv.Encoder, pv.CTileVector, pv.NativeFunctionEvaluator):
        assert not issubclass(standalone, pv.Printable)


@pytest.mark.parametrize("cls", [pv.HeContext, pv.TrackingContext, pv.HeTraits, pv.Tile, pv.PrintOptions,
                                 pv.Printable, pv.Saveable, pv.Storage])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match="has no constructor: "):
        cls()


@pytest.mark.parametrize("name,value", [("allowPolyNormalization", "true"),
                                        ("allowPolyNormalization", "false"),
                                        ("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_NONE"),
                                        ("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_COMMON_DIM")])
def test_set_parameter(name, value):
    assert pv.set_parameter(name, value) is None
    assert pv.set_parameter(param_name=name, val=value) is None


@pytest.mark.parametrize("name,value,message", [
    ("allowPolyNormalization", "yes",
     "Received illegal value 'yes' for boolean parameter allowPolyNormalization. Expecting 'true' or 'false'"),
    ("noSuchParameter", "true", "Unknown parameter 'noSuchParameter'"),
    ("transformerComplexPackedMode", "x", "Illegal value 'x' supplied to parameter transformerComplexPackedMode"),
])
def test_set_parameter_refused(name, value, message):
    with pytest.raises(ValueError) as err:
        pv.set_parameter(name, value)
    assert str(err.value) == message


def test_set_parameter_type_error():
    with pytest.raises(TypeError):
        pv.set_parameter(3, "true")


def test_load_he_context(mockup, tmp_path):
    buf = mockup.save_to_buffer()
    loaded = pv.load_he_context(buf)
    assert type(loaded) is pv.MockupContext
    assert loaded.get_context_id() == mockup.get_context_id()
    assert loaded.slot_count() == mockup.slot_count()
    path = str(tmp_path / "ctx.bin")
    mockup.save_to_file(path)
    from_file = pv.load_he_context_from_file(file_name=path)
    assert type(from_file) is pv.MockupContext
    assert from_file.get_context_id() == mockup.get_context_id()


@seal_only
def test_load_he_context_seal(seal):
    loaded = pv.load_he_context(seal.save_to_buffer())
    assert type(loaded) is pv.SealCkksContext
    assert loaded.get_context_id() == seal.get_context_id()
    assert loaded.slot_count() == 1024


@pytest.mark.parametrize("bad", [bytearray(b"NVRO"), "NVRO", memoryview(b"NVRO"), None])
def test_load_he_context_wants_bytes(bad):
    with pytest.raises(TypeError):
        pv.load_he_context(bad)


@pytest.mark.parametrize("buf", [b"", b"garbage", b"NVRO\x00"])
def test_load_he_context_corrupt(buf):
    with pytest.raises(RuntimeError):
        pv.load_he_context(buf)


def test_load_he_context_of_another_class(mockup, capfd):
    with pytest.raises(RuntimeError):
        pv.load_he_context(pv.PTile(mockup).save_to_buffer())
    capfd.readouterr()


def test_load_ctile_of_another_class(mockup, tmp_path):
    ptile = pv.PTile(mockup)
    with pytest.raises(RuntimeError) as err:
        pv.load_ctile(mockup, ptile.save_to_buffer())
    assert str(err.value) == ("Buffer holds a saved plaintext tile (PTile), not a ciphertext (CTile): load it into "
                              "a new PTile object with its load_from_file(file_name), or load_from_buffer(buffer) for "
                              "the bytes that save_to_buffer wrote.")
    path = str(tmp_path / "ptile.bin")
    ptile.save_to_file(path)
    with pytest.raises(RuntimeError, match=r"File holds a saved plaintext tile \(PTile\), not a ciphertext \(CTile\): load it into a new PTile object "):
        pv.load_ctile_from_file(mockup, path)
    with pytest.raises(TypeError):
        pv.load_ctile(None, ptile.save_to_buffer())


def test_missing_file(tmp_path):
    with pytest.raises(RuntimeError):
        pv.load_he_context_from_file(str(tmp_path / "missing.bin"))


def test_reimport_reuses_namespace():
    version, cls = native.VERSION, native.HeContext
    del sys.modules["pyorvane._pyorvane_cppwrappers"]
    again = importlib.import_module("pyorvane._pyorvane_cppwrappers")
    assert again.VERSION is version and again.HeContext is cls


@pytest.mark.parametrize("cls", [pv.CTile, pv.Encoder, pv.NativeFunctionEvaluator, pv.PTile, pv.Tile])
def test_members_have_docstrings(cls):
    for name, member in vars(cls).items():
        if name.startswith("__") or not callable(member):
            continue
        # The generated signature lines, then a text of our own.
        own_text = [line for line in member.__doc__.splitlines() if line and "(self:" not in line
                    and line != "Overloaded function." and not line.startswith(f"{name}(")]
        assert own_text, f"{cls.__name__}.{name} has no docstring"
    assert cls.__doc__.startswith("\n")


def overload_texts(name, doc):
    """The text of each overload of a bound function, without the generated signature lines."""
    doc = doc or ""
    if "Overloaded function." in doc:
        blocks = re.split(r"\n\d+\. ", "\n" + doc.split("Overloaded function.", 1)[1])[1:]
    else:
        blocks = [doc]
    return [block.partition("\n")[2].strip() for block in blocks]


# Members that carry no docstring of their own by design: the by-name overload of
# set_he_context_options (the first overload's text covers both) and one hyper-parameter.
UNDOCUMENTED = ["HeRunRequirements.set_he_context_options",
                "PlainModelHyperParams.use_linear_regression_estimator"]


def test_every_bound_member_has_a_docstring():
    # Every overload of every method, and every property, of every class says what it does;
    # the enumerations' own members and the constructors of classes without one are pybind11's.
    missing = []
    for class_name, cls in vars(native).items():
        if not isinstance(cls, type):
            continue
        enum = hasattr(cls, "__members__")
        for name, member in vars(cls).items():
            if (name.startswith("__") and name != "__init__") or (enum and name in ("name", "value", "__init__")):
                continue
            if isinstance(member, property):
                if not (member.__doc__ or "").strip():
                    missing.append(f"{class_name}.{name}")
                continue
            if isinstance(member, staticmethod):
                member = member.__func__
            if not callable(member) or (name == "__init__" and "Initialize self." in (member.__doc__ or "")):
                continue
            missing += [f"{class_name}.{name}" for text in overload_texts(name, member.__doc__) if not text]
    assert missing == UNDOCUMENTED


# What help() shows of the module: the signatures pybind11 generates and our own texts.
CPP_NAMES = re.compile(r"\b(?:orvane|std|Eigen)::\w+(?:::\w+)*")


@pytest.mark.parametrize("module", [native, pv])
def test_help_names_no_cpp_type(module):
    # A C++ name in a generated signature means the type it names was registered after the
    # function; a Python user knows only the Python names.
    hits = {}
    for name in sorted(dir(module)):
        obj = getattr(module, name)
        if name.startswith("__") or isinstance(obj, (str, int, float)):
            continue  # the name constants and VERSION have no text of their own
        text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        for found in CPP_NAMES.findall(text):
            hits.setdefault(found, []).append(name)
    hits.update({found: ["<module>"] for found in CPP_NAMES.findall(module.__doc__ or "")})
    assert hits == {}
