// The client side of AES packing: location tables, the bytes of one number and the plain blocks.

#include "math/aes/AesTtPacker.h"

#include "hebase/utils/AssertError.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/DataPacking.h"
#include "math/tile/TTShape.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// numbersPerAesBlock returns 128 / n for the numbers of config.
uint64_t numbersPerAesBlock(const NumberConfig& config) { return AesUtils::numBitsInAesBlock / config.getNumBits(); }

// formatPackerValue writes a double with 12 significant digits.
std::string formatPackerValue(double value)
{
  // Twelve digits keep the limits in the refusals readable: 2^33 prints as 8589934592, where the
  // stream's default of six digits would print 8.58993e+09.
  std::ostringstream out;
  out << std::setprecision(12) << value;
  return out.str();
}

// describeIntegerFormat names an integer or fixed-point format, e.g. "a signed 16-bit integer".
std::string describeIntegerFormat(const NumberConfig& config)
{
  std::string res = std::string(config.isSigned() ? "a signed " : "an unsigned ") +
                    std::to_string(config.getNumBits()) + "-bit " +
                    (config.isFixedPoint() ? "fixed point number" : "integer");
  if (config.isFixedPoint())
    res += " with " + std::to_string(config.getFixedPointFracBits()) + " fraction bits";
  return res;
}

// refuseBytesValue throws the refusal of a value getBytes cannot carry.
[[noreturn]] void refuseBytesValue(double value, const std::string& why)
{
  throw std::invalid_argument("Cannot convert " + formatPackerValue(value) + " into bytes for AES: " + why);
}

// float32ToBytes returns the IEEE bytes of the value rounded to single precision.
std::vector<uint8_t> float32ToBytes(double value)
{
  // The server decodes binary32 exponents that give magnitudes from 2^-31 to below 2^33 only.
  const double limit = std::ldexp(1.0, 33);
  // The double is tested before the cast, because converting a value beyond the range of float is
  // undefined behaviour.
  if (std::abs(value) >= limit)
    refuseBytesValue(value, "a 32-bit floating point magnitude must lie below 2^33");
  const auto rounded = static_cast<float>(value);
  // Rounding can reach the limit from below, so the rounded value is tested again. Just under 2^33
  // neighbouring floats lie 512 apart, so 2^33 - 1 passes the first test and then rounds up to
  // 2^33.
  if (std::abs(static_cast<double>(rounded)) >= limit)
    refuseBytesValue(value, "a 32-bit floating point magnitude must lie below 2^33");
  uint32_t raw = 0;
  std::memcpy(&raw, &rounded, sizeof(raw));
  std::vector<uint8_t> res(4);
  // Shifting, rather than copying memory, puts the least significant byte first whatever the byte
  // order of the host: 1.0 is 0x3f800000 and becomes 00 00 80 3f.
  for (std::size_t k = 0; k < res.size(); ++k)
    res[k] = static_cast<uint8_t>(raw >> (8 * k));
  return res;
}

// integerToBytes returns the low bytes of value * 2^f truncated toward zero, after checking that
// the truncated integer fits the format.
std::vector<uint8_t> integerToBytes(double value, const NumberConfig& config)
{
  const auto numBits = static_cast<int>(config.getNumBits());
  const auto fracBits = static_cast<int>(config.getFixedPointFracBits());
  // ldexp scales by a power of two, so truncation is the step that drops digits. With 4 fraction
  // bits -1.3 becomes -20.8 and then -20, which stands for -1.25. An integer format has to report
  // 0 fraction bits for this to leave the value unscaled.
  const double truncated = std::trunc(std::ldexp(value, fracBits));
  const double lowest = config.isSigned() ? -std::ldexp(1.0, numBits - 1) : 0.0;
  // A signed 8-bit format gives -128 to 127 and an unsigned one 0 to 255, both in units of 2^-f.
  const double highest = std::ldexp(1.0, config.isSigned() ? numBits - 1 : numBits) - 1.0;
  // The test looks at the truncated number, so 127.9 fits a signed 8-bit integer as 127, and -0.5
  // fits an unsigned one as 0. The message scales the limits back by 2^-f to show them in the
  // units of value.
  if (!(truncated >= lowest && truncated <= highest))
    refuseBytesValue(value, "outside the range of " + describeIntegerFormat(config) + " [" +
                                formatPackerValue(std::ldexp(lowest, -fracBits)) + ", " +
                                formatPackerValue(std::ldexp(highest, -fracBits)) + "]");
  // Two's complement: the low bytes of the 64-bit integer.
  const auto raw = static_cast<uint64_t>(static_cast<int64_t>(truncated));
  std::vector<uint8_t> res(static_cast<std::size_t>(numBits / 8));
  // Dropping the upper bytes loses nothing after the range check, as they only repeat the sign: -2
  // in 16 bits becomes fe ff.
  for (std::size_t k = 0; k < res.size(); ++k)
    res[k] = static_cast<uint8_t>(raw >> (8 * k));
  return res;
}

} // namespace

