// TTConvConfig: the binary form and the checks of a loaded configuration.
#include "math/algorithms/TTConvConfig.h"

#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// Save and load return byte counts added up from these sizes, not measured on the stream, so the
// sizes must agree with what BinIoUtils reads and writes.
constexpr std::streamoff CONV_CONFIG_INT_BYTES = 4;
constexpr std::streamoff CONV_CONFIG_BOOL_BYTES = 1;

// convConfigLoadError returns the refusal of a loaded body.
std::runtime_error convConfigLoadError(const std::string& what)
{
  // Capitalizes the first letter: "illegal lazy mode 7" becomes "Illegal lazy mode 7". The cast to
  // unsigned char is needed because toupper is undefined for negative char values. The text must
  // not be empty, since substr(1) would then throw std::out_of_range.
  return std::runtime_error(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])))) +
                            what.substr(1));
}

// convConfigCheckStream refuses a stream that ran short.
void convConfigCheckStream(const std::istream& stream)
{
  // A failed istream stays failed, so one check after a run of reads covers them all. Values from
  // such a run must not steer anything before the check has passed.
  if (!stream)
    throw convConfigLoadError("unexpected end of stream");
}

// convConfigStringBytes returns the bytes of a saved string.
std::streamoff convConfigStringBytes(const std::string& s)
{
  // Counts one int, the characters and one further byte: a path of 10 characters gives 4 + 10 + 1
  // = 15.
  return CONV_CONFIG_INT_BYTES + static_cast<std::streamoff>(s.size()) + 1;
}

// convConfigSaveOptionalShape writes the presence byte and the shape when present.
std::streamoff convConfigSaveOptionalShape(std::ostream& stream, const std::optional<TTShape>& shape)
{
  BinIoUtils::writeBool(stream, shape.has_value());
  return CONV_CONFIG_BOOL_BYTES + (shape.has_value() ? shape->save(stream) : 0);
}

// convConfigLoadOptionalShape reads what convConfigSaveOptionalShape wrote.
std::streamoff convConfigLoadOptionalShape(std::istream& stream, std::optional<TTShape>& shape)
{
  // Reset first, so that an absent shape leaves the optional empty whatever it held before.
  shape.reset();
  const bool present = BinIoUtils::readBool(stream);
  convConfigCheckStream(stream);
  if (!present)
    return CONV_CONFIG_BOOL_BYTES;
  // Loaded into a local and assigned afterwards, so a throw from TTShape::load leaves the optional
  // empty, not half filled.
  TTShape s;
  const std::streamoff n = s.load(stream);
  shape = s;
  return CONV_CONFIG_BOOL_BYTES + n;
}

} // namespace

std::streamoff TTConvConfig::ImageDimInfo::save(std::ostream& stream) const
{
  // The fields are written without tags, so load must list the same seven in the same order. Seven
  // ints of 4 bytes give the 28 returned.
  for (int v : {dim, stride, internalStride, rotateOffset, filterSize, finalOutputSize, outputSize})
    BinIoUtils::writeInt32(stream, v);
  return 7 * CONV_CONFIG_INT_BYTES;
}

std::streamoff TTConvConfig::ImageDimInfo::load(std::istream& stream)
{
  // Pointers let the loop fill the members in save's order. The stream is not checked here;
  // TTConvConfig::load does so after the last image dim.
  for (int* v : {&dim, &stride, &internalStride, &rotateOffset, &filterSize, &finalOutputSize, &outputSize})
    *v = BinIoUtils::readInt32(stream);
  return 7 * CONV_CONFIG_INT_BYTES;
}

