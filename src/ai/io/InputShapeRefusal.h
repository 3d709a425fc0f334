#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvane {

class PlainTensorMetadata;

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

/// Refuses another number of inputs than the model takes (ModelIoEncoder::validateNumInputs),
/// naming the call.
/// @param who The Python call, e.g. "HeModel.predict".
/// @throws std::runtime_error "<who>: The model requires <required> input(s), <given> input(s)
///         given: ..." when the counts differ.
void requireNumInputs(const std::string& who, std::size_t given, std::size_t required);

/// Refuses another number of inputs than the two of a training call, the samples and their labels:
/// "<who>: The model requires 2 input(s), <given> input(s) given: a model created with trainable
/// True takes [x, y], the samples and their labels".
/// @param who The Python call, put first with ": ", or empty for a caller that names it.
/// @throws std::runtime_error when given is not 2.
void requireSamplesAndLabels(const std::string& who, std::size_t given);

/// Checks each input's shape against the model's description of that input
/// (ModelIoEncoderImpl::validateGivenInputShape; the size of the input's batch dimension is free).
/// The number of shapes is checked before (requireNumInputs).
/// @param who      The Python call, put first with ": ", or empty for a caller that names it.
/// @param shapes   One shape per input.
/// @param metadata The model's description of each input.
/// @param fitMode  Whether the inputs are training data: then input 1 of two is the labels y of the
///                 samples x.
/// @throws std::invalid_argument "<who>: input <i>: " and validateGivenInputShape's text, or, for
///         the labels of training data, the refusal of refuseLabelsShape.
void checkInputShapes(const std::string& who, const std::vector<std::vector<int>>& shapes,
                      const std::vector<PlainTensorMetadata>& metadata, bool fitMode);

} // namespace InputShapeRefusal

} // namespace orvane
