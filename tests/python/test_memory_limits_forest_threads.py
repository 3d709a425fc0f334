"""Memory limits met by a forest's training and by the OpenMP threads of a Python worker thread.

Each case runs in a child process under an address-space limit (RLIMIT_AS) set from what it has
mapped: an accepted fit runs to its end, the forest's estimate follows what its fit maps, its advice
applied once completes, and a worker thread's parallel loop is refused (not ended by the C library)
with a message whose figures agree with each other."""
import json
import os
import re
import subprocess
import sys

import pytest

import pyorvane as pv
from conftest import under_memory_limit

pytestmark = under_memory_limit

SEAL = pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                          reason="the SEAL CKKS context is not registered")

# The README's 200 samples on an insecure ring of 256 slots (a counter: 8 KiB) or SLOTS, the context
# as deep as the trees need. argv: MODE TREES DEPTH [ROOM [SLOTS]]. Prints one JSON line.
# The README's samples, one-hot encoded: x (200 x 9) and y (200 x 1).
README_SAMPLES = r"""
rng = np.random.default_rng(0)
raw = np.column_stack([rng.integers(0, 3, 200), rng.integers(0, 2, 200), rng.integers(0, 4, 200)])
y = ((raw[:, 0] == 0) | (raw[:, 2] >= 2)).astype(float).reshape(-1, 1)
x = np.zeros((200, 9))
x[np.arange(200), raw[:, 0]] = 1
x[np.arange(200), 3 + raw[:, 1]] = 1
x[np.arange(200), 5 + raw[:, 2]] = 1
"""

FOREST_CHILD = r"""
import json, re, resource, sys
import numpy as np
import pyorvane as pv

mode, trees, depth = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
slots = int(sys.argv[5]) if len(sys.argv) > 5 else 256
""" + README_SAMPLES + r"""


def mapped():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) / 1024 for line in status if line.startswith("VmSize:"))


def limit(room):
    # None lifts the limit again (up to the hard limit).
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    soft = hard if room is None else int((mapped() + room) * 2**20)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def forest(t, d):
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(slots, (d - 1).bit_length() + 1, 40, 10))
    crf = pv.Crf(he)
    crf.set_hyper_params(t, d, [{0, 1, 2}, {3, 4}], [{5, 6, 7, 8}], 7)
    return crf


def estimate(crf, inputs):
    # The refusal of a fit with no room names the estimate.
    limit(0.5)
    try:
        crf.fit(*inputs)
        raise SystemExit("a fit with no room was accepted")
    except MemoryError as e:
        return float(re.search(r"would take about ([0-9.]+) MiB", str(e)).group(1))
    finally:
        limit(None)


out = {}
try:
    if mode == "growth":
        # The estimate and what the fit maps, without a limit.
        crf = forest(trees, depth)
        inputs = crf.encode_encrypt_input(x, y)
        out["estimate"] = estimate(crf, inputs)
        before = mapped()
        crf.fit(*inputs)
        out["growth"] = mapped() - before
    elif mode == "smallest":
        # The smallest room the fit accepts (its estimate, rounded up to the next MiB), then the
        # fit and the decoding under it.
        crf = forest(trees, depth)
        inputs = crf.encode_encrypt_input(x, y)
        out["estimate"] = estimate(crf, inputs)
        limit(int(out["estimate"]) + 1)
        crf.fit(*inputs)
        crf.decrypt_decode().predict_proba(x)
    elif mode == "attempt":
        # The room fixed before the inputs are encrypted, then the whole training and decoding.
        limit(int(sys.argv[4]))
        crf = forest(trees, depth)
        crf.fit(*crf.encode_encrypt_input(x, y))
        crf.decrypt_decode().predict_proba(x)
    else:
        # The room fixed before the inputs are encrypted; a refusal's advice applied once.
        limit(int(sys.argv[4]))
        try:
            crf = forest(trees, depth)
            crf.fit(*crf.encode_encrypt_input(x, y))
            raise SystemExit("no refusal to take advice from")
        except MemoryError as e:
            out["refusal"] = str(e)
            advice = re.search(r"Train at most (\d+) trees? of depth (\d+)", str(e))
            out["advice"] = [int(advice.group(1)), int(advice.group(2))]
        crf = None
        crf = forest(*out["advice"])
        crf.fit(*crf.encode_encrypt_input(x, y))
        crf.decrypt_decode().predict_proba(x)
    out["status"] = "completed"
except Exception as e:
    out["status"] = type(e).__name__ + ": " + str(e)
print(json.dumps(out), flush=True)
"""


