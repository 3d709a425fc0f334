#pragma once

#include "ai/io/ModelIoEncoderImpl.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class ConvolutionNode;
class NeuralNetPlain;
class TTShape;

/// NeuralNetIoEncoderImpl is the client-side input/output encoder of encrypted networks. The base
/// does all the packing, encryption and decryption; this class adds, in the "conv_image_to_col"
/// mode, the rewriting of each input image into the columns of the windows of the network's first
/// convolution (imageToCol), keeping a weightless copy of that convolution for its geometry.
///
/// Column layout of imageToCol, for an image [H, W, Nc] and a convolution of kernel kh x kw,
/// strides sh, sw, output OH x OW and F filters: the result is [kh*kw, OH*OW*F, Nc]; column d
/// holds the window at position p = d / F (window positions in row-major order, rows outer: the
/// columns are position-major, filter-minor), repeated F times in consecutive columns; row
/// i*kw + j holds the window element at window row i and column j, per channel. No padding:
/// windows start at 0 and lie inside the image.
///
/// An encoder built from a predicting network whose weights it can read in the clear (decoded, or
/// decrypted with the secret key) keeps that plain network, and refuses inputs on which a layer's
/// values leave the context's integer range (validateInputValues): encrypted, they would wrap
/// around and the outputs come back wrong with no error. Made from a network of encrypted weights (a
/// loaded model) while the context holds no secret key, it keeps a copy of the model and decrypts
/// the plain network from it once the key is loaded. A predicting encoder that has no plain network
/// on a context of an integer range (the key never loaded, layers with no way back to plain weights,
/// or saved without one) checks the input values only, still encrypts, and says so once on standard
/// error, with the fix.
///
/// Saved form ("NeuralNetIoEncoderImpl"): the ModelIoEncoderImpl body, a bool (image to column
/// on), then, when on, the stored convolution node's body (ConvolutionNode::save); then, when the
/// encoder keeps a plain network, the tag "NNR1" (int32), its NeuralNetConfig, its TensorCircuit
/// with the weights in the clear, and the limits of its nodes (double vector): the encoder is the
/// client's, who owns the model, and a loaded encoder bounds the layers as the one saved did (the
/// encrypted model's saved form, which goes to the server, holds no such copy). An encoder of
/// earlier builds ends before the tag and checks the input values only.
class NeuralNetIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// An empty encoder on the context, to be loaded; image to column off.
  explicit NeuralNetIoEncoderImpl(const HeContext& he);
  /// The encoder of an initialised network; image to column off.
  /// @throws ModelIoEncoderImpl's construction errors.
  explicit NeuralNetIoEncoderImpl(const HeModel& model);
  ~NeuralNetIoEncoderImpl() override;

  /// Returns "NeuralNetIoEncoderImpl".
  std::string getClassNameImpl() const override { return "NeuralNetIoEncoderImpl"; }
  /// Writes the base body, the image-to-column flag and, when set, the stored node.
  void saveImpl(std::ostream& stream) const override;
  /// Reads what saveImpl writes; nothing changes when it fails.
  /// @throws the base's errors; the node's reading errors; std::runtime_error for a truncated
  ///         stream.
  void loadImpl(std::istream& stream) override;

  /// Records the sizes of the network's output in its plain metadata, from the output layer's result
  /// (outputShape, packed as the output's mapping says; the batch dimension dynamic), when the output
  /// has no plain shape yet: decrypt_decode_output then refuses data of other sizes (this network's
  /// inputs, another model's output). Nothing changes when the layout does not fit the mapping.
  /// The sizes travel in the base body's output metadata; an encoder saved before they were
  /// recorded loads with none, and its output check stays by tiles only.
  /// @throws std::runtime_error as PlainTensorMetadata::setShape and HeTensorMetadata::validate for
  ///         sizes that disagree with the mapping; the encoder is then unchanged.
  void recordOutputSizes(const TTShape& outputShape);

  /// Turns image to column on with a weightless copy of the network's first convolution node
  /// (replacing an earlier one).
  void setImageToColDetails(const ConvolutionNode& convNode);

  /// Keeps plain, the network with its weights in the clear, to bound the values of its layers.
  /// limits holds per node the largest magnitude of its plain value that the context holds where the
  /// encrypted network computes it (at its chain index and scale); nothing is kept when its size is
  /// not the network's node count.
  void setRangeNetwork(std::shared_ptr<const NeuralNetPlain> plain, std::vector<double> limits);

  /// Why an encoder without a plain network has none, for its warning.
  enum class RangeUnavailable
  {
    /// Saved without one (made without the weights in the clear, or by an earlier build).
    NOT_SAVED,
    /// The network has layers whose encrypted weights decrypt to no plain network.
    NO_WAY_BACK,
  };
  /// layer names the first layer with no way back, when known.
  void setRangeUnavailable(RangeUnavailable reason, std::string layer = {})
  {
    unavailable = reason;
    refusedLayer = std::move(layer);
  }
  /// The plain network and limits of the model, decrypted on the given context; nothing while it
  /// holds no secret key, or when a layer has no way back to plain weights (named in its second
  /// argument).
  using RangeSource = std::function<std::pair<std::shared_ptr<const NeuralNetPlain>, std::vector<double>>(
      const HeContext&, std::string&)>;
  /// Keeps source, asked at each check until it gives the plain network (then kept and saved).
  void setRangeSource(RangeSource source) { rangeSource = std::move(source); }

  /// With a plain network kept (setRangeNetwork) and a context of an integer range, runs it in the
  /// clear on the inputs (the samples in chunks) and refuses them when a layer's value, times its
  /// scale factor, reaches 2^(p - 1), the room after the last multiplication. Values that cannot be
  /// encrypted at all are left to the encoder's value check, which names their place.
  /// Without a plain network, says once on standard error what goes unchecked, why, and the fix.
  /// @throws std::invalid_argument "ModelIoEncoder.encode_encrypt: input 0: on these inputs the
  ///         <layer> layer computes <value> ..." with the scaling of the inputs that fits, when
  ///         one tried does, and the integer_part_precision that holds the values, or why none does.
  void validateInputValues(const Items& inputs) const override;

  /// The base preprocessing, then, with image to column on, imageToCol of its single result.
  /// @throws assert_error "originals.size() == (isFitMode() ? 2 : 1)", "tmp.size() == 1"; the
  ///         base's and imageToCol's errors.
  Items preprocess(const Items& originals, bool skipScale) const override;

  /// Returns the columns of the windows of image [H, W, any] (see the class comment), or image
  /// itself when the first input's tile layout has tile size 1 in dimensions 0 and 1. An all-zero
  /// result when the kernel does not fit the image.
  /// @throws std::runtime_error "Expecting shape ... but found ..." for another image shape;
  ///         std::invalid_argument when the stored geometry is not positive (kernel, strides,
  ///         output size, filters), when its output holds fewer positions than the image has
  ///         windows ("... <w> window positions ... <n> output positions ..."), or when the result
  ///         would exceed the int range; std::out_of_range without input metadata; std::logic_error
  ///         with image to column off.
  std::shared_ptr<const DoubleTensor> imageToCol(const std::shared_ptr<const DoubleTensor>& image) const;

  bool isImageToColEnabled() const { return imageToColEnabled; }
  /// The stored convolution node; empty until setImageToColDetails or a load with the flag on.
  const std::shared_ptr<ConvolutionNode>& getImageToColConvNode() const { return imageToColConvNode; }
  bool isFitMode() const { return getFitMode(); }

