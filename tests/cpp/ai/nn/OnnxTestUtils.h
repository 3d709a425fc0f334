#pragma once

#include "ai/nn/readers/NeuralNetOnnxParser.h"
#include "ai/nn/readers/onnx/OnnxTensorDecoder.h"
#include "ai/nn/readers/onnx/onnx.pb.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "math/tensor/DoubleTensor.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns the path of a file of tests/fixtures/nn (ctest passes the repository root).
// The advice that follows the refusal of a padding with a constant other than 0.
inline const std::string ONNX_NON_ZERO_PAD_ADVICE =
    "pad(x, v) equals pad(x - v, 0) + v: pad x - v with zeros in the layer that follows (AvgPool2d(..., padding=p) or "
    "Conv2d(..., padding=p)) and add v's share to its output (v for AvgPool2d, v times the sum of each filter's "
    "weights for Conv2d)";

inline std::string nnFixturePath(const std::string& file)
{
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  if (root == nullptr)
    throw std::runtime_error("ORVANE_SOURCE_DIR is not set: run the tests through ctest");
  return std::string(root) + "/tests/fixtures/nn/" + file;
}

/// Returns the bytes of a fixture file.
inline std::string readOnnxFile(const std::string& file)
{
  std::ifstream in(nnFixturePath(file), std::ios::binary);
  std::ostringstream res;
  res << in.rdbuf();
  return res.str();
}

/// Returns the tensor saved in a fixture file (an ONNX TensorProto).
inline DoubleTensor readFixtureTensor(const std::string& file)
{
  std::ifstream in(nnFixturePath(file), std::ios::binary);
  orvane_onnx::TensorProto proto;
  if (!in || !proto.ParseFromIstream(&in))
    throw std::runtime_error("Cannot read fixture tensor " + file);
  DoubleTensor res;
  OnnxTensorDecoder::decode(proto, res, file);
  return res;
}

/// Reads ONNX model bytes into a fresh circuit.
inline TensorCircuit readOnnx(const std::string& bytes, bool fixedBatch = false, bool initRandomWeights = false)
{
  TensorCircuit tc;
  std::istringstream in(bytes);
  NeuralNetOnnxParser(in, fixedBatch, tc, initRandomWeights);
  return tc;
}

/// Validates tc and returns its plain output on x (the output of the last node in topological order).
inline DoubleTensor forwardPlain(TensorCircuit& tc, const DoubleTensor& x)
{
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  std::vector<DoubleTensor> outputs(tc.getNumNodes());
  TcComputeForwardPlain(outputs).apply(tc, {std::make_shared<DoubleTensor>(x)});
  return outputs.at(tc.getLastNodeIndex());
}

/// Returns the types of tc's nodes in index order.
inline std::vector<NodeType> nodeTypes(const TensorCircuit& tc)
{
  std::vector<NodeType> res;
  for (int i = 0; i < tc.getNumNodes(); ++i)
    res.push_back(tc.getNode(i).getType());
  return res;
}

/// OnnxModelBuilder writes small ONNX models for the tests: one graph, DOUBLE values.
class OnnxModelBuilder
{
public:
  OnnxModelBuilder()
  {
    model.set_ir_version(8);
    model.add_opset_import()->set_version(13);
  }

  /// Adds a graph input of element type DOUBLE; a dim of -1 is symbolic.
  OnnxModelBuilder& input(const std::string& name, const std::vector<int64_t>& dims)
  {
    orvane_onnx::ValueInfoProto* v = graph().add_input();
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(orvane_onnx::TensorProto::DOUBLE);
    for (int64_t d : dims) {
      auto* dim = t->mutable_shape()->add_dim();
      if (d >= 0)
        dim->set_dim_value(d);
      else
        dim->set_dim_param("batch");
    }
    return *this;
  }

  OnnxModelBuilder& output(const std::string& name)
  {
    graph().add_output()->set_name(name);
    return *this;
  }

  /// Adds a DOUBLE initializer (row-major values).
  OnnxModelBuilder& initializer(const std::string& name, const std::vector<int64_t>& dims,
                                const std::vector<double>& vals)
  {
    orvane_onnx::TensorProto* t = graph().add_initializer();
    t->set_name(name);
    t->set_data_type(orvane_onnx::TensorProto::DOUBLE);
    for (int64_t d : dims)
      t->add_dims(d);
    for (double v : vals)
      t->add_double_data(v);
    return *this;
  }

  /// Adds an INT64 initializer.
  OnnxModelBuilder& ints(const std::string& name, const std::vector<int64_t>& vals)
  {
    orvane_onnx::TensorProto* t = graph().add_initializer();
    t->set_name(name);
    t->set_data_type(orvane_onnx::TensorProto::INT64);
    t->add_dims(static_cast<int64_t>(vals.size()));
    for (int64_t v : vals)
      t->add_int64_data(v);
    return *this;
  }

  /// Adds a node and returns it for attributes.
  orvane_onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs, const std::string& name = "")
  {
    orvane_onnx::NodeProto* n = graph().add_node();
    n->set_op_type(op);
    n->set_name(name.empty() ? op + "_" + std::to_string(graph().node_size()) : name);
    for (const std::string& in : inputs)
      n->add_input(in);
    for (const std::string& out : outputs)
      n->add_output(out);
    return *n;
  }

  orvane_onnx::GraphProto& graph() { return *model.mutable_graph(); }

  std::string bytes() const { return model.SerializeAsString(); }

  orvane_onnx::ModelProto model;
};

inline orvane_onnx::AttributeProto& addAttribute(orvane_onnx::NodeProto& node, const std::string& name,
                                                 orvane_onnx::AttributeProto::AttributeType type)
{
  orvane_onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(type);
  return *a;
}

inline void setInts(orvane_onnx::NodeProto& node, const std::string& name, const std::vector<int64_t>& vals)
{
  auto& a = addAttribute(node, name, orvane_onnx::AttributeProto::INTS);
  for (int64_t v : vals)
    a.add_ints(v);
}

inline void setInt(orvane_onnx::NodeProto& node, const std::string& name, int64_t v)
{
  addAttribute(node, name, orvane_onnx::AttributeProto::INT).set_i(v);
}

inline void setFloat(orvane_onnx::NodeProto& node, const std::string& name, float v)
{
  addAttribute(node, name, orvane_onnx::AttributeProto::FLOAT).set_f(v);
}

inline void setString(orvane_onnx::NodeProto& node, const std::string& name, const std::string& v)
{
  addAttribute(node, name, orvane_onnx::AttributeProto::STRING).set_s(v);
}

} // namespace orvane::test