def run_child(code, threads, *args):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env,
                           timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    return json.loads(child.stdout.strip().splitlines()[-1])


# The estimate follows what the fit maps as the trees deepen: counters of 8 KiB with what holds
# them, among the temporaries that each leaf frees (at depth 11 the fit mapped 97 MiB, three times
# its 33 MiB estimate, where freed blocks were left as holes too small for the next request).
@SEAL
@pytest.mark.parametrize("depth", [6, 8, 10, 11])
def test_forest_estimate_follows_what_its_fit_maps(depth):
    out = run_child(FOREST_CHILD, 1, "growth", 1, depth)
    assert out["status"] == "completed", out
    assert 0.74 * out["growth"] <= out["estimate"] <= 1.6 * out["growth"] + 2, out


# At the smallest room the forest's check accepts, the fit and the decoding run to their end, with
# one thread (a tree at a time) and with three (trees side by side, each in its own arena).
@SEAL
@pytest.mark.parametrize("threads, trees, depth", [(1, 1, 11), (1, 1, 9), (1, 4, 8), (3, 3, 10)])
def test_forest_fit_completes_at_the_smallest_room_it_accepts(threads, trees, depth):
    out = run_child(FOREST_CHILD, threads, "smallest", trees, depth)
    assert out["status"] == "completed", out


# The advice of a refusal (the most trees of the depth that fit), applied once in the same process
# under the same limit, completes.
@SEAL
@pytest.mark.parametrize("threads, trees, depth, room", [(1, 400, 8, 60), (3, 400, 8, 300)])
def test_forest_advice_applied_once_completes(threads, trees, depth, room):
    out = run_child(FOREST_CHILD, threads, "advice", trees, depth, room)
    assert out["status"] == "completed", out
    assert 1 <= out["advice"][0] < trees, out


# Where encode_encrypt_input accepts, the fit that follows at the same limit is accepted and completes:
# the encoder's check counts, besides the encrypted samples, the work buffers that its further
# threads keep once they have encrypted (three polynomials each, 3 MiB at 16384 slots and depth 2).
# They were left out, and the fit was refused after the data was encrypted, from the smallest room
# the encoder accepted to 4 MiB above it.
@SEAL
def test_forest_fit_is_accepted_where_its_encryption_was():
    outcomes = {}

    def status(room):
        if room not in outcomes:
            outcomes[room] = run_child(FOREST_CHILD, 3, "attempt", 1, 2, room, 16384)["status"]
        return outcomes[room]

    low, high = 100, 600
    assert status(high) == "completed", outcomes
    while high - low > 1:
        middle = (low + high) // 2
        if status(middle).startswith("MemoryError: Can't encrypt the training data"):
            low = middle
        else:
            high = middle
    # Above the smallest room accepted, each room either completes or is refused by the encoder: whether
    # an OpenMP thread has mapped its 64 MiB arena before the check differs from run to run (a loaded
    # machine starts them later), and the encoder counts the arena a thread still has to map.
    for room in range(high, high + 6):
        refused = status(room).startswith("MemoryError: Can't encrypt the training data")
        assert status(room) == "completed" or refused, (room, outcomes)


# The advice of a refusal, then the advised thread count and forest (each part the refusal names).
ADVICE = re.compile(r"MiB (?:are mapped|are needed by .*?\)(?:, which leaves too little for them all to start)?|are in use)?"
                    r"\)\. (?:Run with at most (?P<threads>\d+) "
                    r"threads? \(OMP_NUM_THREADS=\d+\)(?:, or give the process more memory\.|(?: and train at most "
                    r"(?P<trees>\d+) trees? of depth (?P<depth>\d+)))|Train at most (?P<trees2>\d+) trees? of depth "
                    r"(?P<depth2>\d+)|(?P<none>Even one tree of depth 1 does not fit))")


