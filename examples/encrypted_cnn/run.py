#!/usr/bin/env python3
"""Labels Fashion-MNIST test images with an encrypted CNN and checks it against its plain twin.

    /usr/bin/python3 examples/encrypted_cnn/run.py [--images N] [--deep-only]

It runs from any working folder, and so does a copy of this folder anywhere: its files sit beside
it and the library finds its own resources (scripts/setup.sh makes pyorvane importable).

1. cnn.onnx on a 128-bit "SEAL_CKKS" context: the profile for one image at a time (latency, the
   weights encrypted too), then the profile without a fixed batch size that costs least CPU per
   image (throughput, the setting of the published batch benchmarks: the server holds the weights
   in the clear, only the images are encrypted); every test image is encrypted, labelled
   encrypted and decrypted. Prints plain and encrypted accuracy, the
   labels that differ from plain (0 expected), the largest logit difference, the profiles,
   latency, throughput and peak memory.
2. deep_cnn.onnx: no 128-bit "SEAL_CKKS" context is deep enough (compile returns None and prints
   why); on the bootstrappable mockup with automatic bootstrapping it labels the images as the
   plain network does, and the run reports its bootstraps. --deep-only runs this step alone.

The files come from make_model.py. Timings are wall-clock, on all the threads OpenMP gives.
"""
import argparse
import json
import pathlib
import re
import resource
import sys
import time

import numpy as np

import pyorvane as pv

HERE = pathlib.Path(__file__).resolve().parent
# The bootstrappable mockup of the deep network: depth, and the lowest chain index before a bootstrap.
DEEP_DEPTH = 16
DEEP_MIN_CHAIN_INDEX = 2
# Slot count of the insecure ring whose profile of cnn.onnx lends the deep network its mode and
# tile layout (no "SEAL_CKKS" chain is deep enough to price the deep network itself).
DEEP_LAYOUT_SLOTS = 4096


def run_threads():
    """The threads OpenMP gives this run: OMP_NUM_THREADS (its first figure) where set, else the cores
    this process may run on."""
    import os
    given = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if given.isdigit() and int(given) > 0:
        return int(given)
    return len(os.sched_getaffinity(0))


def needs(threads):
    """What the run needs, said before its first step. The figures were measured on 8 threads; each
    thread holds work buffers of its own, so they are no figure of a run on other threads."""
    this_run = (f"this run uses {threads} thread{'s' if threads != 1 else ''}: its figures differ, and the run-memory "
                f"estimates printed with the latency and throughput profiles below are this run's" if threads != 8 else "this run uses 8 threads too")
    return ("Memory: each step's context, keys and models are freed before the next, and compile bounds each step by "
            "what this process may use (the machine's or the container's available memory, or a ulimit -v or -d). "
            "Measured on 8 threads (each thread holds work buffers of its own: fewer take less, so a larger batch can "
            f"fit the same limit; {this_run}), the latency step's run is estimated "
            "at 1105 MiB (1073 MiB resident at its peak); the throughput step takes the "
            "largest batch whose run fits: 8192 images (estimated 4918 MiB, 3940 MiB of it mapped; 4522 MiB resident "
            "at its peak) with the room for it, which a 6 GiB limit leaves, fewer with less room; the deep network's "
            "step needs room for the profile that lends it its layout (1617 MiB estimated for the best layout, less "
            "for a slower one; its own run stays under 230 MiB resident). On 8 threads the whole run fits a 6 GiB "
            "limit. Where a step does not fit, it stops and says why; run.py --deep-only runs the deep network alone.")


def load_images(n):
    """The first n test images as the networks take them ([n, 1, 28, 28] in [0, 1]), their labels
    and the torch logits of both networks."""
    with np.load(HERE / "test_data.npz") as d:
        x = d["images"][:n].astype(np.float64).reshape(-1, 1, 28, 28) / 255
        return x, d["labels"][:n], d["logits"][:n], d["deep_logits"][:n]


def plain_network(name):
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [str(HERE / name)])


