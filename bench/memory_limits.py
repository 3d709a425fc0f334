#!/usr/bin/env python3
"""Measures how close compile's and set_metadata's refusals come to the tightest address-space (or
data) limit under which the run completes, and that no accepted run fails under it.

    PYTHONPATH=python /usr/bin/python3 bench/memory_limits.py [--insecure] [--threads 1 3 8]
        [--cases xgboost xgboost_4096 lr_fit statistics linreg onnx kmeans kmeans_iris kmeans_iris_512 lr_cancer
        lr_cancer_512 lr_cancer_8192 dtree linear_fit aml_fit cnn cancer_fit] [--limit as|data] [--step 2]
        [--compile-search] [--predict-alone] [--low 0] [--high 256] [--run-low 0.5] [--repeat 3] [--accepted-runs 1]
        [--above 0 50 ...]

Each point runs in a child process with OMP_NUM_THREADS set: the child prepares its case (the
plain model, or the encrypted table), limits its own address space (RLIMIT_AS; with --limit data its
data segment, RLIMIT_DATA) to what it has mapped (or holds in its data segment) plus a room, and
then either
- "accept": compiles (or sets the statistics' metadata) under the limit and, when accepted, runs the
  whole flow (context, encrypted model, encrypted inputs, predict or fit, decryption); or
- "run": compiles under a given compile room (the smallest that accepts), then lowers the limit to
  the room and runs the whole flow; or
- "predict": the same, but lowers the limit to the room only as the prediction (or fit) starts, the
  context, the model and the inputs made under the compile room,
and prints one JSON line: "refused" (by compile, set_metadata, or the encoder for batches beyond
those compile priced that do not fit), "completed" or "failed" with the error and the step of the
flow it failed in ("create_context", "encode_encrypt", "predict", ...); a child killed by a
signal or ended by the C library (an abort, "libgomp: Thread creation failed") counts as failed.

For each case and thread count the table gives the estimate, the smallest room at which compile
accepts and the run completes, and the smallest room at which the run of that same profile
(compiled under the first room) completes in each of --repeat tries (whether an OpenMP thread gets
its allocator arena, and so its 64 MiB of address space, differs from run to run); their ratio is
the refusal margin; --accepted-runs runs the whole flow that many times at the smallest accepted room
(each compiled there), and the table counts those that complete. A --step below 1 searches rooms to
the hundredth of a MiB (0.25: to a quarter). Then every room from
the estimate to 300 MiB above it, in steps of 50 (--above): each must be refused or complete. A case
that completes at no room up to MAX_ROOM is reported as failed. The limits bound address space, not
resident memory: other processes on the machine do not change the figures.

For runs too long to search by running them (cnn, the throughput step of examples/encrypted_cnn on its
1000 test images in one batch of 8192), --compile-search finds the smallest room compile accepts by
compiling alone (mode "compile", which prints "accepted" without running), runs the whole flow there
once, and searches the tightest room from --run-low times it.

The encoder refuses the batches where the estimate does not fit what is left, so the tightest room of
"run" is often the encoder's edge rather than the run's need. --predict-alone searches besides (mode
"predict", --repeat tries a point) the tightest room in which the prediction (or fit) itself completes
after the encoder accepted under the smallest accepted room, and gives it a column with its ratio: the
margin the estimate leaves the run's own step (its products growing in place, the threads' arenas).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
XGBOOST = ROOT / "tests" / "fixtures" / "classical" / "xgboost"

# CHILD runs one point: argv case, mode, room MiB, insecure (0/1). It prints one JSON line.
CHILD = r"""
import json, pathlib, re, resource, sys
import numpy as np
import pyorvane as pv

case, mode, room, insecure = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4] == "1"
xgboost_dir, compile_room = sys.argv[5], float(sys.argv[6])
# The limit, and the figure of /proc/self/status it bounds.
limit, field = {"as": (resource.RLIMIT_AS, "VmSize:"), "data": (resource.RLIMIT_DATA, "VmData:")}[sys.argv[7]]


# The step of the flow the child is in: a failure names it, so that a run that fails before the encoder
# checks its batches (under a room below what compile's threads already mapped) tells apart from one that
# fails after the encoder accepted it.
step = "prepare"


