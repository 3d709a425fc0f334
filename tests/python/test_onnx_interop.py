"""pyorvane next to the onnx module: both import in either order and onnx keeps working.

The library reads ONNX with classes of its own (a private package, hidden symbols), so the
onnx module's classes and protobuf registrations are never disturbed.
"""
import os
import subprocess
import sys

import pytest

FIXTURE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "nn", "cnn.onnx")

SCRIPT = """
import {first}
import {second}
import numpy
import onnx
from onnx import TensorProto, helper, numpy_helper
import pyorvane

model = onnx.load({path!r})
onnx.checker.check_model(model)
node = helper.make_node("Add", ["x", "c"], ["y"])
graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.DOUBLE, [1, 2])],
                          [helper.make_tensor_value_info("y", TensorProto.DOUBLE, [1, 2])],
                          [numpy_helper.from_array(numpy.array([1.0, 2.0]), "c")])
built = helper.make_model(graph)
onnx.checker.check_model(built)
again = onnx.load_from_string(built.SerializeToString())
print(len(model.graph.node), [n.op_type for n in again.graph.node], pyorvane.VERSION)
"""


@pytest.mark.parametrize("first,second", [("onnx", "pyorvane"), ("pyorvane", "onnx")])
def test_onnx_and_pyorvane_in_either_order(first, second):
    script = SCRIPT.format(first=first, second=second, path=os.path.abspath(FIXTURE))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "7 ['Add'] 1.5.4.0"
