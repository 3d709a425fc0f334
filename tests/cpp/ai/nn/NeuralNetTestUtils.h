#pragma once

// Shared by the encrypted network's tests and benchmark: the plain fixtures, a profile made by
// hand for a mode and tile layout, and one encrypted prediction through the model's encoder.

#include "NeuralNetPlainTestUtils.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/profile/HeProfile.h"
#include "hebase/HeContext.h"
#include "math/tile/EncryptedData.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

/// Options of a network profile made without the optimiser.
struct NetProfileOptions
{
  std::string modeName = "regular";
  /// Tile sizes of the layout (incomplete dimensions).
  std::vector<int> tileSizes;
  LazyMode lazyMode = NONE;
  std::string lazyLoadDir;
  std::string schedulingStrategy;
  /// The base chain index (-1: the requirement's depth).
  int baseChainIndex = -1;
  /// Whether the weights are encrypted (encodeEncrypt) or plain (encode).
  bool encryptedModel = true;
};

/// Returns a profile for he with the given mode, layout and lazy settings; the batch is the last
/// tile dimension.
HeProfile makeNetProfile(const HeContext& he, const NetProfileOptions& options);

/// Returns the plain network of fixture files, initialised with hp.
std::shared_ptr<NeuralNetPlain> loadPlainNet(const std::vector<std::string>& files,
                                             const PlainModelHyperParams& hp = PlainModelHyperParams());

/// Encrypts x by net's encoder, predicts and returns the decrypted output.
DoubleTensor predictEncrypted(const NeuralNet& net, const DoubleTensor& x);

/// Returns the largest absolute difference of two tensors of one shape (1e300 for shapes that differ).
double maxAbsDifference(const DoubleTensor& a, const DoubleTensor& b);

/// Returns a channels-last network of images [8, 8, 1] with random weights: a 2x2 convolution of stride 2 with 2
/// filters, a square, a flatten and a fully connected layer of 3. It admits the image-to-column mode.
std::shared_ptr<NeuralNetPlain> smallChannelsLastCnn();

} // namespace orvane::test
