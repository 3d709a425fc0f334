#pragma once

// Small helpers of the element-wise, reduce, transpose and layout layer tests: tile layouts with
// original sizes, expanding a reduced tensor to the shape of its plain reference, and the saved
// form of a layer read back into a fresh one.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/NeuralNetConfig.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTShape.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns a tile layout of the given tile sizes holding the given original sizes.
inline TTShape elShape(const std::vector<int>& tileSizes, const std::vector<int>& originalSizes)
{
  TTShape shape(tileSizes);
  shape.setOriginalSizes(originalSizes);
  return shape;
}

/// Returns shape with no dimension declaring unknown unused slots: the layout in which a test
/// encrypts a tensor (a gradient) that arrives in the layout of a layer's output.
inline TTShape elKnownSlots(TTShape shape)
{
  for (int d = 0; d < shape.getNumDims(); ++d)
    shape.getDim(d).setAreUnusedSlotsUnknown(false);
  return shape;
}

/// Returns t with every dimension of size 1 that shape has larger resized and duplicated: how a
/// gradient held once along a duplicated dimension reads against its plain reference.
inline DoubleTensor elExpandTo(DoubleTensor t, const std::vector<int>& shape)
{
  for (int d = 0; d < static_cast<int>(shape.size()); ++d)
    if (t.getDimSize(d) == 1 && shape[d] != 1) {
      t.resizeDim(d, shape[d]);
      t.duplicateOverDim(d);
    }
  return t;
}

/// Returns the saved form of a layer.
inline std::string elBytes(const HeLayer& layer)
{
  std::ostringstream out;
  layer.save(out);
  return out.str();
}

/// Returns a new layer for node i of the bench loaded from bytes.
inline std::shared_ptr<HeLayer> elLoad(LayerTestBench& bench, int i, const std::string& bytes)
{
  std::shared_ptr<HeLayer> layer = bench.construct(i);
  std::istringstream in(bytes);
  layer->load(in);
  return layer;
}

/// Overwrites the 32-bit value at offset of a saved form.
inline void elPatchInt32(std::string& bytes, std::size_t offset, int32_t value)
{
  std::memcpy(&bytes[offset], &value, sizeof(value));
}

/// ElVerbosity sets the network verbosity for its lifetime.
struct ElVerbosity
{
  int saved;
  explicit ElVerbosity(int level) : saved(NeuralNetConfig::verbosity) { NeuralNetConfig::verbosity = level; }
  ~ElVerbosity() { NeuralNetConfig::verbosity = saved; }
  ElVerbosity(const ElVerbosity&) = delete;
  ElVerbosity& operator=(const ElVerbosity&) = delete;
};

} // namespace orvane::test
