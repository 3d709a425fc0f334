#pragma once

// Shared by the plain network's tests: streams of texts and fixture files, the fixtures' inputs,
// one prediction and a relative comparison.

#include "OnnxTestUtils.h"
#include "ai/nn/plain/NeuralNetPlain.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns one string stream per text.
inline PlainModel::Streams textStreamsOf(const std::vector<std::string>& texts)
{
  PlainModel::Streams res;
  for (const std::string& t : texts)
    res.push_back(std::make_shared<std::istringstream>(t));
  return res;
}

/// Returns one binary file stream per path.
inline PlainModel::Streams fileStreams(const std::vector<std::string>& paths)
{
  PlainModel::Streams res;
  for (const std::string& p : paths)
    res.push_back(std::make_shared<std::ifstream>(p, std::ios::binary));
  return res;
}

/// The tiny CNN's input: two 9 x 9 single-channel images, channels first.
inline DoubleTensor plainCnnInput() { return readFixtureTensor("plain_cnn_input.pb"); }

/// Returns the single output of model on x.
inline DoubleTensor predictOne(const PlainModel& model, const DoubleTensor& x)
{
  const PlainModel::Tensors out = model.predict({std::make_shared<DoubleTensor>(x)});
  return *out.at(0);
}

/// Returns the largest difference relative to the expected value (at least 1e-9 in magnitude);
/// infinity for shapes that differ.
inline double worstRelativeDifference(const DoubleTensor& actual, const DoubleTensor& expected)
{
  if (actual.getShape() != expected.getShape())
    return 1e300;
  double worst = 0;
  for (int i = 0; i < actual.size(); ++i)
    worst = std::max(worst, std::abs(actual.at(i) - expected.at(i)) / std::max(std::abs(expected.at(i)), 1e-9));
  return worst;
}

} // namespace orvane::test
