"""Every loader that takes a file name, given a name that is no regular file: a FIFO, a
directory, /dev/zero and a link to a FIFO. Each is refused with the path and the reason instead
of waiting for a writer that never comes or reading without end. Then given a regular file that
cannot be read to its end: a link to /proc/self/mem (its read fails), a link to
/proc/self/pagemap (it never ends) and a 32 GiB sparse file. Each is refused with the path and the
reason at its first read (a failing read used to end the file; 5 loaders still read the procfs
link after 10 s and 11 the sparse file), the sparse file on opening by the bound of the loader's
kind, or at its header of zeros for a saved object.

A loader that hangs must fail the test, not hang the run: the cases run in a worker process that
reports each one as it ends, and a case that does not end within CASE_DEADLINE seconds is
reported as a hang, its worker killed and the remaining cases run in a new one. The deadline
only bounds a hang; the refusals themselves take milliseconds."""
import json
import os
import pathlib
import queue
import subprocess
import sys
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
NN_FIXTURES = ROOT / "tests" / "fixtures" / "nn"
RESOURCES = ROOT / "resources"
CASE_DEADLINE = 30

KINDS = ["fifo", "directory", "dev_zero", "link_to_fifo"]
REASON = "the path is not a regular file"
ENDLESS_KINDS = ["read_error", "procfs", "sparse"]
SPARSE_BYTES = 32 << 30
SETTINGS = "the 16 MiB a settings or resource file may hold"
JSON_MODEL = "the 512 MiB a JSON model file may hold"
MODEL = "the 2 GiB a model file may hold"
DATA = "the 16 GiB a CSV data file may hold"


class Env:
    """What the loaders need, made in the worker."""

    def __init__(self):
        import pyorvane as pv
        self.pv = pv
        self.ctx = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 3, 20, 10))
        self.hp = pv.PlainModelHyperParams()
        # An architecture alone is read only for random weights.
        self.random_hp = pv.PlainModelHyperParams()
        self.random_hp.init_random_weights = True

    def keyless(self):
        """A copy of the context without its secret key, which takes one from a file."""
        ctx = self.ctx.clone()
        ctx.load_from_buffer(self.ctx.save_to_buffer())
        return ctx

    def records_config(self):
        config = self.pv.RecordLinkageConfig()
        config.set_records_fields(["first", "last", "city", "year"], "first")
        config.set_num_bands_and_size_bands(16, 4)
        return config

    def records_from(self, path):
        os.environ["ORVANE_RESOURCES_DIR"] = str(RESOURCES)
        self.pv.RecordLinkageManager(self.records_config()).init_records_from_file(path, -1)


