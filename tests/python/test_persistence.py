"""Printing, saving and loading, and the storages."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import pyorvane as pv
from checked_forms import sealed
from conftest import under_memory_limit


# ---------------------------------------------------------------- Verbosity and Printable

def test_verbosity_members():
    assert [int(v) for v in (pv.VERBOSITY_NONE, pv.VERBOSITY_LOW, pv.VERBOSITY_REGULAR,
                             pv.VERBOSITY_DETAILED, pv.VERBOSITY_EXTRA_DETAILED)] == [0, 1, 2, 3, 4]
    assert pv.VERBOSITY_REGULAR == 2 and pv.Verbosity(2) == pv.VERBOSITY_REGULAR
    assert pv.VERBOSITY_DETAILED is pv.Verbosity.VERBOSITY_DETAILED
    assert pv.VERBOSITY_REGULAR.value == 2 and pv.VERBOSITY_REGULAR.name == "VERBOSITY_REGULAR"
    assert hash(pv.VERBOSITY_LOW) == 1
    with pytest.raises(TypeError):
        pv.Verbosity(-1)
    with pytest.raises(TypeError):
        pv.VERBOSITY_LOW < pv.VERBOSITY_REGULAR


def test_repr_is_regular_to_string(mockup):
    assert repr(mockup) == mockup.to_string() == mockup.to_string(pv.VERBOSITY_REGULAR)
    assert mockup.to_string(verbosity=pv.VERBOSITY_NONE) == ""
    assert "\n        Convert object to string.\n" in pv.Printable.to_string.__doc__
    with pytest.raises(TypeError):
        mockup.to_string(2)


# ---------------------------------------------------------------- buffers and files

def test_saveable_basic_round_trip():
    pf = pv.PublicFunctions()
    pf.rotate = pv.RotationSetType.CUSTOM_ROTATIONS
    pf.set_rotation_steps([1, -3])
    buf = pf.save_to_buffer()
    assert isinstance(buf, bytes)
    other = pv.PublicFunctions()
    # A buffer holds one saved object: bytes after it are refused, naming the class.
    with pytest.raises(RuntimeError, match=r"^PublicFunctions: the saved form is damaged \(8 bytes follow its end"):
        other.load_from_buffer(buf + b"trailing")
    assert other.load_from_buffer(buf) is None
    assert other.rotate == pv.RotationSetType.CUSTOM_ROTATIONS
    assert list(other.get_rotation_steps()) == [1, -3]
    assert other.save_to_buffer() == buf


def test_saveable_round_trip(mockup, tmp_path):
    tile = pv.PTile(mockup)
    buf = tile.save_to_buffer()
    assert tile.get_class_name() == "PTile"
    loaded = pv.PTile(mockup)
    loaded.load_from_buffer(buf)
    assert loaded.get_class_name() == "PTile"
    assert loaded.save_to_buffer() == buf
    path = str(tmp_path / "tile.bin")
    written = tile.save_to_file(file_name=path)
    assert written == len(buf) == os.path.getsize(path)
    assert pv.PTile(mockup).load_from_file(path) == written


@pytest.mark.parametrize("bad", [bytearray(b"x"), "x", memoryview(b"x")])
def test_load_from_buffer_wants_bytes(mockup, bad):
    with pytest.raises(TypeError):
        pv.PTile(mockup).load_from_buffer(bad)


def test_load_header_mismatch(mockup, seal, capfd):
    # A refused header says everything in its exception and prints nothing.
    with pytest.raises(RuntimeError, match=r"^PTile: Input file is corrupt, or not an Orvane file\. First 4 bytes "
                                           r"are 58 58 58 58\. Orvane saved objects start with 4f 52 56 43 \(\"ORVC\"\)\. "
                                           r"Give the bytes that save_to_buffer or save_to_file wrote, unchanged "
                                           r"\(an undamaged copy\)\.$"):
        pv.PTile(mockup).load_from_buffer(b"XXXX\0\0\0\0")
    # Inside a checked form, the saved-object header's own checks.
    with pytest.raises(RuntimeError, match=r"^Failed loading object from file: unsupported version\. Input file "
                                           r"version: orvane 0\.0\.0\.0\. Current version: orvane 1\.5\.4\.0\. The header is damaged, "
                                           r"or the object was saved by another release: save it again with this "
                                           r"release\.$"):
        pv.PTile(mockup).load_from_buffer(sealed(b"NVRO\0\0\0\0"))
    # The header names another class: refused.
    with pytest.raises(RuntimeError, match=r"^Buffer holds a saved plaintext tile \(PTile\), not a ciphertext "
                                           r"\(CTile\): load it into a new PTile object with its "
                                           r"load_from_file\(file_name\), or load_from_buffer\(buffer\) for the "
                                           r"bytes that save_to_buffer wrote\.$"):
        pv.CTile(mockup).load_from_buffer(pv.PTile(mockup).save_to_buffer())
    # The header names another context: refused.
    with pytest.raises(RuntimeError, match=r"^loading failed due to mismatching contexts\. The input file belongs "
                                           r"to context with id \d+, while the context in memory has id \d+\. Load it into the "
                                           r"context it was saved from, or one loaded from that context's saved "
                                           r"form\.$"):
        pv.CTile(seal).load_from_buffer(pv.CTile(mockup).save_to_buffer())
    assert capfd.readouterr() == ("", "")


# ---------------------------------------------------------------- memory of saving and loading

# A context of the smallest insecure "SEAL_CKKS" ring whose rotation keys make it 18 MB: large enough
# that a copy of it stands far above what saving and loading need besides.
MEMORY_RING = (2048, 2)

# The child measures one way of saving or loading the context saved at a path: the peak resident
# memory (VmHWM, reset first) above what the process holds before and after, that is what the way
# needed beyond the object (and, saving into bytes, the bytes themselves).
MEMORY_CHILD = textwrap.dedent("""
    import json, os, re, sys
    import pyorvane as pv

    def status(field):
        return int(re.search(field + r":\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024

    way, path = sys.argv[1], sys.argv[2]
    he = pv.load_he_context_from_file(path) if way.startswith("save") else None
    data = open(path, "rb").read() if way == "load_bytes" else None
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    if way == "save_file":
        he.save_to_file(path + ".out")
    elif way == "save_bytes":
        out = he.save_to_buffer()
    elif way == "load_file":
        he = pv.load_he_context_from_file(path)
    else:
        he = pv.load_he_context(data)
    print(json.dumps({"extra": status("VmHWM") - max(before, status("VmRSS"))}))
""")


@pytest.fixture(scope="module")
def saved_memory_context(tmp_path_factory, seal):
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(*MEMORY_RING, 30, 10))
    path = tmp_path_factory.mktemp("memory") / "context.bin"
    he.save_to_file(str(path))
    return path


def run_child(script, *args):
    res = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                         env=dict(os.environ), timeout=300)
    assert res.returncode == 0, res.stderr
    return res.stdout.strip().splitlines()[-1]


@pytest.mark.skipif(not os.access("/proc/self/clear_refs", os.W_OK), reason="the peak memory cannot be reset")
@pytest.mark.parametrize("way", ["save_file", "save_bytes", "load_file", "load_bytes"])
def test_saving_and_loading_stream(saved_memory_context, way):
    # Saving and loading stream the keys: they need a small part of the object's size besides the
    # object (and the bytes saved into). Before, each way held the body whole at least once more
    # (measured on this ring: 32, 50, 16 and 34 MB beyond an object of 18 MB; now 2, 3, 0 and 0).
    size = saved_memory_context.stat().st_size
    assert size > 16 << 20
    extra = json.loads(run_child(MEMORY_CHILD, way, saved_memory_context))["extra"]
    assert extra < size / 4, f"{way} needed {extra / 2**20:.1f} MiB beyond the {size / 2**20:.1f} MiB object"


# The child saves the context at a path under an address-space limit a little above what it uses:
# running out of memory is reported as such, and no file is left. With room for the streamed save
# but not for a copy of the context, saving to a file succeeds.
OUT_OF_MEMORY_CHILD = textwrap.dedent("""
    import os, re, resource, sys
    import pyorvane as pv

    path, out_dir, way, room = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    he = pv.load_he_context_from_file(path)
    size = int(re.search(r"VmSize:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    result = "saved"
    resource.setrlimit(resource.RLIMIT_AS, (size + room, hard))
    try:
        if way == "file":
            he.save_to_file(os.path.join(out_dir, "context.bin"))
        else:
            he.save_to_buffer()
    except Exception as err:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        result = f"{type(err).__name__}: {err} <- {type(err.__cause__).__name__}"
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(result)
""")


@under_memory_limit
@pytest.mark.parametrize("way, room", [("file", 0), ("bytes", 1 << 20)])
def test_out_of_memory_while_saving_says_so(saved_memory_context, tmp_path, way, room):
    # Before: "MemoryError: std::bad_alloc" into a file, "RuntimeError: failed to write serialised
    # object" into bytes (with room for a part of them).
    result = run_child(OUT_OF_MEMORY_CHILD, saved_memory_context, tmp_path, way, room)
    assert result == ("RuntimeError: HeContext: out of memory while saving; what was written is incomplete "
                      "<- MemoryError"), result
    assert os.listdir(tmp_path) == []
    if way == "file":
        room = saved_memory_context.stat().st_size // 2
        assert run_child(OUT_OF_MEMORY_CHILD, saved_memory_context, tmp_path, way, room) == "saved"
        assert (tmp_path / "context.bin").read_bytes() == saved_memory_context.read_bytes()


def test_storage_refused_by_tiles(mockup, tmp_path):
    storage = pv.FileStorage(str(tmp_path / "st"), True)
    with pytest.raises(RuntimeError, match="This object type doesn't support Storage"):
        pv.PTile(mockup).attach_output_storage(storage)
    with pytest.raises(RuntimeError, match="This object type doesn't support Storage"):
        pv.PTile(mockup).attach_input_storage(storage=storage)
    with pytest.raises(RuntimeError, match="not attached to a Storage object"):
        pv.PTile(mockup).flush_to_storage()


# ---------------------------------------------------------------- FileStorage

def test_file_storage_save_and_load(mockup, tmp_path):
    storage = pv.FileStorage(root_path=str(tmp_path / "st"), create=True)
    tile = pv.PTile(mockup)
    storage.save(tile, "tile")
    assert (tmp_path / "st" / "tile").read_bytes() == tile.save_to_buffer()
    loaded = storage.load(mockup, "tile")
    assert type(loaded) is pv.PTile
    assert loaded.save_to_buffer() == tile.save_to_buffer()


def test_file_storage_create_flag(tmp_path):
    missing = str(tmp_path / "missing")
    with pytest.raises(ValueError, match="Cannot open FileStorage with path"):
        pv.FileStorage(missing)
    pv.FileStorage(missing, 2)  # any non-zero integer means true
    assert os.path.isdir(missing)
    leftover = os.path.join(missing, "old")
    open(leftover, "wb").close()
    pv.FileStorage(missing, True)  # a storage directory is emptied
    assert not os.path.exists(leftover)
    pv.FileStorage(missing, 0)  # exists: opened as it is
    with pytest.raises(TypeError):
        pv.FileStorage(missing, 1.0)


def test_file_storage_bad_names(mockup, tmp_path):
    storage = pv.FileStorage(str(tmp_path / "st"), True)
    with pytest.raises(ValueError, match="Illegal buffer name: a/b"):
        storage.save(pv.PTile(mockup), "a/b")
    with pytest.raises(RuntimeError):
        storage.load(mockup, "absent")


def test_storage_methods_are_positional(mockup, tmp_path):
    storage = pv.FileStorage(str(tmp_path / "st"), True)
    with pytest.raises(TypeError):
        storage.save(sav=pv.PTile(mockup), name="x")
    with pytest.raises(TypeError):
        storage.load(context=mockup, name="x")


# ---------------------------------------------------------------- PythonBackedStorage

class DictHandler:
    def __init__(self):
        self.buffers = {}
        self.calls = []

    def get_buffer_for_read(self, name):
        self.calls.append(("read", name))
        return self.buffers[name]

    def on_buffer_write_open(self, name):
        self.calls.append(("open", name))

    def on_buffer_write_close(self, name, data):
        self.calls.append(("close", name))
        self.buffers[name] = data


def test_python_backed_storage_round_trip(mockup):
    handler = DictHandler()
    storage = pv.PythonBackedStorage(handler)
    tile = pv.PTile(mockup)
    storage.save(tile, "my tile/with any name")
    assert handler.buffers["my tile/with any name"] == tile.save_to_buffer()
    loaded = storage.load(mockup, "my tile/with any name")
    assert type(loaded) is pv.PTile
    assert handler.calls == [("open", "my tile/with any name"), ("close", "my tile/with any name"),
                             ("read", "my tile/with any name")]


def test_python_backed_storage_keeps_handler_alive(mockup):
    handler = DictHandler()
    storage = pv.PythonBackedStorage(handler)
    del handler
    storage.save(pv.PTile(mockup), "t")
    assert type(storage.load(mockup, "t")) is pv.PTile


def test_handler_missing_method():
    class NoClose:
        def get_buffer_for_read(self, name):
            return b""

        def on_buffer_write_open(self, name):
            pass

    with pytest.raises(AttributeError):
        pv.PythonBackedStorage(NoClose())


def test_handler_method_not_callable():
    handler = DictHandler()
    handler.on_buffer_write_open = "not callable"
    with pytest.raises(ValueError) as err:
        pv.PythonBackedStorage(handler)
    assert str(err.value) == "Handler object doesn't have method on_buffer_write_open"


@pytest.mark.parametrize("result,type_name", [(None, "NoneType"), (bytearray(b"x"), "bytearray"), ("x", "str")])
def test_handler_returns_non_bytes(mockup, result, type_name):
    handler = DictHandler()
    handler.get_buffer_for_read = lambda name: result
    with pytest.raises(TypeError) as err:
        pv.PythonBackedStorage(handler).load(mockup, "x")
    assert str(err.value) == f"Object of type '{type_name}' is not an instance of 'bytes'"


class HandlerError(Exception):
    pass


@pytest.mark.parametrize("method", ["get_buffer_for_read", "on_buffer_write_open", "on_buffer_write_close"])
def test_handler_exception_passes_unchanged(mockup, method):
    handler = DictHandler()
    handler.buffers["t"] = pv.PTile(mockup).save_to_buffer()

    def fail(*args):
        raise HandlerError("from the handler")

    setattr(handler, method, fail)
    storage = pv.PythonBackedStorage(handler)
    with pytest.raises(HandlerError, match="from the handler"):
        if method == "get_buffer_for_read":
            storage.load(mockup, "t")
        else:
            storage.save(pv.PTile(mockup), "t")