def at(name):
    global step
    step = name
    # In "predict" mode the limit comes down to the room only as the prediction (the fit, the statistics'
    # computation) starts: the encoder's check of the batches and the encryption ran under the compile room.
    if mode == "predict" and name in ("predict", "fit", "compute"):
        resource.setrlimit(limit, (base + int(room * 2**20), resource.getrlimit(limit)[1]))


def mapped_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field))


def requirements():
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if insecure:
        req.set_not_secure()
    return req


def estimate_of(profile):
    # The address space the run maps at once: what the address-space and data limits bound.
    found = re.search(r"Estimated run memory: ([0-9.]+) MiB(?: \(([0-9.]+) MiB of address space\))?", str(profile))
    return float(found.group(2) or found.group(1)) if found else None


class Model:
    # A model case: compile, then the whole run of the profile.
    def compile(self):
        return pv.HeModel.compile(self.plain, self.req)

    # Whether the run encrypts the model (else it encodes it in the clear).
    encrypts_model = True

    def encrypt(self, profile):
        # The context, the model and the encrypted inputs of a run of the profile.
        at("create_context")
        he = pv.HeModel.create_context(profile)
        model = self.plain.get_empty_he_model(he)
        if self.encrypts_model:
            at("encrypt the model")
            model.encode_encrypt(self.plain, profile)
        else:
            at("encode the model")
            model.encode(self.plain, profile)
        at("encode_encrypt")
        encoder = pv.ModelIoEncoder(model)
        data = pv.EncryptedData(he)
        encoder.encode_encrypt(data, self.inputs)
        return he, model, encoder, data

    def run(self, profile):
        he, model, encoder, data = self.encrypt(profile)
        if self.fit:
            at("fit")
            model.fit(data)
            at("decrypt")
            model.decrypt_decode()
        else:
            at("predict")
            res = pv.EncryptedData(he)
            model.predict(res, data)
            at("decrypt")
            encoder.decrypt_decode_output(res)


class XGBoost(Model):
    fit = False

    def __init__(self):
        hp = pv.PlainModelHyperParams()
        hp.store_thresholds = True
        self.plain = pv.PlainModel.create(hp, [xgboost_dir + "/binary.json"])
        self.inputs = [np.loadtxt(xgboost_dir + "/samples.csv", delimiter=",", ndmin=2)]
        self.req = requirements()


class XGBoost4096(XGBoost):
    # The XGBoost fixture on a ring fixed at 4096 slots, the smallest whose polynomials are all the
    # engine's pool's.
    def __init__(self):
        super().__init__()
        self.req.set_fixed_num_slots(4096)


class LogisticFit(Model):
    # Wine's first two classes (130 rows, 13 features), standardised; one epoch over all samples.
    fit = True

    def __init__(self):
        self.fitting("lr_fit", learning_rate=0.5)

    def fitting(self, name, learning_rate, number_of_epochs=None, **settings):
        # The plain model fitted on the prepared samples name_x and targets name_y in one batch, with
        # the fit's rate and epochs and the model's further settings.
        x, y = prepared(name + "_x"), prepared(name + "_y")
        hp = pv.PlainModelHyperParams()
        hp.trainable = True
        hp.number_of_features = x.shape[1]
        for key, value in settings.items():
            setattr(hp, key, value)
        hp.fit_hyper_params.fit_batch_size = x.shape[0]
        hp.fit_hyper_params.learning_rate = learning_rate
        if number_of_epochs is not None:
            hp.fit_hyper_params.number_of_epochs = number_of_epochs
        self.plain = pv.PlainModel.create(hp, [])
        self.inputs = [x, y]
        self.req = requirements()


class CancerFit(LogisticFit):
    # The README's training table's breast-cancer fit: 569 rows of 30 features, standardised, zero
    # weights, the degree-3 sigmoid, one epoch at 0.1 over all samples.
    fit = True

    def __init__(self):
        self.fitting("cancer_fit", learning_rate=0.1, number_of_epochs=1,
                     logistic_regression_activation=pv.LRActivation.SIGMOID_POLY_3, init_random_weights=False)


def fixture(path):
    return str(pathlib.Path(xgboost_dir).parents[1] / path)


def prepared(name):
    # Samples that prepare() made with scikit-learn in the parent, in this child's folder.
    return np.load(name + ".npy")


