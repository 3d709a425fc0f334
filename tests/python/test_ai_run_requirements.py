"""HeRunRequirements and OptimizationTarget: setters, their checks and the report."""
import json
import pathlib
import re

import numpy
import pytest

import pyorvane as pv
from pyorvane import _pyorvane_cppwrappers as native
from conftest import predict_on_profile

FRESH_REPORT = [
    "*** Effective HE run requirements: ***",
    "Optimization target: server-side CPU consumption per sample",
    "Batch size: 1",
    "Model encrypted: true",
    "Lazy mode: none",
    "Handle overflow: false",
    "Use AES inputs: false",
    "Use generically-packed inputs: false",
    "Device to optimize: CPU",
    "Hybrid device utilization: false",
    "HE context options: SEAL_CKKS ",
    "Security level: 128",
    "Integer part precision: 10",
    "Fractional part precision: 36",
    "Run exhaustive search: false",
    "Run parallel search: true",
]

# (setter, report label) of every limit, in report order.
LIMITS = [
    ("set_max_model_memory", "Maximal model memory (bytes): "),
    ("set_max_input_memory", "Maximal input memory (bytes): "),
    ("set_max_output_memory", "Maximal output memory (bytes): "),
    ("set_max_context_memory", "Maximal context memory (bytes): "),
    ("set_max_batch_memory", "Maximal batch memory (input + output, bytes): "),
    ("set_max_client_inference_memory",
     "Maximal client-side inference memory (input + output + context, bytes): "),
    ("set_max_inference_memory", "Maximal inference memory (input + output + model + context, bytes): "),
    ("set_max_predict_cpu_time", "Maximal predict CPU time (micro-seconds): "),
    ("set_max_fit_cpu_time", "Maximal fit CPU time (micro-seconds): "),
    ("set_max_init_model_cpu_time", "Maximal init model CPU time (micro-seconds): "),
    ("set_max_encrypt_input_cpu_time", "Maximal encrypt input CPU time (micro-seconds): "),
    ("set_max_decrypt_output_cpu_time", "Maximal decrypt output CPU time (micro-seconds): "),
    ("set_max_client_inference_cpu_time",
     "Maximal client-side inference CPU time (encrypt input + decrypt output, micro-seconds): "),
    ("set_max_inference_cpu_time",
     "Maximal inference CPU time (encrypt input + predict + decrypt output, micro-seconds): "),
]


def report(req):
    return repr(req).splitlines()


def report_line(req, prefix):
    lines = [line for line in report(req) if line.startswith(prefix)]
    assert len(lines) <= 1
    return lines[0] if lines else None


def test_optimization_target_values():
    assert pv.OptimizationTarget.END_TO_END_LATENCY_PER_SAMPLE == 2
    assert int(pv.OptimizationTarget.END_TO_END_LATENCY_PER_SAMPLE) == 2
    assert pv.OptimizationTarget.CLIENT_SIDE_CPU_PER_SAMPLE == 1
    assert pv.OptimizationTarget(0) == pv.OptimizationTarget.SERVER_SIDE_CPU_PER_SAMPLE
    assert not hasattr(native, "END_TO_END_LATENCY_PER_SAMPLE")
    with pytest.raises(TypeError):
        pv.OptimizationTarget.CLIENT_SIDE_CPU_PER_SAMPLE < pv.OptimizationTarget.END_TO_END_LATENCY_PER_SAMPLE


def test_fresh_report():
    assert report(pv.HeRunRequirements()) == FRESH_REPORT


def test_optimization_target_in_report():
    req = pv.HeRunRequirements()
    req.set_optimization_target(pv.OptimizationTarget.CLIENT_SIDE_CPU_PER_SAMPLE)
    assert report_line(req, "Optimization target: ") == "Optimization target: client-side CPU consumption per sample"
    with pytest.raises(TypeError):
        req.set_optimization_target(1)


def test_security_level():
    req = pv.HeRunRequirements()
    with pytest.raises(ValueError, match="^Setting security level to below 128 is not allowed"):
        req.set_security_level(127)
    assert report_line(req, "Security level: ") == "Security level: 128"
    req.set_security_level(256)
    assert report_line(req, "Security level: ") == "Security level: 256"


def test_not_secure_warns(capfd):
    req = pv.HeRunRequirements()
    req.set_not_secure()
    assert report_line(req, "Security level: ") == "Security level: 0"
    assert capfd.readouterr().err == "Warning: security will be off in this run.\n"


@pytest.mark.parametrize("first,second,message", [
    ("optimize_for_batch_size", "set_no_fixed_batch_size",
     'Cannot set "no fixed batch size" mode, optimization for an explicit batch size was already set'),
    ("set_no_fixed_batch_size", "optimize_for_batch_size",
     'Cannot optimize for a specific batch size, "no fixed batch size" mode was set'),
])
def test_batch_modes_exclude_each_other(first, second, message):
    req = pv.HeRunRequirements()

    def call(name):
        return getattr(req, name)(8) if name == "optimize_for_batch_size" else getattr(req, name)()

    call(first)
    before = repr(req)
    with pytest.raises(ValueError) as err:
        call(second)
    assert str(err.value) == message
    assert repr(req) == before
    expected = "Batch size: 8" if first == "optimize_for_batch_size" else "Batch size: not fixed"
    assert report_line(req, "Batch size: ") == expected


