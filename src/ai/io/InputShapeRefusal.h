#pragma once

#include <string>
#include <vector>

namespace orvane {

/// Refusals of a given input shape that name the call, the input, the shape given, the shape
/// expected and the fix. The shape check of the inputs lets trailing dimensions of size 1 pass; the
/// models that read their samples as rows of features refuse any other order with these texts.
namespace InputShapeRefusal {

/// Refuses samples that are not rows of features: "<who>: <what> has shape [4,5,1] where
/// [samples, 5] is expected: give the samples as rows of features (x.reshape(len(x), -1))".
/// @param who         The Python call, e.g. "PlainModel.predict".
/// @param what        The input as the caller gave it, e.g. "input 0" or "x (input 0)".
/// @param shape       The shape given.
/// @param numFeatures The features per sample the model expects.
/// @throws std::invalid_argument when the shape has another order than 2.
void requireRowsOfFeatures(const std::string& who, const std::string& what, const std::vector<int>& shape,
                           int numFeatures);

/// Refuses labels y whose shape does not fit the samples x of a training call, naming y, the shape
/// given and the one expected for x's samples (one label per sample, or one row of labels shaped
/// as the model's output).
/// @param who      The Python call, e.g. "PlainModel.fit", or empty for a caller that names it.
/// @param xShape   The shape of the samples, already checked; it has the batch dimension.
/// @param yShape   The shape of the labels given.
/// @param expected The shape the model expects for the labels (the batch size is replaced).
/// @param batchDim The batch dimension.
/// @throws std::invalid_argument always.
[[noreturn]] void refuseLabelsShape(const std::string& who, const std::vector<int>& xShape,
                                    const std::vector<int>& yShape, const std::vector<int>& expected, int batchDim);

} // namespace InputShapeRefusal

} // namespace orvane
