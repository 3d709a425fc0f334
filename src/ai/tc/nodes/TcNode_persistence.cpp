/*
 * Writes and reads the part of a node's state that is common to the node types, as a flat run of
 * values without field tags. The order of the writes in save is therefore the format, and load
 * must read in exactly that order. Subclasses such as TransposeNode call these methods first and
 * append their own fields behind them. Loading collects the values in locals, checks them and only
 * then replaces the members.
 */
#include "ai/tc/nodes/TcNode.h"

#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/TileTensor.h"

#include <stdexcept>

namespace orvane {

// Returns the number of bytes written, taken as the difference of two stream positions, so the
// stream has to support tellp. Neither the node type nor the accumulated plain gradients are part
// of the body.
std::streamoff TcNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  BinIoUtils::writeString(stream, name);
  // Lists of objects are preceded by their length, because load must know how many elements to
  // create before it can read them.
  BinIoUtils::writeSizeT(stream, inputShapes.size());
  for (const NnDataShape& s : inputShapes)
    s.save(stream);
  outputShape.save(stream);
  outputMetadata.save(stream);
  BinIoUtils::writeDoubleVector(stream, inputScaleFactors);
  // Stored as a number, so changing the numeric values of the enumerators changes the meaning of
  // data already saved.
  BinIoUtils::writeInt32(stream, perFeatureScalesPropagation);
  BinIoUtils::writeDoubleVector(stream, inputPerFeatureScaleFactors);
  BinIoUtils::writeDoubleVector(stream, outputPerFeatureScaleFactors);
  BinIoUtils::writeSizeT(stream, tags.size());
  for (const std::string& tag : tags)
    BinIoUtils::writeString(stream, tag);
  BinIoUtils::writeStringVector(stream, weightNames);
  BinIoUtils::writeSizeT(stream, plainWeightShapes.size());
  for (const std::vector<int>& shape : plainWeightShapes)
    BinIoUtils::writeDimIntVector(stream, shape);
  BinIoUtils::writeSizeT(stream, plainWeights.size());
  for (const DoubleTensor& w : plainWeights)
    w.save(stream);
  BinIoUtils::writeSizeT(stream, heWeights.size());
  // Entries must not be null here, since the pointer is dereferenced directly.
  for (const std::shared_ptr<TileTensor>& w : heWeights)
    w->save(stream);
  BinIoUtils::writeSizeT(stream, heWeightMappings.size());
  for (const TensorDimensionMapping& m : heWeightMappings)
    m.save(stream);
  BinIoUtils::writeDoubleVector(stream, heWeightScales);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

// Replaces the common state of the node and returns the number of bytes consumed. If a read or
// check throws, the members handled here keep their former values.
std::streamoff TcNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  const std::string loadedName = BinIoUtils::readString(stream, MAX_LOADED_NAME_LENGTH + 1);
  // The count goes through an upper limit before it sizes the vector, so a corrupt length is
  // caught before it can trigger a huge allocation. The other counts below follow the same
  // pattern.
  std::vector<NnDataShape> loadedInputShapes(BinIoUtils::readSizeTChecked(stream, MAX_LOADED_INPUT_SHAPES));
  for (NnDataShape& s : loadedInputShapes)
    s.load(stream);
  NnDataShape loadedOutputShape;
  loadedOutputShape.load(stream);
  HeTensorMetadata loadedMetadata;
  loadedMetadata.load(stream);
  std::vector<double> loadedInputScales = BinIoUtils::readDoubleVector(stream, MAX_LOADED_DOUBLES);
  // The number is range-checked before the cast. NO_PROPAGATION is the upper bound, so an
  // enumerator with a higher value would be refused unless this bound moves too.
  const auto loadedPropagation =
      static_cast<PerFeatureScalesPropagation>(BinIoUtils::readInt32Checked(stream, 0, NO_PROPAGATION));
  std::vector<double> loadedInputPerFeature = BinIoUtils::readDoubleVector(stream, MAX_LOADED_DOUBLES);
  std::vector<double> loadedOutputPerFeature = BinIoUtils::readDoubleVector(stream, MAX_LOADED_DOUBLES);
  // A set merges equal tags, so it may end up with fewer entries than numTags, yet numTags strings
  // must still be read to keep the stream position right.
  std::set<std::string> loadedTags;
  const std::size_t numTags = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_TAGS);
  for (std::size_t i = 0; i < numTags; ++i)
    loadedTags.insert(BinIoUtils::readString(stream, MAX_LOADED_TAG_LENGTH + 1));
  std::vector<std::string> loadedWeightNames =
      BinIoUtils::readStringVector(stream, MAX_LOADED_WEIGHT_NAMES, MAX_LOADED_WEIGHT_NAME_LENGTH + 1);
  std::vector<std::vector<int>> loadedShapes(BinIoUtils::readSizeTChecked(stream, MAX_LOADED_WEIGHTS));
  for (std::vector<int>& shape : loadedShapes)
    shape = BinIoUtils::readDimIntVector(stream, MAX_LOADED_WEIGHT_SHAPE_DIMS);
  // With three names and three shapes, either zero or three weights pass the check below, while
  // two weights throw.
  std::vector<DoubleTensor> loadedWeights(BinIoUtils::readSizeTChecked(stream, MAX_LOADED_WEIGHTS));
  for (DoubleTensor& w : loadedWeights)
    w.load(stream);
  // The weight lists run parallel; the values are absent once cleared.
  if (loadedShapes.size() != loadedWeightNames.size() ||
      (!loadedWeights.empty() && loadedWeights.size() != loadedWeightNames.size()))
    throw std::runtime_error("Node body has " + std::to_string(loadedWeightNames.size()) + " weight names, " +
                             std::to_string(loadedShapes.size()) + " weight shapes and " +
                             std::to_string(loadedWeights.size()) + " weights");
  std::vector<std::shared_ptr<TileTensor>> loadedHeWeights(BinIoUtils::readSizeTChecked(stream, MAX_LOADED_HE_WEIGHTS));
  for (std::shared_ptr<TileTensor>& w : loadedHeWeights) {
    // The HE context is asked for only inside this loop, so a body without HE weights loads
    // without using one. The cast yields null when the stored object is of another class, which
    // the next check turns into an error.
    w = std::dynamic_pointer_cast<TileTensor>(Saveable::load(getHeContext(), stream));
    if (!w)
      throw std::runtime_error("An HE weight of a saved tensor-circuit node is not a tile tensor");
  }
  std::vector<TensorDimensionMapping> loadedMappings(BinIoUtils::readSizeTChecked(stream, MAX_LOADED_HE_WEIGHTS));
  for (TensorDimensionMapping& m : loadedMappings)
    m.load(stream);
  std::vector<double> loadedHeScales = BinIoUtils::readDoubleVector(stream, MAX_LOADED_DOUBLES);

  // Reached only when nothing above has thrown. Keep further reads and checks above this point, or
  // a failure could leave the node half replaced.
  name = loadedName;
  inputShapes = std::move(loadedInputShapes);
  outputShape = std::move(loadedOutputShape);
  outputMetadata = std::move(loadedMetadata);
  inputScaleFactors = std::move(loadedInputScales);
  perFeatureScalesPropagation = loadedPropagation;
  inputPerFeatureScaleFactors = std::move(loadedInputPerFeature);
  outputPerFeatureScaleFactors = std::move(loadedOutputPerFeature);
  tags = std::move(loadedTags);
  weightNames = std::move(loadedWeightNames);
  plainWeightShapes = std::move(loadedShapes);
  plainWeights = std::move(loadedWeights);
  heWeights = std::move(loadedHeWeights);
  heWeightMappings = std::move(loadedMappings);
  heWeightScales = std::move(loadedHeScales);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