// The form is purely positional: a field added or moved here must be added or moved in load too,
// and counted in both byte sums.
std::streamoff TTConvConfig::save(std::ostream& stream) const
{
  std::streamoff n = inputShape.save(stream);
  n += convConfigSaveOptionalShape(stream, filterShape);
  n += convConfigSaveOptionalShape(stream, biasShape);
  // No count is written for the image dims; load relies on the size of its own imageDims instead.
  for (const ImageDimInfo& info : imageDims)
    n += info.save(stream);
  BinIoUtils::writeDimIntVector(stream, channelDims);
  // One int more than there are elements: three channel dims count 4 * (1 + 3) = 16 bytes.
  n += CONV_CONFIG_INT_BYTES * (1 + static_cast<std::streamoff>(channelDims.size()));
  BinIoUtils::writeInt32(stream, filtersDim);
  BinIoUtils::writeInt32(stream, numFilters);
  n += 2 * CONV_CONFIG_INT_BYTES + padding.save(stream);
  BinIoUtils::writeBool(stream, sumOverChannels);
  BinIoUtils::writeBool(stream, hasBias);
  BinIoUtils::writeInt32(stream, filtersChainIndex);
  BinIoUtils::writeInt32(stream, biasesChainIndex);
  BinIoUtils::writeBool(stream, allInterleaved);
  BinIoUtils::writeBool(stream, encrypted);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(lazyMode));
  BinIoUtils::writeString(stream, filtersLazyLoadFile);
  BinIoUtils::writeString(stream, biasesLazyLoadFile);
  BinIoUtils::writeBool(stream, encodeOnTheFly);
  // Covers what follows the padding: five bools and three ints (two chain indexes and the lazy
  // mode), 5 + 12 = 17 bytes, plus the two paths.
  n += 5 * CONV_CONFIG_BOOL_BYTES + 3 * CONV_CONFIG_INT_BYTES + convConfigStringBytes(filtersLazyLoadFile) +
       convConfigStringBytes(biasesLazyLoadFile);
  return n;
}

// Fills a temporary and assigns it to this object only after validateLoaded accepts it, so a throw
// from a read or a check leaves the configuration as it was. The byte count is built from the same
// terms as in save.
std::streamoff TTConvConfig::load(std::istream& stream)
{
  TTConvConfig tmp(*he);
  std::streamoff n = tmp.inputShape.load(stream);
  n += convConfigLoadOptionalShape(stream, tmp.filterShape);
  n += convConfigLoadOptionalShape(stream, tmp.biasShape);
  tmp.imageDims.resize(imageDims.size());
  for (ImageDimInfo& info : tmp.imageDims)
    n += info.load(stream);
  convConfigCheckStream(stream);
  tmp.channelDims = BinIoUtils::readDimIntVector(stream, MAX_LOADED_CHANNEL_DIMS);
  convConfigCheckStream(stream);
  n += CONV_CONFIG_INT_BYTES * (1 + static_cast<std::streamoff>(tmp.channelDims.size()));
  tmp.filtersDim = BinIoUtils::readInt32(stream);
  tmp.numFilters = BinIoUtils::readInt32(stream);
  convConfigCheckStream(stream);
  n += 2 * CONV_CONFIG_INT_BYTES + tmp.padding.load(stream);
  tmp.sumOverChannels = BinIoUtils::readBool(stream);
  tmp.hasBias = BinIoUtils::readBool(stream);
  tmp.filtersChainIndex = BinIoUtils::readInt32(stream);
  tmp.biasesChainIndex = BinIoUtils::readInt32(stream);
  tmp.allInterleaved = BinIoUtils::readBool(stream);
  tmp.encrypted = BinIoUtils::readBool(stream);
  const int32_t mode = BinIoUtils::readInt32(stream);
  convConfigCheckStream(stream);
  // Tested while still an int, so that a number outside the enumerators never becomes a LazyMode.
  if (mode < NONE || mode > LAZY_LOADING)
    throw convConfigLoadError("illegal lazy mode " + std::to_string(mode));
  tmp.lazyMode = static_cast<LazyMode>(mode);
  // The paths in the bytes are kept, so that the configuration saves back unchanged, but never
  // used: they named files of whoever saved it (getLazyLoadFileInUse).
  tmp.filtersLazyLoadFile = BinIoUtils::readString(stream, MAX_LOADED_PATH_LENGTH + 1);
  tmp.biasesLazyLoadFile = BinIoUtils::readString(stream, MAX_LOADED_PATH_LENGTH + 1);
  tmp.lazyPathsLoaded = true;
  tmp.encodeOnTheFly = BinIoUtils::readBool(stream);
  convConfigCheckStream(stream);
  n += 5 * CONV_CONFIG_BOOL_BYTES + 3 * CONV_CONFIG_INT_BYTES + convConfigStringBytes(tmp.filtersLazyLoadFile) +
       convConfigStringBytes(tmp.biasesLazyLoadFile);
  tmp.validateLoaded();
  *this = tmp;
  return n;
}

