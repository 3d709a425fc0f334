#pragma once

namespace orvane {

/// AesConverter decrypts AES ciphertexts under homomorphic encryption. So far it holds the
/// rule that places the round keys of an encrypted AES key in the chain.
class AesConverter
{
public:
  AesConverter() = delete;

  /// Returns the chain index at which the round keys meet the state (the add-round-key chain
  /// index) on a context whose bootstrapping lands gap levels above its minimal chain index
  /// for bootstrapping: that minimum plus 4, 4, 4, 8, 4, 4, 4, 10, 10 for a gap of 5 .. 13, the
  /// gaps the converter's chain-index policy handles; the minimum plus the gap (the chain index
  /// after bootstrapping) for any other gap, where automatic bootstrapping takes over.
  /// @param gap                           Chain index after bootstrapping minus the minimum.
  /// @param minChainIndexForBootstrapping The context's minimal chain index for bootstrapping.
  static int getChainIndexAtAddRoundKey(int gap, int minChainIndexForBootstrapping);
};

} // namespace orvane