@pytest.mark.parametrize("batch_size,fixed_slots,expected", [(6, None, 4), (6, 2, 2), (8, 16, 8), (1, None, 1)])
def test_effective_batch_size(batch_size, fixed_slots, expected):
    req = pv.HeRunRequirements()
    req.optimize_for_batch_size(batch_size)
    if fixed_slots is not None:
        req.set_fixed_num_slots(fixed_slots)
    assert report_line(req, "Batch size: ") == f"Batch size: {expected}"


def test_batch_size_zero_refused():
    req = pv.HeRunRequirements()
    with pytest.raises(ValueError, match="^HeRunRequirements.optimize_for_batch_size: the batch size must be positive, 0 given: give 1 or more$"):
        req.optimize_for_batch_size(0)
    assert report(req) == FRESH_REPORT


@pytest.mark.parametrize("value", [1000, 3, 0, -1, 2**31 - 1])
def test_fixed_num_slots_not_power_of_two(value):
    req = pv.HeRunRequirements()
    with pytest.raises(ValueError) as err:
        req.set_fixed_num_slots(value)
    # The call and the slot counts the context offers come first; the library's words end the text.
    assert str(err.value) == ("HeRunRequirements.set_fixed_num_slots(%d): give a power of 2 from 512 to 16384 (the slot "
                              "counts of the SEAL_CKKS context; from 4096 at security level 128 with integer part "
                              "precision 10 and fractional part precision 36 for a model of depth 1: deeper models "
                              "need more slots, and compile names the counts that hold the model), or leave it unset "
                              "to let the optimiser choose. Number of fixed slots must be a power of 2, %d given" % (value, value))
    assert report(req) == FRESH_REPORT


# An int beyond the parameter's width is refused naming the values the setting takes, not the width.
@pytest.mark.parametrize("setter, usable", [
    ("set_fixed_num_slots", "a power of 2 from 512 to 16384 (the slot counts of the SEAL_CKKS context; from 4096 at "
                            "security level 128 with integer part precision 10 and fractional part precision 36 "
                            "for a model of depth 1: deeper models need more slots, and compile names the counts "
                            "that hold the model)"),
    ("optimize_for_batch_size", "a batch size of 1 to 32767 (rounded down to a power of two: at most 16384, the "
                                "most slots of the SEAL_CKKS context)"),
    ("set_security_level", "128, 192 or 256 (a level in between is raised to the next one)"),
    ("set_integer_part_precision", "an integer part precision of 2 to 24 (what the SEAL_CKKS context offers with "
                                   "fractional part precision 36), or -1 for the default"),
    ("set_fractional_part_precision", "a fractional part precision of 17 to 50 (what the SEAL_CKKS context offers with "
                                      "integer part precision 10), or -1 for the default"),
])
def test_hints_name_the_usable_values(setter, usable):
    req = pv.HeRunRequirements()
    label = "batch_size" if setter == "optimize_for_batch_size" else setter[len("set_"):]
    with pytest.raises(TypeError) as err:
        getattr(req, setter)(2**31)
    assert str(err.value) == ("HeRunRequirements.%s: %s is 2147483648, outside the range of integers it holds; give %s"
                              % (setter, label, usable))


def test_lazy_mode():
    req = pv.HeRunRequirements()
    with pytest.raises(RuntimeError) as err:
        req.set_lazy_mode(pv.LazyMode.LAZY_LOADING)
    assert str(err.value) == ("Lazy loading of the model weights requires specifying a directory in disk to "
                              "write the objects in.")
    # A refused call changes nothing: the lazy-mode row still reads "none".
    assert report(req) == FRESH_REPORT
    req.set_lazy_mode(pv.LazyMode.LAZY_ENCODING, "/tmp/ignored")
    assert report_line(req, "Lazy mode: ") == "Lazy mode: lazy encoding"
    assert report_line(req, "Lazy load dir: ") is None
    req.set_lazy_mode(pv.LazyMode.LAZY_LOADING, lazy_load_dir="/tmp/weights")
    assert report_line(req, "Lazy mode: ") == "Lazy mode: lazy loading"
    assert report_line(req, "Lazy load dir: ") == "Lazy load dir: /tmp/weights"


@pytest.mark.parametrize("setter,label", LIMITS)
def test_limits(setter, label):
    req = pv.HeRunRequirements()
    for bad in (0, -5):
        # The library's text, then the setter, the argument, the value and the fix.
        with pytest.raises(ValueError, match=rf"^Limit value must be positive: HeRunRequirements\.{setter} got "
                                             rf"{setter[4:]}={bad}; give a number of (bytes|microseconds)$"):
            getattr(req, setter)(bad)
    assert report(req) == FRESH_REPORT
    getattr(req, setter)(1)
    assert report_line(req, label) == label + "1"
    # 64-bit widths: a value beyond 32 bits is kept whole.
    getattr(req, setter)(2**40)
    assert report_line(req, label) == label + str(2**40)
    # The limit lines sit between the precisions and the search flags.
    lines = report(req)
    assert lines.index(label + str(2**40)) == len(FRESH_REPORT) - 2


def test_limits_refuse_floats_and_overflow():
    req = pv.HeRunRequirements()
    for value in (1.0, numpy.float32(3), 2**63):
        with pytest.raises(TypeError):
            req.set_max_model_memory(value)
    req.set_max_model_memory(numpy.int64(7))
    assert report_line(req, "Maximal model memory (bytes): ") == "Maximal model memory (bytes): 7"


