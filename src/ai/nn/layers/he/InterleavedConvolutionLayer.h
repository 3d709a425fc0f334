#pragma once

#include "ai/nn/layers/he/ConvInfo.h"
#include "ai/nn/layers/he/HeLayer.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orvane {

class ConvolutionNode;
class Padding2d;
class Sliding2DNode;
class TTConvFilters;
class TTDim;

/// InterleavedConvolutionLayer runs a 2-D convolution node on an encrypted image whose rows and
/// columns are packed interleaved, each spread over several tiles. The arithmetic is
/// TTConvolutionInterleaved's over a TTConvFilters holding the encoded (or encrypted) filters and
/// biases; the layer decides the geometry: the packed dimensions of rows, columns, channels and
/// filters, the re-packing of external sizes that a stride needs, the split of a stride into a
/// tile stride and an internal stride, physical padding, the chain indexes of filters and biases,
/// the scaling of the plain weights and the output layout.
///
/// The network mode selects three behaviours: a mode beginning with "conv_internal_stride" splits
/// strides larger than an image dimension's external size into a tile stride and an internal
/// stride; a mode beginning with "conv_internal_stride_flattening" also picks the filters
/// dimension from a fixed table of input layouts and flattens the output; any other mode applies
/// tile strides only and re-packs an image dimension whose external size the stride does not
/// divide.
///
/// Saved form after HeLayer's: filters present (bool), the TTConvFilters as a saved object, the
/// ConvInfo, physicalPadding, reduceInputChainIndex (bools), then filtersPerGroup,
/// numInputChannels, outputChannelsDim, rowsDim, colsDim, channelsDim, filtersDim (int32).
class InterleavedConvolutionLayer : public HeLayer
{
public:
  InterleavedConvolutionLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  /// Copies everything but the filters, which stay null.
  InterleavedConvolutionLayer(const InterleavedConvolutionLayer& other);
  ~InterleavedConvolutionLayer() override;

  std::streamoff save(std::ostream& stream) const override;
  /// Reads the saved form into temporaries, then takes it: a failed load leaves the layer
  /// unchanged. Loaded LAZY_LOADING filters are saved once into the library's private lazy-load
  /// files, so that their first sleep finds them.
  /// @throws std::runtime_error "<Buffer|File> holds <the saved kind> where <the TTConvFilters kind> belongs inside a
  /// saved object: ..." (SaveableHeader::describeUnexpectedPart); HeLayer::load's and the readers' errors.
  std::streamoff load(std::istream& stream) override;

  /// Reads the plain filters ([kernel height, kernel width, input channels, filters per group])
  /// and biases ([1, filters]) scaled to the output scale, then initFilters. On a debug-empty
  /// context nothing is read.
  /// @throws DoubleTensor::assertShapeEquals' errors; the node's weight-name errors;
  ///         std::out_of_range without an input scale factor; initFilters' errors.
  void loadWeightsFromPlain(const TcNode& node) override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// Full initialisation: common information, geometry, output layout, physical padding, weights.
  /// @throws std::bad_cast for a node that is not a ConvolutionNode; the assertion and layout
  ///         errors of the steps.
  void init(const TcNode& node) override;

  /// One encrypted convolution: re-pack or clear, duplicate over the filters dimension, lower the
  /// chain index when planned, convolve, and flatten in a flattening mode.
  /// @throws std::runtime_error "Layer weights have not been initialized yet" without filters;
  ///         validateInputs' errors; the convolution's errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns the tiles of the filters and the biases by chain index.
  /// @throws std::runtime_error "Layer weights have not been initialized yet" without filters.
  std::map<int, int> getUsedTiles() const override;
  /// The constant tiles among getUsedTiles' (HeLayer::getUsedConstantTiles).
  std::map<int, int> getUsedConstantTiles() const override;
  /// Returns the summed estimate of the filters and biases (getEstimatedMemoryUsageBytesForList).
  /// @throws std::runtime_error "Layer weights have not been initialized yet" without filters;
  ///         the estimate's errors.
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override;

  /// Returns getLayoutAfterConv, flattened in a flattening mode.
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  /// Builds the convolution configuration and the filters from plain filters and optional biases
  /// (replaced by zeros of their declared shapes on a debug-empty context).
  /// @throws std::invalid_argument "Cannot encode-on-the fly when lazy-mode is off" for
  ///         extraLowMemory without a lazy mode; the configuration's and TTConvFilters' errors.
  void initFilters(DoubleTensor& filters, std::optional<DoubleTensor>& biases);

  /// Returns the input mapping with the output channels in the filters dimension and, with
  /// internal strides, an unmapped dimension after each image dimension.
  TensorDimensionMapping getLayoutAfterConv() const;

  /// Returns the packed dimension that carries the filters: -1 for a multi-group node; in a
  /// flattening mode the one the input layout table names; else the unmapped packed dimension with
  /// the largest tile.
  /// @throws std::runtime_error "Internal: unsupported input layout for ConvInternalStrideFlattening
  ///         mode: <mapping>"; the mapping's errors.
  int getFiltersDim() const;

  /// Decides whether the padding is realised by the layout's zero unused slots.
  /// @throws assert_error "inputShapeCopy.getDim(dim).isInterleaved()".
  void deduceTTConvolutionPhysicalPadding();

  /// Returns (filters chain index, biases chain index), setting reduceInputChainIndex when the
  /// input must be lowered by one before the convolution.
  std::pair<int, int> getFiltersAndBiasesChainIndexes();

  /// Returns whether chainIndex lies below the network input's, so that a weight one above it
  /// stays within the chain the network was given.
  bool isBelowNetworkInput(int chainIndex) const;

