// TTConvConfig: construction, setters, the derived layouts and the validation of input layouts.
#include "math/algorithms/TTConvConfig.h"

#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// convConfigCheckStrides refuses a stride pair that is not positive.
void convConfigCheckStrides(int rows, int cols)
{
  // Both kinds of stride later serve as divisors (external size by stride, tile size by internal
  // stride), so zero must not get past the setters.
  if (rows < 1 || cols < 1)
    throw std::invalid_argument("Invalid strides " + std::to_string(rows) + "," + std::to_string(cols));
}

// convConfigBroadcastDim returns a dim of original size 1 duplicated over the whole tile size.
TTDim convConfigBroadcastDim(int tileSize) { return TTDim(1, tileSize, tileSize); }

} // namespace

// The constructor creates both image axes at once, so indexes 0 and 1 of imageDims are valid from
// the start. The raw pointer serves access to the context, while heOwner shares its ownership with
// every copy of the configuration.
TTConvConfig::TTConvConfig(const HeContext& heVal, const TTShape& inputShapeVal, int filterRows, int filterCols,
                           int numFiltersVal, bool hasBiasVal)
    : inputShape(inputShapeVal), imageDims(2), numFilters(numFiltersVal), sumOverChannels(numFiltersVal > 0),
      hasBias(hasBiasVal), he(&heVal), heOwner(heVal.getSharedOwner())
{
  imageDims[0].filterSize = filterRows;
  imageDims[1].filterSize = filterCols;
}

TTConvConfig::TTConvConfig(const HeContext& heVal) : imageDims(2), he(&heVal), heOwner(heVal.getSharedOwner()) {}

TTConvConfig::~TTConvConfig() = default;

// ---- Setters ----

TTConvConfig& TTConvConfig::setStrides(int rows, int cols)
{
  // The check comes before the first write, so a refused pair leaves both old strides in place.
  convConfigCheckStrides(rows, cols);
  imageDims[0].stride = rows;
  imageDims[1].stride = cols;
  return *this;
}

TTConvConfig& TTConvConfig::setInternalStrides(int rows, int cols)
{
  convConfigCheckStrides(rows, cols);
  imageDims[0].internalStride = rows;
  imageDims[1].internalStride = cols;
  return *this;
}

TTConvConfig& TTConvConfig::setChainIndices(int filters, int biases)
{
  filtersChainIndex = filters;
  biasesChainIndex = biases;
  return *this;
}

TTConvConfig& TTConvConfig::setSumOverChannels(bool value)
{
  // Overrides the value the constructor took from numFilters. With false, the channel dims survive
  // into the output and the biases follow the channels instead of the filters.
  sumOverChannels = value;
  return *this;
}

TTConvConfig& TTConvConfig::setPadding(const Padding2d& value)
{
  padding.set(value.left, value.right, value.up, value.down);
  return *this;
}

TTConvConfig& TTConvConfig::setDims(int rowsDim, int colsDim, int filtersDimVal, const std::vector<int>& channelDimsVal)
{
  // Only stores the choices: rotate offsets, output sizes and layouts from an earlier finalize
  // stay as they were until finalize runs again.
  imageDims[0].dim = rowsDim;
  imageDims[1].dim = colsDim;
  filtersDim = filtersDimVal;
  channelDims = channelDimsVal;
  return *this;
}

TTConvConfig& TTConvConfig::setDefaultDims(bool channelsFirst)
{
  if (channelsFirst)
    return setDims(1, 2, 3, {0});
  return setDims(1, 2, 0, {3});
}

TTConvConfig& TTConvConfig::setAllInterleaved(bool value)
{
  // Takes effect when finalize builds the filter and bias layouts, and when the internal-stride
  // split inserts its dims, so set it before either.
  allInterleaved = value;
  return *this;
}

TTConvConfig& TTConvConfig::setEncrypted(bool value)
{
  encrypted = value;
  return *this;
}