@pytest.mark.parametrize("setter,value", [
    ("set_security_level", 2**31), ("set_security_level", 256.0), ("set_security_level", numpy.float32(256)),
    ("set_fixed_num_slots", 4.0), ("optimize_for_batch_size", 2.5), ("set_integer_part_precision", -2**31 - 1),
    ("set_aes_key_size", -1), ("set_aes_key_size", 2**64), ("set_aes_key_size", 128.0),
])
def test_integer_widths(setter, value):
    req = pv.HeRunRequirements()
    with pytest.raises(TypeError):
        getattr(req, setter)(value)
    assert report(req) == FRESH_REPORT


def test_precisions():
    req = pv.HeRunRequirements()
    req.set_integer_part_precision(12)
    req.set_fractional_part_precision(40)
    req.set_fractional_part_precision(fractional_part_precision=41, use_max_feasible=False)
    assert report_line(req, "Integer part precision: ") == "Integer part precision: 12"
    assert report_line(req, "Fractional part precision: ") == "Fractional part precision: 41"


def test_context_options_by_name():
    req = pv.HeRunRequirements()
    req.set_he_context_options(["Mockup_Mockup"])
    assert report_line(req, "HE context options: ") == "HE context options: Mockup_Mockup "
    req.set_he_context_options(["SEAL_CKKS", "Mockup_Mockup"])
    assert report_line(req, "HE context options: ") == "HE context options: SEAL_CKKS Mockup_Mockup "


def test_context_options_unknown_name_changes_nothing():
    req = pv.HeRunRequirements()
    req.set_he_context_options(["Mockup_Mockup"])
    before = repr(req)
    with pytest.raises(RuntimeError) as err:
        req.set_he_context_options(["SEAL_CKKS", "NoSuchLibrary_CKKS"])
    assert "No registered HE context under the name NoSuchLibrary_CKKS" in str(err.value)
    assert repr(req) == before


def test_context_options_by_object():
    req = pv.HeRunRequirements()
    # Uninitialised clones of the registered types: only their type matters.
    req.set_he_context_options([pv.HeContext.create(["Mockup_Mockup"]), pv.SealCkksContext()])
    assert report_line(req, "HE context options: ") == "HE context options: Mockup_Mockup SEAL_CKKS "
    req.set_he_context_options(he_context_options=[pv.MockupContext()])
    assert report_line(req, "HE context options: ") == "HE context options: Mockup_Mockup "


@pytest.mark.parametrize("options,error", [
    ([], ValueError),
    ([None], TypeError),
    (["Mockup_Mockup", None], TypeError),
    ("SEAL_CKKS", TypeError),
    (["SEAL_CKKS", 3], TypeError),
])
def test_context_options_refused(options, error):
    req = pv.HeRunRequirements()
    req.set_he_context_options(["Mockup_Mockup"])
    before = repr(req)
    with pytest.raises(error) as err:
        req.set_he_context_options(options)
    if error is ValueError:
        assert str(err.value).startswith("No HE context options were given when setting HE context options.")
    assert repr(req) == before


def test_context_options_none_among_contexts():
    req = pv.HeRunRequirements()
    with pytest.raises(TypeError, match="None is not an HeContext"):
        req.set_he_context_options([pv.MockupContext(), None])
    assert report(req) == FRESH_REPORT


def test_context_options_by_name_is_positional():
    req = pv.HeRunRequirements()
    with pytest.raises(TypeError):
        req.set_he_context_options(he_context_options=["Mockup_Mockup"])


@pytest.mark.parametrize("args,message", [
    ((0.0, 1.0, 10, 10), "Parallelization speedup must be positive"),
    ((1.0, -1.0, 10, 10), "Parallelization speedup must be positive"),
    ((1.0, 1.0, 0, 10), "Upload speed must be positive"),
    ((1.0, 1.0, 10, -3), "Upload speed must be positive"),
])
def test_system_spec_refused(args, message):
    req = pv.HeRunRequirements()
    with pytest.raises(ValueError) as err:
        req.set_system_spec(*args)
    assert str(err.value) == message


def test_system_spec_accepted():
    req = pv.HeRunRequirements()
    req.set_system_spec(client_parallelization_speedup=2, server_parallelization_speedup=8.5,
                        client_upload_speed=2**33, server_upload_speed=10**6)
    with pytest.raises(TypeError):
        req.set_system_spec(1.0, 1.0, 10.0, 10)
    assert report(req) == FRESH_REPORT


def test_device_and_flags():
    req = pv.HeRunRequirements()
    assert req.get_optimized_device() == pv.DeviceType.DEVICE_CPU
    req.set_optimized_device(pv.DeviceType.DEVICE_GPU, hybrid_utilization=True)
    req.set_model_encrypted(False)
    req.set_handle_overflow(True)
    req.set_use_aes_inputs(True)
    req.set_exhaustive_search(True)
    assert req.get_optimized_device() == pv.DeviceType.DEVICE_GPU
    lines = report(req)
    for line in ("Device to optimize: GPU", "Hybrid device utilization: true", "Model encrypted: false",
                 "Handle overflow: true", "Use AES inputs: true", "Run exhaustive search: true"):
        assert line in lines