# (loader, extension of the name it expects, whether the name is a resource, call). A resource
# loader reads a fixed name below ORVANE_RESOURCES_DIR, which then points at a directory whose
# entry is the hostile one.
LOADERS = [
    ("hyper_params", ".json", False, lambda e, p: e.pv.PlainModelHyperParams().load(p)),
    ("plain_model_factory_onnx", ".onnx", False, lambda e, p: e.pv.PlainModel.create(e.hp, [p])),
    ("plain_model_factory_csv", ".csv", False, lambda e, p: e.pv.PlainModel.create(e.hp, [p])),
    ("plain_model_factory_json", ".json", False, lambda e, p: e.pv.PlainModel.create(e.hp, [p])),
    ("kmeans_csv", ".csv", False, lambda e, p: e.pv.KMeansPlain().init_from_files(e.hp, [p])),
    ("neural_net_onnx", ".onnx", False, lambda e, p: e.pv.NeuralNetPlain().init_from_files(e.hp, [p])),
    ("neural_net_json", ".json", False, lambda e, p: e.pv.NeuralNetPlain().init_from_files(e.random_hp, [p])),
    ("neural_net_h5", ".h5", False,
     lambda e, p: e.pv.NeuralNetPlain().init_from_files(e.hp, [str(NN_FIXTURES / "func_net.json"), p])),
    ("logistic_regression_json", ".json", False,
     lambda e, p: e.pv.LogisticRegressionPlain().init_from_files(e.hp, [p])),
    ("logistic_regression_h5", ".h5", False, lambda e, p: e.pv.LogisticRegressionPlain().init_from_files(e.hp, [p])),
    ("decision_tree_json", ".json", False, lambda e, p: e.pv.DTreePlain().init_from_files(e.hp, [p])),
    ("xgboost_json", ".json", False, lambda e, p: e.pv.XGBoostPlain().init_from_files(e.hp, [p])),
    ("load_he_model_from_file", "", False, lambda e, p: e.pv.load_he_model_from_file(e.ctx, p)),
    ("load_io_encoder_from_file", "", False, lambda e, p: e.pv.load_io_encoder_from_file(e.ctx, p)),
    ("load_statistic_output_from_file", "", False, lambda e, p: e.pv.load_statistic_output_from_file(e.ctx, p)),
    ("load_he_context_from_file", "", False, lambda e, p: e.pv.load_he_context_from_file(p)),
    ("load_ctile_from_file", "", False, lambda e, p: e.pv.load_ctile_from_file(e.ctx, p)),
    ("context_load_from_file", "", False, lambda e, p: e.ctx.clone().load_from_file(p)),
    ("context_load_secret_key_from_file", "", False, lambda e, p: e.keyless().load_secret_key_from_file(p)),
    ("saveable_load_from_file", "", False, lambda e, p: e.pv.CTile(e.ctx).load_from_file(p)),
    ("field_load_from_file", "", False, lambda e, p: e.pv.Field(e.ctx).load_from_file(p)),
    ("table_csv", ".csv", False, lambda e, p: e.pv.Table(e.ctx, p)),
    ("analysis_data_csv", ".csv", False, lambda e, p: e.pv.AnalysisDataPlain(p)),
    ("record_linkage_csv", ".csv", False, lambda e, p: e.records_from(p)),
    ("record_linkage_nicknames", "", True, lambda e, p: e.pv.RecordLinkageManager(e.records_config())),
]
LOADER_BY_NAME = {row[0]: row for row in LOADERS}
# The bound of each loader's kind of file, as its messages state it; the others read saved objects,
# which have no bound of their own.
LIMITS = {
    "hyper_params": SETTINGS, "plain_model_factory_onnx": MODEL, "plain_model_factory_csv": MODEL,
    "plain_model_factory_json": JSON_MODEL, "kmeans_csv": MODEL, "neural_net_onnx": MODEL,
    "neural_net_json": JSON_MODEL, "neural_net_h5": MODEL, "logistic_regression_json": JSON_MODEL,
    "logistic_regression_h5": MODEL, "decision_tree_json": JSON_MODEL, "xgboost_json": JSON_MODEL,
    "table_csv": DATA, "analysis_data_csv": DATA, "record_linkage_csv": DATA, "record_linkage_nicknames": SETTINGS,
}
# What the loaders of saved objects say of the sparse file's zeros: the first bytes of every saved
# form (a field's too) are its magic.
SPARSE_REFUSALS = {}
RESOURCE_NAME = "er/nick_to_name.csv"


def make_endless(path, kind):
    """Makes the regular file of an endless kind at path."""
    if kind == "read_error":
        path.symlink_to("/proc/self/mem")
    elif kind == "procfs":
        path.symlink_to("/proc/self/pagemap")
    else:
        with open(path, "wb") as f:
            f.truncate(SPARSE_BYTES)


def endless_reason(kind, limit):
    """What a reader says after "Failed to read file <path>: " of an endless file."""
    if kind == "read_error":
        return "Input/output error"
    if kind == "procfs":
        return ("it yields more than the 0 bytes its size states; a file without a fixed size, such as those of "
                "/proc, is not read")
    return f"it holds {SPARSE_BYTES} bytes, more than {limit}"


def hostile_path(root, kind, ext):
    """The name of kind (made on first use) with the extension a loader expects."""
    root = pathlib.Path(root)
    if kind in ENDLESS_KINDS:
        path = root / f"endless_{kind}{ext}"
        if not (path.exists() or path.is_symlink()):
            make_endless(path, kind)
        return str(path)
    fifo = root / f"fifo{ext}"
    if not fifo.exists():
        os.mkfifo(fifo)
    if kind == "fifo":
        return str(fifo)
    if kind == "directory":
        path = root / f"dir{ext}"
        path.mkdir(exist_ok=True)
        return str(path)
    if kind == "dev_zero":
        if not ext:
            return "/dev/zero"
        path = root / f"zero{ext}"
        if not path.is_symlink():
            path.symlink_to("/dev/zero")
        return str(path)
    path = root / f"fifo_link{ext}"
    if not path.is_symlink():
        path.symlink_to(fifo)
    return str(path)