TTConvConfig& TTConvConfig::setLazyMode(LazyMode mode, const std::string& filtersFile, const std::string& biasesFile)
{
  lazyMode = mode;
  filtersLazyLoadFile = filtersFile;
  biasesLazyLoadFile = biasesFile;
  // The paths now come from the owner, so getLazyLoadFileInUse may hand them out again.
  lazyPathsLoaded = false;
  return *this;
}

std::string TTConvConfig::getLazyLoadFileInUse(bool biases) const
{
  if (lazyPathsLoaded || lazyMode != LAZY_LOADING)
    return "";
  return biases ? biasesLazyLoadFile : filtersLazyLoadFile;
}

TTConvConfig& TTConvConfig::setEncodeOnTheFly(bool value)
{
  encodeOnTheFly = value;
  return *this;
}

// ---- Queries ----

bool TTConvConfig::isImageDim(int d) const { return d == imageDims[0].dim || d == imageDims[1].dim; }

bool TTConvConfig::isChannelDim(int d) const
{
  return std::find(channelDims.begin(), channelDims.end(), d) != channelDims.end();
}

bool TTConvConfig::isBatchDim(int d) const { return !isImageDim(d) && d != filtersDim && !isChannelDim(d); }

bool TTConvConfig::dimMatchesStride(const TTDim& dim, int stride)
{
  // Example: original size 16 over external size 8 matches stride 2 but not stride 3 (8 % 3 = 2).
  // Original size 8 over external size 8 matches any stride.
  if (dim.getOriginalSize() <= dim.getExternalSize())
    return true;
  return dim.getExternalSize() % stride == 0;
}

bool TTConvConfig::needMasks(const TTShape& input) const
{
  // Padding asks for masks only when it is present and the unused slots cannot stand in for it. An
  // internal stride asks for them regardless of padding, because the windows between the true
  // outputs must be zeroed.
  if (!padding.allZero() && !supportsPhysicalPadding(input, padding, imageDims[0].dim, imageDims[1].dim))
    return true;
  return imageDims[0].internalStride != 1 || imageDims[1].internalStride != 1;
}

bool TTConvConfig::supportsPhysicalPadding(const TTShape& shape, const Padding2d& padding, int rowsDim, int colsDim)
{
  std::string reason;
  return supportsPhysicalPadding(shape, padding, rowsDim, colsDim, false, reason);
}

bool TTConvConfig::supportsPhysicalPadding(const TTShape& shape, const Padding2d& padding, int rowsDim, int colsDim,
                                           bool explain, std::string& reason)
{
  // Without padding the unused slots play no part, so even a layout with unknown values passes,
  // and the dim indexes are not read.
  if (padding.allZero())
    return true;
  // Padding must read as zero, and slots of unknown content cannot promise that however many there
  // are.
  if (shape.containsUnknownUnusedSlots()) {
    if (explain)
      reason = "Cannot rely on padding if input has unknowns. Input shape is " + shape.toString(VERBOSITY_REGULAR);
    return false;
  }
  struct Axis
  {
    const char* name;
    int required;
    int dim;
  };
  // Rows and cols are checked in turn and the first shortage decides. With 2 unused slots, a
  // requirement of 2 passes and 3 fails. The message is built only on request, so the short
  // overload skips formatting the shapes.
  for (const Axis& axis : {Axis{"X", padding.getMaxUpDown(), rowsDim}, Axis{"Y", padding.getMaxLeftRight(), colsDim}}) {
    const int available = shape.getDim(axis.dim).getNumUnusedSlots();
    if (available < axis.required) {
      if (explain)
        reason = std::string("In dimension ") + axis.name + " : " + "Filter requires padding of " +
                 std::to_string(axis.required) + " while input supports only padding of " + std::to_string(available) +
                 ". inputShape=" + shape.toString(VERBOSITY_REGULAR) +
                 ", padding=" + padding.toString(VERBOSITY_REGULAR);
      return false;
    }
  }
  return true;
}

