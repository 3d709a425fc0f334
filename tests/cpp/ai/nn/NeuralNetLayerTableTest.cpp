// The layer table: one layer class per node type (convolution and fully connected nodes by their
// interleaved flag), refusals of types without a layer and of nodes of the wrong class.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/ActivationLayer.h"
#include "ai/nn/layers/he/AddBinaryLayer.h"
#include "ai/nn/layers/he/AddUnaryLayer.h"
#include "ai/nn/layers/he/BatchNormLayer.h"
#include "ai/nn/layers/he/ConcatLayer.h"
#include "ai/nn/layers/he/ConvolutionLayer.h"
#include "ai/nn/layers/he/FcLayer.h"
#include "ai/nn/layers/he/FlattenLayer.h"
#include "ai/nn/layers/he/InputLayer.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/nn/layers/he/InterleavedFcLayer.h"
#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"
#include "ai/nn/layers/he/MatMulBinaryLayer.h"
#include "ai/nn/layers/he/MatMulUnaryLayer.h"
#include "ai/nn/layers/he/MulBinaryLayer.h"
#include "ai/nn/layers/he/MulUnaryLayer.h"
#include "ai/nn/layers/he/PolyApproxLayer.h"
#include "ai/nn/layers/he/ReduceMeanLayer.h"
#include "ai/nn/layers/he/ReduceSumLayer.h"
#include "ai/nn/layers/he/ReshapeLayer.h"
#include "ai/nn/layers/he/SliceLayer.h"
#include "ai/nn/layers/he/SqueezeLayer.h"
#include "ai/nn/layers/he/SubBinaryLayer.h"
#include "ai/nn/layers/he/SubUnaryLayer.h"
#include "ai/nn/layers/he/TransposeLayer.h"
#include "ai/nn/layers/he/UnsqueezeLayer.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "common/ErrorText.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace orvane::test {
namespace {

// TableTypedNode is a node of any type that is of no node class.
class TableTypedNode : public TcNode
{
public:
  // The type is taken as a plain int, so a test can also pass numbers such as -1 that it does not
  // take from the enumerators.
  explicit TableTypedNode(int typeVal) : type(typeVal) {}
  std::shared_ptr<TcNode> cloneWithoutWeights() const override { return std::make_shared<TableTypedNode>(*this); }
  // The stored number goes back unchanged. A table that selects by getType() is thus led to a real
  // entry, while the object's dynamic class stays TableTypedNode and matches no node class.
  NodeType getType() const override { return static_cast<NodeType>(type); }
  std::string getTypeAsString() const override { return "Typed"; }

private:
  int type;
};

TEST(NeuralNetLayerTableTest, OneLayerClassPerNodeType)
{
  struct Row
  {
    NodeType type;
    // Copied into the node only for convolution and fully connected rows; in the other rows it
    // stays false and affects nothing but the trace text.
    bool interleaved;
    // std::type_index wraps a std::type_info, which cannot be copied itself, so that rows can live
    // in a vector and be compared with ==.
    std::type_index layer;
  };
  // The order counts: row i must describe node i of the circuit, so the input row comes first. A
  // new row can go anywhere after it, since the indices below follow the rows.
  const std::vector<Row> rows = {
      {INPUT_NODE, false, typeid(InputLayer)},
      {ADD_BINARY_NODE, false, typeid(AddBinaryLayer)},
      {ADD_UNARY_NODE, false, typeid(AddUnaryLayer)},
      {SUB_BINARY_NODE, false, typeid(SubBinaryLayer)},
      {SUB_UNARY_NODE, false, typeid(SubUnaryLayer)},
      {MUL_BINARY_NODE, false, typeid(MulBinaryLayer)},
      {MUL_UNARY_NODE, false, typeid(MulUnaryLayer)},
      {MATMUL_BINARY_NODE, false, typeid(MatMulBinaryLayer)},
      {MATMUL_UNARY_NODE, false, typeid(MatMulUnaryLayer)},
      {CONCAT_NODE, false, typeid(ConcatLayer)},
      {RESHAPE_NODE, false, typeid(ReshapeLayer)},
      {FLATTEN_NODE, false, typeid(FlattenLayer)},
      {TRANSPOSE_NODE, false, typeid(TransposeLayer)},
      {SQUEEZE_NODE, false, typeid(SqueezeLayer)},
      {UNSQUEEZE_NODE, false, typeid(UnsqueezeLayer)},
      {REDUCE_SUM_NODE, false, typeid(ReduceSumLayer)},
      {REDUCE_MEAN_NODE, false, typeid(ReduceMeanLayer)},
      {POLY_NODE, false, typeid(ActivationLayer)},
      {POLY_APPROX_NODE, false, typeid(PolyApproxLayer)},
      {CONV_2D_NODE, false, typeid(ConvolutionLayer)},
      {CONV_2D_NODE, true, typeid(InterleavedConvolutionLayer)},
      {AVERAGE_POOLING_NODE, false, typeid(InterleavedMeanPoolingLayer)},
      {BATCH_NORM_NODE, false, typeid(BatchNormLayer)},
      {FULLY_CONNECTED_NODE, false, typeid(FcLayer)},
      {FULLY_CONNECTED_NODE, true, typeid(InterleavedFcLayer)},
      {SLICE_NODE, false, typeid(SliceLayer)},
  };
  // Layers read their node in the network's circuit: one node per row, fed by the input.
  LayerTestBench bench(tileMockup(16));
  // The input becomes node 0 before the loop starts, and every other node names it as its source.
  bench.addInput(NnDataShape({0, 2, 2, 2}, true, false));
  for (const Row& r : rows) {
    // The input row reuses node 0 instead of adding a second input. Each other row adds one node,
    // so rows[1] becomes node 1 and the layers can be matched to rows by position. Two-input types
    // also get the single source 0, as the layers are only constructed here and never run.
    const int i = r.type == INPUT_NODE ? 0 : bench.addNode(r.type, {0});
    // The flag is set on the node already in the circuit, and before constructLayers, because it
    // decides which of the two layer classes is built for the same node type.
    if (r.type == CONV_2D_NODE)
      bench.node<ConvolutionNode>(i).interleaved = r.interleaved;
    if (r.type == FULLY_CONNECTED_NODE)
      bench.node<FcNode>(i).interleaved = r.interleaved;
  }
  const std::vector<std::shared_ptr<HeLayer>> layers =
      NeuralNet::constructLayers(bench.getHe(), bench.getNnContext(), bench.getCircuit());
  // A fatal check, since the loop below indexes layers by row number and would read past the end
  // of a shorter vector.
  ASSERT_EQ(layers.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(std::to_string(r.type) + (r.interleaved ? " interleaved" : ""));
    // Fatal as well: the following lines dereference the pointer.
    ASSERT_NE(layers[i], nullptr);
    // typeid of the dereferenced pointer gives the dynamic class, and the match is exact. A layer
    // of a class derived from the expected one would fail, which keeps the plain and interleaved
    // rows apart.
    EXPECT_EQ(std::type_index(typeid(*layers[i])), r.layer);
    EXPECT_EQ(layers[i]->getType(), r.type);
    EXPECT_EQ(layers[i]->getLayerIndex(), static_cast<int>(i));
    // Construction alone must not initialise a layer.
    EXPECT_FALSE(layers[i]->isInitialized());
  }
}

TEST(NeuralNetLayerTableTest, TypesWithoutALayerAndNodesOfAnotherClassAreRefused)
{
  LayerTestBench bench(tileMockup(16));
  // Numbers for which the table holds no layer. The refusal quotes the number in decimal, so -1
  // must come out as "layer type -1".
  for (int type : {1, 25, -1}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { NeuralNet::constructLayer(bench.getHe(), bench.getNnContext(), TableTypedNode(type), 0); }),
              "Unknown or unsupported layer type " + std::to_string(type));
  }
  // These two types do have layers, so the lookup succeeds and the refusal comes from the node's
  // class instead. The error is std::bad_cast, which a failed dynamic_cast to a reference throws,
  // and not the runtime_error of an unknown type.
  for (NodeType type : {CONV_2D_NODE, FULLY_CONNECTED_NODE}) {
    SCOPED_TRACE(type);
    EXPECT_THROW(NeuralNet::constructLayer(bench.getHe(), bench.getNnContext(), TableTypedNode(type), 0),
                 std::bad_cast);
  }
}

} // namespace
} // namespace orvane::test