def seal_requirements(batch_size=None, security=128, slots=None, model_encrypted=True):
    """Requirements on "SEAL_CKKS": a fixed batch size, or none and the least CPU per sample."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if security == 0:
        req.set_not_secure()
    else:
        req.set_security_level(security)
    if slots is not None:
        req.set_fixed_num_slots(slots)
    req.set_model_encrypted(model_encrypted)
    if batch_size is None:
        # Compile keeps the whole run (context and keys, model, the ciphertexts alive at once while
        # predicting, the threads' buffers and the blocks kept for reuse) within what this process
        # may use: the machine's or the container's memory, or a ulimit.
        req.set_no_fixed_batch_size()
        req.set_optimization_target(pv.OptimizationTarget.SERVER_SIDE_CPU_PER_SAMPLE)
    else:
        req.optimize_for_batch_size(batch_size)
    return req


def run_memory_mib(profile):
    """Compile's estimate of all that the profile's run holds at once, in MiB."""
    found = re.search(r"^Estimated run memory: ([0-9.]+) MiB", str(profile), re.MULTILINE)
    return float(found.group(1)) if found else float("nan")


def held_memory():
    """What this process maps, keeps resident and takes as data now, under which limits, in MiB."""
    status = dict(line.split(":", 1) for line in pathlib.Path("/proc/self/status").read_text().splitlines()
                  if ":" in line)
    mib = {k: int(status[k].split()[0]) // 1024 for k in ("VmSize", "VmData", "VmRSS")}
    under = {}
    for key, which in (("as", resource.RLIMIT_AS), ("data", resource.RLIMIT_DATA)):
        limit = resource.getrlimit(which)[0]
        under[key] = "" if limit == resource.RLIM_INFINITY else f" under its limit of {limit >> 20} MiB"
    return (f"this process maps {mib['VmSize']} MiB{under['as']}, {mib['VmData']} MiB of it data{under['data']}, "
            f"{mib['VmRSS']} MiB resident")


def describe(profile):
    """One line: mode, slots, tile layout, depth and batch size of a profile."""
    doc = json.loads(profile.to_string())
    conf = doc["he_conf_req"]
    layout = doc["tile_layout"]
    tiles = " x ".join(layout[f"t{i + 1}"] for i in range(int(layout["num_dims"])))
    return (f"mode {doc['mode_name']}, {conf['num_slots']} slots, tiles [{tiles}], depth "
            f"{conf['multiplication_depth']}, batch {doc['optimal_batch_size']}, security {conf['security_level']}, "
            f"weights {'encrypted' if profile.get_is_model_encrypted() else 'plain'}")


def bootstrappable_mockup_profile(profile, depth=DEEP_DEPTH, min_chain_index=DEEP_MIN_CHAIN_INDEX):
    """The profile's mode and tile layout on a bootstrappable mockup with automatic bootstrapping,
    written as its JSON text: compile prices bootstrappable candidates only for contexts that
    report bootstrapping costs, which neither "SEAL_CKKS" nor the mockup does."""
    doc = json.loads(profile.to_string())
    doc["context_name"] = "Mockup_Mockup"
    doc["he_conf_req"].update(security_level="0", multiplication_depth=str(depth), bootstrappable="true",
                              automatic_bootstrapping="true", bootstrap_config={"exists": "true"})
    doc["bootstrap_config"] = {"target_chain_index": str(depth), "min_chain_index_for_bootstrapping":
                               str(min_chain_index)}
    doc["base_chain_index"] = str(depth)
    res = pv.HeProfile()
    res.from_string(json.dumps(doc))
    return res


class EncryptedNetwork:
    """A network encrypted under a profile on its own context, with the client's encoder."""

    def __init__(self, plain, profile):
        self.he = pv.HeModel.create_context(profile)
        self.model = plain.get_empty_he_model(self.he)
        if profile.get_is_model_encrypted():
            self.model.encode_encrypt(plain, profile)
        else:
            self.model.encode(plain, profile)
        self.encoder = pv.ModelIoEncoder(self.model)
        self.batch = max(1, profile.get_optimal_batch_size())
        self.seconds = {"encrypt": 0.0, "predict": 0.0, "decrypt": 0.0}

    def predict(self, x):
        """Encrypts x in batches of the profile's size, predicts and decrypts; returns the logits."""
        out = []
        for start in range(0, x.shape[0], self.batch):
            t0 = time.perf_counter()
            inputs = pv.EncryptedData(self.he)
            self.encoder.encode_encrypt(inputs, [x[start:start + self.batch]])
            t1 = time.perf_counter()
            res = pv.EncryptedData(self.he)
            self.model.predict(res, inputs)
            t2 = time.perf_counter()
            logits = self.encoder.decrypt_decode_output(res)
            t3 = time.perf_counter()
            out.append(logits.reshape(-1, 10))
            for key, dt in (("encrypt", t1 - t0), ("predict", t2 - t1), ("decrypt", t3 - t2)):
                self.seconds[key] += dt
        return np.concatenate(out)[:x.shape[0]]

    def shares(self):
        total = sum(self.seconds.values())
        return total, ", ".join(f"{k} {100 * v / total:.0f}%" for k, v in self.seconds.items())


