#pragma once

#include "OnnxTestUtils.h"
#include "ai/H5TestFiles.h"
#include "ai/nn/readers/NeuralNetJsonParser.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/weights/H5Parser.h"

#include <string>
#include <vector>

namespace orvane::test {

/// Reads a JSON architecture into a fresh circuit.
inline TensorCircuit readJson(const std::string& text)
{
  TensorCircuit tc;
  NeuralNetJsonParser::loadArchFromString(text, tc);
  return tc;
}

/// Returns a layer object: class, "config" with "name" and the extra members (JSON text without
/// braces, may be empty) and, for a Functional model, "inbound_nodes" with one connection per
/// source (a source of "-" writes an empty inbound list).
inline std::string jsonLayer(const std::string& className, const std::string& name, const std::string& config = "",
                             const std::vector<std::string>& sources = {}, bool functional = false)
{
  std::string res = R"({"class_name": ")" + className + R"(", "config": {"name": ")" + name + "\"";
  if (!config.empty())
    res += ", " + config;
  res += "}";
  if (functional) {
    res += R"(, "inbound_nodes": [)";
    if (!sources.empty()) {
      res += "[";
      for (std::size_t i = 0; i < sources.size(); ++i)
        res += (i > 0 ? ", " : "") + std::string(R"([")") + sources[i] + R"(", 0, 0, {}])";
      res += "]";
    }
    res += "]";
  }
  return res + "}";
}

/// Returns a model document of the class with the given layer objects.
inline std::string jsonModel(const std::string& className, const std::vector<std::string>& layers)
{
  std::string res = R"({"class_name": ")" + className + R"(", "config": {"name": "m", "layers": [)";
  for (std::size_t i = 0; i < layers.size(); ++i)
    res += (i > 0 ? ", " : "") + layers[i];
  return res + "]}}";
}

/// The attributes of a 3 x 3 "valid" Conv2D layer of the given filters (plus extra members).
inline std::string jsonConv(int filters, const std::string& extra = "")
{
  std::string res = R"("filters": )" + std::to_string(filters) +
                    R"(, "kernel_size": [3, 3], "strides": [1, 1], "padding": "valid", )"
                    R"("data_format": "channels_last", "use_bias": true)";
  return extra.empty() ? res : res + ", " + extra;
}

/// The attributes of a Dense layer with bias.
inline std::string jsonDense(int units, const std::string& extra = "")
{
  std::string res = R"("units": )" + std::to_string(units) + R"(, "use_bias": true)";
  return extra.empty() ? res : res + ", " + extra;
}

/// The plain output of a JSON architecture with its HDF5 weights on x: architecture, weights,
/// then the validation step, then the forward pass.
inline DoubleTensor forwardJsonFixture(const std::string& name, const DoubleTensor& x)
{
  TensorCircuit tc;
  NeuralNetJsonParser::loadArchFromFile(nnFixturePath(name + ".json"), tc);
  const H5Parser weights(nnFixturePath(name + ".h5"));
  StepLoadWeightsFromH5(weights).apply(tc);
  return forwardPlain(tc, x);
}

} // namespace orvane::test