def test_explicit_requirement():
    req = pv.HeRunRequirements()
    incomplete = pv.HeConfigRequirement.insecure(1024, 2, 30, 10)
    incomplete.num_slots = -1
    with pytest.raises(RuntimeError):
        req.set_explicit_he_config_requirement(incomplete)
    assert report(req) == FRESH_REPORT
    req.set_explicit_he_config_requirement(he_config_requirement=pv.HeConfigRequirement.insecure(1024, 2, 30, 10))
    lines = report(req)
    start = lines.index("Explicit HE config requirement:")
    assert lines[start + 1:start + 6] == ["He configuration requirement:", "Security level: 0",
                                          "Integer part precision: 10", "Fractional part precision: 30",
                                          "Number of slots: 1024"]
    assert report_line(req, "Batch size: ") == "Batch size: 1"


def test_generic_packing():
    req = pv.HeRunRequirements()
    req.set_simple_generic_packing()
    assert report_line(req, "Use generically-packed inputs: ") == "Use generically-packed inputs: true"
    assert "Explicit HE config requirement:" in report(req)
    other = pv.HeRunRequirements()
    config = pv.GenericPackingConfig()
    other.set_explicit_he_config_requirement_for_generic_packing(pv.HeConfigRequirement.insecure(1024, 2, 30, 10),
                                                                 generic_packing_config=config)
    assert "Use generically-packed inputs: true" in report(other)
    assert "Number of slots: 1024" in report(other)


def test_circuit_and_aes_settings_accept_their_types():
    req = pv.HeRunRequirements()
    req.set_circuit_optimization(True)
    req.set_circuit_optimization(True, "", num_threads=2, memory_limit=100, gpu_workers=0, gpu_memory_limit=-1)
    with pytest.raises(TypeError):
        req.set_circuit_optimization(True, "", 2.0)
    req.set_aes_number_config(pv.NumberConfig.integer(pv.NumberSize.SIZE_16_BIT, pv.NumberSigned.SIGNED))
    req.set_aes_number_config(number_config=pv.NumberConfig.floating_point(pv.NumberSize.SIZE_32_BIT))
    with pytest.raises(TypeError):
        req.set_aes_number_config(None)
    req.set_aes_key_size(128)
    req.set_compress_aes_key(False)
    req.set_fixed_tile_layout(pv.TTShape([2, 4]))
    with pytest.raises(TypeError):
        req.set_fixed_tile_layout(None)


def test_aes_setters_follow_the_aes_switch():
    names = [name for name in vars(pv.HeRunRequirements) if "aes" in name]
    assert names == ["set_use_aes_inputs", "set_aes_number_config", "set_aes_key_size", "set_compress_aes_key"]
    assert "(no default)" in pv.HeRunRequirements.set_aes_number_config.__doc__


def test_no_constructor_arguments_and_no_copy():
    with pytest.raises(TypeError):
        pv.HeRunRequirements(1)
    assert pv.HeRunRequirements.__doc__.strip().startswith("All of the user's requirements")
    assert not hasattr(pv.HeRunRequirements(), "__dict__")


# ---------------------------------------------------------------- what compile refuses

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "classical"


