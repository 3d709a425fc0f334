"""The module functions that load saved encrypted models and model input/output encoders."""
import pytest

import pyorvane as pv

LOADERS = [("load_he_model", "HeModel"), ("load_io_encoder", "ModelIoEncoder")]


def saved_encrypted_data(he):
    return pv.EncryptedData(he).save_to_buffer()


def test_loaders_registered_in_order():
    names = [name for name in vars(pv._pyorvane_cppwrappers) if name.startswith("load_he_model")
             or name.startswith("load_io_encoder")]
    assert names == ["load_he_model", "load_he_model_from_file", "load_io_encoder", "load_io_encoder_from_file"]
    for name in names:
        assert getattr(pv, name).__doc__


@pytest.mark.parametrize("loader,expected", LOADERS)
def test_other_kind_of_object(mockup, loader, expected, tmp_path):
    buf = saved_encrypted_data(mockup)
    message = f"Expected input to contain an object of type {expected}. Instead found EncryptedData"
    with pytest.raises(RuntimeError) as err:
        getattr(pv, loader)(mockup, buf)
    assert str(err.value) == message
    path = tmp_path / "data.bin"
    path.write_bytes(buf)
    with pytest.raises(RuntimeError) as err:
        getattr(pv, loader + "_from_file")(context=mockup, file_name=str(path))
    assert str(err.value) == f"{path}: {message}"


@pytest.mark.parametrize("loader,expected", LOADERS + [("load_statistic_output", "StatisticOutput"),
                                                       ("load_ctile", "CTile")])
def test_a_file_of_another_kind_of_object_is_named(mockup, loader, expected, tmp_path):
    # Before, the file forms said which class they found but not in which file.
    path = tmp_path / "tile.bin"
    pv.PTile(mockup).save_to_file(str(path))
    with pytest.raises(RuntimeError) as err:
        getattr(pv, loader + "_from_file")(mockup, str(path))
    assert str(err.value) == f"{path}: Expected input to contain an object of type {expected}. Instead found PTile"


@pytest.mark.parametrize("loader,_", LOADERS)
def test_buffer_must_be_bytes(mockup, loader, _):
    buf = saved_encrypted_data(mockup)
    for bad in (bytearray(buf), memoryview(buf), buf.decode("latin-1"), None):
        with pytest.raises(TypeError):
            getattr(pv, loader)(mockup, bad)


@pytest.mark.parametrize("loader,_", LOADERS)
def test_context_must_be_given(mockup, loader, _, tmp_path):
    with pytest.raises(TypeError):
        getattr(pv, loader)(None, saved_encrypted_data(mockup))
    with pytest.raises(TypeError):
        getattr(pv, loader + "_from_file")(None, str(tmp_path / "x.bin"))


@pytest.mark.parametrize("loader,_", LOADERS)
def test_missing_file(mockup, loader, _, tmp_path):
    path = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError) as err:
        getattr(pv, loader + "_from_file")(mockup, path)
    assert str(err.value).startswith("Failed to open file " + path)


@pytest.mark.parametrize("loader,_", LOADERS)
@pytest.mark.parametrize("buf", [b"", b"not a saved object at all", b"\x00" * 64])
def test_corrupt_buffer(mockup, loader, _, buf):
    with pytest.raises(RuntimeError):
        getattr(pv, loader)(mockup, buf)