def resource_path(root, kind):
    """A resources directory whose RESOURCE_NAME is of kind; returns (directory, entry)."""
    directory = pathlib.Path(root) / f"resources_{kind}"
    entry = directory / RESOURCE_NAME
    entry.parent.mkdir(parents=True, exist_ok=True)
    if not (entry.exists() or entry.is_symlink()):
        if kind in ENDLESS_KINDS:
            make_endless(entry, kind)
        elif kind == "fifo":
            os.mkfifo(entry)
        elif kind == "directory":
            entry.mkdir()
        elif kind == "dev_zero":
            entry.symlink_to("/dev/zero")
        else:
            os.mkfifo(directory / "fifo")
            entry.symlink_to(directory / "fifo")
    return str(directory), str(entry)


def case_path(root, loader, kind):
    """The name the case hands its loader, and the path its message must name."""
    _, ext, resource, _ = LOADER_BY_NAME[loader]
    if resource:
        directory, _ = resource_path(root, kind)
        return directory, directory + "/" + RESOURCE_NAME
    path = hostile_path(root, kind, ext)
    return path, path


def chain_text(err):
    """The text of an exception and of its causes."""
    texts = []
    while err is not None:
        texts.append(f"{type(err).__name__}: {err}")
        err = err.__cause__
    return " <- ".join(texts)


def worker(root, cases):
    """Runs the cases in order, printing one JSON line per finished case."""
    env = Env()
    for case in cases:
        loader, kind = case.split(":")
        given, _ = case_path(root, loader, kind)
        if LOADER_BY_NAME[loader][2]:
            os.environ["ORVANE_RESOURCES_DIR"] = given
        try:
            LOADER_BY_NAME[loader][3](env, given)
            result = {"case": case, "error": None, "text": "<no exception>"}
        except Exception as err:  # noqa: BLE001 - every refusal is reported to the parent
            result = {"case": case, "error": type(err).__name__, "text": chain_text(err)}
        print(json.dumps(result), flush=True)


def run_cases(root, cases):
    """Runs the cases in worker processes; returns their results by case, a hang as None."""
    results = {}
    remaining = list(cases)
    env = dict(os.environ)
    env.pop("ORVANE_RESOURCES_DIR", None)
    while remaining:
        proc = subprocess.Popen([sys.executable, __file__, str(root), *remaining], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, env=env)
        lines = queue.Queue()

        def read(out=proc.stdout, sink=lines):
            for line in out:
                sink.put(line)
            sink.put(None)

        threading.Thread(target=read, daemon=True).start()
        while remaining:
            try:
                line = lines.get(timeout=CASE_DEADLINE)
            except queue.Empty:
                line = "hang"
            if line is None or line == "hang":
                # The case in progress never ended (or its worker died): it is marked, and a new
                # worker takes the rest.
                results[remaining.pop(0)] = None if line == "hang" else {"error": "the worker died", "text": ""}
                proc.kill()
                proc.wait()
                break
            result = json.loads(line)
            results[result["case"]] = result
            remaining.remove(result["case"])
        else:
            proc.wait()
    return results


ALL_CASES = [f"{row[0]}:{kind}" for row in LOADERS for kind in KINDS]


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    root = tmp_path_factory.mktemp("named_files")
    return root, run_cases(root, ALL_CASES)


@pytest.mark.parametrize("case", ALL_CASES)
def test_refused_without_waiting(results, case):
    root, found = results
    result = found[case]
    assert result is not None, f"{case} did not end within {CASE_DEADLINE} s: it hangs"
    _, expected_path = case_path(root, *case.split(":"))
    assert result["error"] == "RuntimeError", result
    assert f"Failed to open file {expected_path}: {REASON}" in result["text"], result


ENDLESS_CASES = [f"{row[0]}:{kind}" for row in LOADERS for kind in ENDLESS_KINDS]


