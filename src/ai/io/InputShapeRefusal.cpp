/*
 * Turns shape and count mismatches of model inputs into exceptions that name the call and tell the
 * user what to pass instead. Counts are checked first, then checkInputShapes walks the inputs in
 * order and hands misfitting training labels to refuseLabelsShape. The functions keep no state and
 * report only by throwing.
 */
#include "ai/io/InputShapeRefusal.h"

#include "ai/io/ModelIoEncoder.h"
#include "ai/io/ModelIoEncoderImpl.h"
#include "ai/metadata/PlainTensorMetadata.h"
#include "hebase/utils/PrintUtils.h"

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace orvane::InputShapeRefusal {

void requireRowsOfFeatures(const std::string& who, const std::string& what, const std::vector<int>& shape,
                           int numFeatures)
{
  // Only the order is tested; a wrong number of columns passes here.
  if (shape.size() == 2)
    return;
  throw std::invalid_argument(who + ": " + what + " has shape " + vectorToString(shape, false, true) +
                              " where [samples, " + std::to_string(numFeatures) +
                              "] is expected: give the samples as rows of features (x.reshape(len(x), -1))");
}

void refuseLabelsShape(const std::string& who, const std::vector<int>& xShape, const std::vector<int>& yShape,
                       const std::vector<int>& expected, int batchDim)
{
  const int n = xShape.at(batchDim);
  std::vector<int> want = expected;
  // The expected batch size gives way to the number of samples in x: expected [16,1] with 5
  // samples becomes [5,1].
  want.at(batchDim) = n;
  const std::string given = vectorToString(yShape, false, true);
  const std::string head = (who.empty() ? std::string() : who + ": ") + "y (input 1) has shape " + given;
  // Single-column labels get their own text, which offers [n] as well as [n,1]. For n = 5, labels
  // of shape [1,5] also get the reshape hint.
  if (want.size() == 2 && batchDim == 0 && want[1] == 1) {
    // One label per sample; a row of n labels is the column transposed.
    const bool oneRow = yShape.size() == 2 && yShape[0] == 1 && yShape[1] == n;
    throw std::invalid_argument(head + " where [" + std::to_string(n) + "] or [" + std::to_string(n) +
                                ",1] is expected: give one label per sample of x (" + std::to_string(n) +
                                " samples), as a list or one column" +
                                (oneRow ? " (y.reshape(-1, 1) for labels given as one row)" : ""));
  }
  throw std::invalid_argument(head + " where " + vectorToString(want, false, true) +
                              " is expected: give one row of labels per sample of x (" + std::to_string(n) +
                              " samples), shaped as the model's output");
}

void requireNumInputs(const std::string& who, std::size_t given, std::size_t required)
{
  // The shared check does not know the call, so its text is rethrown with the name in front and
  // the type unchanged.
  try {
    ModelIoEncoder::validateNumInputs(static_cast<int32_t>(given), static_cast<int32_t>(required));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(who + ": " + e.what());
  }
}

void requireSamplesAndLabels(const std::string& who, std::size_t given)
{
  if (given != 2)
    throw std::runtime_error((who.empty() ? std::string() : who + ": ") + "The model requires 2 input(s), " +
                             std::to_string(given) +
                             " input(s) given: a model created with trainable True takes [x, y], the samples and "
                             "their labels");
}

void checkInputShapes(const std::string& who, const std::vector<std::vector<int>>& shapes,
                      const std::vector<PlainTensorMetadata>& metadata, bool fitMode)
{
  const std::string head = who.empty() ? std::string() : who + ": ";
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    // at() throws std::out_of_range if there are more shapes than descriptions.
    const std::optional<int> batchDim = metadata.at(i).getBatchDim();
    try {
      ModelIoEncoderImpl::validateGivenInputShape(shapes[i], metadata[i].getShape(), batchDim);
    } catch (const std::invalid_argument& e) {
      // Input 0 has already passed in the previous round, so the shape of x can be relied on for
      // the sample count. refuseLabelsShape never returns, so the general text below serves the
      // other cases.
      if (fitMode && i == 1 && shapes.size() == 2 && metadata.size() == 2 && batchDim.has_value())
        refuseLabelsShape(who, shapes[0], shapes[1], metadata[1].getShape(), *batchDim);
      throw std::invalid_argument(head + "input " + std::to_string(i) + ": " + e.what());
    }
  }
}

} // namespace orvane::InputShapeRefusal
