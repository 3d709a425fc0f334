#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane {

/// ModelIoChecks holds the two checks that every model entry point applies to the inputs it is
/// given, before any encoding or computation: one tensor per model input, and each given shape
/// fitting the shape the plain model expects. They need no object and change nothing.
class ModelIoChecks
{
public:
  /// Checks the number of given inputs.
  /// @param numGiven    The number of inputs given.
  /// @param numRequired The number of inputs the model takes.
  /// @throws std::runtime_error "The model requires <required> input(s), <given> input(s) given".
  static void validateNumInputs(int32_t numGiven, int32_t numRequired);

  /// Checks a given input shape against the expected one. Trailing 1s of the given shape beyond
  /// the expected order are dropped, and 1s the expected shape has past the given order are
  /// appended; the size at the batch dimension is not compared; 0 in the expected shape matches
  /// any size.
  /// @param givenShape    The shape of the given input.
  /// @param expectedShape The shape the plain model expects.
  /// @param batchDim      The batch dimension of the expected shape, if any.
  /// @throws std::invalid_argument "Batch dimension d is not a valid dimension in the expected
  ///         shape [..]" for a batch dimension inside the given shape but outside the expected one
  ///         (or negative).
  /// @throws std::runtime_error "Expecting shape [..] but found [..]" when the shapes differ.
  static void validateGivenInputShape(const std::vector<int32_t>& givenShape, const std::vector<int32_t>& expectedShape,
                                      std::optional<int> batchDim);
};

} // namespace orvane