def compile_kmeans(scale=1, **settings):
    """Compiles the k-means fixture (its centroids times scale) on insecure SEAL_CKKS with the settings
    (setter name: value)."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if "set_security_level" not in settings:
        req.set_not_secure()
    for setter, value in settings.items():
        getattr(req, setter)(value)
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(FIXTURES / "kmeans" / "centroids.csv")])
    if scale != 1:
        plain = pv.KMeansPlain()
        plain.set_centroids(numpy.loadtxt(FIXTURES / "kmeans" / "centroids.csv", delimiter=",") * scale)
    return pv.HeModel.compile(plain, req)


NOT_OFFERED = "is beyond what the SEAL_CKKS context offers at any number of slots without security: "
# The k-means fixture's centroids need 8 integer bits, the samples within their ranges widened by three
# times the range on either side 12, and 21 fractional bits (23 at 128-bit) to resolve those samples on
# any tile of the features compile may choose: compile names only the values that hold and resolve
# them. The default 10 integer bits do not hold those samples: a fractional part precision the context
# lacks gets a pair of precisions to set together.
PAIR_12 = ("no value the context offers with the other precision as asked holds the k-means centroids' values, and "
           "holds and resolves the squared distances and differences that samples within their range of every "
           "feature, widened by three times the range on either side, form: call set_integer_part_precision(12) and "
           "set_fractional_part_precision(21) together")
INTEGER_36 = "call set_integer_part_precision with a value of 12 to 24 (with fractional part precision 36)"
KMEANS_NOTE = (" (the values that hold the k-means centroids, and hold and resolve the squared distances and "
               "differences that samples within their range of every feature, widened by three times the range on "
               "either side, form)")

# A setting the context option does not offer: compile refuses it naming the setter, the value and what
# the context offers (precisions no profile can have: compile finds none and prints that as its
# reason), and the value it names compiles.
COMPILE_ROWS = [
    ("set_fixed_num_slots", 256, ValueError,
     "Cannot fix 256 slots, minimal number of slots supported is 512: HeRunRequirements.set_fixed_num_slots(256) is "
     "refused; the SEAL_CKKS context offers a power of 2 from 512 to 16384: give one of those, or leave it unset to "
     "let the optimiser choose", 512),
    ("set_fixed_num_slots", 2**30, ValueError,
     "Cannot fix 1073741824 slots, maximal number of slots supported is 16384: HeRunRequirements.set_fixed_num_slots("
     "1073741824) is refused; the SEAL_CKKS context offers a power of 2 from 512 to 16384: give one of those, or leave "
     "it unset to let the optimiser choose", 16384),
    ("optimize_for_batch_size", 2**31 - 1, ValueError,
     "Cannot set batch size to be more than the maximal number of supported slots, which is 16384: "
     "HeRunRequirements.optimize_for_batch_size(2147483647) asks for more than the SEAL_CKKS context offers; give a "
     "batch size of 1 to 32767 (the batch size is rounded down to a power of two, 16384 at most), or call "
     "set_no_fixed_batch_size() to let the optimiser choose", 32767),
    ("set_security_level", 257, RuntimeError,
     "Security level above 256 not supported: HeRunRequirements.set_security_level(257) asks for more than any "
     "context offers; give 128, 192 or 256 (a level in between is raised to the next one), or call set_not_secure() "
     "for a quick insecure experiment", 256),
    ("set_integer_part_precision", -2**31, None,
     "The integer part precision -2147483648 (HeRunRequirements.set_integer_part_precision(-2147483648)) with the "
     "fractional part precision 36 (the default) " + NOT_OFFERED + INTEGER_36 + KMEANS_NOTE + "; -1 restores a default",
     12),
    ("set_integer_part_precision", 1, None,
     "The integer part precision 1 (HeRunRequirements.set_integer_part_precision(1)) with the fractional part "
     "precision 36 (the default) " + NOT_OFFERED + INTEGER_36 + KMEANS_NOTE + "; -1 restores a default", 12),
    ("set_fractional_part_precision", 14, None,
     "The integer part precision 10 (the default) with the fractional part precision 14 (HeRunRequirements."
     "set_fractional_part_precision(14)) " + NOT_OFFERED + PAIR_12 + "; -1 restores a default", 21),
    ("set_integer_part_precision", 25, None,
     "The integer part precision 25 (HeRunRequirements.set_integer_part_precision(25)) with the fractional part "
     "precision 36 (the default) " + NOT_OFFERED + INTEGER_36 + ", or call set_fractional_part_precision with a value "
     "of 21 to 35 (with integer part precision 25)" + KMEANS_NOTE + "; -1 restores a default", 24),
    ("set_fractional_part_precision", 1, None,
     "The integer part precision 10 (the default) with the fractional part precision 1 (HeRunRequirements."
     "set_fractional_part_precision(1)) " + NOT_OFFERED + PAIR_12 + "; -1 restores a default", 21),
    ("set_fractional_part_precision", 51, None,
     "The integer part precision 10 (the default) with the fractional part precision 51 (HeRunRequirements."
     "set_fractional_part_precision(51)) " + NOT_OFFERED + "no value the context offers with the other precision as "
     "asked holds the k-means centroids' values, and holds and resolves the squared distances and differences that "
     "samples within their range of every feature, widened by three times the range on either side, form: multiply "
     "the samples and the centroids by 0.03 or less (fit the k-means on samples scaled so) and call "
     "set_integer_part_precision with a value of 2 to 9 (with fractional part precision 51), or call "
     "set_integer_part_precision(12) and set_fractional_part_precision(48) together; -1 restores a default", 50),
]


@pytest.mark.parametrize("setter, value, kind, text, named", COMPILE_ROWS, ids=[r[0] + str(r[1]) for r in COMPILE_ROWS])
def test_compile_refuses_what_the_context_lacks_naming_the_setter(capfd, setter, value, kind, text, named):
    if kind is None:
        assert compile_kmeans(**{setter: value}) is None
        assert capfd.readouterr().out == "Couldn't find any feasible HE profile: " + text + "\n"
    else:
        with pytest.raises(kind) as err:
            compile_kmeans(**{setter: value})
        assert str(err.value) == text
    assert_compiles(capfd, 0, **{setter: named})


def compile_kmeans_at(security, scale=1, **settings):
    """compile_kmeans at the security level (0: not secure)."""
    if security == 0:
        return compile_kmeans(scale, **settings)
    return compile_kmeans(scale, set_security_level=security, **settings)


def assert_compiles(capfd, security, **settings):
    """The settings compile at the security level. Two integer bits do not hold the fixture's
    centroids (squared norms up to 9.5): there compile says so with the factor that fits them, and
    the settings compile for the centroids scaled by it."""
    if compile_kmeans_at(security, **settings) is not None:
        return
    out = capfd.readouterr().out
    assert settings.get("set_integer_part_precision") == 2, out
    factor = re.search(r"KMeans: Centroid \d+ lies at squared distance [^\n]* multiply the samples and the "
                       r"centroids by ([0-9.e+-]+) or less", out)
    assert factor is not None, out
    assert compile_kmeans_at(security, float(factor[1]), **settings) is not None


# Precisions or a fixed slot count that leave the run no ring at the security level: compile names
# the setter and the values that work there, and each end of the values named compiles (settings
# kept, the named setter changed).
ENDS_ROWS = [
    (128, {"set_fractional_part_precision": 15},
     "at any number of slots at security level 128: no value the context offers with the other precision as asked "
     "holds the k-means centroids' values, and holds and resolves the squared distances and differences that samples "
     "within their range of every feature, widened by three times the range on either side, form: call "
     "set_integer_part_precision(12) and set_fractional_part_precision(23) together",
     [{"set_integer_part_precision": 12, "set_fractional_part_precision": 23}]),
    (128, {"set_integer_part_precision": 25},
     "at any number of slots at security level 128: call set_integer_part_precision with a value of 12 to 24 (with "
     "fractional part precision 36), or call set_fractional_part_precision with a value of 25 to 35 (with integer "
     "part precision 25)",
     [{"set_integer_part_precision": 12}, {"set_integer_part_precision": 24},
      {"set_integer_part_precision": 25, "set_fractional_part_precision": 25},
      {"set_integer_part_precision": 25, "set_fractional_part_precision": 35}]),
    (0, {"set_integer_part_precision": 25},
     "at any number of slots without security: call set_integer_part_precision with a value of 12 to 24 (with "
     "fractional part precision 36), or call set_fractional_part_precision with a value of 21 to 35 (with integer "
     "part precision 25)",
     [{"set_integer_part_precision": 12}, {"set_integer_part_precision": 24},
      {"set_integer_part_precision": 25, "set_fractional_part_precision": 21},
      {"set_integer_part_precision": 25, "set_fractional_part_precision": 35}]),
    (0, {"set_fractional_part_precision": 14}, "without security: " + PAIR_12,
     [{"set_integer_part_precision": 12, "set_fractional_part_precision": 21}]),
    (128, {"set_fixed_num_slots": 512},
     "HeRunRequirements.set_fixed_num_slots(512) leaves no ring for the SEAL_CKKS context with integer part precision "
     "10 and fractional part precision 36 at security level 128 for this model's multiplication depth 1 (multiplication "
     "depth 1 with fractional part precision "
     "36 and integer part precision 10 needs 128 modulus bits (36 x 3 + 2 x 10), above the 27 that 512 slots (ring "
     "degree 1024) allow at 128-bit security; 4096 slots hold depth 1): call set_fixed_num_slots with a power of 2 "
     "from 4096 to 16384, or leave it unset to let the optimiser choose",
     [{"set_fixed_num_slots": 4096}, {"set_fixed_num_slots": 16384}]),
]


@pytest.mark.parametrize("security, settings, text, ends", ENDS_ROWS, ids=[str(r[0]) + str(r[1]) for r in ENDS_ROWS])
def test_compile_names_ends_that_compile_at_the_security_level(capfd, security, settings, text, ends):
    assert compile_kmeans_at(security, **settings) is None
    out = capfd.readouterr().out
    assert out.startswith("Couldn't find any feasible HE profile: ") and text in out, out
    for end in ends:
        assert_compiles(capfd, security, **{**settings, **end})


def test_fixed_slots_hint_names_the_fewest_secure_slots():
    # The hint names the fewest slots of a secure run with the precisions, which compiles; without
    # security every slot count the context offers does.
    req = pv.HeRunRequirements()
    with pytest.raises(ValueError, match="from 4096 at security level 128 with integer part precision 10"):
        req.set_fixed_num_slots(3)
    assert compile_kmeans_at(128, set_fixed_num_slots=4096) is not None
    req.set_not_secure()
    with pytest.raises(ValueError) as err:
        req.set_fixed_num_slots(3)
    assert ("(the slot counts of the SEAL_CKKS context; deeper models need more slots, and compile names the counts "
            "that hold the model),") in str(err.value)
    assert compile_kmeans_at(0, set_fixed_num_slots=512) is not None


def test_compile_says_why_a_fixed_layout_holds_no_ring(capfd):
    # A layout's slot count whose ring the security level's modulus budget cannot hold: the reason
    # gives the context's figures and the setters to change.
    layout = pv.TTShape([1, 4, 128])
    assert compile_kmeans_at(128, set_fixed_tile_layout=layout) is None
    out = capfd.readouterr().out
    assert ("A non-bootstrappable HE config requirement (with 512 slots, security level 128, fractional precision 36 "
            "and integer precision 10) is not feasible for SEAL_CKKS regardless of multiplication depth: "
            "multiplication depth 0 with fractional part precision 36 and integer part precision 10 needs 92 modulus "
            "bits (36 x 2 + 2 x 10), above the 27 that 512 slots (ring degree 1024) allow at 128-bit security") in out
    assert ("; to fit, change the precisions (HeRunRequirements.set_fractional_part_precision, "
            "set_integer_part_precision) or the slot count (set_fixed_tile_layout)") in out
    assert compile_kmeans_at(0, set_fixed_tile_layout=layout) is not None


# ---------------------------------------------------------------- fixed slot counts the model holds

SLOT_RNG = numpy.random.default_rng(3)
SLOT_SAMPLES = SLOT_RNG.normal(0, 1, (16, 5)) * 0.5
SLOT_WEIGHTS = SLOT_RNG.normal(0, 0.5, 5)


def slot_model(kind, tmp_path):
    """The plain model of kind ("kmeans", "logistic": the default SIGMOID_POLY_9, "linear"), its 16
    samples and the check of its output against numpy."""
    if kind == "kmeans":
        centroids = numpy.loadtxt(FIXTURES / "kmeans" / "centroids.csv", delimiter=",")
        samples = numpy.loadtxt(FIXTURES / "kmeans" / "samples.csv", delimiter=",")[:16]
        expected = ((samples[:, None] - centroids[None]) ** 2).sum(-1).argmin(1)
        plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(FIXTURES / "kmeans" / "centroids.csv")])

        def check(out):
            out = numpy.asarray(out)
            labels = out.reshape(16, -1).argmin(1) if out.size != 16 else out.ravel().astype(int)
            return (labels == expected).all()
        return plain, samples, check
    path = tmp_path / "lr.json"
    path.write_text('{"coef_": [%s], "intercept_": [0.3]}' % list(SLOT_WEIGHTS))
    hp = pv.PlainModelHyperParams()
    if kind == "linear":
        hp.logistic_regression_activation = pv.LRActivation.NONE
    plain = pv.PlainModel.create(hp, [str(path)])
    z = SLOT_SAMPLES @ SLOT_WEIGHTS + 0.3
    expected, tolerance = (z, 1e-3) if kind == "linear" else (1 / (1 + numpy.exp(-z)), 2e-2)
    return plain, SLOT_SAMPLES, lambda out: numpy.abs(numpy.asarray(out).ravel()[:16] - expected).max() < tolerance


def compile_fixed_slots(plain, security, slots):
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.optimize_for_batch_size(16)
    if security == 0:
        req.set_not_secure()
    req.set_fixed_num_slots(slots)
    return pv.HeModel.compile(plain, req)


def named_slot_counts(text, refused):
    """The slot counts a refusal names as a fix (not the refused one the user gave)."""
    named = set()
    for low, high in re.findall(r"a power of 2 from (\d+) to (\d+)", text):
        named |= {int(low), int(high)}
    for listed in re.findall(r"one of ((?:\d+, )*\d+ or \d+)", text):
        named |= {int(n) for n in re.findall(r"\d+", listed)}
    named |= {int(n) for n in re.findall(r"set_fixed_num_slots\((\d+)\)", text)}
    return named - {refused}


# (security level, slot count the user fixes): below the context's slots, above them, a ring too
# small for the precisions at 128 bits, and one too shallow for the logistic model's depth 6.
FIXED_SLOT_ROWS = [(128, 256), (128, 1024), (128, 4096), (0, 256), (0, 32768)]


@pytest.mark.parametrize("kind", ["kmeans", "logistic", "linear"])
@pytest.mark.parametrize("security, slots", FIXED_SLOT_ROWS, ids=["%d-%d" % r for r in FIXED_SLOT_ROWS])
def test_fixed_slot_hints_name_counts_that_run_the_model(capfd, tmp_path, kind, security, slots):
    plain, samples, check = slot_model(kind, tmp_path)
    capfd.readouterr()
    try:
        profile = compile_fixed_slots(plain, security, slots)
        text = capfd.readouterr().out
    except ValueError as err:
        profile, text = None, str(err)
    if profile is not None:
        return
    named = named_slot_counts(text, slots)
    assert named, text
    for count in sorted(named):
        profile = compile_fixed_slots(plain, security, count)
        assert profile is not None, (count, text, capfd.readouterr().out)
        assert check(predict_on_profile(plain, profile, [samples])), (count, text)


def tree_192_model(tmp_path=None):
    """A deep decision tree, 8 of its samples and the plain model's outputs for them: the fixture
    (depth 17) or, given a folder, a depth-6 scikit-learn tree of breast cancer (depth 18), whose
    more leaves pass on more of each rescale's noise."""
    hp = pv.PlainModelHyperParams()
    hp.store_thresholds = True
    hp.frep = 2
    if tmp_path is None:
        plain = pv.PlainModel.create(hp, [str(FIXTURES / "trees" / "tree_depth2.json")])
        samples = numpy.loadtxt(FIXTURES / "trees" / "samples.csv", delimiter=",")[:8]
    else:
        from sklearn.datasets import load_breast_cancer
        from sklearn.tree import DecisionTreeClassifier

        x, y = load_breast_cancer(return_X_y=True)
        tree = DecisionTreeClassifier(max_depth=6, random_state=0).fit(x, y).tree_
        nodes = [[int(tree.children_left[i]), int(tree.children_right[i]), int(tree.feature[i]),
                  float(tree.threshold[i])] for i in range(tree.node_count)]
        path = tmp_path / "tree.json"
        path.write_text(json.dumps({"n_features_": x.shape[1], "tree_": {
            "node_count": tree.node_count, "max_depth": tree.max_depth, "nodes": nodes,
            "values": tree.value.tolist()}}))
        plain = pv.PlainModel.create(hp, [str(path)])
        samples = x[:8]
    return plain, samples, numpy.asarray(plain.predict([samples]), dtype=float).reshape(len(samples), -1)[:, 0]


