"""Compile bounds the memory of the whole run by what this process may use: under an address-space
limit (ulimit -v) a profile whose run would not fit is refused, naming the limit, and one that fits is
found."""
import importlib.util
import json
import math
import os
import pathlib
import re
import resource
import subprocess
import sys

import numpy

import pytest

import pyorvane as pv
from conftest import child_env, measures_process_memory, run_resident_peak_child, tightest_room, under_memory_limit

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures" / "classical" / "xgboost"
# The address space the child leaves itself above what it has mapped once pyorvane is imported.
ROOM_MIB = 600

# Imports pyorvane, limits its own address space to what it has mapped plus the room (argv[2]), and
# reads the XGBoost fixture (argv[1]) as plain.
LIMITED_XGBOOST = r"""
import resource, sys
import numpy
import pyorvane as pv

fixture, room = sys.argv[1], int(sys.argv[2])
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, ((mapped + room) << 20, resource.RLIM_INFINITY))
hp = pv.PlainModelHyperParams()
hp.store_thresholds = True
plain = pv.PlainModel.create(hp, [fixture])
"""

# Compiles the XGBoost fixture on insecure "SEAL_CKKS" with the smallest ring the search picks and
# with 16384 slots under the room; prints "fits" or "refused" for each, and compile's printout.
CHILD = LIMITED_XGBOOST + r"""
for slots in (None, 16384):
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    if slots:
        req.set_fixed_num_slots(slots)
    print("slots", slots, "fits" if pv.HeModel.compile(plain, req) is not None else "refused", flush=True)
"""


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
def test_compile_refuses_a_run_above_the_address_space_limit():
    env = dict(os.environ, OMP_NUM_THREADS="2", ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    child = subprocess.run([sys.executable, "-c", CHILD, str(FIXTURES / "binary.json"), str(ROOM_MIB)],
                           capture_output=True, text=True, env=env, timeout=600)
    assert child.returncode == 0, child.stderr
    out = child.stdout
    # The smallest ring fits in the room; 16384 slots hold the model alone in about 1 GB.
    assert "slots None fits" in out, out
    assert "slots 16384 refused" in out, out
    # The address-space limit bounds what the run maps: its memory less the blocks the engine's pool
    # keeps, which it gives back when a mapping fails.
    assert "The estimated run address space, " in out, out
    assert "what this process may map: " in out, out
    assert "exceeds its limit of " in out, out
    assert "the address-space limit (ulimit -v, RLIMIT_AS)" in out, out
    assert "fewer trees or a smaller depth" in out, out



# Imports pyorvane, limits its own address space to what it has mapped plus a room, keeps an array of
# the given size alive and compiles the XGBoost fixture on insecure "SEAL_CKKS"; then drops the array
# and compiles again. Prints compile's printout and "fits" or "refused" after each.
HELD_CHILD = LIMITED_XGBOOST + r"""
held = int(sys.argv[3])
req = pv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
req.set_not_secure()
earlier = numpy.ones(held << 17)
print("held", "fits" if pv.HeModel.compile(plain, req) is not None else "refused", flush=True)
del earlier
print("freed", "fits" if pv.HeModel.compile(plain, req) is not None else "refused", flush=True)
"""

HELD_SENTENCE = re.compile(
    r"^This process already maps ([0-9.]+) MiB of its address-space limit \(ulimit -v, RLIMIT_AS\) of ([0-9.]+) MiB "
    r"before the run: free what earlier steps still hold \(contexts, models, encrypted data, large arrays\) before "
    r"compiling, or raise the limit to at least ([0-9.]+) MiB\.$", re.MULTILINE)


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
def test_a_run_refused_for_what_the_process_holds_says_how_much_and_the_fix():
    """An array of 570 MiB kept alive leaves the smallest ring's run no room in 600 MiB above what the
    child mapped: the refusal names what the process maps of the limit, and freeing it is enough."""
    env = dict(os.environ, OMP_NUM_THREADS="1", ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    child = subprocess.run([sys.executable, "-c", HELD_CHILD, str(FIXTURES / "binary.json"), str(ROOM_MIB), "570"],
                           capture_output=True, text=True, env=env, timeout=600)
    assert child.returncode == 0, child.stderr
    out = child.stdout
    assert "held refused" in out and "freed fits" in out, out
    assert out.startswith("Couldn't find any HE profile that meets the HE run requirements with respect to memory "
                          "and/or timing."), out
    estimate = float(re.search(r"The estimated run address space, ([0-9.]+) MiB, exceeds its limit of ([0-9.]+) MiB",
                               out).group(1))
    held, limit, raised = (float(v) for v in HELD_SENTENCE.search(out).groups())
    # The array is mapped within the limit, which it fills but for the room left.
    assert 570 < held < limit
    # The limit it names is raised by what the run lacks: what the process holds and the run fit in it.
    assert raised - held >= estimate


# ---------------------------------------------------------------- advice that works

def logistic_plain(tmp_path):
    """A two-class logistic regression of 30 weights, written the README's way."""
    weights = numpy.linspace(-1, 1, 30)
    (tmp_path / "m.json").write_text(json.dumps({"coef_": [weights.tolist()], "intercept_": [0.1]}))
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = pv.LRActivation.NONE
    return pv.PlainModel.create(hp, [str(tmp_path / "m.json")])


def xgboost_plain(tmp_path):
    hp = pv.PlainModelHyperParams()
    hp.store_thresholds = True
    return pv.PlainModel.create(hp, [str(FIXTURES / "binary.json")])


def bounded_requirements(limit, batch_size=None, changes=()):
    """128-bit requirements whose whole run is bounded by limit bytes, with the advice applied (compile
    creates no context: a search at 128 bits takes about a second)."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if batch_size:
        req.optimize_for_batch_size(batch_size)
    req.set_max_inference_memory(limit)
    for change in changes:
        change(req)
    return req


# The advice the refusals give that a requirement can take, and how it takes it.
APPLIERS = [
    (re.compile(r"optimize for a batch size of (\d+)"), lambda req, n: req.optimize_for_batch_size(int(n))),
    (re.compile(r"fix (\d+) slots"), lambda req, n: req.set_fixed_num_slots(int(n))),
    (re.compile(r"encode the model instead of encrypting it"), lambda req: req.set_model_encrypted(False)),
    (re.compile(r"a security level of 128"), lambda req: req.set_security_level(128)),
]


# ONE_THREAD compiles the model of argv in a child of one OpenMP thread and prints its refused estimate.
ONE_THREAD = r"""
import re, sys
sys.path.insert(0, sys.argv[5])
import test_compile_memory as t
import pyorvane as pv
model, batch, limit, folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
import pathlib
plain = (t.logistic_plain if model == "logistic" else t.xgboost_plain)(pathlib.Path(folder))
pv.HeModel.compile(plain, t.bounded_requirements(limit, batch))
"""


def one_thread_estimate(model, batch_size, limit, folder):
    env = dict(os.environ, OMP_NUM_THREADS="1", ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    child = subprocess.run([sys.executable, "-c", ONE_THREAD, model, str(batch_size), str(limit), str(folder),
                            str(pathlib.Path(__file__).parent)], capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    return float(re.search(r"The estimated inference memory, ([0-9.]+) MiB, exceeds", child.stdout).group(1))


def refusal(plain, req, capfd):
    """Compiles under req and returns the estimate it refused (MiB) and its advice, one item each."""
    assert pv.HeModel.compile(plain, req) is None
    out = capfd.readouterr().out
    estimate = float(re.search(r"The estimated inference memory, ([0-9.]+) MiB, exceeds", out).group(1))
    advice = re.search(r"^To lower the estimated run memory: (.*)\.$", out, re.MULTILINE)
    return estimate, advice.group(1).split("; or ") if advice else []


@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("model,batch_size,expect_batch", [("logistic", 256, True), ("xgboost", 4096, False)])
def test_each_piece_of_memory_advice_lowers_the_estimate(tmp_path, capfd, model, batch_size, expect_batch):
    """Every piece of a refusal's memory advice, applied once, compiles to a lower estimate; a tree
    model, whose comparisons need the 16384-slot ring at 128 bits whatever the batch, is not told to
    shrink its batch (it was, and a smaller batch kept the same profile)."""
    plain = (logistic_plain if model == "logistic" else xgboost_plain)(tmp_path)
    limit = 1 << 20
    estimate, advice = refusal(plain, bounded_requirements(limit, batch_size), capfd)
    assert advice, "no advice"
    assert any("optimize for a batch size" in a for a in advice) == expect_batch, advice
    applied = 0
    for piece in advice:
        for pattern, apply in APPLIERS:
            found = pattern.match(piece)
            if not found:
                continue
            req = bounded_requirements(limit, batch_size, [lambda r, a=apply, g=found.groups(): a(r, *g)])
            lower, _ = refusal(plain, req, capfd)
            assert lower < estimate, (piece, lower, estimate)
            # The estimate the advice names is the one compile finds with it.
            named = float(re.search(r"\(estimated ([0-9.]+) MiB", piece).group(1))
            assert abs(named - lower) <= 0.01 * lower + 0.01, (piece, lower)
            applied += 1
        if piece.startswith("run with one thread"):
            lower = one_thread_estimate(model, batch_size, limit, tmp_path)
            assert lower < estimate, (piece, lower, estimate)
            applied += 1
    threads = int(os.environ.get("OMP_NUM_THREADS") or len(os.sched_getaffinity(0)))
    assert any(piece.startswith("run with one thread") for piece in advice) == (threads > 1), advice
    assert applied >= (2 if threads > 1 else 1), advice


@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
def test_a_limit_that_the_fastest_profile_meets_finds_it():
    """The ONNX MLP's fastest profile is also its cheapest, two layouts away from where the search
    starts, through layouts that cost more: under a bound between its run memory and the start's, the
    search found no profile (it followed the ratio to the limit and stopped at the start) while a bound
    a few MiB higher returned the fastest."""
    onnx = ROOT / "tests" / "fixtures" / "nn" / "flatten_mlp.onnx"
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(onnx)])

    def compile_within(limit=None):
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_not_secure()
        if limit:
            req.set_max_inference_memory(limit)
        return pv.HeModel.compile(plain, req)

    def run_memory(profile):
        return float(re.search(r"Estimated run memory: ([0-9.]+) MiB", str(profile)).group(1))

    fastest = compile_within()
    assert fastest is not None
    bounded = compile_within(int((run_memory(fastest) + 0.1) * 2**20))
    assert bounded is not None
    # The address space a run maps counts what each compile's own search left mapped, which the
    # first compile of a process (it reads the cost tables) makes larger: the profiles are the same.
    def chosen(profile):
        return re.sub(r" \([0-9.]+ MiB of address space\)", "", str(profile))

    assert chosen(bounded) == chosen(fastest)


# ---------------------------------------------------------------- accepted runs complete

@pytest.fixture(scope="module")
def limits_module():
    spec = importlib.util.spec_from_file_location("memory_limits", ROOT / "bench" / "memory_limits.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("case,threads,extras", [
    ("xgboost", 3, (0, 300)),
    # A second thread's allocator arena, which it could not reserve under the limit when compile read
    # the room, was counted as mapped; the run reserved it later (it ended in MemoryError from 40 MiB
    # below the estimate to 14 MiB above it).
    ("xgboost", 2, (-40, 0, 14, 300)),
    ("lr_fit", 3, (0, 300)),
    # 16 samples with no batch size asked: 16 batches of one sample where compile priced one batch
    # (it ended in MemoryError from 0 to about 10 MiB above the estimate).
    ("linreg", 1, (0, 5, 300)),
])
def test_an_accepted_run_completes_under_the_address_space_limit(tmp_path, limits_module, case, threads, extras):
    """A child limits its address space to what it has mapped plus the estimate plus a few rooms up to
    300 MiB, compiles under the limit and, when compile accepts, runs the whole flow (context,
    encrypted model and inputs, predict or fit, decryption): every point is refused (by compile, or
    by the encoder for batches it cannot hold) or completes, none ends in MemoryError, an abort or a
    failed thread creation (bench/memory_limits.py measures the margins)."""
    first = limits_module.run_point(case, "accept", 4096, threads, True, tmp_path)
    assert first["status"] == "completed", first
    estimate = int(first["estimate"])
    points = [limits_module.run_point(case, "accept", estimate + extra, threads, True, tmp_path)
              for extra in extras]
    assert [p for p in points if p["status"] == "failed"] == [], points
    assert points[-1]["status"] == "completed", points


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
def test_a_run_whose_threads_cannot_start_is_refused_by_compile(tmp_path, limits_module):
    """Under a data limit that leaves 8 OpenMP threads no room to start, compile counted their stacks
    as taken and accepted the ONNX MLP where its estimate fit beside them; the run then stopped as it
    started the threads ("Can't start the 8 OpenMP threads", at 88 and 90 MiB with 8 MiB stacks). Of
    the rooms from just below the stacks' sum to just above what starting them takes, the ends and
    those around the first that compile accepts: each is refused or completes."""
    soft = resource.getrlimit(resource.RLIMIT_STACK)[0]
    stack = 8 if soft == resource.RLIM_INFINITY else max(soft >> 20, 1)
    rooms = range(7 * stack + 16, 7 * (stack + 4) + 12, 2)
    points = rooms_around_acceptance(
        lambda room: limits_module.run_point("onnx", "accept", room, 8, True, tmp_path, limit="data"), rooms)
    assert [p for p in points if p["status"] == "failed"] == [], points
    assert points[-1]["status"] == "completed", points


def rooms_around_acceptance(run, rooms, above=2):
    """The points of the rooms (ascending) that tell whether compile accepts only where the run then
    completes: the first and the last room, the rooms a bisection probes for the first room that compile
    does not refuse, and the `above` rooms after that one (a run accepted too early fails from there
    up). A failed point counts as accepted, so the bisection finds it. Where the first room is not
    refused or the last is, every room is run. The points in the rooms' order."""
    points = {}

    def accepted(i):
        if i not in points:
            points[i] = run(rooms[i])
        return points[i]["status"] != "refused"

    low, high = 0, len(rooms) - 1
    if accepted(low) or not accepted(high):
        return [run(room) if i not in points else points[i] for i, room in enumerate(rooms)]
    # rooms[low] is refused and rooms[high] is not: bisect to the first room that is not.
    while high - low > 1:
        middle = (low + high) // 2
        if accepted(middle):
            high = middle
        else:
            low = middle
    for i in range(high + 1, min(high + 1 + above, len(rooms))):
        accepted(i)
    return [points[i] for i in sorted(points)]


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("case", ["xgboost", "lr_fit"])
def test_compile_accepts_within_a_tenth_of_the_room_the_run_needs(tmp_path, limits_module, case):
    """On one thread compile accepts from the room its address-space estimate names, the run of that
    profile completes there, and it does not complete in a tenth less: compile asks at most 10% more
    than the run needs (the fit was accepted from 28 MiB and completed in 22). A run of about 20 MiB
    is judged 4 MiB below instead: whether it completes a MiB below its need depends on where the
    allocator's last mappings fall, so a tenth of it is within the run's own variation."""
    first = limits_module.run_point(case, "accept", 4096, 1, True, tmp_path)
    assert first["status"] == "completed", first
    room = math.ceil(first["estimate"])
    accepted = limits_module.run_point(case, "accept", room, 1, True, tmp_path)
    assert accepted["status"] == "completed", accepted
    assert accepted["estimate"] == first["estimate"], (accepted, first)
    tighter = limits_module.run_point(case, "run", min(int(room / 1.10), room - 4), 1, True, tmp_path, compile_room=room)
    assert tighter["status"] == "failed" and "MemoryError" in tighter["error"], (room, tighter)


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("case,threads,below", [
    # The run's small blocks besides its ciphertexts are priced at the allocator's floor (5 MiB on
    # one thread), about 2 MiB more than k-means on 512 slots takes of it: the run completed from
    # 5.28 MiB, compile accepted from 7.25. Judged, as a run of about 20 MiB is, 4 MiB below.
    ("kmeans_iris", 1, 4),
    # On more threads the OpenMP threads' stacks and what the search left in their arenas take the
    # room: on 5 threads the run completed from 43.4 MiB, compile accepted from 46.25 (1.07 times).
    # On 3 threads the run completed from 24.3 MiB and compile accepted from 26.25 to 26.75 from run
    # to run (1.08 to 1.10 times); on 8 threads, accepted from 74.25, the run completed 3 of 3 times
    # from 70.25 MiB in one search and at 67.5 in other runs (whether each thread gets its arena):
    # 1.06 to 1.10 times. Both sit at the tenth, so neither is a row here.
    ("kmeans_iris", 5, None),
])
def test_compile_accepts_within_a_tenth_of_the_data_segment_the_run_needs(tmp_path, limits_module, case, threads, below):
    """Under a data-segment limit the whole flow completes at the smallest room compile accepts (3 of 3
    runs), and the run of that profile does not complete in each of 3 runs in a tenth less: compile asks
    at most 10% more than the run needs."""
    def accepted(room):
        point = limits_module.run_point(case, "compile", room, threads, True, tmp_path, limit="data")
        assert point["status"] != "failed", point
        return point["status"] == "accepted"

    room = smallest_accepted_room(accepted, 0, 256, step=0.25)
    points = runs_from_the_smallest_accepted_room(limits_module, case, room, threads, tmp_path, "data", step=0.25)
    assert [p["status"] for p in points] == ["completed"] * 3, (room, points)
    # As bench/memory_limits.py measures it, the tightest room is one where each of 3 runs completes:
    # whether a thread gets its allocator arena differs from run to run, and a run alone completed on
    # 5 and 8 threads in a tenth less than compile accepted. The encoder's refusal of the batches
    # counts as not completing.
    tighter_room = room - below if below is not None else round(room / 1.10, 2)
    tighter = [limits_module.run_point(case, "run", tighter_room, threads, True, tmp_path, compile_room=room,
                                       limit="data") for _ in range(3)]
    assert all(p["status"] in ("completed", "refused") or "MemoryError" in p["error"] for p in tighter), (room, tighter)
    assert [p["status"] for p in tighter] != ["completed"] * 3, (room, tighter)


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("limit", ["as", "data"])
def test_a_run_on_a_ring_whose_polynomials_are_the_pools_completes_at_the_smallest_room_compile_accepts(
        tmp_path, limits_module, limit):
    """From 4096 slots on every polynomial of the run is the engine's pool's, which maps its blocks
    itself, and the estimate counts no eighth of the working memory for the allocator there (464 MiB
    of the example CNN's throughput step at 128 bits, 104 MiB of the README's XGBoost), only a 64th of
    it in the address space. Counting none, compile accepted the CNN's step on one thread under an
    address-space limit from 1.4 MiB above its estimate, where the run failed; it completed from 17.4
    MiB above it. The XGBoost fixture on an insecure ring of 4096 slots (its eighth 38 MiB; the CNN's
    step there takes 3 GiB): at the smallest room compile accepts, found by compiling alone, the whole
    flow completes."""
    def accepted(room):
        point = limits_module.run_point("xgboost_4096", "compile", math.ceil(room), 1, True, tmp_path, limit=limit)
        assert point["status"] != "failed", point
        return point["status"] == "accepted"

    room = math.ceil(tightest_room(accepted, 64, 4096))
    point = limits_module.run_point("xgboost_4096", "accept", room, 1, True, tmp_path, limit=limit)
    assert point["status"] == "completed", (room, point)


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("case,threads,limit", [
    ("kmeans_iris", 1, "as"),
    ("kmeans_iris", 1, "data"),
    # The README's breast-cancer classifier: 569 samples, which the profile's batch of 512 takes in two.
    ("lr_cancer", 1, "as"),
])
def test_the_readme_kmeans_block_runs_at_the_smallest_room_compile_accepts(tmp_path, limits_module, case, threads,
                                                                           limit):
    """The README's k-means block at 128 bits compiles for iris's 150 samples, which the profile's
    batch of 128 takes in two: compile prices both, so at the smallest room it accepts the whole run
    completes (compile priced one batch, accepted 14 MiB above what was mapped, and encode_encrypt
    then refused the two batches; then encode_encrypt counted the context's tables, which are made
    by then, as still to come, and refused the two batches up to 2 MiB above where compile accepted).
    No room from just below the estimate to just above it is one that compile accepts and
    encode_encrypt refuses, for a classifier of more samples than one batch either."""
    first = limits_module.run_point(case, "accept", 4096, threads, False, tmp_path, limit=limit)
    assert first["status"] == "completed", first
    estimate = first["estimate"]
    points = [limits_module.run_point(case, "accept", room, threads, False, tmp_path, limit=limit)
              for room in range(math.floor(estimate) - 2, math.ceil(estimate) + 3)]
    assert points[0]["status"] == "refused" and "stage" not in points[0], points
    accepted = [p for p in points if p["status"] != "refused" or "stage" in p]
    assert accepted and accepted[0]["status"] == "completed", points
    assert [p for p in points if p["status"] == "failed" or "stage" in p] == [], points


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("case,rooms", [("kmeans", (60, 90, 135, 150, 165, 200)),
                                        ("kmeans_iris", (74, 111, 129, 138, 145, 200))])
def test_a_limit_lowered_after_compile_fails_only_before_the_encoder_accepts(tmp_path, limits_module, case, rooms):
    """Compiled at 3 threads under a room that completes, then run under a lower limit in the same
    process: below what compile's threads already mapped (their stacks and 64 MiB arenas) the context
    cannot be made, and the run fails there with MemoryError; above it the encoder refuses the batches
    or the run completes. No room fails after the encoder accepted the batches."""
    points = [limits_module.run_point(case, "run", room, 3, False, tmp_path, compile_room=256) for room in rooms]
    after = [p for p in points if p["status"] == "failed" and p.get("step") not in ("create_context", "encrypt the model")]
    assert after == [], points
    assert points[-1]["status"] == "completed", points


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("case,threads", [("kmeans", 1), ("dtree", 3)])
def test_compile_refuses_when_its_own_work_does_not_fit(tmp_path, limits_module, case, threads):
    """With no room left above what the child has mapped, compile returns None and says so; it raised
    MemoryError before."""
    point = limits_module.run_point(case, "accept", 0, threads, True, tmp_path)
    assert point["status"] == "refused", point


# Compiles a model for a batch size on insecure 1024-slot "SEAL_CKKS" (what compile writes to stdout
# and stderr caught at the descriptors), limits the address space to what is then mapped plus a room
# and encrypts the samples; applies the refusal's advice once (a new compile for the batch size it
# names, encrypted with no limit, or the samples it allows per call, under the same limit). Prints one
# JSON line.
ADVICE_CHILD = r"""
import ctypes, json, os, pathlib, resource, re, sys, tempfile
import numpy as np
sys.path.insert(0, sys.argv[4])
import test_compile_memory as t
import pyorvane as pv
model, n, batch, folder, room = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), pathlib.Path(sys.argv[5]), int(sys.argv[6])
if model == "tree":
    hp = pv.PlainModelHyperParams()
    hp.store_thresholds = True
    trees = t.FIXTURES.parent / "trees"
    plain = pv.PlainModel.create(hp, [str(trees / "tree_depth3.json")])
    x = np.resize(np.loadtxt(trees / "samples.csv", delimiter=",", ndmin=2), (n, 6))
else:
    plain = t.logistic_plain(folder)
    x = np.resize(np.linspace(-0.5, 0.5, 30), (n, 30))

def compile_printing(size):
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_num_slots(1024)
    req.optimize_for_batch_size(size)
    sys.stdout.flush(); sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 1); os.dup2(sink.fileno(), 2)
        try:
            profile = pv.HeModel.compile(plain, req)
        finally:
            ctypes.CDLL(None).fflush(None)
            os.dup2(saved[0], 1); os.dup2(saved[1], 2)
        sink.seek(0)
        return profile, sink.read().decode()

limit = []

def encrypt(profile, samples, limited, run=False):
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    data = pv.EncryptedData(he)
    if limited:
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmSize:"))
        limit.append((mapped + room) << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit[-1], resource.RLIM_INFINITY))
    try:
        encoder = pv.ModelIoEncoder(model)
        encoder.encode_encrypt(data, [samples])
        if run:
            result = pv.EncryptedData(he)
            model.predict(result, data)
            encoder.decrypt_decode_output(result)
        return data.get_num_batches()
    except MemoryError as e:
        return str(e)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

profile, printed = compile_printing(batch)
advice = encrypt(profile, x, True)
out = {"printed": printed, "advice": advice}
if isinstance(advice, str):
    size = re.search(r"optimize_for_batch_size\((\d+)\)", advice)
    per_call = re.search(r"at most (\d+) samples? at a time", advice)
    if size:
        # The model and its context are dropped; compile takes the batch size under the same limit.
        del profile
        resource.setrlimit(resource.RLIMIT_AS, (limit[-1], resource.RLIM_INFINITY))
        profile, printed = compile_printing(int(size.group(1)))
        # The whole run completes under the limit compile took it for.
        out["batches"] = encrypt(profile, x, False, True) if profile else "compile refused: " + printed
    elif per_call:
        # As many samples a call as the advice allows, under the same limit.
        out["batches"] = encrypt(profile, x[:int(per_call.group(1))], True)
print(json.dumps(out))
"""


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("model,samples,batch_size,room,advice,batches", [
    # A tree's batch is its tile's slots whatever batch size is asked: optimize_for_batch_size would
    # give the same profile again. A few MiB above what is mapped hold one batch (reading the samples
    # takes some before the check); 40 MiB hold several (the advice named one batch a call, wherever
    # more fit): None, as many as the advice names, more than one.
    ("tree", 3000, 3000, 4, "encrypt and predict at most 1024 samples at a time", 1),
    ("tree", 30000, 30000, 40, "encrypt and predict at most ", None),
    # A batch size is advised only where its profile fits the same room: compile of batch 16 (12.9
    # MiB of address space) was refused at these 4 MiB, so the samples per call that fit are named.
    ("logistic", 12, 1, 4, "To fit: encrypt and predict at most 1 sample at a time", 1),
])
def test_batch_advice_applied_once_is_accepted(tmp_path, model, samples, batch_size, room, advice, batches):
    """More batches than the process can hold are refused with advice that, applied once, is
    accepted: one batch for the batch size it names, or as many samples a call as fit under the same
    limit (so the refusal cannot repeat); a compile that succeeds prints nothing."""
    env = dict(os.environ, OMP_NUM_THREADS="1", ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    child = subprocess.run([sys.executable, "-c", ADVICE_CHILD, model, str(samples), str(batch_size),
                            str(pathlib.Path(__file__).parent), str(tmp_path), str(room)],
                           capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout.splitlines()[-1])
    assert out["printed"] == "", out
    assert isinstance(out["advice"], str) and advice in out["advice"], out
    if batches is None:
        batches = int(re.search(r"at most (\d+) samples? at a time", out["advice"]).group(1)) // 1024
        assert batches > 1, out
    assert out.get("batches") == batches, out


# Predicts in the clear first (its parallel region starts the OpenMP threads, whose allocator arenas
# come with their first allocation), then limits the address space to what is mapped plus argv[1]
# MiB, compiles the linear regression for a batch of 16384 and, when accepted, runs the flow. Prints
# "refused", "completed" or the error.
WARM_THREADS_CHILD = r"""
import resource, sys
import numpy as np
import pyorvane as pv
from predict_flow import predict_on_profile
plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [sys.argv[2]])
x = np.random.default_rng(0).uniform(-1, 1, (16384, 5))
plain.predict([x])
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, ((mapped + int(sys.argv[1])) << 20, resource.RLIM_INFINITY))
req = pv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
req.optimize_for_batch_size(16384)
profile = pv.HeModel.compile(plain, req)
if profile is None:
    print("refused")
    sys.exit()
try:
    predict_on_profile(plain, profile, [x])
    print("completed")
except MemoryError as e:
    # The encoder refuses, before encrypting any, batches it cannot hold: a refusal, not a failure.
    print("refused" if "exceed what this process may still use" in str(e) else "failed: " + str(e))
"""


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("room", [400, 480])
def test_threads_an_earlier_region_started_are_counted(room):
    """Threads that a plain prediction started before compile take their allocator arenas during
    the run: compile counts them (it accepted rooms of 389 to 489 MiB at 8 threads, and the run
    ended in MemoryError)."""
    env = child_env(OMP_NUM_THREADS="8", ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    model = FIXTURES.parent / "logistic_regression" / "linear_regression.json"
    child = subprocess.run([sys.executable, "-c", WARM_THREADS_CHILD, str(room), str(model)],
                           capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    # Compile prints its reasons before a refusal: the outcome is the last line.
    assert child.stdout.strip().splitlines()[-1] in ("refused", "completed"), child.stdout


# Limits the address space to what is mapped plus argv[2] MiB, compiles the k-means fixture or the
# linear regression at 128 bits (the slots fixed to argv[6] when given, with a batch size of argv[7])
# and encrypts argv[3] samples, after argv[4] samples already encrypted into the same data. The
# refusal's advice is then applied once, under the same limit: its thread count to a new compile,
# or its samples per call to argv[5] calls, each predicted and decrypted. Prints one JSON line.
PER_CALL_CHILD = r"""
import json, re, resource, sys
import numpy as np
import pyorvane as pv
model, room, n, held, calls, slots, batch = sys.argv[1], int(sys.argv[2]), *map(int, sys.argv[3:8])
fixtures = sys.argv[8]
if model == "kmeans":
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [fixtures + "/kmeans/centroids.csv"])
    x = np.resize(np.loadtxt(fixtures + "/kmeans/samples.csv", delimiter=",", ndmin=2), (n, 3))
else:
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [fixtures + "/logistic_regression/linear_regression.json"])
    x = np.random.default_rng(0).uniform(-1, 1, (n, 5))
reference = np.asarray(plain.predict([x])[0])
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, ((mapped + room) << 20, resource.RLIM_INFINITY))
req = pv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
if slots:
    req.set_fixed_num_slots(slots)
if batch:
    req.optimize_for_batch_size(batch)
out = {}
profile = pv.HeModel.compile(plain, req)
if profile is None:
    print(json.dumps({"refused": "compile"}))
    sys.exit()
he = pv.HeModel.create_context(profile)
he_model = plain.get_empty_he_model(he)
he_model.encode_encrypt(plain, profile)
encoder = pv.ModelIoEncoder(he_model)
data = pv.EncryptedData(he)
if held:
    encoder.encode_encrypt(data, [x[:held]])
out["completed"] = 0
try:
    encoder.encode_encrypt(data, [x])
    out["advice"] = None
    result = pv.EncryptedData(he)
    he_model.predict(result, data)
    encoder.decrypt_decode_output(result)
    out["completed"] = 1
except MemoryError as e:
    out["advice"] = str(e)
del data
per_call = re.search(r"at most (\d+) samples? at a time", out["advice"] or "")
if per_call:
    step = int(per_call.group(1))
    try:
        for call in range(calls):
            part = x[call * step % n:][:step]
            data = pv.EncryptedData(he)
            encoder.encode_encrypt(data, [part])
            result = pv.EncryptedData(he)
            he_model.predict(result, data)
            y = np.asarray(encoder.decrypt_decode_output(result))
            if model != "kmeans":
                ref = reference[call * step % n:][:step]
                out["error"] = max(out.get("error", 0.0), float(np.abs(y.reshape(ref.shape) - ref).max()))
            del data, result
            out["completed"] += 1
    except Exception as e:
        out["failed"] = type(e).__name__ + ": " + str(e)
print(json.dumps(out))
"""


def run_per_call_child(model, threads, room, samples, held=0, calls=4, slots=0, batch=0):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    child = subprocess.run([sys.executable, "-c", PER_CALL_CHILD, model, str(room), str(samples), str(held), str(calls),
                            str(slots), str(batch), str(FIXTURES.parent)],
                           capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    return child.stdout, json.loads(child.stdout.splitlines()[-1])


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("model,room,samples,held,slots,batch,advised", [
    # Repeated calls of the advised size keep fitting: the advice leaves what the process maps
    # between calls (an advice of 84 was refused on its second call as "at most 79").
    ("kmeans", 150, 600, 0, 0, 0, r"To fit: encrypt and predict at most "),
    # Samples the data already holds are counted with the new ones.
    ("kmeans", 150, 600, 20, 0, 0, r"and with the 20 batches the data already holds, 620 samples make 620 batches"),
    # Slots the user fixed bound the batch: no batch size above them is advised again.
    # What the process maps before the call moves by a few MiB from run to run, and with it
    # whether two or three batches fit; either advice must hold. (At 120 MiB the four batches are
    # accepted since the allocator's share of them follows the ring, a 64th here, and complete.)
    ("linreg", 116, 30000, 0, 8192, 16384, r"To fit: encrypt and predict at most (16384|24576) samples at a time"),
])
def test_samples_per_call_advice_holds_for_repeated_calls(model, room, samples, held, slots, batch, advised):
    """The samples a call may take, as a refusal advises them under an address-space limit, are
    accepted call after call and each call's result matches the plain model; the refusal names no
    batch size whose profile would not fit (or that the fixed slots cannot take) and one figure."""
    _, out = run_per_call_child(model, 1, room, samples, held, slots=slots, batch=batch)
    assert out["advice"] and re.search(advised, out["advice"]), out
    assert "optimize_for_batch_size" not in out["advice"], out
    assert len(re.findall(r"at most (\d+) samples", out["advice"])) == 1, out
    assert out["completed"] == 4, out
    assert out.get("error", 0.0) < 1e-3, out


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("model,room,samples,slots", [
    ("kmeans", 200, 20, 0),
    # With the slots fixed, the profile the search at 8 threads settles on (a batch of 1 and a deeper
    # context) did not fit with one thread either, and the threads went unnamed, where a run of one
    # thread finds another profile that fits.
    ("linreg", 250, 1, 16384),
])
def test_threads_that_leave_no_room_are_named_with_the_count_that_fits(model, room, samples, slots):
    """When the OpenMP threads' own stacks and arenas leave the run no room, compile says so first
    and names the most threads that fit (it read "exceeds its limit of 0 MiB"), as its advice does:
    that many are accepted and the run completes, one more is refused."""
    printed, out = run_per_call_child(model, 8, room, samples, calls=1, slots=slots)
    assert out == {"refused": "compile"}, out
    found = re.search(r"^The 8 OpenMP threads' own memory .* leaves no room for the run .*: run with at most (\d) "
                      r"threads? \(OMP_NUM_THREADS=\1\), or give the process more memory\.$", printed, re.MULTILINE)
    assert found, printed
    assert printed.index(found.group(0)) < printed.index("exceeds its limit of"), printed
    threads = int(found.group(1))
    assert 1 <= threads < 8, printed
    advised = "run with one thread (OMP_NUM_THREADS=1" if threads == 1 else \
        "run with at most %d threads (OMP_NUM_THREADS=%d;" % (threads, threads)
    assert advised in printed, printed
    _, out = run_per_call_child(model, threads, room, samples, calls=1, slots=slots)
    assert out["advice"] is None and out["completed"] == 1, out
    if threads + 1 < 8:
        _, out = run_per_call_child(model, threads + 1, room, samples, calls=1, slots=slots)
        assert out == {"refused": "compile"}, out


# Limits its data segment (RLIMIT_DATA) to what it holds plus the room, compiles the XGBoost fixture
# on insecure "SEAL_CKKS" and, when accepted, runs it on the fixture's samples; prints compile's
# printout and then "COMPLETED" or "REFUSED".
DATA_LIMIT_CHILD = r"""
import resource, sys
import numpy as np
import pyorvane as pv
from predict_flow import predict_on_profile

fixtures, room = sys.argv[1], int(sys.argv[2])
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmData:"))
hp = pv.PlainModelHyperParams()
hp.store_thresholds = True
plain = pv.PlainModel.create(hp, [fixtures + "/binary.json"])
samples = [np.loadtxt(fixtures + "/samples.csv", delimiter=",", ndmin=2)]
req = pv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
req.set_not_secure()
resource.setrlimit(resource.RLIMIT_DATA, ((used + room) << 20, resource.RLIM_INFINITY))
profile = pv.HeModel.compile(plain, req)
if profile is None:
    print("REFUSED", flush=True)
    sys.exit()
predict_on_profile(plain, profile, samples)
print("COMPLETED", flush=True)
"""


def run_data_limit_child(threads, room, stack_mib):
    env = child_env(OMP_NUM_THREADS=str(threads), ORVANE_RESOURCES_DIR=str(ROOT / "resources"))

    def large_stacks():
        # The threads' default stack size is the stack limit at the start of the process (ulimit -s).
        resource.setrlimit(resource.RLIMIT_STACK, (stack_mib << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    child = subprocess.run([sys.executable, "-c", DATA_LIMIT_CHILD, str(FIXTURES), str(room)], capture_output=True,
                           text=True, env=env, timeout=600, preexec_fn=large_stacks)
    assert child.returncode == 0, child.stderr
    return child.stdout


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.skipif(resource.getrlimit(resource.RLIMIT_STACK)[1] not in (resource.RLIM_INFINITY,)
                    and resource.getrlimit(resource.RLIMIT_STACK)[1] < 256 << 20,
                    reason="the stack limit cannot be raised to 256 MiB")
def test_threads_that_leave_no_room_in_the_data_segment_are_named_with_that_limit():
    """Under a data-segment limit, threads with stacks of 256 MiB that leave the run no room: the
    refusal's lines name one figure for the threads (their stacks, which the limit counts, not their
    arenas), speak of the run's data segment, and the threads it names complete."""
    printed = run_data_limit_child(8, 1000, 256)
    assert printed.splitlines()[-1] == "REFUSED", printed
    found = re.search(r"^The 8 OpenMP threads' own memory \(the stacks of the 7 besides the first, ([0-9.]+) MiB\) "
                      r"leaves no room for the run \([0-9.]+ MiB of its data segment\): run with at most (\d) "
                      r"threads? \(OMP_NUM_THREADS=\2\), or give the process more memory\.$", printed, re.MULTILINE)
    assert found, printed
    assert "and %s MiB are needed by the 7 OpenMP threads still to start (their stacks)" % found.group(1) in printed, \
        printed
    assert "The estimated run data segment, " in printed, printed
    assert "what this process may add to its data segment: the data-segment limit" in printed, printed
    assert "address space" not in printed.replace("MiB of address space)", ""), printed
    threads = int(found.group(2))
    assert 1 <= threads < 8, printed
    assert run_data_limit_child(threads, 1000, 256).splitlines()[-1] == "COMPLETED"


# Compiles k-means of iris's three centroids for an insecure context (a batch of BATCH samples), then
# predicts the batch: context, encrypted model and samples, prediction, decryption. Prints one JSON
# line: the run memory compile estimated and the peak resident memory the whole run added
# (VmHWM after /proc/self/clear_refs resets it, less VmRSS before), in MiB.
SMALL_PREDICT_CHILD = r"""
from sklearn.cluster import KMeans
from sklearn.datasets import load_iris

batch, folder = int(sys.argv[1]), sys.argv[2]
x = load_iris().data[:batch]
centroids = KMeans(3, n_init=3, random_state=0).fit(load_iris().data).cluster_centers_
np.savetxt(folder + "/centroids.csv", centroids, delimiter=",")
plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [folder + "/centroids.csv"])
req = pv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
req.set_not_secure()
req.optimize_for_batch_size(batch)
before = start_peak()
profile = pv.HeModel.compile(plain, req)
estimate = run_estimate(profile)
predict_on_profile(plain, profile, [x])
print(json.dumps({"estimate": estimate, "peak": status("VmHWM:") - before}), flush=True)
"""


# A small prediction holds a few ciphertexts, and the allocator's small blocks beside them (the
# encoder's vectors, the samples and outputs as arrays, what compile's search leaves in the first
# thread's heap) came to 1.4 MiB more than the eighth of the working memory the estimate counted for
# them: k-means of iris peaked at 2.8 to 3.0 MiB against an estimate of 1.45 on one thread.
@measures_process_memory
@pytest.mark.parametrize("threads, batch", [(1, 30), (1, 150), (3, 30)])
def test_a_small_prediction_stays_within_its_resident_estimate(tmp_path, threads, batch):
    out = run_resident_peak_child(SMALL_PREDICT_CHILD, [batch, tmp_path], threads)
    assert out["peak"] <= out["estimate"], out


# Limits the address space to what is mapped plus argv[1] MiB, compiles the linear regression fixture
# (5 features) for an insecure ring of 1024 slots and a batch of 1024, then encrypts argv[2] samples
# (more batches than compile priced) and, when the encoder accepts them, predicts and decrypts them
# and compares with the plain prediction. Prints one JSON line: "refused" with the encoder's text (or
# "compile"), "completed" with the largest error, or "failed" with the error.
BEYOND_PRICED_CHILD = r"""
import json, resource, sys
import numpy as np
import pyorvane as pv
from predict_flow import encrypted_inputs, encrypted_on_profile, predicted
room, n, fixtures = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [fixtures + "/logistic_regression/linear_regression.json"])
x = np.random.default_rng(0).uniform(-1, 1, (n, 5))
reference = np.asarray(plain.predict([x])[0])
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (mapped + int(room * 2**20), resource.RLIM_INFINITY))
req = pv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
req.set_not_secure()
req.set_fixed_num_slots(1024)
req.optimize_for_batch_size(1024)
out = {"room": room}
try:
    profile = pv.HeModel.compile(plain, req)
    if profile is None:
        print(json.dumps(dict(out, status="refused", text="compile")))
        sys.exit()
    model, he = encrypted_on_profile(plain, profile)
    encoder = pv.ModelIoEncoder(model)
    try:
        data = encrypted_inputs(he, encoder, [x])
    except MemoryError as e:
        out.update(status="refused", text=str(e))
    else:
        y = np.asarray(predicted(model, encoder, data))
        out.update(status="completed", error=float(np.abs(y.reshape(reference.shape) - reference).max()))
except Exception as e:
    out.update(status="failed", text=type(e).__name__ + ": " + str(e))
print(json.dumps(out))
"""


def beyond_priced(room, samples=8192):
    env = child_env(OMP_NUM_THREADS="1", ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    child = subprocess.run([sys.executable, "-c", BEYOND_PRICED_CHILD, str(room), str(samples), str(FIXTURES.parent)],
                           capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1])


# A batch beyond those compile priced was counted with the working memory of a batch (the ciphertexts
# alive at its peak, 2.85 MiB here), where it holds its inputs and outputs (1.13 MiB) and about a tenth
# more to the end: 8 batches of 1024 samples were refused below 38.2 MiB of room and completed from
# 18.5. Each is now counted with its inputs and outputs and a quarter more, as the refusal says.
@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
def test_a_batch_beyond_those_compile_priced_is_counted_with_its_inputs_and_outputs():
    out = beyond_priced(20)
    assert out["status"] == "refused", out
    found = re.search(r"8 batches of the profile's batch size 1024, whose encrypted inputs and outputs take ([0-9.]+) "
                      r"MiB where compile priced one batch \(([0-9.]+) MiB\); each batch beyond those is counted with "
                      r"a quarter more for what its encryption leaves \(([0-9.]+) MiB\)", out["text"])
    assert found, out
    total, one, beyond = (float(v) for v in found.groups())
    assert total == pytest.approx(8 * one, rel=0.01), out
    assert beyond == pytest.approx(1.25 * one, rel=0.01), out


# From the smallest room the encoder accepts these 8 batches in (bisected to half a MiB), the
# prediction completes and matches the plain one, at that room and above it.
@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
def test_batches_beyond_those_compile_priced_complete_from_the_smallest_room_the_encoder_accepts():
    points = {}

    def point(room):
        if room not in points:
            points[room] = beyond_priced(room)
            assert points[room]["status"] in ("refused", "completed"), points[room]
        return points[room]

    high = tightest_room(lambda room: point(room)["status"] != "refused", 10.0, 64.0)
    for room in (high, high + 1, high + 2):
        assert point(room)["status"] == "completed", sorted(points.items())
        assert point(room)["error"] < 1e-6, point(room)


def runs_from_the_smallest_accepted_room(limits_module, case, room, threads, cwd, limit, runs=3, step=1 / 16):
    """The whole flow, runs times, each at the smallest room from room up (in steps) that compile accepts
    in that run's own process: what the threads' arenas and the search leave mapped moves that room by
    up to half a MiB from process to process (a fresh CI run on 5 threads saw compile refuse 3 of 3
    times at the room a bisection had found it accepting), so a run that compile refuses is tried a
    step higher, up to 2 MiB. Returns the first point of each run that compile did not refuse: one the
    encoder refused after compile accepted keeps its "stage"."""
    points = []
    for _ in range(runs):
        for rise in range(int(2 / step) + 1):
            point = limits_module.run_point(case, "accept", room + rise * step, threads, True, cwd, limit=limit)
            if point["status"] != "refused" or "stage" in point:
                break
        points.append(point)
    return points


def smallest_accepted_room(accepted, low, high, step=1 / 16):
    """Bisects to step MiB the smallest room at which accepted(room) holds, between a low room where
    it does not and a high room where it does; returns that high end. The rooms that compile accepts
    and the encoder then refuses were a quarter of a MiB wide."""
    assert not accepted(low) and accepted(high), (low, high)
    while high - low > step:
        middle = round((low + high) / 2, 4)
        if accepted(middle):
            high = middle
        else:
            low = middle
    return high


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("case,threads,limit", [
    ("lr_cancer_8192", 1, "as"),
    ("lr_cancer_8192", 3, "data"),
    # On the ring of 1024 slots the threads' arenas hold its polynomials: under a data limit the pages
    # compile's search left in the 7 further threads' arenas (1.3 to 1.46 MiB each) count, and priced
    # at none the encoder refused the two batches in 2 of 5 runs at the smallest room compile accepted.
    ("lr_cancer", 8, "data"),
    # Fixed at 512 slots its search simulates one layout: three of the five threads simulated none, and
    # their arenas grow as they first encrypt the inputs (the pages of the one that did count).
    ("lr_cancer_512", 5, "data"),
])
def test_a_prediction_completes_at_the_smallest_room_compile_accepts(tmp_path, limits_module, case, threads, limit):
    """The README's breast-cancer classifier on an insecure ring, its 569 samples in two batches of
    512. Compile read the room before its search, which left 2.3 MiB of heap mapped that its estimate
    did not count: at the smallest room it accepted on 8192 slots, the encoder refused the two batches
    in every run on one thread under an address-space limit, and in most on three under a data limit
    (the rest of the run needed 11.5 MiB and found 11). The whole flow completes there."""
    def accepted(room):
        point = limits_module.run_point(case, "compile", room, threads, True, tmp_path, limit=limit)
        assert point["status"] != "failed", point
        return point["status"] == "accepted"

    room = smallest_accepted_room(accepted, 0, 256)
    points = runs_from_the_smallest_accepted_room(limits_module, case, room, threads, tmp_path, limit)
    assert [p["status"] for p in points] == ["completed"] * 3, (room, points)


# The README's k-means block (iris at 128 bits, compiled for its 150 samples, prepared in argv[1]):
# limits the address space to argv[2] MiB, or when that is 0 to what is mapped plus argv[3] MiB, starts
# the OpenMP threads under it as an earlier parallel step of another library does (scikit-learn's
# fit in the README; each thread takes its allocator arena where the limit leaves room), then
# compiles and, when accepted, runs the flow. Prints compile's printout, then one JSON line.
THREADS_FIRST_CHILD = r"""
import ctypes, json, resource, sys
import numpy as np
import pyorvane as pv
folder, limit_mib, room = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
x = np.load(folder + "/kmeans_iris_x.npy")
plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [folder + "/centroids.csv"])
labels = np.asarray(plain.predict([x])[0]).ravel()
with open("/proc/self/status") as status:
    limit_mib = limit_mib or next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmSize:")) + room
resource.setrlimit(resource.RLIMIT_AS, (limit_mib << 20, resource.getrlimit(resource.RLIMIT_AS)[1]))
gomp = ctypes.CDLL("libgomp.so.1")
region = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda data: None)
gomp.GOMP_parallel(region, None, 0, 0)
req = pv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
req.optimize_for_batch_size(len(x))
sys.stdout.flush()
profile = pv.HeModel.compile(plain, req)
sys.stdout.flush()
out = {"limit": limit_mib, "compiled": profile is not None}
if profile is not None:
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = pv.ModelIoEncoder(model)
    data, result = pv.EncryptedData(he), pv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(result, data)
    out["agree"] = int((np.asarray(encoder.decrypt_decode_output(result)).ravel() == labels).sum())
print(json.dumps(out))
"""


def run_threads_first_child(folder, threads, limit=0, room=0):
    env = child_env(OMP_NUM_THREADS=str(threads), ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    child = subprocess.run([sys.executable, "-c", THREADS_FIRST_CHILD, str(folder), str(limit), str(room)],
                           capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    return child.stdout, json.loads(child.stdout.splitlines()[-1])


@under_memory_limit
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
@pytest.mark.parametrize("room", [
    # 8 threads that started before compile, some without their arenas (the limit left no room for
    # them), left the search none: it ran out of memory and the refusal read "the simulations need
    # more than the 0 MiB this process may use" and "run with more memory (more than 0 MiB free)",
    # with no thread count. Whether a thread gets its arena differs from run to run, and with it
    # whether the search runs out of memory or finds a profile above the limit: both refusals name
    # the threads that fit.
    420,
    460,
])
def test_threads_that_leave_compile_no_room_are_named_with_the_count_and_the_limit_that_fit(tmp_path, limits_module,
                                                                                           room):
    """Where the OpenMP threads' stacks and arenas leave compile's search no room, the refusal states
    the limit and what is mapped and names the most threads that fit: that many under the same limit
    compile and complete. A raised limit, where it names one, compiles and completes on all threads."""
    limits_module.prepare("kmeans_iris", tmp_path)
    printed, out = run_threads_first_child(tmp_path, 8, room=room)
    assert out["compiled"] is False, printed
    assert "more than the 0 MiB" not in printed and "more than 0 MiB free" not in printed, printed
    found = re.search(r"^The 8 OpenMP threads' own memory \(the stacks and allocator arenas of the 7 besides the first, "
                      r"[0-9.]+ MiB\) leaves no room for the run \([0-9.]+ MiB of address space\): run with at most "
                      r"(\d) threads? \(OMP_NUM_THREADS=\1\)(?:, or raise the address-space limit to at least (\d+) "
                      r"MiB \(ulimit -v (\d+)\)|, or give the process more memory)\.$", printed, re.MULTILINE)
    assert found, printed
    if "Couldn't search the HE profiles" in printed:
        assert re.search(r"it may map 0 MiB more \(the address-space limit \(ulimit -v, RLIMIT_AS\) of \d+ MiB, of "
                         r"which \d+ MiB are mapped", printed), printed
        assert found.group(2), printed
    threads = int(found.group(1))
    assert 1 <= threads < 8, printed
    _, fewer = run_threads_first_child(tmp_path, threads, limit=out["limit"])
    assert fewer.get("agree") == 150, fewer
    if found.group(2):
        assert int(found.group(3)) == int(found.group(2)) * 1024, printed
        _, raised = run_threads_first_child(tmp_path, 8, limit=int(found.group(2)))
        assert raised.get("agree") == 150, raised


@measures_process_memory
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
def test_the_client_inference_memory_counts_the_networks_plain_copy(tmp_path):
    """A predicting network's encrypted model and encoder keep a plain copy of its weights on the client
    (8 bytes a weight) to bound its layers' values: 7.7 MiB for an MLP of 1,011,010 weights, which the
    client's estimate (input, output and context memory) left out. Bounded at that estimate plus 0.5 MiB,
    compile no longer returns the unbounded profile; plus 8.5 MiB, it does."""
    from onnx import TensorProto, helper, numpy_helper
    rng = numpy.random.default_rng(0)
    weights = [numpy_helper.from_array(rng.normal(0, 0.03, (1000, 1000)), "w1"),
               numpy_helper.from_array(numpy.zeros(1000), "b1"),
               numpy_helper.from_array(rng.normal(0, 0.03, (10, 1000)), "w2"),
               numpy_helper.from_array(numpy.zeros(10), "b2")]
    nodes = [helper.make_node("Gemm", ["x", "w1", "b1"], ["h"], transB=1), helper.make_node("Mul", ["h", "h"], ["s"]),
             helper.make_node("Gemm", ["s", "w2", "b2"], ["y"], transB=1)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.DOUBLE, [1, 1000])],
                              [helper.make_tensor_value_info("y", TensorProto.DOUBLE, None)], weights)
    (tmp_path / "mlp.onnx").write_bytes(
        helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(tmp_path / "mlp.onnx")])

    def requirements(limit=None):
        req = pv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_not_secure()
        req.optimize_for_batch_size(1)
        if limit is not None:
            req.set_max_client_inference_memory(limit)
        return req

    unbounded = str(pv.HeModel.compile(plain, requirements()))
    client = sum(float(re.search(r"Estimated %s memory: ([0-9.]+) MiB" % part, unbounded).group(1))
                 for part in ("input", "output", "context"))
    for extra, same in ((0.5, False), (8.5, True)):
        found = pv.HeModel.compile(plain, requirements(int((client + extra) * 2 ** 20)))
        assert (found is not None and str(found) == unbounded) == same, extra