// One running counter numbers the elements of all tensors, and its remainder and quotient by the
// block capacity give position and block. With 32-bit numbers (4 per block) and counts 3 and 2,
// tensor 0 takes positions 0 to 2 of block 0, and tensor 1 takes position 3 of block 0 and
// position 0 of block 1.
AesTtPacker::Locations AesTtPacker::getDefaultLocationsForEncryption(const std::vector<int>& numbersPerTensor,
                                                                     const NumberConfig& config)
{
  const uint64_t perBlock = numbersPerAesBlock(config);
  // Counts are checked before the table is built, since a negative int cast to size_t would ask
  // for an enormous vector.
  for (std::size_t t = 0; t < numbersPerTensor.size(); ++t)
    if (numbersPerTensor[t] < 0)
      throw std::invalid_argument("The number count of tensor " + std::to_string(t) + " must not be negative, " +
                                  std::to_string(numbersPerTensor[t]) + " given");
  Locations res;
  res.reserve(numbersPerTensor.size());
  uint64_t counter = 0;
  for (int count : numbersPerTensor) {
    TensorLocations tensor(static_cast<std::size_t>(count));
    for (auto& location : tensor) {
      location = NumberLocation{counter % perBlock, counter / perBlock};
      ++counter;
    }
    res.push_back(std::move(tensor));
  }
  return res;
}

// Positions are handed out at the first use of an element, so an element that several batches or
// packed positions share travels once. The order of the three loops fixes the numbering: changing
// it yields another table, and blocks laid out by the old one would be read wrongly.
AesTtPacker::Locations AesTtPacker::getLocationsForEncryption(const DataPacking& dataPacking,
                                                              const NumberConfig& config)
{
  dataPacking.validate();
  const uint64_t perBlock = numbersPerAesBlock(config);
  Locations res(dataPacking.getNumItems());
  // Resizing leaves each entry empty, which the walk below reads as "not used yet".
  for (std::size_t item = 0; item < res.size(); ++item)
    res[item].resize(static_cast<std::size_t>(dataPacking.getNumSlotsInOrigTensor(item)));

  uint64_t counter = 0;
  for (std::size_t item = 0; item < res.size(); ++item)
    for (std::size_t batch = 0; batch < dataPacking.getNumBatches(); ++batch) {
      const TensorPacking& packing = dataPacking.at(item, batch);
      // The one-tensor pack refuses these shapes too; refusing them here stops before a block is
      // built for a table that could not be unpacked.
      if (packing.shape.getNumComplexPackedDims() > 0)
        throw std::runtime_error("Packing AES into tile-tensors is not supported for complex-packed shapes");
      const int numOriginalSlots = packing.shape.getNumOriginalSlots();
      for (int k = 0; k < numOriginalSlots; ++k) {
        // An empty mapping means that packed position k holds original element k.
        const int orig = packing.packedToOrigTensorMapping.empty()
                             ? k
                             : packing.packedToOrigTensorMapping.at(static_cast<std::size_t>(k));
        // A negative index turns into a huge unsigned one, so at() refuses it just like an index
        // past the end.
        std::optional<NumberLocation>& location = res[item].at(static_cast<std::size_t>(orig));
        // For one item of 3 elements with mapping 2, 0, 2, element 2 gets number 0, element 0 gets
        // number 1, the second 2 is skipped and element 1 stays empty.
        if (!location.has_value()) {
          location = NumberLocation{counter % perBlock, counter / perBlock};
          ++counter;
        }
      }
    }
  return res;
}

// The format is judged before the value, so an unsupported format is reported even when the value
// is bad too.
std::vector<uint8_t> AesTtPacker::getBytes(double value, const NumberConfig& config)
{
  const bool float32 = config.isFloatingPoint() && config.getNumBits() == 32;
  if (!float32 && !config.isInteger() && !config.isFixedPoint())
    throw std::runtime_error("Number config not supported for bytes extraction: give a NumberConfig.integer, "
                             "NumberConfig.fixed_point or a 32-bit NumberConfig.floating_point");
  // This has to come before the helpers: NaN compares false with everything, so it would pass the
  // limit tests of float32ToBytes.
  if (!std::isfinite(value))
    refuseBytesValue(value, "not a finite number");
  return float32 ? float32ToBytes(value) : integerToBytes(value, config);
}