def compile_tree_192(plain, slots=None, fractional=None, security=192):
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.optimize_for_batch_size(8)
    req.set_security_level(security)
    if fractional is not None:
        req.set_fractional_part_precision(fractional)
    if slots is not None:
        req.set_fixed_num_slots(slots)
    return pv.HeModel.compile(plain, req)


# Slot counts fixed at 192 bits for the tree, which no ring holds at the default precisions: below
# the context, a ring too small for the precisions, a ring too shallow, the largest ring, and none.
TREE_192_SLOTS = [256, 1024, 4096, 16384, None]
# The largest difference from the plain model of each fix's run: (slot count, fractional precision,
# security level).
TREE_192_ERRORS = {}


def tree_run_error(plain, samples, expected, fix, model="fixture"):
    """The largest difference from the plain model of the run that fix compiles; each fix runs once."""
    if (model, fix) not in TREE_192_ERRORS:
        profile = compile_tree_192(plain, *fix)
        assert profile is not None, fix
        out = numpy.asarray(predict_on_profile(plain, profile, [samples]), dtype=float)
        TREE_192_ERRORS[model, fix] = numpy.abs(out.reshape(len(samples), -1)[:, 0] - expected).max()
    return TREE_192_ERRORS[model, fix]


@pytest.mark.parametrize("slots", TREE_192_SLOTS, ids=[str(s) for s in TREE_192_SLOTS])
def test_fixed_slot_hints_hold_a_deep_model_at_192_bits(capfd, slots):
    plain, samples, expected = tree_192_model()
    capfd.readouterr()
    try:
        assert compile_tree_192(plain, slots) is None
        text = capfd.readouterr().out
    except ValueError as err:
        text = str(err)
    # The refusal names the model's depth and the change at which the largest ring holds it (a
    # lower security level: no fractional precision that 192 bits leave keeps the results), with
    # that ring's slot count when another is fixed.
    assert "hold depth 17" in text, text
    assert "set_fractional_part_precision(" not in text, text
    levels = {int(n) for n in re.findall(r"set_security_level\((\d+)\)", text)}
    assert levels == {128}, text
    named_slots = {int(n) for n in re.findall(r"set_fixed_num_slots\((\d+)\)", text)} - {slots}
    assert named_slots <= {16384}, text
    if slots is not None and slots != 16384:
        assert named_slots == {16384}, text
    fix = (16384 if slots is not None else None, None, levels.pop())
    # The rows share their fix: the run it compiles (seconds at 16384 slots) is made once.
    assert tree_run_error(plain, samples, expected, fix) < 1e-4, (fix, text)


