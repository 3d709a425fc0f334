// The server side of AES packing: decrypted number tiles into tile tensors, and the default round
// trip's decryption.

#include "math/aes/AesTtPacker.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesUtils.h"
#include "math/algorithms/PermutationUtils.h"
#include "math/algorithms/TTPermutator.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/DataPacking.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTShape.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace orvane {

// The method lists the decrypted tiles in one flat vector, maps each position of the packing's
// shape to the tile and slot that hold its number, and hands that map to a TTPermutator, which
// fills result. All checks on tiles, shape and locations come before the permutator is built.
void AesTtPacker::pack(CTileTensor& result, const TensorPacking& tensorPacking, const BlockBatches& batchesOfBlocks,
                       const TensorLocations& locations)
{
  const std::size_t numBatches = batchesOfBlocks.size();
  always_assert(numBatches > 0);
  const std::size_t numValsPerBlock = batchesOfBlocks.at(0).size();
  always_assert(numValsPerBlock > 0);
  // The flat index below uses one stride for all batches, so a batch of another length would shift
  // the tiles of the batches after it.
  for (const auto& batch : batchesOfBlocks)
    always_assert(batch.size() == numValsPerBlock);

  // Tile v of block batch b is entry b * numValsPerBlock + v.
  std::vector<std::shared_ptr<CTile>> tiles;
  tiles.reserve(numBatches * numValsPerBlock);
  for (const auto& batch : batchesOfBlocks)
    for (const std::shared_ptr<CTile>& tile : batch) {
      always_assert(tile != nullptr);
      tiles.push_back(tile);
    }

  // A slot of a decrypted tile stands for one block, so the slot count is also the number of
  // blocks per batch. It is read from the first tile only.
  const int numBlocksPerBatch = tiles.front()->slotCount();
  // Validation comes before the mapping is read, as the cast to an unsigned index below relies on
  // it.
  tensorPacking.validate();
  const TTShape& shape = tensorPacking.shape;
  always_assert(shape.getNumSlotsInTile() == numBlocksPerBatch);
  if (shape.getNumComplexPackedDims() > 0)
    throw std::runtime_error("Packing AES into tile-tensors is not supported for complex-packed shapes");

  // Every position of the share, to the slot of the decrypted tile that holds its number.
  const std::vector<int>& mapping = tensorPacking.packedToOrigTensorMapping;
  const auto blocksPerBatch = static_cast<uint64_t>(numBlocksPerBatch);
  CordsToPositionMap sources;
  // The iterator yields both the flat position, which indexes the mapping, and the coordinates,
  // which key the map for the permutator. Its order must be the one in which the mapping numbers
  // its positions.
  TensorIterator it(shape.getOriginalSizes(), true);
  do {
    const int pos = it.getPos();
    // Mapping entries are not negative (TensorPacking::validate).
    const auto indexInOrigTensor =
        static_cast<std::size_t>(mapping.empty() ? pos : mapping.at(static_cast<std::size_t>(pos)));
    // at() refuses an index beyond the table first; the assertion then refuses a number that the
    // blocks do not carry.
    always_assert(locations.at(indexInOrigTensor).has_value());
    const NumberLocation& location = *locations[indexInOrigTensor];
    // The division must come first, as it rounds down to the batch, whose first tile is the batch
    // times numValsPerBlock. With 8192 slots and 4 numbers per block, block 8195 at position 2
    // lies in batch 1, so tile 2 + 1 * 4 = 6, slot 3.
    const uint64_t tile = location.indexInBlock + location.blockIndex / blocksPerBatch * numValsPerBlock;
    const uint64_t slot = location.blockIndex % blocksPerBatch;
    // The second test alone is not enough: with 4 numbers per block, position 5 in batch 0 would
    // give tile 5, which belongs to batch 1 and holds another number.
    if (location.indexInBlock >= numValsPerBlock || tile >= tiles.size())
      throw std::out_of_range("Number " + std::to_string(indexInOrigTensor) + " lies in block " +
                              std::to_string(location.blockIndex) + " at position " +
                              std::to_string(location.indexInBlock) + ", beyond the decrypted blocks");
    sources.emplace(it.getIndices(), FlatIndexDetails(static_cast<int32_t>(tile), static_cast<int32_t>(slot)));
  } while (it.next());

  const TTPermutator permutator(tiles, sources, shape, 1.0);
  permutator.getPermutation(result);
}