void TTConvConfig::validateInputShape(const TTShape& input) const
{
  // The number of dims is compared first, because all later checks index input with dims chosen
  // for inputShape. The image-axis checks read outputSize, which is -1 until initImageDim has run,
  // so finalize must come before this call.
  const int n = inputShape.getNumDims();
  if (input.getNumDims() != n)
    input.reportError("Expecting convolution input shape with " + std::to_string(n) + " dimensions", -1);
  for (int i = 0; i < n; ++i)
    if (input.getDim(i).getTileSize() != inputShape.getDim(i).getTileSize())
      input.reportError("Tile sizes of input shape mismatches the input shape supplied to config: " +
                            inputShape.toString(VERBOSITY_REGULAR),
                        i);
  for (const ImageDimInfo& info : imageDims) {
    const TTDim& d = input.getDim(info.dim);
    const int external = d.getExternalSize();
    // The stride has to divide the external size only while the axis has several outputs and more
    // elements than external positions. Original size 16, external size 8 and stride 2 pass, while
    // stride 3 is refused since 8 % 3 = 2.
    if (info.outputSize > 1 && external < d.getOriginalSize() && external % info.stride != 0)
      input.reportError("Interleaved convolution: stride " + std::to_string(info.stride) +
                            " must divide the external size of the dimension. " + std::to_string(info.finalOutputSize),
                        info.dim);
    if (info.internalStride > 1) {
      // Internal strides need a single external position left along the axis after the stride.
      // External size 2 with stride 2 gives 1 and passes; external size 4 gives 2 and is refused.
      // With tile size 1 the output size itself is that count.
      const int v = d.getTileSize() == 1 ? info.outputSize : external / info.stride;
      if (v != 1)
        input.reportError("The external size " + std::to_string(external) + " divided by the stride " +
                              std::to_string(info.stride) + " must be 1 because there are internal strides " +
                              std::to_string(info.internalStride),
                          info.dim);
    }
    if (!d.isInterleaved())
      input.reportError("Row and col dimensions must be interleaved", info.dim);
  }
  for (int c : channelDims) {
    // With filters, the product with a filter tile whose unused slots are zero wipes out unknown
    // values. Without filters nothing does, and the channel sum would mix them into the result.
    if (sumOverChannels && numFilters == 0 && input.getDim(c).getAreUnusedSlotsUnknown())
      input.reportError("Channel dimension must be cleared of unknowns if no filers, and summing over channels", c);
    TTDim given = input.getDim(c);
    TTDim configured = inputShape.getDim(c);
    // The marks are cleared on local copies, so the comparison covers the rest of the layout and
    // input keeps its own mark.
    given.setAreUnusedSlotsUnknown(false);
    configured.setAreUnusedSlotsUnknown(false);
    if (given != configured)
      input.reportError("Channel dimensions must be equal to those supplied in configuration.", c);
  }
  if (filtersDim >= 0) {
    const TTDim& f = input.getDim(filtersDim);
    // The image has no filter axis of its own. Its values must be repeated along this dim so that
    // each filter sharing a tile meets the same pixels.
    if (f.getOriginalSize() != 1)
      input.reportError("Filter dimension of input image must have original size of 1.", filtersDim);
    if (numFilters > 1 && !f.isFullyDuplicated())
      input.reportError("Filter dimension must be fully duplicated to handle multiple filters", filtersDim);
  }
}

