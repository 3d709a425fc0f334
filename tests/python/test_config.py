"""Configuration records: print options and bootstrapping settings."""
import numpy as np
import pytest

import pyorvane as pv

PRINT_DEFAULTS = {"num_printed_elements": 4, "num_printed_last_elements": 1, "print_complex_numbers": True,
                  "use_scientific_notation": True, "precision": 3, "table_cell_width": 5, "factor": 1.0,
                  "print_encrypted_content": False, "tt_demo_tiles": False}


@pytest.fixture
def print_options():
    opts = pv.get_print_options()
    saved = {name: getattr(opts, name) for name in PRINT_DEFAULTS}
    yield opts
    for name, value in saved.items():
        setattr(opts, name, value)


def test_print_options_defaults(print_options):
    assert {name: getattr(print_options, name) for name in PRINT_DEFAULTS} == PRINT_DEFAULTS


def test_print_options_is_one_shared_view(print_options):
    print_options.precision = 6
    again = pv.get_print_options()
    assert again is print_options
    assert again.precision == 6
    del again
    assert pv.get_print_options().precision == 6


@pytest.mark.parametrize("name,bad", [("precision", 1.5), ("precision", 2 ** 31), ("precision", np.float32(2)),
                                      ("num_printed_elements", "3")])
def test_print_options_refuses(print_options, name, bad):
    before = getattr(print_options, name)
    with pytest.raises(TypeError):
        setattr(print_options, name, bad)
    assert getattr(print_options, name) == before


def test_print_options_accepts_any_int(print_options):
    print_options.precision = -2
    assert print_options.precision == -2
    print_options.factor = 3
    assert print_options.factor == 3.0


def test_bootstrap_config_defaults():
    cfg = pv.BootstrapConfig()
    assert cfg.support_complex_data is False
    assert cfg.duplicate_real_input is False
    assert cfg.target_chain_index == -1
    assert cfg.verbose == pv.VERBOSITY_NONE
    assert cfg.store_enc_matrices is True
    assert cfg.load_enc_matrices is True


def test_bootstrap_config_setters():
    cfg = pv.BootstrapConfig()
    cfg.verbose = pv.VERBOSITY_DETAILED
    assert cfg.verbose == pv.VERBOSITY_DETAILED
    cfg.target_chain_index = 7
    cfg.support_complex_data = True
    assert (cfg.target_chain_index, cfg.support_complex_data) == (7, True)
    with pytest.raises(TypeError):
        cfg.verbose = 2
    for bad in (2 ** 31, 1.5, np.float32(3)):
        with pytest.raises(TypeError):
            cfg.target_chain_index = bad
    assert cfg.target_chain_index == 7


def test_bootstrap_config_is_standalone():
    cfg = pv.BootstrapConfig()
    assert not isinstance(cfg, pv.SaveableBasic)
    for name in ("to_string", "save_to_buffer", "load_from_buffer"):
        assert not hasattr(cfg, name)


def test_padding2d():
    pad = pv.Padding2d()
    assert (pad.left, pad.right, pad.up, pad.down) == (0, 0, 0, 0) and pad.all_zero()
    pad = pv.Padding2d(1, 2, 3, 4)
    assert (pad.left, pad.right, pad.up, pad.down) == (1, 2, 3, 4) and not pad.all_zero()
    assert (pad.get_max_left_right(), pad.get_max_up_down()) == (2, 4)
    assert pv.Padding2d(-5, -7, 0, 0).get_max_left_right() == -5
    pad.set(left=0, right=0, up=0, down=0)
    assert pad.all_zero()
    pad.left = -5
    assert pad.left == -5
    assert repr(pv.Padding2d(1, 2, 3, 4)) == "Padding-2d(left=1, right=2, up=3, down=4)"
    assert not hasattr(pad, "save_to_buffer")
    with pytest.raises(TypeError):
        pv.Padding2d(1, 2)
    with pytest.raises(TypeError):
        pad.up = 1.5