// The table, not the tensors, decides how many blocks come back. Blocks start as zeros and only
// the bytes of carried numbers are written, which gives the zero padding.
std::vector<std::vector<uint8_t>>
AesTtPacker::getBlocksForEncryption(const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
                                    const Locations& locations, const NumberConfig& config)
{
  const uint64_t perBlock = numbersPerAesBlock(config);
  const std::size_t width = config.getNumBits() / 8;
  std::vector<std::vector<uint8_t>> blocks(getNumRequiredBlocks(locations),
                                           std::vector<uint8_t>(AesUtils::numBytesInAesBlock, 0));
  for (std::size_t t = 0; t < tensors.size(); ++t) {
    if (tensors[t] == nullptr)
      throw std::invalid_argument("Tensor " + std::to_string(t) + " is null");
    // The values must come in the order that indexes the table, or number j would be written to
    // the place of another number.
    const std::vector<double> values = tensors[t]->getFlattened(true);
    // A table with fewer entries than tensors throws here. Surplus entries are not read, but their
    // blocks still count in the result's size.
    const TensorLocations& tensorLocations = locations.at(t);
    for (std::size_t j = 0; j < values.size(); ++j) {
      const std::optional<NumberLocation>& location = tensorLocations.at(j);
      if (!location.has_value())
        continue;
      if (location->indexInBlock >= perBlock)
        throw std::out_of_range("Position " + std::to_string(location->indexInBlock) + " lies outside a block of " +
                                std::to_string(perBlock) + " numbers");
      const std::vector<uint8_t> bytes = getBytes(values[j], config);
      // With 16-bit numbers position 3 takes bytes 6 and 7. If two entries named one place the
      // later number would overwrite the earlier; the two functions that build tables give each
      // place out once.
      std::vector<uint8_t>& block = blocks.at(location->blockIndex);
      for (std::size_t k = 0; k < width; ++k)
        block.at(location->indexInBlock * width + k) = bytes.at(k);
    }
  }
  return blocks;
}

// Gaps count as blocks: a table that uses only blocks 0 and 5 needs 6.
uint64_t AesTtPacker::getNumRequiredBlocks(const Locations& locations)
{
  uint64_t largest = 0;
  for (const TensorLocations& tensor : locations)
    for (const std::optional<NumberLocation>& location : tensor)
      if (location.has_value())
        largest = std::max(largest, location->blockIndex);
  return largest + 1;
}

uint64_t AesTtPacker::getNumRequiredBatches(const Locations& locations, uint64_t blocksPerBatch)
{
  if (blocksPerBatch == 0)
    throw std::invalid_argument("The blocks per batch must be positive");
  const uint64_t blocks = getNumRequiredBlocks(locations);
  // Rounding up by the remainder avoids the sum blocks + blocksPerBatch - 1, which could overflow:
  // 9 blocks in batches of 4 give 2 + 1 = 3.
  return blocks / blocksPerBatch + (blocks % blocksPerBatch != 0 ? 1 : 0);
}

std::vector<std::vector<uint8_t>>
prepareDefaultPlainBlocksForAesEncryption(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs,
                                          const NumberConfig& config)
{
  if (inputs.empty())
    throw std::invalid_argument("prepare_default_plain_blocks_for_aes_encryption: inputs is an empty list; give "
                                "the tensors to encrypt, one per input of the model");
  std::vector<int> numbersPerTensor;
  numbersPerTensor.reserve(inputs.size());
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    // getBlocksForEncryption checks for null as well, but size() is needed before that call.
    if (inputs[t] == nullptr)
      throw std::invalid_argument("Input " + std::to_string(t) + " is null");
    numbersPerTensor.push_back(inputs[t]->size());
  }
  // decryptDefaultAesEncryptedBlocksUnderFhe rebuilds this table from the sizes in its
  // DataPacking, so both sides must keep calling the same function with the same sizes, order and
  // format.
  const AesTtPacker::Locations locations = AesTtPacker::getDefaultLocationsForEncryption(numbersPerTensor, config);
  return AesTtPacker::getBlocksForEncryption(inputs, locations, config);
}

} // namespace orvane