// Goes from plain range checks to a full new derivation. The order matters: finalize runs only on
// values whose ranges have been checked. The first mismatch throws, and the object itself is not
// changed.
void TTConvConfig::validateLoaded() const
{
  const int n = inputShape.getNumDims();
  const auto inRange = [n](int d) { return d >= 0 && d < n; };
  // Gathers the channel, image and filters dims in one list for the duplicate test below.
  std::vector<int> dims = channelDims;
  for (const ImageDimInfo& info : imageDims) {
    if (!inRange(info.dim))
      throw convConfigLoadError("image dim " + std::to_string(info.dim) + " outside the input's " + std::to_string(n) +
                                " dims");
    if (info.stride < 1 || info.internalStride < 1)
      throw convConfigLoadError("stride " + std::to_string(info.stride) + " or internal stride " +
                                std::to_string(info.internalStride) + " below 1");
    if (info.filterSize < 1)
      throw convConfigLoadError("filter size " + std::to_string(info.filterSize) + " below 1");
    dims.push_back(info.dim);
  }
  // Here -1 means that there is no filters dim. An input of 4 dims accepts -1 to 3.
  if (filtersDim < -1 || filtersDim >= n)
    throw convConfigLoadError("filters dim " + std::to_string(filtersDim) + " outside the input's dims");
  if (filtersDim >= 0)
    dims.push_back(filtersDim);
  for (int c : channelDims)
    if (!inRange(c))
      throw convConfigLoadError("channel dim " + std::to_string(c) + " outside the input's dims");
  // Sorting brings equal dims together, as adjacent_find compares neighbours only. Image dims 0
  // and 1, channel dim 2 and filters dim 2 give 0, 1, 2, 2, which is refused.
  std::sort(dims.begin(), dims.end());
  if (std::adjacent_find(dims.begin(), dims.end()) != dims.end())
    throw convConfigLoadError("a dim is configured twice");
  // Up and down belong to the first image dim, left and right to the second; both arrays keep that
  // order so that one index pairs a pad with its filter size.
  const int pads[] = {padding.up, padding.down, padding.left, padding.right};
  const int sizes[] = {imageDims[0].filterSize, imageDims[0].filterSize, imageDims[1].filterSize,
                       imageDims[1].filterSize};
  // Filter size 3 allows pads 0 to 2. With a pad of 3, a window could lie wholly in the padding.
  for (int i = 0; i < 4; ++i)
    if (pads[i] < 0 || pads[i] >= sizes[i])
      throw convConfigLoadError("padding " + padding.toString(VERBOSITY_REGULAR) +
                                " negative or not below the filter size");
  if (filterShape.has_value() != (numFilters > 0))
    throw convConfigLoadError("the filter layout does not match " + std::to_string(numFilters) + " filters");
  if (biasShape.has_value() != hasBias)
    throw convConfigLoadError("the bias layout does not match hasBias");
  // A saved configuration was finalized: finalizing a copy must give back what was read.
  TTConvConfig check(*this);
  // Whatever finalize throws is turned into the same kind of load error, with its own message kept
  // after the prefix.
  try {
    check.finalize();
  } catch (const std::exception& e) {
    throw convConfigLoadError(std::string("invalid configuration: ") + e.what());
  }
  // Compares the derived parts with those read, so sizes or layouts that are in range but
  // inconsistent with the other fields are still refused.
  if (check.imageDims != imageDims || check.filterShape != filterShape || check.biasShape != biasShape)
    throw convConfigLoadError("the derived sizes or layouts do not match the configuration");
}

} // namespace orvane