@pytest.mark.parametrize("model, security, depth", [("fixture", 192, 17), ("fixture", 256, 17),
                                                    ("sklearn", 192, 18)])
def test_every_change_named_for_a_deep_model_keeps_its_results(capfd, tmp_path, model, security, depth):
    """Each change the too-deep refusal names, applied alone, compiles the deep tree and runs it
    within 1e-4 of the plain model: no fractional precision that holds the depth but rounds the
    results too much (24 bits at 256-bit security put the fixture off by 2.5e-2, 29 bits at 192 the
    scikit-learn tree by 2.4e-4 to 3.3e-3)."""
    plain, samples, expected = tree_192_model(tmp_path if model == "sklearn" else None)
    capfd.readouterr()
    try:
        assert compile_tree_192(plain, security=security) is None
        text = capfd.readouterr().out
    except ValueError as err:
        text = str(err)
    assert f"hold depth {depth}" in text, text
    changes = set()
    for call in text.split("call HeRunRequirements.")[1:]:
        values = dict(re.findall(r"(set_\w+)\((\d+)\)", call.split(" (")[0]))
        assert set(values) <= {"set_fractional_part_precision", "set_security_level"}, call
        changes.add((None, int(values.get("set_fractional_part_precision", 0)) or None,
                     int(values.get("set_security_level", security))))
    assert changes, text
    # A lower security level is named with the other changes.
    assert any(change[2] < security for change in changes), text
    for fix in sorted(changes, key=str):
        assert tree_run_error(plain, samples, expected, fix, model) < 1e-4, (fix, text)


