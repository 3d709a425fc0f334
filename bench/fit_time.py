#!/usr/bin/env python3
"""Measures a logistic-regression fit's CPU time against compile's "Estimated fit CPU time": the
README's reading of the time estimates.

    PYTHONPATH=python /usr/bin/python3 bench/fit_time.py [wine|breast] [epochs] [learning rate]

The README's training block (standardised data, zero weights, all samples in one fit batch, 128-bit)
is compiled once; then three times a new model is encrypted with its training data and fit. Each fit
prints its CPU time (user and system, all threads), wall time, its ratio to the estimate and the page
faults it took: the first fit of a process touches fresh memory, the next ones reuse it. Set
OMP_NUM_THREADS=1 for one thread; the load average is printed, as other processes slow every
operation.
"""
import os
import re
import resource
import sys
import time

import pyorvane as pv
from sklearn.datasets import load_breast_cancer, load_wine
from sklearn.preprocessing import StandardScaler


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_minflt


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "wine"
    epochs = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    lr = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
    if name == "wine":
        x, y = load_wine(return_X_y=True)
        keep = y < 2
    else:
        x, y = load_breast_cancer(return_X_y=True)
        keep = y >= 0
    x, y = StandardScaler().fit_transform(x[keep]), (y[keep] == 1).astype(float).reshape(-1, 1)
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = x.shape[1]
    hp.logistic_regression_activation = pv.LRActivation.SIGMOID_POLY_3
    hp.init_random_weights = False
    hp.fit_hyper_params.learning_rate = lr
    hp.fit_hyper_params.number_of_epochs = epochs
    hp.fit_hyper_params.fit_batch_size = x.shape[0]
    plain = pv.PlainModel.create(hp, [])
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    profile = pv.HeModel.compile(plain, req)
    if profile is None:
        raise RuntimeError("no profile meets the requirements")
    estimate = float(re.search(r"Estimated fit CPU time \(s\)[^0-9]*([0-9.e-]+)", str(profile)).group(1))
    he = pv.HeModel.create_context(profile)
    for rep in range(3):
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        data = pv.EncryptedData(he)
        pv.ModelIoEncoder(model).encode_encrypt(data, [x, y])
        c0, f0 = cpu()
        w0 = time.time()
        model.fit(data)
        c1, f1 = cpu()
        w1 = time.time()
        print(f"fit {rep}: estimate {estimate:.3f} s, CPU {c1 - c0:.3f} s ({(c1 - c0) / estimate:.1f} times), "
              f"wall {w1 - w0:.3f} s, page faults {f1 - f0}", flush=True)
    print("load average", os.getloadavg())


if __name__ == "__main__":
    main()
