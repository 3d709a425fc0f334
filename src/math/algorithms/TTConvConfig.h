#pragma once

#include "hebase/utils/SaveableBasic.h"
#include "math/tensor/Padding2d.h"
#include "math/tile/TTShape.h"
#include "math/tile/TileTensor.h"

#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

class HeContext;

/// TTConvConfig describes one two-dimensional sliding-window operation on an encrypted image held
/// in an interleaved layout: a convolution with filters (and optional biases), or a window sum
/// without filters (mean pooling). It names the dims of the input layout that are the image rows
/// and columns, the channels and the filters dim (any other dim counts as a batch dim); the
/// filter size, stride and internal stride of each image axis; the padding; the number of filters
/// and whether biases come; and how filters and biases are encoded.
///
/// finalize derives from these settings the output sizes and rotate offsets of the image axes,
/// the layouts of the filter and bias tile tensors, and validates the configuration; the
/// convolution then reads a finalized configuration only (every query below is const and safe
/// from several threads).
///
/// A plain value: copies share nothing but the context, which every copy keeps alive. The fields
/// are public for reading by the convolution code; they change only through the constructors,
/// the setters, finalize and load.
///
/// Binary form (no header): inputShape, filterShape present + filterShape, biasShape present +
/// biasShape, both image axes (seven int32 each), channelDims (count + int32s), filtersDim,
/// numFilters, padding, sumOverChannels, hasBias, filtersChainIndex, biasesChainIndex,
/// allInterleaved, encrypted, lazyMode (int32), the two lazy-load paths (strings), encodeOnTheFly.
class TTConvConfig : public SaveableBasic
{
public:
  /// Most channel dims that load reads.
  static constexpr int MAX_LOADED_CHANNEL_DIMS = 100000;
  /// Longest lazy-load path that load reads, in characters.
  static constexpr int MAX_LOADED_PATH_LENGTH = 10240;

  /// ImageDimInfo is the configuration of one image axis (rows or columns).
  struct ImageDimInfo
  {
    /// Index of the axis in the input layout; -1 while not set.
    int dim = -1;
    /// Stride of the window along the axis.
    int stride = 1;
    /// Of the windows at every stride-th position, every internalStride-th is a true output; the
    /// others are masked to zero and the axis is split afterwards (splitShapeDueToInternalStrides).
    int internalStride = 1;
    /// Slot distance of one step along the axis in the input layout; -1 until finalized.
    int rotateOffset = -1;
    /// Window size along the axis.
    int filterSize = -1;
    /// Output size under stride * internalStride; -1 until finalized.
    int finalOutputSize = -1;
    /// Output size under stride alone; -1 until finalized.
    int outputSize = -1;

    /// Writes the seven fields as int32; returns the bytes written (28).
    std::streamoff save(std::ostream& stream) const;
    /// Reads the seven fields; returns the bytes read (28).
    std::streamoff load(std::istream& stream);
    bool operator==(const ImageDimInfo& other) const = default;
  };

  /// A configuration for inputShape with a filterRows x filterCols window and numFilters filters
  /// (0: window sums only); sumOverChannels becomes numFilters > 0. Nothing is validated here.
  TTConvConfig(const HeContext& he, const TTShape& inputShape, int filterRows, int filterCols, int numFilters,
               bool hasBias);
  /// The empty configuration that load fills.
  explicit TTConvConfig(const HeContext& he);
  TTConvConfig(const TTConvConfig&) = default;
  TTConvConfig& operator=(const TTConvConfig&) = default;
  ~TTConvConfig() override;

  const HeContext& getHeContext() const { return *he; }

  // ---- Setters: each returns the configuration, so that calls chain ----

  /// @throws std::invalid_argument "Invalid strides <rows>,<cols>" unless both are positive.
  TTConvConfig& setStrides(int rows, int cols);
  /// @throws std::invalid_argument "Invalid strides <rows>,<cols>" unless both are positive.
  TTConvConfig& setInternalStrides(int rows, int cols);
  TTConvConfig& setChainIndices(int filters, int biases);
  TTConvConfig& setSumOverChannels(bool value);
  TTConvConfig& setPadding(const Padding2d& value);
  /// Sets the rows dim, the cols dim, the filters dim (-1: none) and the channel dims (unchecked).
  TTConvConfig& setDims(int rowsDim, int colsDim, int filtersDimVal, const std::vector<int>& channelDimsVal);
  /// channelsFirst true: channel dims {0}, rows 1, cols 2, filters 3; false: channel dims {3},
  /// rows 1, cols 2, filters 0.
  TTConvConfig& setDefaultDims(bool channelsFirst);
  /// Marks the dims that the filter and bias layouts add (window positions, filters, broadcast
  /// dims) interleaved; the channel dims they take from the input keep the input's layout.
  TTConvConfig& setAllInterleaved(bool value);
  TTConvConfig& setEncrypted(bool value);
  TTConvConfig& setLazyMode(LazyMode mode, const std::string& filtersFile, const std::string& biasesFile);
  TTConvConfig& setEncodeOnTheFly(bool value);

  // ---- Queries ----