# (setters called before an explicit requirement, the words of the refusal): a setting the explicit
# requirement already fixes is refused naming the setter to drop and the requirement's own value.
EXPLICIT_ROWS = [
    ({"set_not_secure": ()}, ["requirement for security level when setting an explicit HE config requirement.",
                              "Drop set_not_secure(): the explicit requirement's own security level (0) applies"]),
    ({"set_security_level": (192,)}, ["requirement for security level",
                                      "Drop set_security_level(192): the explicit requirement's own security level"]),
    ({"set_integer_part_precision": (12,)},
     ["requirement for integer part precision",
      "Drop set_integer_part_precision(12): the explicit requirement's own integer part precision (10) applies"]),
    ({"set_fractional_part_precision": (28,)},
     ["requirement for fractional part precision",
      "Drop set_fractional_part_precision(28): the explicit requirement's own fractional part precision (30)"]),
    ({"set_fixed_num_slots": (1024,)},
     ["requirement for fixed number of slots",
      "Drop set_fixed_num_slots(1024): the explicit requirement's own number of slots (512) applies"]),
]


@pytest.mark.parametrize("setters, words", EXPLICIT_ROWS, ids=[next(iter(r[0])) for r in EXPLICIT_ROWS])
def test_a_setting_the_explicit_requirement_fixes_is_refused_naming_the_setter_to_drop(capfd, setters, words):
    hp = pv.PlainModelHyperParams()
    hp.trainable, hp.number_of_features = True, 1
    hp.logistic_regression_activation, hp.init_random_weights = pv.LRActivation.NONE, False
    hp.fit_hyper_params.fit_batch_size = 20
    req = pv.HeRunRequirements()
    for setter, args in setters.items():
        getattr(req, setter)(*args)
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_explicit_he_config_requirement(pv.HeConfigRequirement.insecure(512, 24, 30, 10))
    with pytest.raises(ValueError) as err:
        pv.HeModel.compile(pv.PlainModel.create(hp, []), req)
    for word in words:
        assert word in str(err.value), (word, str(err.value))
    capfd.readouterr()


def test_a_batch_size_for_a_model_of_one_series_is_refused_naming_the_setter_to_leave_out(capfd):
    hp = pv.PlainModelHyperParams()
    hp.p, hp.d, hp.phi, hp.theta1, hp.mu, hp.num_values_used_for_prediction = 2, 0, [0.5, -0.2], 0.3, 0.1, 8
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(4)
    assert pv.HeModel.compile(pv.PlainModel.create(hp, []), req) is None
    assert ("Model defines mode Default with no batch dimension, cannot include a requirement for batch size: the "
            "ARIMA model forecasts one series and takes no batch of samples, so no batch size applies: leave out "
            "optimize_for_batch_size(4)") in capfd.readouterr().out
