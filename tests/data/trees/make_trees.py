#!/usr/bin/env python3
"""Writes the decision-tree fixtures of the tree tests with Debian's python3-sklearn.

Two binary DecisionTreeClassifier trees over 6 features, fitted on 400 seeded samples whose label
depends on a few features plus noise: tree_depth3.json (max_depth 3) and tree_depth2.json
(max_depth 2), in the tree JSON the library reads ("n_features_" and "tree_" with "node_count",
"max_depth", "nodes" [left, right, feature, threshold, impurity, samples, weighted samples] and
"values" [[w0, w1]]). The tool sends x <= t left and the library sends x left iff t > x, so every
threshold is written moved one step up (nextafter towards +inf): both walks agree on every input.

samples.csv: 64 test samples (6 columns), float32-rounded like the tool's own inputs, written at
full double precision. proba_depth3.csv and proba_depth2.csv: predict_proba[:, 1] of each tree on
them, one value per line. The library's plain trees must reproduce them exactly.
Run from any directory: python3 make_trees.py (seeded; rewrites the five files).
"""
import json
import os

import numpy as np
from sklearn.tree import DecisionTreeClassifier

HERE = os.path.dirname(os.path.abspath(__file__))
NUM_FEATURES = 6


def make_data(rng, n):
    x = rng.normal(size=(n, NUM_FEATURES)) * np.array([1.0, 2.0, 0.5, 3.0, 1.0, 10.0]) + np.array(
        [0.0, 1.0, -1.0, 5.0, 0.0, 50.0])
    score = x[:, 0] + 0.5 * x[:, 1] - 2.0 * x[:, 2] + 0.1 * (x[:, 5] - 50.0) + rng.normal(scale=0.7, size=n)
    return x.astype(np.float32), (score > 0.8).astype(int)


def tree_json(clf):
    t = clf.tree_
    nodes = []
    for i in range(t.node_count):
        left, right = int(t.children_left[i]), int(t.children_right[i])
        threshold = float(t.threshold[i])
        if left != -1:
            threshold = float(np.nextafter(threshold, np.inf))
        nodes.append([left, right, int(t.feature[i]), threshold, float(t.impurity[i]),
                      int(t.n_node_samples[i]), float(t.weighted_n_node_samples[i])])
    values = [[[float(v) for v in t.value[i][0]]] for i in range(t.node_count)]
    return {"n_features_": NUM_FEATURES,
            "tree_": {"node_count": int(t.node_count), "max_depth": int(t.max_depth), "nodes": nodes,
                      "values": values}}


def write_column(path, values):
    with open(path, "w") as f:
        for v in values:
            f.write(repr(float(v)) + "\n")


def main():
    rng = np.random.default_rng(67)
    x_train, y_train = make_data(rng, 400)
    x_test, _ = make_data(rng, 64)
    with open(os.path.join(HERE, "samples.csv"), "w") as f:
        for row in x_test:
            f.write(",".join(repr(float(v)) for v in row) + "\n")
    for depth in (3, 2):
        clf = DecisionTreeClassifier(max_depth=depth, random_state=0).fit(x_train, y_train)
        with open(os.path.join(HERE, "tree_depth%d.json" % depth), "w") as f:
            json.dump(tree_json(clf), f, indent=1)
            f.write("\n")
        write_column(os.path.join(HERE, "proba_depth%d.csv" % depth), clf.predict_proba(x_test)[:, 1])


if __name__ == "__main__":
    main()