  bool isImageDim(int d) const;
  bool isChannelDim(int d) const;
  /// Returns whether d is none of the image dims, the filters dim and the channel dims.
  bool isBatchDim(int d) const;
  /// Returns true when dim's original size does not exceed its external size, else whether the
  /// external size is a multiple of stride.
  static bool dimMatchesStride(const TTDim& dim, int stride);
  /// Returns whether the output needs masks: padding the layout's zero unused slots cannot serve,
  /// or an internal stride other than 1.
  bool needMasks(const TTShape& input) const;
  /// Returns the output layout of the convolution of input (before the internal-stride split).
  /// @throws std::invalid_argument the shape errors of validateInputShape; "Padding ... for
  ///         convolution on dim <d> is causing image size to increase from <a> to <b>. Increasing
  ///         size in convolution is currently not supported".
  TTShape computeOutputDimensions(const TTShape& input) const;
  /// Refuses an input layout that does not fit the configuration (shape errors, reported on input).
  void validateInputShape(const TTShape& input) const;
  /// Splits each image dim of shape for the internal strides (a dim of original size 1 and tile
  /// size s inserted after it) and returns the map from old to new dim indexes.
  /// @throws assert_error "dim.getNumDuplicated() == 1", "dim.getOriginalSize() <= dim.getTileSize()".
  std::map<int, int> splitShapeDueToInternalStrides(TTShape& shape) const;
  /// Returns whether the zero unused slots of shape can serve as the padding; with explain, a
  /// refusal sets reason.
  static bool supportsPhysicalPadding(const TTShape& shape, const Padding2d& padding, int rowsDim, int colsDim,
                                      bool explain, std::string& reason);
  static bool supportsPhysicalPadding(const TTShape& shape, const Padding2d& padding, int rowsDim, int colsDim);

  /// Returns the lazy-load path that filters built from this configuration give their filters
  /// (biases: their biases): the one set with setLazyMode under LAZY_LOADING; empty in the other
  /// modes (no file is used) and when the paths came from loaded bytes (they named files of
  /// whoever saved the configuration; the tensors then sleep in the library's private directory).
  std::string getLazyLoadFileInUse(bool biases) const;

  // ---- Completion ----

  /// Derives the image-axis results and the filter and bias layouts, validating everything.
  /// Calling it again rebuilds the same results. A failure leaves the configuration partly filled.
  /// @throws std::invalid_argument "Input image dimensions not set", "The convolution sums over
  ///         channels, but no channel dimensions are given: name the channel dimensions or do not
  ///         sum over channels", "In the configured dimensions this dimension appears
  ///         more than once: <d>", "Can't supply bias without filters", "Cannot encode-on-the fly
  ///         when lazy-mode is off", "Cannot encode-on-the fly when lazy-mode is LAZY_LOADING: ...",
  ///         "Illegal padding", and shape errors (reported on inputShape).
  /// @throws std::runtime_error "Padding is larger or equal the filter size. Padding=...".
  void finalize();
  void initAndValidateInputDimensions();
  void validateNoRepeatingDims() const;
  void initFilterShape();
  void initBiasShape();
  void validatePaddingAndSizes() const;

  // ---- Persistence ----

  std::streamoff save(std::ostream& stream) const override;
  /// Reads a finalized configuration into a temporary, checks it (dims in range and distinct,
  /// strides and filter sizes positive, padding non-negative and below the filter size, the lazy
  /// mode, the layouts present exactly as numFilters and hasBias ask, and the derived results
  /// equal to what finalize computes), then takes it; the context stays this object's. The two
  /// lazy-load paths in the bytes are kept, so that save writes the same bytes back, but filters
  /// never use them (getLazyLoadFileInUse) until the owner sets its own with setLazyMode.
  /// @throws std::runtime_error "..." for a truncated or invalid body; the
  ///         object is then unchanged.
  std::streamoff load(std::istream& stream) override;

  // ---- Fields (read-only for callers) ----

  TTShape inputShape;
  std::optional<TTShape> filterShape;
  std::optional<TTShape> biasShape;
  /// Rows first, cols second.
  std::vector<ImageDimInfo> imageDims;
  std::vector<int> channelDims;
  int filtersDim = -1;
  int numFilters = -1;
  Padding2d padding;
  bool sumOverChannels = true;
  bool hasBias = false;
  int filtersChainIndex = -1;
  int biasesChainIndex = -1;
  bool allInterleaved = false;
  bool encrypted = true;
  LazyMode lazyMode = NONE;
  std::string filtersLazyLoadFile;
  std::string biasesLazyLoadFile;
  bool encodeOnTheFly = false;

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  // lazyPathsLoaded tells that the two lazy-load paths came from loaded bytes (see load).
  bool lazyPathsLoaded = false;

  // initImageDim derives rotateOffset and both output sizes of one axis.
  void initImageDim(ImageDimInfo& info, int padBefore, int padAfter);
  // splitImageDim narrows image dim d of shape for internal stride s (step 3 of the split).
  void splitImageDim(TTShape& shape, int d, int s, int finalOutputSize) const;
  // validateLoaded refuses a loaded configuration that a finalized one cannot be.
  void validateLoaded() const;
};

} // namespace orvane
