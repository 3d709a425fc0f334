/*
 * Keeps two views of one relation, a list of packed dimensions per original dimension and its
 * inverse with one optional original dimension per packed dimension. The original-to-packed lists
 * and the packed order are the source; apart from the simple constructor, which starts from the
 * inverse, every path rebuilds the inverse through inverseOf, which also does the range and
 * duplicate checks. Changes and load build their result in locals and move it in last, so a throw
 * leaves the object as it was. The kind flag decides which queries are allowed: the flat list
 * getters and the permutation conversion refuse a general mapping.
 */
#include "ai/metadata/TensorDimensionMapping.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tile/TTShape.h"

#include <stdexcept>
#include <utility>

namespace orvane {

// These constants are built during dynamic initialization, so static initializers in other
// translation units must not rely on them being ready.
const TensorDimensionMapping TENSOR_DIM_MAPPING_XB({std::nullopt, 1, 0});
// The empty list at index 1 leaves that original dimension without a packed one. The computed
// inverse is {2, 3, 0}, so 1 never appears in it.
const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C =
    TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {}, {0}, {1}}, 3);
// Here the empty list is at index 3, and the inverse is {1, 2, 0}.
const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST =
    TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {0}, {1}, {}}, 3);

// ---- Construction ----

TensorDimensionMapping::TensorDimensionMapping(const std::vector<std::optional<int>>& packedToOriginal)
    : packedOrder(static_cast<int>(packedToOriginal.size())), packedToOriginalMap(packedToOriginal)
{
  // The number of set entries is the original order. With that many entries, each in [0, numSet)
  // and none repeated, every original dimension gets exactly one packed dimension. For {nullopt,
  // 1, 0}, numSet is 2 and the lists become {{2}, {1}}.
  int numSet = 0;
  for (const std::optional<int>& i : packedToOriginal)
    numSet += i.has_value() ? 1 : 0;
  originalToPackedMap.resize(static_cast<std::size_t>(numSet));
  for (int p = 0; p < packedOrder; ++p) {
    if (!packedToOriginal[p].has_value())
      continue;
    const int i = *packedToOriginal[p];
    if (i < 0 || i >= numSet)
      throw std::out_of_range("Tensor dimension mapping: plain dimension " + std::to_string(i) +
                              " of packed dimension " + std::to_string(p) + " is outside [0, " +
                              std::to_string(numSet) + ")");
    // A non-empty list means an earlier packed dimension already claimed i, so no separate set of
    // seen indices is needed.
    if (!originalToPackedMap[i].empty())
      throw std::invalid_argument("Illegal map provided. Plain dimension " + std::to_string(i) +
                                  " appears more than once");
    originalToPackedMap[i].push_back(p);
  }
}

TensorDimensionMapping TensorDimensionMapping::createFromPerm(const std::vector<int>& packedToOriginal)
{
  std::vector<std::optional<int>> list;
  list.reserve(packedToOriginal.size());
  // Only -1 means unset. Other negative values are passed on as set entries and fail the
  // constructor's range check.
  for (int i : packedToOriginal)
    list.push_back(i == -1 ? std::nullopt : std::optional<int>(i));
  return TensorDimensionMapping(list);
}

TensorDimensionMapping
TensorDimensionMapping::createOriginalToPackedGeneral(const std::vector<std::vector<int>>& originalToPacked,
                                                      int packedOrder)
{
  TensorDimensionMapping res;
  res.originalToPackedMap = originalToPacked;
  res.packedOrder = packedOrder;
  // The flag is set even if every list has exactly one entry, so such a mapping compares unequal
  // to a simple one with the same lists.
  res.generalMapping = true;
  // Must come after the lists and the packed order are set, since the inverse is computed from
  // both.
  res.computeInverseMap();
  return res;
}

std::vector<std::optional<int>> TensorDimensionMapping::inverseOf(const std::vector<std::vector<int>>& originalToPacked,
                                                                  int packedOrder)
{
  // Checked before the cast below, which would turn a negative order into a huge size.
  if (packedOrder < 0)
    throw std::out_of_range("Tensor dimension mapping: negative packed order " + std::to_string(packedOrder));
  std::vector<std::optional<int>> res(static_cast<std::size_t>(packedOrder));
  for (std::size_t i = 0; i < originalToPacked.size(); ++i)
    for (int p : originalToPacked[i]) {
      if (p < 0 || p >= packedOrder)
        throw std::out_of_range("Tensor dimension mapping: packed dimension " + std::to_string(p) + " is outside [0, " +
                                std::to_string(packedOrder) + ")");
      // A set slot means p was listed before, either twice in one list or in the lists of two
      // original dimensions.
      if (res[p].has_value())
        throw std::invalid_argument("Duplicate dim");
      res[p] = static_cast<int>(i);
    }
  return res;
}

