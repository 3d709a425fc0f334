/*
 * Keeps tensors with their shapes under integer ids and produces the values of single tiles on
 * request. Both add overloads go through addEntry, both extraction overloads go through findTile
 * and then TTEncoder, and load rebuilds its entries through add. An entry holds either real or
 * complex values, and the size of its two tensors tells which.
 */
#include "circuit/values/TensorRepository.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTTileMapping.h"
#include "math/tile/TTTileMappingRepository.h"

#include <stdexcept>
#include <string>
#include <type_traits>

namespace orvane {

TensorRepository::TensorRepository() = default;

TensorRepository::~TensorRepository() = default;

template <class Tensor>
void TensorRepository::addEntry(int id, const Tensor& tensor, const TTShape& shape)
{
  // An entry's kind is recognized by which tensor is non-empty, so a tensor without elements could
  // not be classified.
  if (tensor.size() == 0)
    throw std::invalid_argument("Tensor " + std::to_string(id) + " has no elements");
  std::lock_guard<std::mutex> lock(mutex);
  // The first tensor added under an id stays; a later add with the same id is ignored without an
  // error.
  if (tensors.count(id) > 0)
    return;
  TensorData data;
  // With the flag off the mapping keeps its default value, which is passed on to TTEncoder as it
  // is.
  if (orvaneInternalFlags().useTileMappingRepository)
    data.tileMapping = TTTileMappingRepository::get().getTileMapping(shape);
  if constexpr (std::is_same_v<Tensor, DoubleTensor>)
    data.doubleTensor = tensor;
  else
    data.complexTensor = tensor;
  data.shape = shape;
  tensors.emplace(id, std::move(data));
}

void TensorRepository::add(int id, const DoubleTensor& tensor, const TTShape& shape) { addEntry(id, tensor, shape); }

void TensorRepository::add(int id, const ComplexTensor& tensor, const TTShape& shape) { addEntry(id, tensor, shape); }

void TensorRepository::remove(int id)
{
  std::lock_guard<std::mutex> lock(mutex);
  // Erasing an id that is not present does nothing.
  tensors.erase(id);
}

// The result refers to the stored entry, so it must not be used after that entry is removed or the
// repository is reloaded.
const TensorRepository::TensorData& TensorRepository::findTile(int id, int tileIndex) const
{
  const auto it = tensors.find(id);
  if (it == tensors.end())
    throw std::runtime_error("Tensor " + std::to_string(id) + " does not exist in repository");
  const int numTiles = it->second.shape.getNumUsedTiles();
  // Valid indexes run from 0 to the number of used tiles minus one: 0 to 3 for a shape with 4
  // tiles.
  if (tileIndex < 0 || tileIndex >= numTiles)
    throw std::out_of_range("TensorRepository: tile index " + std::to_string(tileIndex) + " of tensor " +
                            std::to_string(id) + " is outside its " + std::to_string(numTiles) + " tiles");
  return it->second;
}

void TensorRepository::extractTileValues(std::vector<double>& out, int id, int tileIndex) const
{
  const TensorData& data = findTile(id, tileIndex);
  if (data.complexTensor.size() != 0) {
    // A complex entry has no real values; the caller asks for the complex ones instead.
    out.clear();
    return;
  }
  TTEncoder::extractTileValues(out, data.doubleTensor, data.shape, tileIndex, data.tileMapping);
}

void TensorRepository::extractTileValues(std::vector<std::complex<double>>& out, int id, int tileIndex) const
{
  const TensorData& data = findTile(id, tileIndex);
  // Unlike the real overload, which answers a complex entry with an empty vector, this one fails
  // on a real entry. A caller that does not know the kind has to try the real overload first.
  always_assert(data.doubleTensor.size() == 0);
  TTEncoder::extractTileValues(out, data.complexTensor, data.shape, tileIndex, data.tileMapping);
}

std::streamoff TensorRepository::save(std::ostream& stream) const
{
  const std::streampos start = stream.tellp();
  BinIoUtils::writeInt32(stream, nextValsId.load());
  BinIoUtils::writeUint64(stream, tensors.size());
  // Both tensors are written although one is empty, which gives every entry the same layout. The
  // tile mapping is not written; addEntry obtains it again on load.
  for (const auto& [id, data] : tensors) {
    BinIoUtils::writeInt32(stream, id);
    data.doubleTensor.save(stream);
    data.complexTensor.save(stream);
    data.shape.save(stream);
  }
  return stream.tellp() - start;
}

std::streamoff TensorRepository::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  nextValsId = BinIoUtils::readInt32(stream);
  {
    // The lock covers only the clearing. addEntry locks the same non-recursive mutex for each
    // entry, so holding it through the loop would deadlock.
    std::lock_guard<std::mutex> lock(mutex);
    tensors.clear();
  }
  const std::size_t numEntries = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_ENTRIES);
  for (std::size_t i = 0; i < numEntries; ++i) {
    const int32_t id = BinIoUtils::readInt32(stream);
    DoubleTensor doubleTensor;
    ComplexTensor complexTensor;
    TTShape shape;
    doubleTensor.load(stream);
    complexTensor.load(stream);
    shape.load(stream);
    // An entry holds either real or complex values.
    if ((doubleTensor.size() > 0) == (complexTensor.size() > 0))
      throw std::runtime_error("The saved circuit tensor " + std::to_string(id) + " holds " +
                               (doubleTensor.size() > 0 ? "both real and complex values" : "no values") +
                               ", where a tensor holds one of them: the bytes are damaged; give an undamaged copy");
    if (doubleTensor.size() > 0)
      add(id, doubleTensor, shape);
    else
      add(id, complexTensor, shape);
  }
  // The number of bytes read, as the difference of two stream positions.
  return stream.tellg() - start;
}

} // namespace orvane
