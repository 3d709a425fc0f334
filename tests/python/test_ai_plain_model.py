"""PlainModel: registration, the factory and the refusal of wrong argument forms."""
import pytest

import pyorvane as pv

NO_TYPE = "The provided parameters are not a valid representation of any supported model type."

METHODS = ["create", "init", "init_from_files", "predict", "fit", "is_fit_mode", "is_verbose",
           "get_empty_he_model", "validate_init", "get_hyper_params", "get_inputs_plain_tensor_metadata",
           "compare_weights"]


def predict_mode_hyper_params_with_epochs():
    hp = pv.PlainModelHyperParams()
    hp.trainable = False
    hp.fit_hyper_params.number_of_epochs = 3
    return hp


def test_no_constructor():
    with pytest.raises(TypeError, match="has no constructor: "):
        pv.PlainModel()
    with pytest.raises(TypeError, match="has no constructor: "):
        pv.HeModel()


def test_classes_and_docstrings():
    assert issubclass(pv.PlainModel, pv.Printable) and not issubclass(pv.PlainModel, pv.SaveableBasic)
    assert issubclass(pv.HeModel, pv.Saveable)
    assert issubclass(pv.ModelIoEncoder, pv.Saveable)
    assert pv.PlainModel.__doc__.strip() == "A plaintext representation of an ML model."
    assert pv.HeModel.__doc__.strip().startswith("An AI model that is encoded and possibly encrypted under HE")
    assert pv.ModelIoEncoder.__doc__.strip().startswith("Handles the input and output of an HE model")
    for name in METHODS:
        assert getattr(pv.PlainModel, name).__doc__, name


def test_method_set_and_create_overloads():
    own = [name for name, value in vars(pv.PlainModel).items() if not name.startswith("_")]
    assert own == METHODS
    doc = pv.PlainModel.create.__doc__
    assert "1. create(hyper_params: " in doc
    assert "2. create(hyper_params: pyorvane._pyorvane_cppwrappers.PlainModelHyperParams, files: List[os.PathLike])" in doc
    assert ("3. create(hyper_params: pyorvane._pyorvane_cppwrappers.PlainModelHyperParams, buffers: List[bytes], "
            "files: List[str])") in doc
    assert "he_context: pyorvane._pyorvane_cppwrappers.HeContext) -> pyorvane._pyorvane_cppwrappers.HeModel" in (
        pv.PlainModel.get_empty_he_model.__doc__)


@pytest.mark.parametrize("call", [
    lambda hp: pv.PlainModel.create(hp),
    lambda hp: pv.PlainModel.create(hyper_params=hp),
    lambda hp: pv.PlainModel.create(hp, ["model.json"]),
    lambda hp: pv.PlainModel.create(hp, [], ["model.json"]),
    lambda hp: pv.PlainModel.create(hp, [b"{}"], ["model.json"]),
    lambda hp: pv.PlainModel.create(hyper_params=hp, buffers=[b"{}", b"a,b"], files=["m.json", "d.csv"]),
])
def test_create_no_type_accepts(call):
    with pytest.raises(RuntimeError) as err:
        call(predict_mode_hyper_params_with_epochs())
    assert str(err.value).startswith(NO_TYPE)


@pytest.mark.parametrize("args", [
    ("model.json",),                    # a str as the list of file names
    ([b"{}"], "model.json"),
    (b"{}", ["model.json"]),            # a single bytes object as the buffers
    ([bytearray(b"{}")], ["model.json"]),
    ([memoryview(b"{}")], ["model.json"]),
    (["{}"], ["model.json"]),
    ([b"{}", bytearray(b"{}")], ["a.json", "b.json"]),
    ([None], ["model.json"]),
])
def test_create_refuses_argument_forms(args):
    with pytest.raises(TypeError):
        pv.PlainModel.create(pv.PlainModelHyperParams(), *args)


def test_create_refuses_missing_hyper_params():
    with pytest.raises(TypeError):
        pv.PlainModel.create(None)
    with pytest.raises(TypeError):
        pv.PlainModel.create()
    with pytest.raises(TypeError):
        pv.PlainModel.create(pv.PlainModelHyperParams(), [b"{}"], ["a.json"], ["b.json"])


def test_create_with_record_is_not_affected_by_later_changes():
    hp = predict_mode_hyper_params_with_epochs()
    with pytest.raises(RuntimeError):
        pv.PlainModel.create(hp)
    # The arguments are never modified.
    assert hp.fit_hyper_params.number_of_epochs == 3 and hp.trainable is False