TTShape TTConvConfig::computeOutputDimensions(const TTShape& input) const
{
  validateInputShape(input);
  // Decided from the input layout before out is narrowed, since it depends on how many unused
  // slots the input has.
  const bool masks = needMasks(input);
  TTShape out = input;
  for (const ImageDimInfo& info : imageDims) {
    TTDim& d = out.getDim(info.dim);
    const int original = d.getOriginalSize();
    if (original < info.outputSize)
      throw std::invalid_argument("Padding " + padding.toString(VERBOSITY_REGULAR) + " for convolution on dim " +
                                  std::to_string(info.dim) + " is causing image size to increase from " +
                                  std::to_string(original) + " to " + std::to_string(info.outputSize) +
                                  ". Increasing size in convolution is currently not supported");
    // The external size shrinks with the outputs. Original size 16 over external size 4, with
    // stride 2 and 8 outputs, gives min(8, 4 / 2) = 2. When each element has its own external
    // position, the external size simply becomes the output size.
    const int external = d.getExternalSize();
    int newExternal;
    if (original == external)
      newExternal = info.outputSize;
    else if (info.outputSize == 1)
      newExternal = 1;
    else
      newExternal = std::min(info.outputSize, external / info.stride);
    // The unknown mark is decided anew below; a mark the new sizes cannot carry must not block them.
    d.setAreUnusedSlotsUnknown(false);
    d.reduceOriginalSize(info.outputSize, newExternal);
    // Masking zeroes the leftover slots, so they are known. Without masks they may hold values of
    // partial windows and must be marked unknown. A dim with no unused slots carries no mark.
    if (d.getNumUnusedSlots() > 0)
      d.setAreUnusedSlotsUnknown(!masks);
  }
  // The filter layout starts with two window-position dims, so input dim i is found at i + 2. The
  // output takes over the number of filters from there.
  if (filterShape.has_value() && filtersDim >= 0)
    out.getDim(filtersDim) = filterShape->getDim(filtersDim + 2);
  if (sumOverChannels) {
    // The summed dim is sized by the used slots of one tile, not set to 1: the values inside a
    // tile still count separately here.
    for (int c : channelDims)
      out.getDim(c).setOriginalSize(inputShape.getDim(c).getMaxUsedSlotsInTile(), false);
  } else if (filterShape.has_value()) {
    // The filter layout has its unknowns cleared, so the product leaves zeros in the unused
    // channel slots.
    for (int c : channelDims)
      out.getDim(c).setAreUnusedSlotsUnknown(false);
  }
  return out;
}

void TTConvConfig::splitImageDim(TTShape& shape, int d, int s, int finalOutputSize) const
{
  if (s <= 1)
    return;
  TTDim& dim = shape.getDim(d);
  const int t = dim.getTileSize();
  // A fully duplicated dim holds one value, so only its width changes: 8 copies in tile size 8
  // split by 2 become 4 copies in tile size 4. The copies are reduced first so that they never
  // outnumber the tile size.
  if (dim.isFullyDuplicated()) {
    dim.setNumDuplicated(dim.getNumDuplicated() / s);
    dim.setTileSize(t / s);
    return;
  }
  always_assert(dim.getNumDuplicated() == 1);
  // Only the true outputs remain on the axis: tile size 16 split by 2 with finalOutputSize 8
  // leaves 8 elements in tile size 8. The assert below demands that they fit into a single tile.
  dim.setOriginalSize(finalOutputSize);
  dim.setTileSize(t / s);
  always_assert(dim.getOriginalSize() <= dim.getTileSize());
}

std::map<int, int> TTConvConfig::splitShapeDueToInternalStrides(TTShape& shape) const
{
  std::map<int, int> map;
  const int n = shape.getNumDims();
  const ImageDimInfo& rows = imageDims[0];
  const ImageDimInfo& cols = imageDims[1];
  // Once either axis has an internal stride, both get a new dim behind them. An axis with internal
  // stride 1 gets one of tile size 1, which keeps the index map uniform.
  if (rows.internalStride == 1 && cols.internalStride == 1) {
    for (int i = 0; i < n; ++i)
      map[i] = i;
    return map;
  }
  int c = 0;
  // With 4 dims, rows 1 and cols 2, the map is 0 to 0, 1 to 1, 2 to 3 and 3 to 5; new indexes 2
  // and 4 belong to the inserted dims.
  for (int i = 0; i < n; ++i) {
    map[i] = c;
    c += (i == rows.dim || i == cols.dim) ? 2 : 1;
  }
  // The inserted tile size s makes up for the image dim's t / s, so the slots per tile stay the
  // same in total. This relies on s dividing t, which finalize checks on inputShape.
  const auto insertAfter = [&](int d, int s) {
    TTDim inserted(1, s, 1);
    if (allInterleaved)
      inserted.setInterleaved(true);
    shape.insertDimAt(inserted, d + 1);
  };
  splitImageDim(shape, rows.dim, rows.internalStride, rows.finalOutputSize);
  insertAfter(rows.dim, rows.internalStride);
  // The dim inserted after rows pushes cols one place up when cols comes later, for example from 2
  // to 3.
  const int colsDim = cols.dim + (rows.dim < cols.dim ? 1 : 0);
  splitImageDim(shape, colsDim, cols.internalStride, cols.finalOutputSize);
  insertAfter(colsDim, cols.internalStride);
  return map;
}