  bool requiresClearIfNoPhysicalPadding() const;
  bool requiresClear() const;
  bool requiresDuplicate() const;
  int getDimDuplicated() const { return filtersDim; }

  const std::shared_ptr<TTConvFilters>& getFilters() const { return filters; }
  const ConvInfo& getConvInfo() const { return convInfo; }
  bool isPhysicalPadding() const { return physicalPadding; }
  bool getReduceInputChainIndex() const { return reduceInputChainIndex; }
  int getFiltersPerGroup() const { return filtersPerGroup; }
  int getOutputChannelsDim() const { return outputChannelsDim; }

  // ---------------------------------------------------------------- geometry (shared with pooling)

  /// Return the packed dimension of the height, width or channels of node's first input shape.
  /// @throws the mapping's and the shape's errors.
  static int getRowsDim(const TensorDimensionMapping& mapping, const Sliding2DNode& node);
  static int getColsDim(const TensorDimensionMapping& mapping, const Sliding2DNode& node);
  static int getChannelsDim(const TensorDimensionMapping& mapping, const Sliding2DNode& node);

  /// Returns the stride geometry of node on an input of tile layout layout and mapping mapping.
  /// @throws the assertions of calculateConvInfoForDim.
  static ConvInfo calculateConvInfo(const std::string& mode, const TTShape& layout,
                                    const TensorDimensionMapping& mapping, const Sliding2DNode& node);

  /// Returns (modified external size or -1, tile stride, internal stride) of one image dimension.
  /// @throws assert_error "dim.isInterleaved()"; calculateStrideInfo's assertions.
  static std::array<int, 3> calculateConvInfoForDim(const std::string& mode, const TTDim& dim, int stride,
                                                    int outputSize);

  /// Returns calculateConvInfoForDim's result for a window of filterSize with the given paddings
  /// along the dimension, re-packed when that geometry cannot hold the output (a padded row or
  /// column may add a window beyond input / stride; an image of one element per tile whose size
  /// the stride does not divide may wrap a window onto another output): the smallest external
  /// size at which the window runs at its stride alone (a power of two in the internal-stride
  /// modes). An output larger than the input fits no external size and keeps that geometry.
  /// @throws as calculateConvInfoForDim; MathUtils::getConvolutionOutputSize's errors.
  static std::array<int, 3> calculateConvInfoForDim(const std::string& mode, const TTDim& dim, int stride,
                                                    int outputSize, int filterSize, int padBefore, int padAfter);

  /// Returns whether a window of filterSize with the paddings, at tileStride and internalStride,
  /// runs on dim re-packed to externalSize: every output lands in the tile and slot the output
  /// layout gives it, and the output is no larger than the input.
  /// @throws MathUtils::getConvolutionOutputSize's errors.
  static bool isExternalSizeFit(const TTDim& dim, int externalSize, int tileStride, int internalStride, int filterSize,
                                int padBefore, int padAfter);

  /// Returns (tile stride, internal stride) of one image dimension.
  /// @throws assert_error in an internal-stride mode: "dim.isInterleaved()",
  ///         "MathUtils::isPowerOf2(stride)", "MathUtils::isPowerOf2(externalSize)".
  static std::pair<int, int> calculateStrideInfo(const std::string& mode, const TTDim& dim, int stride, int outputSize);

  /// Returns the first result of calculateConvInfoForDim.
  static int getModifiedInterleavedExternalSize(const std::string& mode, const TTDim& dim, int stride, int outputSize);

  /// Returns true for an output size of 1 or a dimension that fits its external size, else
  /// whether the stride divides the external size.
  static bool isCurrExternalSizeOk(const TTDim& dim, int stride, int outputSize);

  /// Returns ceil(original size / tile size), rounded up to a multiple of stride when the output
  /// size is not 1 and the original size exceeds it.
  static int getRequiredExternalSize(const TTDim& dim, int stride, int outputSize);

  /// Merges each run of consecutive unmapped packed dimensions of mapping into one dimension of t.
  /// @throws CTileTensor::flatten's errors.
  static void flattenCTileTensor(CTileTensor& t, const TensorDimensionMapping& mapping);

  /// Returns mapping with each run of unmapped packed dimensions reduced to one.
  static TensorDimensionMapping getFlattenedTensorLayout(const TensorDimensionMapping& mapping);

  /// Returns whether a sliding window can realise padding by the zero unused slots of an input of
  /// tile layout inputShapeCopy: the layout with convInfo's re-packed external sizes (unknown
  /// slots cleared), or, without re-packing, cleared when clear is set.
  /// @throws assert_error "inputShapeCopy.getDim(dim).isInterleaved()".
  static bool supportsPhysicalPadding(TTShape inputShapeCopy, const ConvInfo& convInfo, const Padding2d& padding,
                                      int rowsDim, int colsDim, bool clear);

private:
  std::shared_ptr<TTConvFilters> filters;
  const ConvolutionNode& convNode;
  bool reduceInputChainIndex = false;
  ConvInfo convInfo;
  int rowsDim = -1;
  int colsDim = -1;
  int channelsDim = -1;
  int filtersDim = -1;
  bool physicalPadding = false;
  int filtersPerGroup = -1;
  int numInputChannels = -1;
  int outputChannelsDim = -1;

  // requireFilters refuses a layer without filters (a shallow clone, a filter-less saved body).
  void requireFilters() const;
  // takeLoadedFilters saves loaded LAZY_LOADING tile tensors once into private lazy-load files.
  static void takeLoadedFilters(TTConvFilters& loaded);
};

} // namespace orvane
