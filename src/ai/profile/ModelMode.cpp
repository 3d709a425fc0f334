/*
 * Writes a tile-layout mode to a binary stream, reads it back, and answers questions about its
 * batch and degenerate dimensions. The stream carries no field tags, so save and load must keep
 * the same field order. The fields are public and can change after load has checked them, so the
 * presence queries assert the batch invariant again. The other batch queries build on these, up to
 * fixesBatchSize.
 */
#include "ai/profile/ModelMode.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace orvane {

const std::string ModelMode::TRANSFORMER_MODE = "transformer_3d";

namespace {

// The text must not be empty, since substr(1) would then throw std::out_of_range instead of the
// runtime_error.
[[noreturn]] void refuseLoadedModelMode(const std::string& what)
{
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  throw std::runtime_error(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])))) +
                           what.substr(1));
}

void checkLoadedModeDim(const char* what, int dim, int tileDims)
{
  if (dim < 0 || dim >= tileDims)
    refuseLoadedModelMode(std::string(what) + " " + std::to_string(dim) + " is outside [0, " +
                          std::to_string(tileDims) + ")");
}

} // namespace

std::streamoff ModelMode::save(std::ostream& stream) const
{
  const std::streampos start = stream.tellp();
  BinIoUtils::writeString(stream, name);
  BinIoUtils::writeDimInt(stream, tileDims);
  BinIoUtils::writeDimInt(stream, minNumSlotsInTile);
  BinIoUtils::writeDimIntVector(stream, degenerateDims);
  BinIoUtils::writeOptionalDimInt(stream, inputsBatchDim);
  BinIoUtils::writeOptionalDimInt(stream, outputsBatchDim);
  return stream.tellp() - start;
}

std::streamoff ModelMode::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  ModelMode loaded;
  loaded.name = BinIoUtils::readString(stream, MAX_NAME_LENGTH);
  loaded.tileDims = BinIoUtils::readDimInt(stream);
  loaded.minNumSlotsInTile = BinIoUtils::readDimInt(stream);
  loaded.degenerateDims = BinIoUtils::readDimIntVector(stream, MAX_DEGENERATE_DIMS);
  loaded.inputsBatchDim = BinIoUtils::readOptionalDimInt(stream);
  loaded.outputsBatchDim = BinIoUtils::readOptionalDimInt(stream);

  // This comes first because tileDims bounds the checks below; with 0 dimensions, any batch or
  // degenerate dimension is refused.
  if (loaded.tileDims < 0)
    refuseLoadedModelMode("negative number of tile dimensions " + std::to_string(loaded.tileDims));
  for (int dim : loaded.degenerateDims)
    checkLoadedModeDim("degenerate dimension", dim, loaded.tileDims);
  if (loaded.outputsBatchDim.has_value() && !loaded.inputsBatchDim.has_value())
    refuseLoadedModelMode("an output batch dimension without an input batch dimension");
  if (loaded.inputsBatchDim.has_value())
    checkLoadedModeDim("input batch dimension", *loaded.inputsBatchDim, loaded.tileDims);
  if (loaded.outputsBatchDim.has_value())
    checkLoadedModeDim("output batch dimension", *loaded.outputsBatchDim, loaded.tileDims);

  *this = std::move(loaded);
  return stream.tellg() - start;
}

bool ModelMode::hasInputsBatchDim() const
{
  always_assert(!(outputsBatchDim.has_value() && !inputsBatchDim.has_value()));
  return inputsBatchDim.has_value();
}

bool ModelMode::hasOutputsBatchDim() const
{
  always_assert(!(outputsBatchDim.has_value() && !inputsBatchDim.has_value()));
  return outputsBatchDim.has_value();
}

// The short circuit keeps an empty optional from being dereferenced.
bool ModelMode::isInputsBatchDim(int dim) const { return hasInputsBatchDim() && dim == *inputsBatchDim; }

bool ModelMode::isDimDegenerate(int dim) const
{
  always_assert(dim < tileDims);
  return std::find(degenerateDims.begin(), degenerateDims.end(), dim) != degenerateDims.end();
}

bool ModelMode::hasNonDegenerateInputsBatchDim() const
{
  if (!hasInputsBatchDim())
    return false;
  return !isDimDegenerate(*inputsBatchDim);
}

bool ModelMode::fixesBatchSize() const
{
  // With tileDims 3, degenerateDims {0, 2} and inputsBatchDim 1, the sizes match (2 == 3 - 1) and
  // dimension 1 is not degenerate, so the result is true.
  return name != TRANSFORMER_MODE && static_cast<int>(degenerateDims.size()) == tileDims - 1 &&
         hasNonDegenerateInputsBatchDim();
}

bool ModelMode::acceptsTileSizes(const std::vector<int>& tileSizes) const
{
  if (name != TRANSFORMER_MODE)
    return true;
  // The size test guards both reads: {16} is refused, {16, 16, 4} accepted and {16, 8, 4} refused.
  return tileSizes.size() >= 2 && tileSizes[0] == tileSizes[1];
}

} // namespace orvane
