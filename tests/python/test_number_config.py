"""Number formats carried in AES blocks: NumberSize, NumberSigned and NumberConfig."""
import pytest

import pyorvane as pv

S, N = pv.NumberSize, pv.NumberSigned

BIT_FORM = bytes([0] * 8 + [1, 0, 0, 0] + [0] * 9)


def _round_trip(cfg):
    buf = cfg.save_to_buffer()
    other = pv.NumberConfig.integer(S.SIZE_32_BIT, N.UNSIGNED)
    other.load_from_buffer(buf)
    return other.save_to_buffer() == buf and len(buf)


# (case, call, expected value or exception type, expected message)
CASES = [
    ("size value", lambda: S.SIZE_16_BIT.value, 2, None),
    ("unsigned int", lambda: int(N.UNSIGNED), 1, None),
    ("size from int", lambda: S(2) == S.SIZE_16_BIT, True, None),
    ("compares with int", lambda: N.SIGNED == 0, True, None),
    ("no module SIGNED", lambda: hasattr(pv, "SIGNED") or hasattr(pv, "SIZE_8_BIT"), False, None),
    ("integer", lambda: isinstance(pv.NumberConfig.integer(S.SIZE_8_BIT, N.SIGNED), pv.NumberConfig), True, None),
    ("integer of plain ints", lambda: pv.NumberConfig.integer(1, 0), TypeError, None),
    ("fixed point of a float", lambda: pv.NumberConfig.fixed_point(S.SIZE_8_BIT, N.SIGNED, 3.0), TypeError, None),
    ("negative fraction bits", lambda: pv.NumberConfig.fixed_point(S.SIZE_8_BIT, N.SIGNED, -1), TypeError, None),
    ("integer of one bit", lambda: pv.NumberConfig.integer(S.SIZE_1_BIT, N.SIGNED), RuntimeError,
     "A single bit cannot represent an integer"),
    ("fixed point of one bit", lambda: pv.NumberConfig.fixed_point(S.SIZE_1_BIT, N.SIGNED, 0), RuntimeError,
     "A single bit cannot represent a fixed point fraction"),
    ("too many fraction bits", lambda: pv.NumberConfig.fixed_point(S.SIZE_8_BIT, N.SIGNED, 8), RuntimeError,
     "A fixed point fraction with 7 magnitude bits cannot contain 8 fractional part bits"),
    ("unsigned fraction bits", lambda: _round_trip(pv.NumberConfig.fixed_point(S.SIZE_8_BIT, N.UNSIGNED, 8)), 21,
     None),
    ("floating point of 8 bits", lambda: pv.NumberConfig.floating_point(S.SIZE_8_BIT), RuntimeError,
     "Floating point is supported for 16 or 32 bits only"),
    ("unknown size", lambda: pv.NumberConfig.integer(S(7), N.SIGNED), RuntimeError,
     "Unknown or unsupported number of bits"),
    ("bit form", lambda: pv.NumberConfig.bit().save_to_buffer(), BIT_FORM, None),
    ("default form", lambda: pv.NumberConfig().save_to_buffer(), bytes(21), None),
    ("default round trip", lambda: _round_trip(pv.NumberConfig()), 21, None),
    ("saveable", lambda: isinstance(pv.NumberConfig(), pv.SaveableBasic), True, None),
    ("corrupt buffer", lambda: pv.NumberConfig().load_from_buffer(bytes([5]) + bytes(20)), RuntimeError,
     "NumberConfig: the buffer holds no saved NumberConfig: it holds another kind of object, or a damaged "
     "NumberConfig. Give exactly the bytes that save_to_buffer returned, unchanged."),
]


@pytest.mark.parametrize("name,call,expected,message", CASES, ids=[c[0] for c in CASES])
def test_number_config(name, call, expected, message):
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected) as err:
            call()
        if message is not None:
            assert message in str(err.value)
    else:
        assert call() == expected


def test_number_config_docstrings():
    assert pv.NumberConfig.__doc__.split() == "A class to define the configuration of a number when represented in " \
                                              "memory.".split()
    assert "Builds a configuration describing a 1-bit number." in pv.NumberConfig.bit.__doc__
    assert ":param fractional_part_bits: The number of bits allocated to the fractional" in \
        pv.NumberConfig.fixed_point.__doc__