// The member is assigned only after inverseOf returns, so a throw leaves the old inverse in place.
void TensorDimensionMapping::computeInverseMap() { packedToOriginalMap = inverseOf(originalToPackedMap, packedOrder); }

// ---- Queries ----

int TensorDimensionMapping::origToPackedDim(int i) const
{
  // at() also rejects a negative i, which converts to a very large index.
  const std::vector<int>& dims = originalToPackedMap.at(i);
  if (dims.size() == 1)
    return dims[0];
  throw std::runtime_error("Tensor dimension mapping " + toString(VERBOSITY_REGULAR) +
                           " defined that original dimension " + std::to_string(i) +
                           (dims.empty() ? " is unmapped" : " is mapped to multiple dimensions"));
}

const std::vector<std::optional<int>>& TensorDimensionMapping::getPackedToOrigMapping() const
{
  if (generalMapping)
    throw std::runtime_error("A general dimension mapping has no packed-to-original dimension list");
  return packedToOriginalMap;
}

std::vector<int> TensorDimensionMapping::getOrigToPackedMapping() const
{
  if (generalMapping)
    throw std::runtime_error("A general dimension mapping has no original-to-packed dimension list");
  std::vector<int> res(originalToPackedMap.size(), -1);
  for (std::size_t p = 0; p < packedToOriginalMap.size(); ++p)
    if (packedToOriginalMap[p].has_value())
      res.at(*packedToOriginalMap[p]) = static_cast<int>(p);
  return res;
}

int TensorDimensionMapping::getFirstUnmappedPackedDim() const
{
  for (std::size_t p = 0; p < packedToOriginalMap.size(); ++p)
    if (!packedToOriginalMap[p].has_value())
      return static_cast<int>(p);
  throw std::runtime_error("No unmapped packed dims left in tensor dimension mapping " + toString(VERBOSITY_REGULAR));
}

int TensorDimensionMapping::getUnmappedPackedDimWithLargestTile(const TTShape& layout) const
{
  // The loop below indexes packedToOriginalMap by the layout's dimensions, so the two counts must
  // agree first.
  if (static_cast<std::size_t>(layout.getNumDims()) != packedToOriginalMap.size())
    throw std::runtime_error("Tile layout: " + layout.toString(VERBOSITY_REGULAR) +
                             " mismatches tensor dimension mapping: " + toString(VERBOSITY_REGULAR));
  // -1 means no unmapped dimension found yet; the loop tests it before reading the best tile size.
  // The strict comparison keeps the lowest index on ties: unmapped tile sizes 4, 8, 8 select
  // dimension 1.
  int best = -1;
  for (int p = 0; p < layout.getNumDims(); ++p)
    if (!packedToOriginalMap[p].has_value() &&
        (best < 0 || layout.getDim(p).getTileSize() > layout.getDim(best).getTileSize()))
      best = p;
  // When best is still -1, the call finds nothing either and serves to throw its error.
  return best >= 0 ? best : getFirstUnmappedPackedDim();
}

bool TensorDimensionMapping::operator==(const TensorDimensionMapping& other) const
{
  return generalMapping == other.generalMapping && originalToPackedMap == other.originalToPackedMap &&
         packedOrder == other.packedOrder;
}

// ---- Changes ----

