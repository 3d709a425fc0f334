#!/usr/bin/env python3
"""Fails when a source file includes a header of an area to its right.

The areas form one chain; a file may include headers of its own area and of
the areas to its left only. Peers (the backends; ai, db and er; bootstrap and
aes) may not include each other. Files directly in a parent folder (src/math/)
may include every sub-folder.

    ckks <- hebase/utils <- hebase <- hebase/{seal,mockup} <- math <- circuit <- {ai,db,er} <- bindings

Inside ai, the neural-network front end sits on the framework (ai/metadata, ai/profile,
ai/model, ...), and the list of model families above every family:

    ai <- ai/tc <- ai/nn <- ai/families

Inside math, the sub-folders form a chain of their own; each entry of CHAIN names every
sub-folder it includes directly (algorithms, bootstrap and aes reach tile and functions too):

    math/tensor <- math/tile <- math/functions <- math/algorithms <- math/{bootstrap,aes}
    math/tile <- math/multiparty (the multi-party protocols)

Inside circuit likewise (files directly in src/circuit/ reach every sub-folder):

    circuit/values <- circuit/nodes <- circuit/graph <- circuit/recording <- circuit/schedule <- circuit/schedulers
    circuit/values <- circuit/cache;  circuit/{schedule,cache} <- circuit/run;  circuit/graph <- circuit/optimizer

Tests, benchmarks and examples of an area (tests/cpp/<area>/...) follow the
rule of that area, except the test folders of TEST_OWNERS. The folders shared
by the tests (tests/cpp/common, included as "common/...", and tests/support)
have their own rule, and every test may include tests/cpp/common.
Usage: check_includes.py [file ...] (default: every file).
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The chain, lowest first: each entry names an area and the areas it may
# include besides itself. An area not named is not checked.
CHAIN = [
    ("ckks", []),
    ("hebase/utils", ["ckks"]),
    ("hebase", ["hebase/utils"]),
    ("hebase/seal", ["hebase"]),
    ("hebase/mockup", ["hebase"]),
    # Tests that run one circuit on every backend.
    ("hebase/integration", ["hebase/seal", "hebase/mockup"]),
    ("math/tensor", ["hebase/seal", "hebase/mockup"]),
    ("math/tile", ["math/tensor"]),
    ("math/functions", ["math/tile", "math/tensor"]),
    ("math/algorithms", ["math/functions", "math/tile", "math/tensor"]),
    ("math/bootstrap", ["math/algorithms", "math/functions", "math/tile", "math/tensor"]),
    ("math/aes", ["math/algorithms", "math/functions", "math/tile", "math/tensor"]),
    ("math", ["math/bootstrap", "math/aes"]),
    ("math/multiparty", ["math/tile"]),
    # The parent folder reaches the multi-party protocols as well.
    ("math", ["math", "math/multiparty"]),
    ("circuit/values", ["math"]),
    ("circuit/nodes", ["circuit/values"]),
    ("circuit/graph", ["circuit/nodes"]),
    ("circuit/recording", ["circuit/graph"]),
    ("circuit/cache", ["circuit/values"]),
    ("circuit/schedule", ["circuit/recording"]),
    ("circuit/schedulers", ["circuit/schedule"]),
    ("circuit/run", ["circuit/schedule", "circuit/cache"]),
    ("circuit/optimizer", ["circuit/graph"]),
    ("circuit", ["circuit/schedulers", "circuit/run", "circuit/optimizer"]),
    ("ai", ["circuit"]),
    # The neural-network front end on top of the AI framework: the tensor circuit, then the
    # readers and layers.
    ("ai/tc", ["ai"]),
    ("ai/nn", ["ai/tc"]),
    # The list of model families: the plain-model factory's prototypes, every family included.
    ("ai/families", ["ai/nn"]),
    ("db", ["circuit"]),
    ("er", ["circuit"]),
    ("bindings", ["ai/families", "db", "er"]),
]


# Folders shared by the tests, under tests/cpp/ or tests/, with what they may include.
TEST_SHARED = [
    ("common", ["hebase/utils"]),
    ("support", ["hebase/seal"]),
    # The bootstrappable pricing context of the profile-search tests builds on the mockup backend.
    ("support", ["support", "hebase/mockup"]),
]

# Test folders that follow the rule of another area: the optimiser's tests replay what the
# passes produce through the runner.
TEST_OWNERS = {"circuit/optimizer": "circuit"}


def _closure():
    reach = {}
    for area, below in CHAIN + TEST_SHARED:
        allowed = {area}
        for b in below:
            allowed |= reach[b]
        reach[area] = allowed
    return reach


REACH = _closure()
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def area_of(path):
    """Returns the area of a path relative to src/ or tests/cpp/ (longest prefix), or None."""
    best = None
    for name, _ in CHAIN + TEST_SHARED:
        if path.startswith(name + "/") and (best is None or len(name) > len(best)):
            best = name
    return best


def owner_area(rel):
    """Returns the area whose rule a file follows, and whether it is a test."""
    parts = rel.parts
    if parts[0] == "src":
        return area_of("/".join(parts[1:])), False
    if parts[:2] == ("tests", "cpp"):
        area = area_of("/".join(parts[2:]))
        return TEST_OWNERS.get(area, area), area != "common"
    if parts[:2] == ("tests", "support"):
        return "support", False
    return None, False


def check(files):
    errors = []
    for f in files:
        rel = f.resolve().relative_to(ROOT)
        src_area, is_test = owner_area(rel)
        if src_area is None:
            continue
        allowed = REACH[src_area] | ({"common"} if is_test else set())
        for lineno, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            dst_area = area_of(m.group(1))
            if dst_area is not None and dst_area not in allowed:
                errors.append(f"{rel}:{lineno}: {src_area} may not include {m.group(1)} (area {dst_area})")
    return errors


def main(argv):
    if argv:
        files = [pathlib.Path(a) for a in argv]
    else:
        files = [
            p for d in ("src", "tests/cpp", "tests/support") for p in (ROOT / d).rglob("*") if p.suffix in (".h", ".cpp")
        ]
    errors = check(files)
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} include(s) break the area chain")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
