/*
 * Turns an ONNX model into a tensor circuit. The file constructor opens the file in binary and
 * passes it on as a stream, and both constructors run read, which has OnnxGraphReader fill a
 * temporary circuit.
 */
#include "ai/nn/readers/NeuralNetOnnxParser.h"

#include "ai/nn/readers/onnx/OnnxGraphReader.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/FileUtils.h"

#include <fstream>

namespace orvane {

NeuralNetOnnxParser::NeuralNetOnnxParser(const std::string& fileName, bool modelSpecifiedFixedBatchSize,
                                         TensorCircuit& tensorCircuit, bool initRandomWeights, Verbosity verbosity)
{
  FileInputStream file =
      FileUtils::openIfstream(fileName, std::ios::in | std::ios::binary, std::ios::badbit, MODEL_READ_LIMIT);
  read(file, modelSpecifiedFixedBatchSize, tensorCircuit, initRandomWeights, verbosity);
}

NeuralNetOnnxParser::NeuralNetOnnxParser(std::istream& stream, bool modelSpecifiedFixedBatchSize,
                                         TensorCircuit& tensorCircuit, bool initRandomWeights, Verbosity verbosity)
{
  read(stream, modelSpecifiedFixedBatchSize, tensorCircuit, initRandomWeights, verbosity);
}

void NeuralNetOnnxParser::read(std::istream& stream, bool modelSpecifiedFixedBatchSize, TensorCircuit& tensorCircuit,
                               bool initRandomWeights, Verbosity verbosity)
{
  TensorCircuit filled(tensorCircuit.getConfig());
  // The HE context is handed over before reading starts, since the final move replaces the
  // caller's circuit as a whole, its context included.
  if (tensorCircuit.hasHeContext())
    filled.setHeContext(tensorCircuit.getHeContext());
  {
    // The reader works on filled, so this block ends the reader's life before filled is moved
    // from.
    OnnxGraphReader reader(stream, modelSpecifiedFixedBatchSize, filled, initRandomWeights, verbosity);
    reader.parseArch();
  }
  tensorCircuit = std::move(filled);
}

} // namespace orvane
