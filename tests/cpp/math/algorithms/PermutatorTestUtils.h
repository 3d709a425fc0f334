#pragma once

// Fixtures of the slot-permutation and compression tests: contexts holding every rotation key,
// the slot of an element computed directly from the layout rules (independent of the planner),
// the decrypted slots of every tile, and the condition text of an assertion.

#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/algorithms/FlatIndexDetails.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"
#include "math/tile/TileAlgebraTestUtils.h"

#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns an insecure requirement whose rotation keys are every amount 1 .. slots - 1, so that
/// each rotation counts once.
inline HeConfigRequirement permReq(int slots, int depth = 10)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps.resize(slots - 1);
  std::iota(req.publicFunctions.rotationSteps.begin(), req.publicFunctions.rotationSteps.end(), 1);
  return req;
}

/// Returns a mockup context (exact values) with every rotation key, counting on.
inline std::shared_ptr<MockupContext> permMockup(int slots = 8, int depth = 10)
{
  auto he = std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", permReq(slots, depth)));
  he->startOperationCountTrack();
  return he;
}

/// Returns an empty context (counts only) with every rotation key, counting on.
inline std::shared_ptr<EmptyContext> permEmpty(int slots = 8, int depth = 10)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(permReq(slots, depth));
  he->startOperationCountTrack();
  return he;
}

/// Returns a mockup context bootstrapping automatically from minCi to targetCi, with every
/// rotation key, counting on.
inline std::shared_ptr<MockupContext> permBootstrappableMockup(int slots, int depth, int targetCi, int minCi)
{
  HeConfigRequirement req = permReq(slots, depth);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.targetChainIndex = targetCi;
  bs.minChainIndexForBootstrapping = minCi;
  req.bootstrapConfig = bs;
  auto he = std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", req));
  he->startOperationCountTrack();
  return he;
}

/// Returns a complete shape of the given dimensions.
inline TTShape permShape(const std::vector<TTDim>& dims)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d);
  return s;
}

/// Returns a fully duplicated dimension of tileSize slots (*/tileSize).
inline TTDim permDup(int tileSize, int copies = -1) { return TTDim(1, tileSize, copies < 0 ? tileSize : copies); }

/// Returns an interleaved dimension of the minimal external size.
inline TTDim permInterleaved(int originalSize, int tileSize) { return TTDim(originalSize, tileSize, 1, false, true); }

/// Returns the slot that holds the element at cords (counting duplicates) by the layout rules:
/// along a duplicated dimension copy c is slot c of the single tile; along an interleaved one
/// element l is in tile l mod E at slot l div E; otherwise in tile l div t at slot l mod t. Tiles
/// flatten dimension 0 fastest, slots the last dimension fastest.
inline FlatIndexDetails permSlotOf(const TTShape& shape, const std::vector<int>& cords)
{
  int tile = 0;
  int tileStride = 1;
  int slot = 0;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    const TTDim& d = shape.getDim(i);
    const int external = d.getExternalSize();
    int tileIndex = 0;
    int slotIndex = 0;
    if (d.getNumDuplicated() > 1) {
      slotIndex = cords[i];
    } else if (d.isInterleaved()) {
      tileIndex = cords[i] % external;
      slotIndex = cords[i] / external;
    } else {
      tileIndex = cords[i] / d.getTileSize();
      slotIndex = cords[i] % d.getTileSize();
    }
    tile += tileIndex * tileStride;
    tileStride *= external;
    slot = slot * d.getTileSize() + slotIndex;
  }
  return FlatIndexDetails(tile, slot);
}

/// Returns the decrypted slots of every tile of t, in flat order.
inline std::vector<std::vector<double>> permTileSlots(const CTileTensor& t)
{
  Encoder enc(t.getHeContext());
  std::vector<std::vector<double>> res;
  for (int i = 0; i < t.getShape().getNumUsedTiles(); ++i)
    res.push_back(enc.decryptDecodeDouble(t.getTileByFlatIndex(i)));
  return res;
}

/// Returns a packed tensor of shape holding 1, 2, 3, ... (in storage order) at chainIndex.
inline CTileTensor encryptCounting(const HeContext& he, const TTShape& shape, int chainIndex = -1)
{
  return algEncrypt(he, shape, countingTensor(shape.getOriginalSizes(false)), chainIndex);
}

/// Returns the count of an operation in the context's statistics.
inline int64_t permCount(const TrackingContext& he, RunStats::OperationType op)
{
  return he.getRunStats()->getOperationCount(op);
}

} // namespace orvane::test