def advice_of(refusal):
    found = ADVICE.search(refusal)
    assert found, refusal
    trees = found.group("trees") or found.group("trees2")
    depth = found.group("depth") or found.group("depth2")
    return (found.group(0).split("). ", 1)[1], found.group("threads") and int(found.group("threads")),
            trees and int(trees), depth and int(depth), found.group("none") is not None)


# Under rooms from less than the run's threads take (their stacks, arenas and working sets) to more,
# a forest of 400 trees of depth 8 is refused with MemoryError; its advice applied once (the thread
# count, the forest, or both, as named) completes, or is refused with other advice. Where the
# threads alone take the room, the advice names the thread count first, not only fewer trees.
@SEAL
@pytest.mark.parametrize("threads", [3, 5, 8])
@pytest.mark.parametrize("room", [20, 60, 150, 300])
def test_forest_advice_applied_once_works_at_every_room_and_thread_count(threads, room):
    out = run_child(FOREST_CHILD, threads, "attempt", 400, 8, room)
    assert out["status"].startswith("MemoryError: Can't encrypt the training data: training 400 trees"), out
    again = apply_advice_once(out, threads, 400, 8, room)
    if again is not None and again["status"] != "completed":
        assert again["status"].startswith("MemoryError: "), again
        assert advice_of(again["status"])[0] != advice_of(out["status"])[0], (out, again)


def apply_advice_once(out, threads, trees_asked, depth_asked, room):
    """Runs the forest and thread count that the refusal out advises, in a new process under the same
    room; None where the refusal finds that nothing fits."""
    text, fewer, trees, depth, nothing = advice_of(out["status"])
    if "more than the 0 MiB of address space" in out["status"]:
        assert fewer is not None or nothing, out
    if nothing:
        assert "give the process more memory" in text, out
        return None
    assert fewer is None or 1 <= fewer < threads, out
    assert trees is None or 1 <= trees < trees_asked, out
    return run_child(FOREST_CHILD, fewer or threads, "attempt", trees or trees_asked, depth or depth_asked, room)


# Where a second thread has no room to make its allocator arena (twice the arena's 64 MiB at once)
# or the run's threads have no room to start, the refusal's advice, applied once in a new process
# under the same room, completes: it is neither refused by the check that starts the threads nor
# runs out of memory in the fit.
@SEAL
@pytest.mark.parametrize("threads, trees, depth, room", [(2, 60, 8, 80), (2, 60, 8, 100), (2, 60, 8, 135),
                                                         (2, 1000, 10, 100), (5, 60, 8, 300)])
def test_forest_advice_applied_once_completes_where_threads_lack_room(threads, trees, depth, room):
    out = run_child(FOREST_CHILD, threads, "attempt", trees, depth, room)
    assert out["status"].startswith("MemoryError: Can't encrypt the training data: training %d trees" % trees), out
    again = apply_advice_once(out, threads, trees, depth, room)
    assert again is not None and again["status"] == "completed", (out, again)



# The main thread runs a parallel loop before the limit; then, under the limit, a Python worker
# thread (a thread-pool executor's, a web server's) runs it for each room in turn, up to the first
# that completes. argv: ROOM_FROM ROOM_TO STEP. Prints one JSON line: each room's outcome.
THREAD_CHILD = r"""
import json, resource, sys, threading
import numpy as np
import pyorvane as pv

he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(64, 3, 40, 10))
x = np.random.default_rng(0).uniform(-1, 1, (64, 32))


def work():
    pv.TTEncoder(he).encode_encrypt(pv.TTShape(np.array([8, 8])), x)


work()
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
outcomes = []
for room in range(*map(int, sys.argv[1:4])):
    outcome = {"room": room}

    # The worker sets the limit once it runs: a Python thread that meets it while starting never
    # tells Thread.start(), which then waits for it for ever.
    def go():
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, ((mapped + room) << 20, hard))
        try:
            work()
            outcome["status"] = "completed"
        except MemoryError as e:
            outcome["status"] = str(e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

    worker = threading.Thread(target=go)
    worker.start()
    worker.join()
    outcomes.append(outcome)
    if outcome["status"] == "completed":
        break
print(json.dumps(outcomes), flush=True)
"""