class LinearRegression(Model):
    # 16 samples of 5 features with no batch size asked: the profile's batch is one sample, so the
    # run holds 16 batches of inputs and outputs where compile priced one.
    fit = False

    def __init__(self):
        self.plain = pv.PlainModel.create(pv.PlainModelHyperParams(),
                                          [fixture("classical/logistic_regression/linear_regression.json")])
        self.inputs = [np.random.default_rng(0).uniform(-1, 1, (16, 5))]
        self.req = requirements()


class OnnxMlp(Model):
    # The fixture network on its 4 samples, no batch size asked.
    fit = False

    def __init__(self):
        from onnx import load_tensor, numpy_helper
        self.plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [fixture("nn/flatten_mlp.onnx")])
        self.inputs = [numpy_helper.to_array(load_tensor(fixture("nn/flatten_mlp_input.pb")))]
        self.req = requirements()


class KMeans(Model):
    # The fixture centroids on its 30 samples, no batch size asked.
    fit = False

    def __init__(self):
        self.plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [fixture("classical/kmeans/centroids.csv")])
        self.inputs = [np.loadtxt(fixture("classical/kmeans/samples.csv"), delimiter=",", ndmin=2)]
        self.req = requirements()


class KMeansIris(Model):
    # The README's k-means block: iris's 150 samples, compiled for them (optimize_for_batch_size(150)),
    # which the profile's batch of 128 takes in two batches.
    fit = False

    def __init__(self):
        x = prepared("kmeans_iris_x")
        self.plain = pv.PlainModel.create(pv.PlainModelHyperParams(), ["centroids.csv"])
        self.inputs = [x]
        self.req = requirements()
        self.req.optimize_for_batch_size(len(x))


class KMeansIris512(KMeansIris):
    # The same on an insecure ring fixed at 512 slots, whose search simulates three layouts.
    def __init__(self):
        super().__init__()
        self.req.set_fixed_num_slots(512)


class LogisticCancer(Model):
    # The README's two-class logistic regression: breast cancer's 569 samples, standardised, scored
    # with no activation and compiled for them, which the profile's batch takes in more than one.
    fit = False

    def __init__(self):
        x = prepared("lr_cancer_x")
        hp = pv.PlainModelHyperParams()
        hp.logistic_regression_activation = pv.LRActivation.NONE
        self.plain = pv.PlainModel.create(hp, ["m.json"])
        self.inputs = [x]
        self.req = requirements()
        self.req.optimize_for_batch_size(len(x))


class LogisticCancer512(LogisticCancer):
    # The same on the insecure ring its search picks, fixed at 512 slots: the search simulates one
    # layout, so that most of the run's further threads simulated none (their allocator arenas grow as
    # they first encrypt).
    def __init__(self):
        super().__init__()
        self.req.set_fixed_num_slots(512)


class LogisticCancer8192(LogisticCancer):
    # The same on an insecure ring fixed at 8192 slots, whose 569 samples take two batches of 512.
    def __init__(self):
        super().__init__()
        self.req.set_fixed_num_slots(8192)


class DecisionTree(Model):
    # The depth-3 fixture tree on its 64 samples.
    fit = False

    def __init__(self):
        hp = pv.PlainModelHyperParams()
        hp.store_thresholds = True
        self.plain = pv.PlainModel.create(hp, [fixture("classical/trees/tree_depth3.json")])
        self.inputs = [np.loadtxt(fixture("classical/trees/samples.csv"), delimiter=",", ndmin=2)]
        self.req = requirements()


class LinearFit(LogisticFit):
    # A trainable linear regression fitted by gradient descent (activation none, no closed-form
    # estimator): diabetes' 442 samples of 10 features, the target standardised, two epochs of one batch.
    def __init__(self):
        self.fitting("linear_fit", learning_rate=0.5, number_of_epochs=2,
                     logistic_regression_activation=pv.LRActivation.NONE, use_linear_regression_estimator=False)


