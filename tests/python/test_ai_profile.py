"""HeProfile and PlainTensorMetadata."""
import gc
import json

import pytest

import pyorvane as pv


def mockup_profile():
    profile = pv.HeProfile()
    profile.set_not_secure_mockup()
    return profile


def test_new_profile():
    profile = pv.HeProfile()
    assert profile.get_optimal_batch_size() == -1
    assert profile.get_is_model_encrypted() is True
    assert profile.get_context_name() == ""
    assert profile.get_he_config_requirement().security_level == 128
    assert profile.get_tile_layout().get_num_dims() == 0
    assert isinstance(profile, pv.Printable) and not isinstance(profile, pv.SaveableBasic)


def test_text_form_between_profiles():
    source = mockup_profile()
    target = pv.HeProfile()
    assert target.from_string(source.to_string()) is None
    assert target.get_context_name() == "Mockup_Mockup"
    assert target.get_he_config_requirement().security_level == 0
    assert target.get_optimal_batch_size() == source.get_optimal_batch_size()
    assert target.get_is_model_encrypted() == source.get_is_model_encrypted()
    assert target.to_string() == source.to_string()
    assert json.loads(target.to_string())["context_name"] == "Mockup_Mockup"


def test_to_string_takes_no_verbosity():
    with pytest.raises(TypeError):
        pv.HeProfile().to_string(pv.VERBOSITY_LOW)


@pytest.mark.parametrize("mutate", ["not json", "late_key", "missing_key"])
def test_failed_from_string_changes_nothing(mutate):
    text = mockup_profile().to_string()
    doc = json.loads(text)
    if mutate == "not json":
        bad = "{ this is not json"
    elif mutate == "late_key":
        # Every key before this one reads well: a partial read must not be kept.
        doc["optimized_device"] = "99"
        bad = json.dumps(doc)
    else:
        del doc["hybrid_device_utilization"]
        bad = json.dumps(doc)
    profile = pv.HeProfile()
    before = profile.to_string()
    with pytest.raises(RuntimeError) as err:
        profile.from_string(bad)
    assert str(err.value).startswith("Loading HE profile from string failed: ")
    assert profile.to_string() == before
    assert profile.get_context_name() == ""


def test_from_string_refuses_bytes():
    with pytest.raises(TypeError):
        pv.HeProfile().from_string(None)


def test_not_secure():
    profile = pv.HeProfile()
    profile.set_not_secure()
    assert profile.get_he_config_requirement().security_level == 0
    assert profile.get_context_name() == ""
    profile = pv.HeProfile()
    profile.set_not_secure_mockup()
    assert profile.get_he_config_requirement().security_level == 0
    assert profile.get_context_name() == "Mockup_Mockup"


def test_requirement_is_a_live_view():
    profile = pv.HeProfile()
    req = profile.get_he_config_requirement()
    req.security_level = 256
    req.num_slots = 64
    again = profile.get_he_config_requirement()
    assert again.security_level == 256 and again.num_slots == 64
    assert json.loads(profile.to_string())["he_conf_req"]["num_slots"] == "64"
    profile.set_not_secure()
    assert req.security_level == 0


def test_requirement_view_outlives_profile():
    profile = pv.HeProfile()
    req = profile.get_he_config_requirement()
    del profile
    gc.collect()
    # The view keeps the profile alive: reading and writing stay valid.
    fillers = [pv.HeProfile() for _ in range(50)]
    assert req.security_level == 128
    req.security_level = 192
    assert req.security_level == 192
    assert all(f.get_he_config_requirement().security_level == 128 for f in fillers)


def test_tile_layout_is_a_copy():
    profile = pv.HeProfile()
    layout = profile.get_tile_layout()
    layout.add_dim(pv.TTDim(4, 8))
    assert layout.get_num_dims() == 1
    assert profile.get_tile_layout().get_num_dims() == 0


def test_new_plain_tensor_metadata():
    meta = pv.PlainTensorMetadata()
    assert meta.get_shape() == []
    assert meta.get_batch_dimension() is None
    assert isinstance(meta, pv.SaveableBasic)
    restored = pv.PlainTensorMetadata()
    restored.load_from_buffer(meta.save_to_buffer())
    assert restored.get_shape() == [] and restored.get_batch_dimension() is None


def test_docstrings():
    for cls in (pv.HeProfile, pv.PlainTensorMetadata):
        assert cls.__doc__.strip()
    assert "keeps the profile alive" in pv.HeProfile.get_he_config_requirement.__doc__