// ---- Completion ----

void TTConvConfig::finalize()
{
  // The order matters: the axis results come first, then the check that each dim has one role, on
  // which the filter layout relies, and the bias layout last because it requires the filter
  // layout.
  initAndValidateInputDimensions();
  validateNoRepeatingDims();
  if (numFilters > 0)
    initFilterShape();
  validatePaddingAndSizes();
  if (hasBias)
    initBiasShape();
  if (encodeOnTheFly && lazyMode == NONE)
    throw std::invalid_argument("Cannot encode-on-the fly when lazy-mode is off");
  // Tiles encoded on the fly are encoded from raw values kept in memory; a LAZY_LOADING tensor
  // keeps none, so the convolution loop could not get a single tile.
  if (encodeOnTheFly && lazyMode == LAZY_LOADING)
    throw std::invalid_argument("Cannot encode-on-the fly when lazy-mode is LAZY_LOADING: encoding on the fly "
                                "needs LAZY_ENCODING");
}

void TTConvConfig::initImageDim(ImageDimInfo& info, int padBefore, int padAfter)
{
  if (info.dim < 0)
    throw std::invalid_argument("Input image dimensions not set");
  info.rotateOffset = inputShape.getRotateOffsetOfDim(info.dim);
  inputShape.validateDimExists(info.dim);
  const int size = inputShape.getDim(info.dim).getOriginalSize();
  // outputSize counts the windows actually computed and shapes the convolution output.
  // finalOutputSize counts only those kept after the internal stride and is what the split leaves
  // on the axis.
  info.finalOutputSize = MathUtils::getConvolutionOutputSize(size, info.filterSize, info.stride * info.internalStride,
                                                             padBefore, padAfter);
  info.outputSize = MathUtils::getConvolutionOutputSize(size, info.filterSize, info.stride, padBefore, padAfter);
}

void TTConvConfig::initAndValidateInputDimensions()
{
  // Up and down pad the rows axis, left and right the cols axis.
  initImageDim(imageDims[0], padding.up, padding.down);
  initImageDim(imageDims[1], padding.left, padding.right);
  if (filtersDim >= 0 && filtersDim >= inputShape.getNumDims())
    inputShape.reportError("Filters dimension " + std::to_string(filtersDim) + " is out of range for this shape", -1);
  // The constructor turns the sum on for any positive number of filters, so a configuration
  // without channel dims must call setSumOverChannels(false) before finalize.
  if (sumOverChannels && channelDims.empty())
    throw std::invalid_argument(
        "The convolution sums over channels, but no channel dimensions are given: name the channel dimensions or "
        "do not sum over channels");
  // The filter layout copies the channel dims as they stand, so incomplete or duplicated ones are
  // stopped here before they spread into it.
  for (int c : channelDims) {
    inputShape.validateDimExists(c);
    const TTDim& d = inputShape.getDim(c);
    if (d.isIncomplete())
      inputShape.reportError("Channel dimensions provided to TTConvig can't be incomplete", c);
    if (d.getNumDuplicated() > 1)
      inputShape.reportError("Channel dimensions can't be duplicated", c);
  }
  if (imageDims[0].internalStride == 1 && imageDims[1].internalStride == 1)
    return;
  // The split divides the tile size by the internal stride, so a remainder would lose slots: tile
  // size 16 accepts 4 and refuses 3.
  for (const ImageDimInfo& info : imageDims)
    if (inputShape.getDim(info.dim).getTileSize() % info.internalStride != 0)
      inputShape.reportError("Internal stride " + std::to_string(info.internalStride) +
                                 " must divide tile size, or be larger than the tile size",
                             info.dim);
}