class AmlFit(Model):
    # The README's anti-money-laundering block: 50 accounts of about 3 transfers each, 3 rounds.
    fit = True

    def __init__(self):
        rng = np.random.default_rng(0)
        n = 50
        transfers = [(s, int(d), int(rng.integers(1, 1000))) for s in range(n)
                     for d in rng.choice(n, 3, replace=False) if d != s]
        np.savetxt("transfers.csv", transfers, fmt="%d", delimiter=",")
        hp = pv.PlainModelHyperParams()
        hp.trainable = True
        hp.num_accounts, hp.aml_delta, hp.aml_iterations = n, 0.35, 3
        self.plain = pv.PlainModel.create(hp, ["transfers.csv"])
        self.inputs = [rng.uniform(0, 1, n).reshape(1, n, 1)]
        self.req = requirements()

    def run(self, profile):
        # The risks stay in the model: decrypting them ends the run.
        he, model, _, data = self.encrypt(profile)
        at("fit")
        model.fit(data)
        at("decrypt")
        pv.TTEncoder(he).decrypt_decode_double(model.get_encrypted_internals().get_batch(0).get_item(0))


class Statistics:
    # The README's heat map and moments of 14 wine columns on 8192 slots at depth 4.
    def __init__(self):
        req = (pv.HeConfigRequirement.insecure(8192, 4, 40, 20) if insecure
               else pv.HeConfigRequirement(8192, 4, 40, 20))
        pf = req.public_functions
        pf.rotate = pv.RotationSetType.NO_ROTATIONS
        pf.conjugate = pv.ConjugationSupport.FALSE
        req.public_functions = pf
        self.he = pv.HeContext.create("SEAL_CKKS", req)
        self.data = pv.AnalysisData(self.he)
        self.data.encode_encrypt(pv.AnalysisDataPlain("table.csv"))
        self.calc = pv.StatisticsCalculator(self.he, {"heatmap": {}, "simpleStats": {}})

    def compile(self):
        self.calc.set_metadata(self.data.get_metadata())
        return True

    def run(self, profile):
        at("compute")
        self.calc.add_data(self.data)
        self.calc.compute().decrypt_decode()


class CnnThroughput(Model):
    # The throughput step of examples/encrypted_cnn: cnn.onnx with plain weights on the 1000 test
    # images in one batch of 8192 (compiled for that batch, so that every room prices the same profile).
    fit = False
    encrypts_model = False

    def __init__(self):
        example = pathlib.Path(xgboost_dir).parents[3] / "examples" / "encrypted_cnn"
        self.plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(example / "cnn.onnx")])
        with np.load(example / "test_data.npz") as d:
            self.inputs = [d["images"].astype(np.float64).reshape(-1, 1, 28, 28) / 255]
        self.req = requirements()
        self.req.set_model_encrypted(False)
        # Insecure, a ring of 4096 slots: the smallest whose polynomials are all the engine's pool's.
        if insecure:
            self.req.set_fixed_num_slots(4096)
        self.req.optimize_for_batch_size(4096 if insecure else 8192)


state = {"xgboost": XGBoost, "xgboost_4096": XGBoost4096, "lr_fit": LogisticFit, "statistics": Statistics, "linreg": LinearRegression,
         "onnx": OnnxMlp, "kmeans": KMeans, "kmeans_iris": KMeansIris, "lr_cancer": LogisticCancer, "lr_cancer_8192": LogisticCancer8192,
         "lr_cancer_512": LogisticCancer512, "kmeans_iris_512": KMeansIris512,
         "dtree": DecisionTree, "linear_fit": LinearFit, "aml_fit": AmlFit, "cnn": CnnThroughput,
         "cancer_fit": CancerFit}[case]()
out = {"room": room}
try:
    base = mapped_kib() << 10
    soft, hard = resource.getrlimit(limit)
    # Compile (or set the metadata) under the limit; in "run" mode under the compile room, then
    # run under the room, both above what was mapped before compiling.
    resource.setrlimit(limit, (base + int((compile_room if mode in ("run", "predict") else room) * 2**20), hard))
    at("compile")
    try:
        profile = state.compile()
    except MemoryError as e:
        if "Can't set the metadata" not in str(e):
            raise
        found = re.search(r"would take about ([0-9.]+) MiB", str(e))
        print(json.dumps(dict(out, status="refused", estimate=float(found.group(1)))), flush=True)
        sys.exit(0)
    if profile is None:
        print(json.dumps(dict(out, status="refused")), flush=True)
        sys.exit(0)
    if profile is not True:
        out["estimate"] = estimate_of(profile)
    if mode == "compile":
        print(json.dumps(dict(out, status="accepted")), flush=True)
        sys.exit(0)
    if mode != "predict":
        resource.setrlimit(limit, (base + int(room * 2**20), hard))
    try:
        state.run(profile)
    except MemoryError as e:
        # The encoder refuses, before encrypting any, batches beyond those compile priced that do
        # not fit: a refusal, not a failure.
        if "exceed what this process may still use" not in str(e):
            raise
        print(json.dumps(dict(out, status="refused", stage="encode_encrypt")), flush=True)
        sys.exit(0)
    print(json.dumps(dict(out, status="completed")), flush=True)