void TensorDimensionMapping::removeDimsFromOrig(const std::vector<int>& dims)
{
  std::vector<bool> removed(originalToPackedMap.size(), false);
  for (int d : dims) {
    if (d < 0 || d >= getOrigOrder())
      throw std::out_of_range("Original dimension " + std::to_string(d) + " is outside [0, " +
                              std::to_string(getOrigOrder()) + ")");
    if (removed[d])
      throw std::invalid_argument("Original dimension " + std::to_string(d) + " is listed more than once");
    removed[d] = true;
  }
  std::vector<std::vector<int>> lists;
  // The subtraction cannot wrap, because the loop above proved dims to be distinct and in range.
  lists.reserve(originalToPackedMap.size() - dims.size());
  for (std::size_t i = 0; i < originalToPackedMap.size(); ++i)
    if (!removed[i])
      lists.push_back(originalToPackedMap[i]);
  // Removing shifts later original indices down, so the inverse must be rebuilt. Removing 1 from
  // {{2}, {}, {0}, {1}} leaves {{2}, {0}, {1}} and turns the inverse {2, 3, 0} into {1, 2, 0}.
  std::vector<std::optional<int>> inverse = inverseOf(lists, packedOrder);
  originalToPackedMap = std::move(lists);
  packedToOriginalMap = std::move(inverse);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion text compares two sizes

void TensorDimensionMapping::reorderOriginalDims(const std::vector<int>& newOrder)
{
  // Equal length, together with the range and repeat checks below, makes newOrder a full
  // permutation.
  always_assert(newOrder.size() == originalToPackedMap.size());
  std::vector<std::vector<int>> lists;
  lists.reserve(newOrder.size());
  std::vector<bool> taken(originalToPackedMap.size(), false);
  for (int old : newOrder) {
    // at() has to run before taken[old], whose indexing is unchecked.
    lists.push_back(originalToPackedMap.at(old));
    // A repeated entry would drop another dimension (silently when its list is empty).
    if (taken[old])
      throw std::invalid_argument("Duplicate dim");
    taken[old] = true;
  }
  std::vector<std::optional<int>> inverse = inverseOf(lists, packedOrder);
  originalToPackedMap = std::move(lists);
  packedToOriginalMap = std::move(inverse);
}

#pragma GCC diagnostic pop

void TensorDimensionMapping::convertPermFromOrigToPacked(std::vector<int>& perm) const
{
  if (generalMapping)
    throw std::runtime_error("A permutation cannot be converted to the packed layout of a general dimension mapping");
  // Converts a copy, because origToPackedDim may throw partway through. With
  // TENSOR_DIM_MAPPING_XB, {0, -1, 1} becomes {2, -1, 1}.
  std::vector<int> res(perm);
  for (int& e : res)
    if (e != -1)
      e = origToPackedDim(e);
  perm = std::move(res);
}

// ---- Text and binary forms ----

void TensorDimensionMapping::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "TensorDimensionMapping", title);
    out << '\n';
  }
  out << "plainToPacked: [";
  for (std::size_t i = 0; i < originalToPackedMap.size(); ++i) {
    if (i > 0)
      out << ", ";
    out << '[';
    for (std::size_t k = 0; k < originalToPackedMap[i].size(); ++k)
      out << (k > 0 ? "," : "") << originalToPackedMap[i][k];
    out << ']';
  }
  out << "] (packedOrder=" << packedOrder << ")";
  out << " packedToPlain=";
  // Each entry is followed by a comma, the last included, and an unset one prints as an
  // underscore: TENSOR_DIM_MAPPING_XB ends in "_,1,0,".
  for (const std::optional<int>& i : packedToOriginalMap) {
    if (i.has_value())
      out << *i;
    else
      out << '_';
    out << ',';
  }
}

std::streamoff TensorDimensionMapping::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  // The order of these writes is the binary format; load reads the fields in the same sequence, so
  // both must change together.
  BinIoUtils::writeBool(stream, generalMapping);
  BinIoUtils::writeUint64(stream, originalToPackedMap.size());
  for (const std::vector<int>& list : originalToPackedMap)
    BinIoUtils::writeDimIntVector(stream, list);
  BinIoUtils::writeDimInt(stream, packedOrder);
  BinIoUtils::writeUint64(stream, packedToOriginalMap.size());
  for (const std::optional<int>& i : packedToOriginalMap)
    BinIoUtils::writeOptionalDimInt(stream, i);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff TensorDimensionMapping::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TensorDimensionMapping loaded;
  loaded.generalMapping = BinIoUtils::readBool(stream);
  // The count is bounded before the resize, so a corrupt value cannot request a huge allocation.
  const std::size_t origOrder = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_DIMS);
  loaded.originalToPackedMap.resize(origOrder);
  for (std::vector<int>& list : loaded.originalToPackedMap)
    list = BinIoUtils::readDimIntVector(stream, MAX_LOADED_LIST_LENGTH);
  // Bounded as well, since inverseOf allocates one slot per packed dimension.
  loaded.packedOrder = BinIoUtils::readInt32Checked(stream, 0, MAX_LOADED_DIMS);
  const std::size_t numPacked = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_DIMS);
  std::vector<std::optional<int>> stored(numPacked);
  for (std::optional<int>& i : stored)
    i = BinIoUtils::readOptionalDimInt(stream);
  // One check after all reads covers them together, and it runs before the values are used to
  // compute the inverse.
  if (!stream)
    throw std::runtime_error("Unexpected end of stream");
  // The inverse is derived data: recompute it and refuse a body whose stored copy disagrees.
  loaded.computeInverseMap();
  if (loaded.packedToOriginalMap != stored)
    throw std::runtime_error("The stored packed-to-original list disagrees with the "
                             "original-to-packed lists " +
                             loaded.toString(VERBOSITY_REGULAR));
  *this = std::move(loaded);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
