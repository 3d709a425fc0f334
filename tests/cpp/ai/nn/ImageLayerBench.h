#pragma once

// A layer bench for image networks: a 4-D image input packed with its height and width
// interleaved, followed by convolution, average pooling and interleaved fully connected nodes
// with deterministic plain weights. Free of GoogleTest, so that the benchmarks use it too.

#include "ai/nn/LayerTestBench.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "hebase/HeContext.h"
#include "math/tensor/Padding2d.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvane::test {

/// ImageLayout is the packing of the image input: a tile size per packed dimension and the
/// original dimension each one holds (-1: none). The height and width dimensions are interleaved.
struct ImageLayout
{
  std::vector<int> tiles;
  std::vector<int> packedToOrig;
};

/// ConvSpec is one convolution node.
struct ConvSpec
{
  int kernel = 3;
  int stride = 1;
  Padding2d padding;
  int filters = 2;
  int groups = 1;
  bool bias = true;
};

/// imageBenchValue returns a small deterministic value in [-1, 1] for element k of a tensor.
inline double imageBenchValue(int k, int salt) { return static_cast<double>((k * 7 + salt * 5) % 17 - 8) / 8.0; }

/// imageBenchTensor returns a tensor of sizes holding imageBenchValue in storage order.
inline DoubleTensor imageBenchTensor(const std::vector<int>& sizes, int salt)
{
  DoubleTensor t(sizes);
  std::vector<double> vals(t.size());
  for (std::size_t k = 0; k < vals.size(); ++k)
    vals[k] = imageBenchValue(static_cast<int>(k), salt);
  t.init(vals);
  return t;
}

/// ImageLayerBench builds input -> (convolution | pooling | flatten + interleaved FC)* in order.
class ImageLayerBench
{
public:
  /// An image input of shape (batch 0 in the shape: any) carrying batch samples in layout.
  ImageLayerBench(std::shared_ptr<HeContext> he, const LayerBenchOptions& options, const NnDataShape& shapeVal,
                  int batchVal, ImageLayout layoutVal)
      : bench(std::move(he), options), shape(shapeVal), batch(batchVal), layout(std::move(layoutVal))
  {
    // The plain nodes read the image order from the circuit, the layers from the network.
    bench.getCircuit().getConfig().channelsLast = shape.getChannelsLast();
    bench.getNet().getNnContext().getConfig().setChannelsLast(shape.getChannelsLast());
    last = bench.addInput(shape);
  }

  /// Adds an interleaved convolution fed by the last node; returns its index.
  int addConv(const ConvSpec& s)
  {
    last = bench.addNode(CONV_2D_NODE, {last});
    ConvolutionNode& n = bench.node<ConvolutionNode>(last);
    n.kernelHeight = n.kernelWidth = s.kernel;
    n.strideHeight = n.strideWidth = s.stride;
    n.padding = s.padding;
    n.numFilters = s.filters;
    n.groups = s.groups;
    n.hasBias = s.bias;
    n.interleaved = true;
    return last;
  }

  /// Adds an average pooling fed by the last node; returns its index.
  int addPool(int kernel, int stride, const Padding2d& padding = Padding2d())
  {
    last = bench.addNode(AVERAGE_POOLING_NODE, {last});
    AveragePoolingNode& n = bench.node<AveragePoolingNode>(last);
    n.kernelHeight = n.kernelWidth = kernel;
    n.strideHeight = n.strideWidth = stride;
    n.padding = padding;
    return last;
  }

  /// Adds a flatten that the packing makes unnecessary, then an interleaved fully connected node;
  /// returns the latter's index.
  int addFc(int outputs, bool bias, bool tileFlatten)
  {
    const int flatten = bench.addNode(FLATTEN_NODE, {last});
    bench.node<FlattenNode>(flatten).performFlatten = false;
    last = bench.addNode(FULLY_CONNECTED_NODE, {flatten});
    FcNode& n = bench.node<FcNode>(last);
    n.outputSize = outputs;
    n.hasBias = bias;
    n.interleaved = true;
    n.performFlatten = tileFlatten;
    return last;
  }

  /// Validates the circuit, gives every weight deterministic values and records the input at
  /// chainIndex (-1: the top).
  void finish(int chainIndex = -1)
  {
    bench.validatePlain();
    TensorCircuit& tc = bench.getCircuit();
    for (int i = 0; i < tc.getNumNodes(); ++i) {
      TcNode& n = tc.getNode(i);
      for (std::size_t w = 0; w < n.getWeightNames().size(); ++w)
        n.setPlainWeight(static_cast<int>(w),
                         imageBenchTensor(n.getPlainWeightShapes().at(w), i * 3 + static_cast<int>(w)));
    }
    bench.setRecord(0, inputShape(), TensorDimensionMapping::createFromPerm(layout.packedToOrig),
                    chainIndex == -1 ? bench.getHe().getTopChainIndex() : chainIndex);
  }

  /// Returns the input tile layout.
  TTShape inputShape() const
  {
    TTShape s(layout.tiles);
    std::vector<int> sizes;
    for (int o : layout.packedToOrig)
      sizes.push_back(o == -1 ? 1 : o == 0 ? batch : shape.getDimSize(o));
    s.setOriginalSizes(sizes);
    for (std::size_t p = 0; p < layout.packedToOrig.size(); ++p)
      if (layout.packedToOrig[p] == shape.getHeightDim() || layout.packedToOrig[p] == shape.getWidthDim())
        s.getDim(static_cast<int>(p)).setInterleaved(true);
    return s;
  }

  /// Returns a deterministic image of the plain input's shape with batch samples.
  DoubleTensor image() const
  {
    std::vector<int> sizes = shape.getDimSizes();
    sizes[0] = batch;
    return imageBenchTensor(sizes, 1);
  }

  LayerTestBench bench;
  NnDataShape shape;
  int batch;
  ImageLayout layout;
  int last = 0;
};

} // namespace orvane::test