@pytest.fixture(scope="module")
def endless_results(tmp_path_factory):
    root = tmp_path_factory.mktemp("endless_files")
    yield root, run_cases(root, ENDLESS_CASES)
    # The sparse files take no space, but a 32 GiB file is not left behind.
    for path in root.rglob("*"):
        if path.is_file() and not path.is_symlink() and path.stat().st_size >= SPARSE_BYTES:
            path.unlink()


@pytest.mark.parametrize("case", ENDLESS_CASES)
def test_endless_files_refused_at_the_first_read(endless_results, case):
    root, found = endless_results
    result = found[case]
    assert result is not None, f"{case} did not end within {CASE_DEADLINE} s: it reads without end"
    loader, kind = case.split(":")
    _, expected_path = case_path(root, loader, kind)
    limit = LIMITS.get(loader)
    if limit is None and kind == "sparse":
        expected = SPARSE_REFUSALS.get(loader, "Input file is corrupt, or not an Orvane file. First 4 bytes are 00 00 00 00.")
    else:
        expected = f"Failed to read file {expected_path}: {endless_reason(kind, limit)}"
    assert result["error"] == "RuntimeError", result
    assert expected in result["text"], result


JSON_LOADERS = ["hyper_params", "plain_model_factory_json", "neural_net_json", "logistic_regression_json",
                "decision_tree_json", "xgboost_json"]


@pytest.mark.parametrize("loader", JSON_LOADERS)
def test_json_errors_name_the_file(tmp_path, loader):
    # The reader's error used to name "<unspecified file>" whatever the file.
    path = tmp_path / "malformed.json"
    path.write_text('{"a": 1,\n "b": }\n')
    with pytest.raises(RuntimeError) as err:
        LOADER_BY_NAME[loader][3](Env(), str(path))
    assert f"{path}(2): expected value" in chain_text(err.value)


# ---------------------------------------------------------------- saved objects cut short

# Where each loader of saved objects cuts a saved object of its kind: nothing, its header alone, in
# the middle, one byte short. Before, a file cut so failed with "basic_ios::clear: iostream error",
# naming neither the file nor the cause; the same bytes from a buffer said "Unexpected end of stream".
CUTS = ["empty", "header_only", "middle", "one_byte_short"]


class SavedObjects:
    """A saved object of the kind of each loader, with the loader's file and buffer forms."""

    def __init__(self, root):
        import numpy
        pv = self.pv = __import__("pyorvane")
        env = Env()
        ctx = env.ctx
        tile = pv.Encoder(ctx).encode_encrypt([1.0, 2.0])
        tensor = pv.TTEncoder(ctx).encode_encrypt(pv.TTShape([2, 8]), [[1.0, 2.0]])
        csv = root / "table.csv"
        csv.write_text("x:NUM,y:NUM\n1,2\n3,4\n")
        # A model and its data on the small insecure ring its compilation picks.
        os.environ["ORVANE_RESOURCES_DIR"] = str(RESOURCES)
        plain = pv.KMeansPlain()
        plain.set_centroids(numpy.array([[0.0, 0.0], [10.0, 10.0], [0.0, 10.0]]))
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_not_secure()
        req.optimize_for_batch_size(4)
        profile = pv.HeModel.compile(plain, req)
        he = pv.HeModel.create_context(profile)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        data = pv.EncryptedData(he)
        pv.ModelIoEncoder(model).encode_encrypt(data, [numpy.zeros((4, 2))])
        self.loaders = {
            # name: (saved bytes, load from a file, load from bytes)
            "load_he_context_from_file": (ctx.save_to_buffer(), pv.load_he_context_from_file, pv.load_he_context),
            "context_load_from_file": (ctx.save_to_buffer(), lambda p: ctx.clone().load_from_file(p),
                                       lambda b: ctx.clone().load_from_buffer(b)),
            "context_load_secret_key_from_file": (ctx.save_secret_key(),
                                                  lambda p: env.keyless().load_secret_key_from_file(p),
                                                  lambda b: env.keyless().load_secret_key(b)),
            "load_ctile_from_file": (tile.save_to_buffer(), lambda p: pv.load_ctile_from_file(ctx, p),
                                     lambda b: pv.load_ctile(ctx, b)),
            "saveable_load_from_file": (tile.save_to_buffer(), lambda p: pv.CTile(ctx).load_from_file(p),
                                        lambda b: pv.CTile(ctx).load_from_buffer(b)),
            "tensor_load_from_file": (tensor.save_to_buffer(), lambda p: pv.CTileTensor(ctx).load_from_file(p),
                                      lambda b: pv.CTileTensor(ctx).load_from_buffer(b)),
            "table_load_from_file": (pv.Table(ctx, str(csv)).save_to_buffer(),
                                     lambda p: pv.Table(ctx).load_from_file(p),
                                     lambda b: pv.Table(ctx).load_from_buffer(b)),
            "field_load_from_file": (pv.Field(ctx).save_to_buffer(), lambda p: pv.Field(ctx).load_from_file(p),
                                     lambda b: pv.Field(ctx).load_from_buffer(b)),
            "load_statistic_output_from_file": (pv.HeatmapOutput(ctx).save_to_buffer(),
                                                lambda p: pv.load_statistic_output_from_file(ctx, p),
                                                lambda b: pv.load_statistic_output(ctx, b)),
            "load_he_model_from_file": (model.save_to_buffer(), lambda p: pv.load_he_model_from_file(he, p),
                                        lambda b: pv.load_he_model(he, b)),
            "load_io_encoder_from_file": (pv.ModelIoEncoder(model).save_to_buffer(),
                                          lambda p: pv.load_io_encoder_from_file(he, p),
                                          lambda b: pv.load_io_encoder(he, b)),
            "load_encrypted_data_from_file": (data.save_to_buffer(), model.load_encrypted_data_from_file,
                                              model.load_encrypted_data),
        }