except Exception as e:
    print(json.dumps(dict(out, status="failed", step=step, error=type(e).__name__ + ": " + str(e)[:200])), flush=True)
"""


# The limits a child can set: their name for the table.
LIMITS = {"as": "address space (RLIMIT_AS, ulimit -v)", "data": "data segment (RLIMIT_DATA, ulimit -d)"}


def prepare(case, cwd):
    """Writes what the children of a case read from cwd and scikit-learn makes (the samples of its
    datasets, the fitted k-means centroids and classifier), once: scikit-learn's import and fits took
    each child 1.5 to 3 CPU seconds. The samples go into .npy files, which keep every double."""
    cwd = pathlib.Path(cwd)
    done = cwd / f"{case}.prepared"
    if case not in ("lr_fit", "kmeans_iris", "kmeans_iris_512", "lr_cancer", "lr_cancer_8192", "lr_cancer_512", "linear_fit", "statistics", "cancer_fit") or done.exists():
        return
    import numpy as np
    from sklearn import datasets
    from sklearn.preprocessing import StandardScaler
    if case == "lr_fit":
        # Wine's first two classes (130 rows, 13 features), standardised.
        x, y = datasets.load_wine(return_X_y=True)
        keep = y < 2
        np.save(cwd / "lr_fit_x.npy", StandardScaler().fit_transform(x[keep]) / 4)
        np.save(cwd / "lr_fit_y.npy", y[keep].astype(float).reshape(-1, 1))
    elif case in ("kmeans_iris", "kmeans_iris_512"):
        from sklearn.cluster import KMeans
        x, _ = datasets.load_iris(return_X_y=True)
        km = KMeans(n_clusters=3, n_init=10, random_state=0).fit(x)
        np.savetxt(cwd / "centroids.csv", km.cluster_centers_, delimiter=",")
        np.save(cwd / "kmeans_iris_x.npy", x)
    elif case in ("lr_cancer", "lr_cancer_8192", "lr_cancer_512"):
        from sklearn.linear_model import LogisticRegression
        x, y = datasets.load_breast_cancer(return_X_y=True)
        x = StandardScaler().fit_transform(x)
        m = LogisticRegression(max_iter=1000).fit(x, y)
        (cwd / "m.json").write_text(json.dumps({"coef_": m.coef_.tolist(), "intercept_": m.intercept_.tolist()}))
        np.save(cwd / "lr_cancer_x.npy", x)
    elif case == "cancer_fit":
        x, y = datasets.load_breast_cancer(return_X_y=True)
        np.save(cwd / "cancer_fit_x.npy", StandardScaler().fit_transform(x))
        np.save(cwd / "cancer_fit_y.npy", y.astype(float).reshape(-1, 1))
    elif case == "linear_fit":
        x, y = datasets.load_diabetes(return_X_y=True)
        np.save(cwd / "linear_fit_x.npy", x * 2)
        np.save(cwd / "linear_fit_y.npy", ((y - y.mean()) / y.std() / 4).reshape(-1, 1))
    else:
        x = datasets.load_wine().data[:, :13]
        names = ["c%d" % i for i in range(x.shape[1])]
        np.savetxt(cwd / "table.csv", x, delimiter=",", header=",".join(names), comments="")
    done.touch()


def run_point(case, mode, room, threads, insecure, cwd, compile_room=0, limit="as"):
    """Runs one child (its case prepared in cwd first); returns its JSON result, or failed with its
    exit status."""
    prepare(case, cwd)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), ORVANE_RESOURCES_DIR=str(ROOT / "resources"))
    # The children run in cwd: a relative PYTHONPATH (PYTHONPATH=python) would not find pyorvane there.
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(str(pathlib.Path(p).resolve()) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    child = subprocess.run([sys.executable, "-c", CHILD, case, mode, str(room), "1" if insecure else "0", str(XGBOOST),
                            str(compile_room), limit], capture_output=True, text=True, env=env, cwd=cwd, timeout=3600)
    lines = [line for line in child.stdout.splitlines() if line.startswith("{")]
    if child.returncode != 0 or not lines:
        tail = (child.stderr.strip().splitlines() or ["no output"])[-1]
        return {"room": room, "status": "failed", "error": f"exit {child.returncode}: {tail[:200]}"}
    return json.loads(lines[-1])


# The largest room smallest_room tries (MiB): a case that fails even there is reported, not searched.
MAX_ROOM = 16384


def smallest_room(case, mode, threads, insecure, cwd, low, high, step, seen, compile_room=0, limit="as", repeats=1,
                  done="completed"):
    """The smallest room at which the child completes (each of repeats times), searched in [low, high]:
    high doubled up to MAX_ROOM until it completes, low halved while it completes, then bisection to
    the step. Every point is kept in seen; the result is the smallest completed room among them (None
    when the child completes at no room up to MAX_ROOM)."""
    def ok(room):
        if room not in seen:
            # Whether a thread gets its allocator arena differs from run to run (the C library keeps a
            # single 64 MiB mapping when it happens to be aligned): a point completes only when each
            # of its repeats does.
            for _ in range(repeats):
                seen[room] = run_point(case, mode, room, threads, insecure, cwd, compile_room, limit)
                print(f"  {case} {mode} threads {threads} room {room}: {seen[room]}", file=sys.stderr, flush=True)
                if seen[room]["status"] != done:
                    break
        return seen[room]["status"] == done
    while not ok(high):
        if high >= MAX_ROOM:
            return None
        low, high = high, min(high * 2, MAX_ROOM)
    while low > 0 and ok(low):
        low, high = low // 2, low
    while high - low > step:
        # Whole MiB for a step of one or more, else to the hundredth.
        mid = (low + high) // 2 if step >= 1 else round((low + high) / 2, 2)
        if ok(mid):
            high = mid
        else:
            low = mid
    return min(room for room, point in seen.items() if point["status"] == done)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--insecure", action="store_true")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 3, 8])
    parser.add_argument("--cases", nargs="+", default=["xgboost", "lr_fit", "statistics"])
    parser.add_argument("--limit", choices=sorted(LIMITS), default="as",
                        help="the limit the children set: address space or data segment")
    parser.add_argument("--step", type=float, default=2, help="MiB: the resolution of the search (0.25: to a quarter)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of each point of the tightest-room search, all of which must complete")
    parser.add_argument("--above", type=int, nargs="*", default=list(range(0, 301, 50)),
                        help="MiB above the estimate at which compile and the run are tried")
    parser.add_argument("--compile-search", action="store_true",
                        help="search the smallest room compile accepts by compiling alone, then run the flow there "
                             "once (for runs too long to search by running them)")
    parser.add_argument("--run-low", type=float, default=0.5,
                        help="the share of the smallest accepted room from which the tightest room is searched")
    parser.add_argument("--accepted-runs", type=int, default=1,
                        help="runs of the whole flow at the smallest room compile accepts, each compiled there; the "
                             "table counts those that complete")
    parser.add_argument("--predict-alone", action="store_true",
                        help="also search the tightest room of the prediction (or fit) alone: the limit comes down to "
                             "it only as that step starts, compiled and encrypted under the smallest accepted room")
    parser.add_argument("--low", type=int, default=0, help="MiB: a room below the smallest one compile accepts")
    parser.add_argument("--high", type=int, default=256, help="MiB: the first room tried")
    args = parser.parse_args()
    cwd = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"memory_limits_{os.getpid()}"
    cwd.mkdir(parents=True, exist_ok=True)
    rows = []
    alone = {}
    for case in args.cases:
        for threads in args.threads:
            accepted, run = {}, {}
            # Accepted from: the smallest room under which compile accepts and the run completes.
            if args.compile_search:
                # The smallest room compile accepts, by compiling alone; then the run from it.
                compiled = {}
                accept_from = smallest_room(case, "compile", threads, args.insecure, cwd, args.low, args.high, args.step,
                                            compiled, limit=args.limit, done="accepted")
                if accept_from is not None:
                    accepted[accept_from] = dict(run_point(case, "accept", accept_from, threads, args.insecure, cwd,
                                                           limit=args.limit), estimate=compiled[accept_from]["estimate"])
                    print(f"  {case} accept threads {threads} room {accept_from}: {accepted[accept_from]}",
                          file=sys.stderr, flush=True)
                    if accepted[accept_from]["status"] == "failed":
                        rows.append((case, threads, accepted[accept_from]["estimate"], None, accept_from, 1, 1,
                                     "0 of 1"))
                        print(f"  FAILED {case} threads {threads}: {accepted[accept_from]}", flush=True)
                        continue
            else:
                accept_from = smallest_room(case, "accept", threads, args.insecure, cwd, args.low, args.high, args.step,
                                            accepted, limit=args.limit)
            if accept_from is None:
                failures = [p for p in accepted.values() if p["status"] == "failed"]
                rows.append((case, threads, None, None, None, len(accepted), len(failures), "-"))
                print(f"  FAILED {case} threads {threads}: no room up to {MAX_ROOM} MiB completes: "
                      f"{failures[-1] if failures else 'every room refused'}", flush=True)
                continue
            # The tightest room in which the run of that profile completes, compiled as at accept_from.
            tightest = smallest_room(case, "run", threads, args.insecure, cwd, int(accept_from * args.run_low),
                                     accept_from, args.step,
                                     run, accept_from, limit=args.limit, repeats=args.repeat)
            # More runs at the smallest accepted room: each compiles there again and must complete.
            at_accepted = [accepted[accept_from]]
            for _ in range(args.accepted_runs - 1):
                at_accepted.append(run_point(case, "accept", accept_from, threads, args.insecure, cwd, limit=args.limit))
                print(f"  {case} accept threads {threads} room {accept_from}: {at_accepted[-1]}", file=sys.stderr,
                      flush=True)
            completed = sum(p["status"] == "completed" for p in at_accepted)
            # The estimate of the profile accepted at accept_from (a larger room may take a larger one).
            estimate = accepted[accept_from].get("estimate") or next(
                (p.get("estimate") for p in accepted.values() if p.get("estimate")), None)
            # Every point from the estimate up, 0 to 300 MiB above it: refused or completed.
            for extra in args.above:
                room = int(estimate or 0) + extra
                if room not in accepted:
                    accepted[room] = run_point(case, "accept", room, threads, args.insecure, cwd, limit=args.limit)
                    print(f"  {case} accept threads {threads} room {room}: {accepted[room]}", file=sys.stderr,
                          flush=True)
            failures = [p for p in list(accepted.values()) + at_accepted[1:] if p["status"] == "failed"]
            rows.append((case, threads, estimate, tightest, accept_from, len(accepted), len(failures),
                         f"{completed} of {len(at_accepted)}"))
            if args.predict_alone:
                # The tightest room of the prediction (or fit) alone, the profile compiled and its inputs
                # encrypted under the smallest accepted room: what the run's own step needs, which the
                # encoder's check of the batches (it refuses where the estimate does not fit) hides from
                # the search above.
                alone[(case, threads)] = smallest_room(case, "predict", threads, args.insecure, cwd,
                                                       int(accept_from * args.run_low), accept_from, args.step, {},
                                                       accept_from, limit=args.limit, repeats=args.repeat)
            for failure in failures:
                print(f"  FAILED {case} threads {threads}: {failure}", flush=True)
    print(f"Limit: {LIMITS[args.limit]}; rooms in MiB above what the child had mapped (or in its data segment) "
          "before compiling.")
    print("| case | threads | estimate (MiB, address space) | tightest room the run completes in | smallest room compile accepts | "
          "ratio | runs completed at the accepted room | rooms tried that failed |" +
          (" tightest room of the prediction alone | ratio |" if args.predict_alone else ""))
    print("|---|---|---|---|---|---|---|---|" + ("---|---|" if args.predict_alone else ""))
    for case, threads, estimate, tightest, accept_from, points, failed, completed in rows:
        ratio = f"{accept_from / tightest:.2f}" if accept_from and tightest else "-"
        row = f"| {case} | {threads} | {estimate} | {tightest} | {accept_from} | {ratio} | {completed} | {failed} of {points} |"
        if args.predict_alone:
            room = alone.get((case, threads))
            row += f" {room if room is not None else '-'} | {f'{accept_from / room:.2f}' if accept_from and room else '-'} |"
        print(row)


if __name__ == "__main__":
    main()