THREAD_REFUSAL = re.compile(r"Can't start the (\d+) OpenMP threads of this run: the (\d+) still to start need "
                            r"([0-9.]+) MiB .*, more than the ([0-9.]+) MiB that ")


# A worker thread's OpenMP threads are its own (the C library keeps a pool per calling thread): they
# are checked as the main thread's are, so a room too small for them is refused (where the process
# ended, "Thread creation failed"), naming every one of them still to start, with a need above the
# room as printed; a room that fits completes.
@SEAL
@pytest.mark.parametrize("threads, rooms", [(3, (12, 300, 2)), (8, (60, 700, 3))])
def test_a_worker_threads_parallel_loop_is_refused_where_its_threads_do_not_fit(threads, rooms):
    outcomes = run_child(THREAD_CHILD, threads, *rooms)
    assert outcomes[-1]["status"] == "completed", outcomes
    assert len(outcomes) > 1, outcomes
    for outcome in outcomes[:-1]:
        found = THREAD_REFUSAL.search(outcome["status"])
        assert found, outcome
        assert [int(found.group(1)), int(found.group(2))] == [threads, threads - 1], outcome
        assert float(found.group(3)) > float(found.group(4)), outcome


# Sets LIMIT (RLIMIT_AS or RLIMIT_DATA) to what the process holds of it (FIELD of /proc/self/status)
# plus 20 MiB once the README's samples are encrypted, then fits 400 trees of depth 8; prints the
# refusal.
LIMITED_FOREST_CHILD = r"""
import resource, sys
import numpy as np
import pyorvane as pv

limit, field = getattr(resource, sys.argv[1]), sys.argv[2]
""" + README_SAMPLES + r"""
he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(256, 4, 40, 10))
crf = pv.Crf(he)
crf.set_hyper_params(400, 8, [{0, 1, 2}, {3, 4}], [{5, 6, 7, 8}], 7)
# "encode": the limit comes before the samples are encrypted, when the OpenMP threads have not started.
before = len(sys.argv) > 3 and sys.argv[3] == "encode"
inputs = None if before else crf.encode_encrypt_input(x, y)
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) << 10 for line in status if line.startswith(field))
resource.setrlimit(limit, (held + (20 << 20), resource.getrlimit(limit)[1]))
try:
    crf.fit(*(crf.encode_encrypt_input(x, y) if before else inputs))
    print("accepted")
except MemoryError as e:
    print(e)
"""


# The forest's refusal names the limit that binds in its words: under the data-segment limit it
# said "of address space this process may still map (the data-segment limit ...)", and where the
# threads still to start leave no room, that their "allocator arenas" take it, which the data
# segment does not hold.
@SEAL
@pytest.mark.parametrize("limit,field,threads,step,room,others", [
    ("RLIMIT_DATA", "VmData:", 1, "fit", "this process may still add to its data segment (the data-segment limit "
     "(ulimit -d, RLIMIT_DATA)", ["address space"]),
    ("RLIMIT_DATA", "VmData:", 3, "encode", "this process may still add to its data segment (the data-segment limit "
     "(ulimit -d, RLIMIT_DATA)", ["address space", "arenas"]),
    ("RLIMIT_AS", "VmSize:", 1, "fit", "of address space this process may still map (the address-space limit "
     "(ulimit -v, RLIMIT_AS)", ["data segment"]),
], ids=["data", "data-threads-to-start", "address-space"])
def test_forest_refusal_names_the_limit_that_binds(limit, field, threads, step, room, others):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = subprocess.run([sys.executable, "-c", LIMITED_FOREST_CHILD, limit, field, step], capture_output=True,
                           text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    refusal = child.stdout.strip()
    opening = "Can't fit: " if step == "fit" else "Can't encrypt the training data: "
    assert refusal.startswith(opening + "training 400 trees of depth 8 "), refusal
    assert re.search(r"\), more than the [0-9.]+ MiB " + re.escape(room) + " of [0-9.]+ MiB, of which [0-9.]+ MiB are ",
                     refusal), refusal
    for other in others:
        assert other not in refusal, refusal