void TTConvConfig::validateNoRepeatingDims() const
{
  // Sorting a copy brings equal dims together and leaves the order of channelDims alone. An unset
  // filters dim of -1 is left out because it names no dim.
  std::vector<int> dims = channelDims;
  if (filtersDim >= 0)
    dims.push_back(filtersDim);
  dims.push_back(imageDims[0].dim);
  dims.push_back(imageDims[1].dim);
  std::sort(dims.begin(), dims.end());
  for (size_t i = 1; i < dims.size(); ++i)
    if (dims[i] == dims[i - 1])
      throw std::invalid_argument("In the configured dimensions this dimension appears more than once: " +
                                  std::to_string(dims[i]));
}

void TTConvConfig::initFilterShape()
{
  // The layout is two window-position dims of tile size 1, so each window position has tiles of
  // its own, followed by one dim per input dim. A 3 x 3 window over a 4-dim input gives 6 dims,
  // the first two of size 3.
  TTShape shape;
  for (const ImageDimInfo& info : imageDims) {
    TTDim position(info.filterSize, 1, 1);
    if (allInterleaved)
      position.setInterleaved(true, 1);
    shape.addDim(position);
  }
  for (int i = 0; i < inputShape.getNumDims(); ++i) {
    const TTDim& in = inputShape.getDim(i);
    // Every case keeps the input's tile size, so filter and input tiles line up slot by slot.
    // Image and batch dims repeat one value over the tile, because a weight is the same at each
    // pixel.
    TTDim d = i == filtersDim   ? TTDim(numFilters, in.getTileSize(), 1)
              : isChannelDim(i) ? in
                                : convConfigBroadcastDim(in.getTileSize());
    // A filter tile multiplies the input tile of the same channel indexes: the channel dims keep
    // the input's layout, allInterleaved or not.
    if (isImageDim(i))
      d.setInterleaved(true);
    else if (allInterleaved && !isChannelDim(i) && !d.isInterleaved())
      d.setInterleaved(true, 1);
    shape.addDim(d);
  }
  // Channel dims copied from the input can bring its unknown marks along, which would be wrong for
  // tiles filled with given weights.
  shape.clearUnknowns();
  filterShape = shape;
}

void TTConvConfig::initBiasShape()
{
  if (!filterShape.has_value())
    throw std::invalid_argument("Can't supply bias without filters");
  // Biases have no window-position dims, so dim i here is dim i of the input, unlike the shift by
  // 2 in the filter layout.
  TTShape shape;
  for (int i = 0; i < inputShape.getNumDims(); ++i) {
    const TTDim& in = inputShape.getDim(i);
    TTDim d = convConfigBroadcastDim(in.getTileSize());
    // Without a sum over the channels the output keeps the input's channel dims as they are: the
    // biases must lie in the same layout, allInterleaved or not.
    const bool outputChannel = !sumOverChannels && isChannelDim(i);
    // There is one bias per output value kind: per filter when the channels are summed, per
    // channel when they are kept. All other dims broadcast it over the tile.
    if (sumOverChannels && i == filtersDim)
      d = TTDim(numFilters, in.getTileSize(), 1);
    else if (outputChannel)
      d = in;
    if (isImageDim(i))
      d.setInterleaved(true);
    else if (allInterleaved && !outputChannel && !d.isInterleaved())
      d.setInterleaved(true, 1);
    shape.addDim(d);
  }
  shape.clearUnknowns();
  biasShape = shape;
}

void TTConvConfig::validatePaddingAndSizes() const
{
  if (padding.left < 0 || padding.right < 0 || padding.up < 0 || padding.down < 0)
    throw std::runtime_error("Illegal negative padding sizes");
  const int rows = imageDims[0].filterSize;
  const int cols = imageDims[1].filterSize;
  // Padding as large as the window would let a window lie wholly on padding: with 3 filter rows,
  // up = 2 passes and up = 3 is refused. A filter size below 1 fails here too, since padding is at
  // least 0 by now.
  if (padding.up >= rows || padding.down >= rows || padding.left >= cols || padding.right >= cols)
    throw std::runtime_error(
        "Padding is larger or equal the filter size. Padding=" + padding.toString(VERBOSITY_REGULAR) + ", Filter: [" +
        std::to_string(rows) + "," + std::to_string(cols) + "]");
}

} // namespace orvane