def compare(name, plain_logits, enc_logits, labels):
    diff = int(np.sum(plain_logits.argmax(1) != enc_logits.argmax(1)))
    print(f"{name}: plain accuracy {np.mean(plain_logits.argmax(1) == labels):.3f}, encrypted accuracy "
          f"{np.mean(enc_logits.argmax(1) == labels):.3f}, differing labels {diff}, largest logit difference "
          f"{np.abs(plain_logits - enc_logits).max():.3g}")
    return diff


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_cnn(x, labels, torch_logits, latency_images):
    plain = plain_network("cnn.onnx")
    (plain_logits,) = plain.predict([x])
    print(f"cnn.onnx: plain logits against torch: largest difference {np.abs(plain_logits - torch_logits).max():.3g}")

    profile = pv.HeModel.compile(plain, seal_requirements(batch_size=1))
    if profile is None:
        raise SystemExit("cnn.onnx: no 128-bit SEAL_CKKS profile for one image (compile printed why above)")
    print("latency profile:", describe(profile), f"(run memory estimated at {run_memory_mib(profile):.0f} MiB)")
    net = EncryptedNetwork(plain, profile)
    net.predict(x[:1])  # warm-up
    net.seconds = dict.fromkeys(net.seconds, 0.0)
    net.predict(x[:latency_images])
    total, shares = net.shares()
    print(f"latency: {total / latency_images:.3f} s per image ({shares}), over {latency_images} images")

    del net  # the latency model's context, keys and encrypted weights, before the next step
    profile = pv.HeModel.compile(plain, seal_requirements(model_encrypted=False))
    if profile is None:
        raise SystemExit("cnn.onnx: no 128-bit SEAL_CKKS profile without a fixed batch size (compile printed why "
                         "above)")
    print("throughput profile:", describe(profile), f"(run memory estimated at {run_memory_mib(profile):.0f} MiB)")
    net = EncryptedNetwork(plain, profile)
    enc_logits = net.predict(x)
    total, shares = net.shares()
    batches = -(-x.shape[0] // net.batch)
    print(f"throughput: {x.shape[0] / total:.1f} images/s ({x.shape[0]} images in {total:.1f} s; {shares}); "
          f"full batches of {net.batch} images: {batches * net.batch / total:.1f} images/s")
    return compare("cnn.onnx", plain_logits, enc_logits, labels)


def bootstraps(stats):
    found = re.search(r"^bootstrap\s*:\s*(\d+)", stats, re.MULTILINE)
    return int(found.group(1)) if found else 0


def layout_refusal(shallow, batch, alone):
    """Why no insecure profile of cnn.onnx lends the deep network its layout: compile refuses it only for
    memory, so this says what the profile needs, what the process holds and the fix."""
    req = seal_requirements(batch_size=batch, security=0, slots=DEEP_LAYOUT_SLOTS)
    req.set_max_inference_memory(1 << 50)  # no bound: only to learn what the refused profile needs
    unbounded = pv.HeModel.compile(shallow, req)
    if unbounded is None:
        return (f"cnn.onnx: no profile on the insecure ring of {DEEP_LAYOUT_SLOTS} slots to lend the deep network "
                "its layout (compile printed why above)")
    return (f"deep_cnn.onnx: not run: the insecure profile of cnn.onnx that lends it its layout needs an estimated "
            f"{run_memory_mib(unbounded):.0f} MiB of run memory with its best layout, and no layout fits in what this "
            "process may use now "
            f"({held_memory()}). Give the process more room (a higher ulimit -v or -d, more free memory)"
            + ("." if alone else ", or run the deep network on its own after the others: run.py --deep-only."))


def run_deep(x, labels, alone=False):
    plain = plain_network("deep_cnn.onnx")
    (plain_logits,) = plain.predict([x])
    print("deep_cnn.onnx: compiling for a 128-bit SEAL_CKKS context")
    if pv.HeModel.compile(plain, seal_requirements(batch_size=x.shape[0])) is not None:
        raise SystemExit("deep_cnn.onnx: a 128-bit SEAL_CKKS profile was found; the network is meant to be deeper")
    print("deep_cnn.onnx: no 128-bit SEAL_CKKS profile (too deep); running on the bootstrappable mockup")
    shallow = plain_network("cnn.onnx")
    found = pv.HeModel.compile(shallow, seal_requirements(batch_size=x.shape[0], security=0, slots=DEEP_LAYOUT_SLOTS))
    if found is None:
        raise SystemExit(layout_refusal(shallow, x.shape[0], alone))
    profile = bootstrappable_mockup_profile(found)
    print("mockup profile:", describe(profile), "with automatic bootstrapping")
    net = EncryptedNetwork(plain, profile)
    net.he.start_operation_count_track()
    enc_logits = net.predict(x)
    total, _ = net.shares()
    print(f"deep_cnn.onnx: {bootstraps(net.he.get_stats_and_clear())} bootstraps, simulated in {total:.1f} s")
    return compare("deep_cnn.onnx", plain_logits, enc_logits, labels)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=1000, help="test images to label (at most 1000)")
    parser.add_argument("--latency-images", type=int, default=3, help="single images timed for the latency")
    parser.add_argument("--deep-images", type=int, default=8, help="test images of the deep network")
    parser.add_argument("--deep-only", action="store_true", help="run the deep network alone (step 2)")
    args = parser.parse_args()

    # Line by line, so that the script's lines and the library's (compile's reasons) keep their order in a file.
    sys.stdout.reconfigure(line_buffering=True)
    print(needs(run_threads()))
    differing = 0
    if not args.deep_only:
        x, labels, logits, _ = load_images(args.images)
        differing = run_cnn(x, labels, logits, args.latency_images)  # its networks and contexts end with it
    x, labels, _, _ = load_images(args.deep_images)
    differing += run_deep(x, labels, args.deep_only)
    print(f"peak RSS: {peak_rss_mib():.0f} MiB")
    if differing:
        raise SystemExit(f"{differing} labels differ from the plain networks'")


if __name__ == "__main__":
    main()
