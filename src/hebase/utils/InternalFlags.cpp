/*
 * Builds the single record of tuning switches and lets text, such as a command-line setting,
 * change six of them. The first call of orvaneInternalFlags constructs the record, and the
 * constructor derives the cache path and the help texts. setParameter and printHelp both go
 * through that accessor, so they act on the same object that library code reads.
 */
#include "hebase/utils/InternalFlags.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace orvane {

namespace {

// Built while the library loads, so that cachedCircuitFile sees the environment of that moment.
[[maybe_unused]] InternalFlags& loadTimeFlags = orvaneInternalFlags();

} // namespace

InternalFlags& orvaneInternalFlags()
{
  // A function-local static is built once, on the first call, even when threads race; a static
  // initializer elsewhere that calls this early therefore still gets a complete record.
  static InternalFlags flags;
  return flags;
}

InternalFlags::InternalFlags()
{
  const char* outDir = std::getenv("ORVANE_OUTPUT_DIR");
  // With ORVANE_OUTPUT_DIR=/data/run this gives /data/run/cached_circuit.bin. Later changes of the
  // variable have no effect.
  cachedCircuitFile = std::string(outDir != nullptr ? outDir : "./output") + "/cached_circuit.bin";

  // These keys must match the names tested in setParameter: a key without a branch there would be
  // listed by printHelp yet rejected as unknown.
  helpTexts["transformerUseSplitDims"] = "Whether transformer runs pack data with split dims.";
  helpTexts["timeEachTcNodeSeparately"] = "Whether internal timer profiling is applied to each node separately.";
  helpTexts["leveledRawValuesSimpleDupCompression"] =
      "Whether to compress circuit InputPtxt nodes using repeated real values.";
  helpTexts["allowPolyNormalization"] = "Whether polynomial nodes may be normalized to save multiplication depth.";
  helpTexts["multiTcNodeActivationCompression"] =
      "Whether packing compression is performed before groups of activation nodes.";
  helpTexts["transformerComplexPackedMode"] = "Type of complex packing used.";
}

bool InternalFlags::stringToBool(const std::string& value, const std::string& name)
{
  if (value == "true")
    return true;
  if (value == "false")
    return false;
  // The match is exact, so "True" and "1" end here as well.
  throw std::invalid_argument("Received illegal value '" + value + "' for boolean parameter " + name +
                              ". Expecting 'true' or 'false'");
}

void InternalFlags::setParameter(const std::string& name, const std::string& value)
{
  InternalFlags& flags = orvaneInternalFlags();
  // Stays null when the name is no Boolean field, which passes control on to the enum parameter
  // below.
  std::atomic<bool>* boolField = nullptr;
  if (name == "transformerUseSplitDims")
    boolField = &flags.transformerUseSplitDims;
  else if (name == "timeEachTcNodeSeparately")
    boolField = &flags.timeEachTcNodeSeparately;
  else if (name == "allowPolyNormalization")
    boolField = &flags.allowPolyNormalization;
  else if (name == "multiTcNodeActivationCompression")
    boolField = &flags.multiTcNodeActivationCompression;
  else if (name == "leveledRawValuesSimpleDupCompression")
    boolField = &flags.leveledRawValuesSimpleDupCompression;

  if (boolField != nullptr) {
    // The text is converted before the store, so an illegal value throws while the field still
    // holds its old setting.
    boolField->store(stringToBool(value, name));
    return;
  }
  if (name == "transformerComplexPackedMode") {
    TransformerComplexPackedMode mode;
    if (value == "TRANSFORMER_COMPLEX_PACKED_NONE")
      mode = TRANSFORMER_COMPLEX_PACKED_NONE;
    else if (value == "TRANSFORMER_COMPLEX_PACKED_OTHER_DIM")
      mode = TRANSFORMER_COMPLEX_PACKED_OTHER_DIM;
    else if (value == "TRANSFORMER_COMPLEX_PACKED_COMMON_DIM")
      mode = TRANSFORMER_COMPLEX_PACKED_COMMON_DIM;
    else
      throw std::invalid_argument("Illegal value '" + value + "' supplied to parameter transformerComplexPackedMode");
    flags.transformerComplexPackedMode.store(mode);
    return;
  }
  throw std::invalid_argument("Unknown parameter '" + name + "'");
}

void InternalFlags::printHelp()
{
  for (const auto& [name, text] : orvaneInternalFlags().helpTexts)
    std::cout << "\t" << name << "\t\t" << text << "\n";
}

} // namespace orvane