def cut_length(saved, cut):
    """The number of bytes of saved that a cut keeps."""
    if cut == "empty":
        return 0
    if cut == "header_only":
        # The checked form's magic and first block length, then a saved object's header: magic,
        # version, class name (length n + 1, its bytes), context id. A field's content has no header:
        # its count of tiles stands first.
        body = saved[8:]
        if body[:4] != b"NVRO":
            return 8 + 8
        return 8 + 12 + int.from_bytes(body[8:12], "little") + 4
    if cut == "middle":
        return len(saved) // 2
    return len(saved) - 1


@pytest.fixture(scope="module")
def saved_objects(tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(RESOURCES))
        yield SavedObjects(tmp_path_factory.mktemp("saved_objects"))


SAVED_OBJECT_LOADERS = ["load_he_context_from_file", "context_load_from_file", "context_load_secret_key_from_file",
                        "load_ctile_from_file", "saveable_load_from_file", "tensor_load_from_file",
                        "table_load_from_file",
                        "field_load_from_file", "load_statistic_output_from_file", "load_he_model_from_file",
                        "load_io_encoder_from_file", "load_encrypted_data_from_file"]


@pytest.mark.parametrize("cut", CUTS)
@pytest.mark.parametrize("loader", SAVED_OBJECT_LOADERS)
def test_saved_object_cut_short_names_the_file_and_the_sizes(saved_objects, tmp_path, loader, cut):
    saved, from_file, from_bytes = saved_objects.loaders[loader]
    keep = cut_length(saved, cut)
    assert 0 <= keep < len(saved)
    path = tmp_path / "cut.bin"
    path.write_bytes(saved[:keep])
    with pytest.raises(RuntimeError) as err:
        from_file(str(path))
    text = str(err.value)
    if keep == 0:
        assert text == f"{path}: the file is empty", text
    else:
        prefix = f"{path}: the file ends after {keep} bytes, where reading needs at least "
        assert text.startswith(prefix), text
        wanted = int(text[len(prefix):].split(":")[0].split()[0])
        assert keep < wanted <= len(saved), text
    # The same bytes from a buffer say that the stream ended (or held nothing).
    with pytest.raises(RuntimeError) as err:
        from_bytes(saved[:keep])
    text = str(err.value)
    assert "Unexpected end of stream" in text or "truncated" in text or "saved form is empty" in text, text


# Bytes after the saved object: some text, or a second saved object (a file put together from two).
TRAILING = {"text": b"garbage after the end", "second_object": None}