private:
  // LayerReach is the value nearest the room of all those a network computes on some inputs.
  struct LayerReach
  {
    double ratio = 0;
    double value = 0;
    int node = -1;
  };
  // RangeNetwork is a plain network and its nodes' limits.
  using RangeNetwork = std::pair<std::shared_ptr<const NeuralNetPlain>, std::vector<double>>;
  // findLayerReach runs the plain network on the inputs, in chunks of samples.
  static LayerReach findLayerReach(const RangeNetwork& range, const Items& inputs, std::optional<int> batchDim);
  // getRangeNetwork is the plain network kept, or decrypted by the range source once the context
  // holds the secret key (then kept); nothing otherwise.
  RangeNetwork getRangeNetwork() const;
  // reportUnchecked says on standard error, the first time only, that the layers' values go
  // unchecked: why, what can come back wrong, and the fix.
  void reportUnchecked() const;

  bool imageToColEnabled = false;
  // Guards rangeNetwork, rangeLimits and rangeSource, which a check may fill from the source.
  mutable std::mutex rangeMutex;
  mutable std::shared_ptr<const NeuralNetPlain> rangeNetwork;
  mutable std::vector<double> rangeLimits;
  mutable RangeSource rangeSource;
  mutable RangeUnavailable unavailable = RangeUnavailable::NOT_SAVED;
  mutable std::string refusedLayer;
  // Whether reportUnchecked has warned already.
  mutable std::atomic<bool> uncheckedReported{false};
  std::shared_ptr<ConvolutionNode> imageToColConvNode;
};

} // namespace orvane