// Each model batch is packed from the same tiles and the same locations; only the TensorPacking
// differs. A number that several batches use is thus read from one slot each time.
void AesTtPacker::pack(EncryptedData& result, const DataPacking& dataPacking, const BlockBatches& batchesOfBlocks,
                       const Locations& locations)
{
  dataPacking.validate();
  always_assert(dataPacking.getNumItems() == locations.size());
  // These checks guard the access to the first tile, from which the context is taken.
  always_assert(!batchesOfBlocks.empty());
  always_assert(!batchesOfBlocks.at(0).empty());
  const std::shared_ptr<CTile>& first = batchesOfBlocks.at(0).at(0);
  always_assert(first != nullptr);
  const HeContext& he = first->getHeContext();
  // A result on another context is refused before any tile tensor is built.
  requireSameContext(result.getHeContext(), he);

  // Every batch is built before result changes.
  std::vector<EncryptedBatch> batches;
  batches.reserve(dataPacking.getNumBatches());
  for (std::size_t b = 0; b < dataPacking.getNumBatches(); ++b) {
    EncryptedBatch batch(he);
    for (std::size_t item = 0; item < dataPacking.getNumItems(); ++item) {
// The slot count was validated positive: comparing it as unsigned is exact.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
      always_assert(dataPacking.getNumSlotsInOrigTensor(item) == locations.at(item).size());
#pragma GCC diagnostic pop
      // The one-tensor pack expects a newly constructed tensor, so each item of each batch gets
      // its own.
      auto tensor = std::make_shared<CTileTensor>(he);
      pack(*tensor, dataPacking.at(item, b), batchesOfBlocks, locations[item]);
      batch.addItem(std::move(tensor));
    }
    batches.push_back(std::move(batch));
  }
  for (const EncryptedBatch& batch : batches)
    result.addBatch(batch);
}

// The location table is not sent with the blocks: it is rebuilt here from the sizes of the
// original tensors, then used both to check the block count and to unpack the decrypted numbers.
void decryptDefaultAesEncryptedBlocksUnderFhe(EncryptedData& result,
                                              const std::vector<std::vector<uint8_t>>& encryptedBlocks,
                                              const AesKey& aesKey, const std::vector<uint8_t>& iv,
                                              const NumberConfig& config, const DataPacking& dataPacking)
{
  // Every check before any HE work: the client's blocks must be those the model's inputs need.
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(encryptedBlocks);
  dataPacking.validate();
  const AesTtPacker::Locations locations =
      AesTtPacker::getDefaultLocationsForEncryption(dataPacking.getNumSlotsInOrigTensors(), config);
  const uint64_t required = AesTtPacker::getNumRequiredBlocks(locations);
  // Equal counts do not prove equal sizes: with 32-bit numbers, tensors of 3 and 2 elements need 2
  // blocks, and so do tensors of 2 and 3. Keeping the sizes in order is therefore up to the
  // caller.
  if (encryptedBlocks.size() != required)
    throw std::invalid_argument("Expected " + std::to_string(required) +
                                " AES blocks for the data packing's tensors, " +
                                std::to_string(encryptedBlocks.size()) +
                                " given: prepare the blocks from tensors of the model inputs' sizes, in their order");
  // pack makes the same check, but only after the decryption has been done.
  requireSameContext(result.getHeContext(), aesKey.getHeContext());

  const AesConverter converter(aesKey.getHeContext(), aesKey, VERBOSITY_NONE, std::cout);
  const AesConverter::DecryptedNumbers numbers = converter.decryptAesCtr(iv, encryptedBlocks, config);
  // The table must come from the same config as the decryption, because config sets how many
  // numbers, and so how many tiles, each block has.
  AesTtPacker::pack(result, dataPacking, numbers, locations);
}

} // namespace orvane