@pytest.mark.parametrize("trailing", TRAILING)
@pytest.mark.parametrize("loader", SAVED_OBJECT_LOADERS)
def test_saved_object_with_bytes_after_its_end_is_refused_as_from_a_buffer(saved_objects, tmp_path, loader,
                                                                           trailing):
    saved, from_file, from_bytes = saved_objects.loaders[loader]
    extra = TRAILING[trailing] or saved
    path = tmp_path / "more.bin"
    path.write_bytes(saved + extra)
    with pytest.raises(RuntimeError) as err:
        from_bytes(saved + extra)
    in_buffer = str(err.value)
    with pytest.raises(RuntimeError) as err:
        from_file(str(path))
    in_file = str(err.value)
    # The buffer's refusal, naming the file, and a file's fix.
    key = loader == "context_load_secret_key_from_file"
    cls = in_buffer.split(": the saved form is damaged")[0]
    count = f"{len(extra)} bytes follow its end"
    assert in_buffer == (f"{cls}: the saved form is damaged ({count}, where a buffer holds one saved object). Give "
                         f"exactly the bytes that {'save_secret_key' if key else 'save_to_buffer'} returned, "
                         f"unchanged, without bytes appended."), in_buffer
    assert in_file == (f"{path}: {cls}: the saved form is damaged ({count}, where a file holds one saved object). "
                       f"Give exactly the file that {'save_secret_key_to_file' if key else 'save_to_file'} wrote, "
                       f"unchanged, without bytes appended."), in_file
    # The whole file alone still loads.
    path.write_bytes(saved)
    from_file(str(path))


def test_secret_key_file_with_bytes_after_its_end_leaves_the_context_keyless(saved_objects, tmp_path):
    # Refused before any byte is used, as a buffer is: the context takes no key.
    env = Env()
    path = tmp_path / "key.bin"
    path.write_bytes(env.ctx.save_secret_key() + b"x")
    keyless = env.keyless()
    with pytest.raises(RuntimeError, match="1 byte follows its end, where a file holds one saved object"):
        keyless.load_secret_key_from_file(str(path))
    assert not keyless.has_secret_key()


# A model file that is empty or cut short: each is refused naming the file and what is wrong with it.
# The HDF5 reader used to say "unknown exception", an empty ONNX file was refused for having no
# input and a cut one as "Failed to parse ONNX model", an empty JSON file got "expected value".
DAMAGED_LOADERS = {".h5": ["neural_net_h5", "logistic_regression_h5"],
                   ".onnx": ["neural_net_onnx", "plain_model_factory_onnx"], ".json": JSON_LOADERS}
DAMAGED_CASES = [(loader, cut) for ext, loaders in DAMAGED_LOADERS.items() for loader in loaders
                 for cut in ("empty", "cut")]
CUT_JSON = '{"a": [1, 2],\n "b": {"c": '


def damaged_file(folder, ext, cut):
    """An empty or cut model file of the extension; returns its path and the expected refusal."""
    path = folder / f"{cut}{ext}"
    if ext == ".json":
        path.write_text("" if cut == "empty" else CUT_JSON)
        return path, f"{path}: the file is empty" if cut == "empty" else f"{path}(2): expected value"
    whole = (NN_FIXTURES / ("seq_cnn.h5" if ext == ".h5" else "plain_cnn.onnx")).read_bytes()
    path.write_bytes(b"" if cut == "empty" else whole[:len(whole) // 2])
    if ext == ".onnx":
        reason = ("the file is empty" if cut == "empty"
                  else "the protobuf message is truncated or damaged, not a whole ONNX model")
        return path, f"Failed to parse ONNX model {path}: {reason}"
    reason = ("file signature not found" if cut == "empty" else
              f"truncated file: eof = {len(whole) // 2}, sblock->base_addr = 0, stored_eof = {len(whole)}")
    return path, f"Reading HDF5 from input file failed: {path}: {reason}"


@pytest.mark.parametrize("loader,cut", DAMAGED_CASES)
def test_empty_and_cut_model_files_are_named_as_such(tmp_path, capfd, loader, cut):
    path, expected = damaged_file(tmp_path, LOADER_BY_NAME[loader][1], cut)
    with pytest.raises(RuntimeError) as err:
        LOADER_BY_NAME[loader][3](Env(), str(path))
    assert expected in chain_text(err.value)
    # The HDF5 library prints nothing of its own.
    assert capfd.readouterr().err == ""


if __name__ == "__main__":
    worker(sys.argv[1], sys.argv[2:])
