/*
 * Brings the scales of a tensor circuit into agreement by repeated local changes until a whole
 * pass makes none. Edges are settled first; then two-input nodes with unequal inputs get their
 * larger scale lowered, and each such change settles the edges again before the next node is
 * examined. The permission table for those changes is taken once, before any scale moves, and is
 * indexed by node.
 */
#include "ai/nn/steps/StepScaleHandling.h"

#include "ai/nn/analysis/NeuralNetNonSequentialArchAnalyzer.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/Graph.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/OrvaneTimer.h"

#include <iostream>

namespace orvane {

namespace {

// Scales closer than this, relative to the larger one, are the same scale.
constexpr double scaleHandlingTolerance = 1e-10;

bool isScaleHandlingVerbose() { return NeuralNetConfig::verbosity >= 3; }

} // namespace

StepScaleHandling::StepScaleHandling(TensorCircuit& circuit) : tc(circuit)
{
  OrvaneTimer timer("StepScaleHandling");
  {
    const NeuralNetNonSequentialArchAnalyzer analyzer(tc);
    safeToChange = analyzer.getSafeToChange();
  }
  // Edges go first so that the second pass compares input scales that already match their
  // producers.
  makeNeighborsScalesEqual();
  makeMultipleInputsScalesEqual();
}

StepScaleHandling::~StepScaleHandling() = default;

bool StepScaleHandling::equalizeEdgeScales(int d, int b, int i)
{
  TcNode& node = tc.getNode(b);
  TcNode& prev = tc.getNode(d);
  const double in = node.getInputScaleFactors().at(i);
  const double out = prev.getOutputScaleFactor();
  bool changed = false;
  // With out 4 and in 2 the producer is lowered to 2; with out 2 and in 4 the consumer's input is
  // lowered instead. Values within the tolerance are left as they are, which lets the passes end.
  if (MathUtils::isLess(out, in, scaleHandlingTolerance)) {
    node.setInputScaleFactor(out, i);
    changed = true;
  } else if (MathUtils::isLess(in, out, scaleHandlingTolerance)) {
    prev.setOutputScaleFactor(in);
    changed = true;
  }

  // Copies: an update may replace the vectors read here.
  const std::vector<double> inPerFeatureScales = node.getInputPerFeatureScaleFactors();
  const std::vector<double> outPerFeatureScales = prev.getOutputPerFeatureScaleFactors();
  // The flag tells which side receives the vector: true for the consumer's input, false for the
  // producer's output.
  if (inPerFeatureScales.empty() && !outPerFeatureScales.empty()) {
    node.updatePerFeatureScaleFactors(outPerFeatureScales, true);
    changed = true;
  } else if (!inPerFeatureScales.empty() && outPerFeatureScales.empty()) {
    prev.updatePerFeatureScaleFactors(inPerFeatureScales, false);
    changed = true;
  } else if (!inPerFeatureScales.empty()) {
    // Unlike the scalar scales, two non-empty vectors must match exactly, with no tolerance.
    always_assert(inPerFeatureScales == outPerFeatureScales);
  }

  if (changed && isScaleHandlingVerbose())
    std::cout << "Made output scale of node " << d << " (" << out << ") equal input scale of the following node " << b
              << " (" << in << ")" << std::endl;
  return changed;
}

void StepScaleHandling::makeNeighborsScalesEqual()
{
  const Graph& graph = tc.getGraph();
  bool changed = true;
  // Lowering a scale can unsettle an edge visited earlier in the same pass, so one pass is not
  // enough.
  while (changed) {
    changed = false;
    for (int b = 0; b < tc.getNumNodes(); ++b) {
      const std::vector<int> producers = graph.getInboundNodes(b);
      // The call stands left of the || so that it runs for every edge, even once changed is true.
      for (std::size_t i = 0; i < producers.size(); ++i)
        changed = equalizeEdgeScales(producers[i], b, static_cast<int>(i)) || changed;
    }
  }
}

void StepScaleHandling::makeMultipleInputsScalesEqual()
{
  const bool verbose = isScaleHandlingVerbose();
  if (verbose)
    std::cout << "Making multiple inputs scales equal" << std::endl;
  const std::vector<int> order = tc.getGraph().getTopologicalOrder();
  bool changed = true;
  while (changed) {
    changed = false;
    for (int b : order) {
      TcNode& node = tc.getNode(b);
      const std::vector<double> inputsScales = node.getInputScaleFactors();
      if (inputsScales.size() < 2)
        continue;
      // This is checked before the multiplicative exemption, so a multiplicative node with three
      // input scales fails too.
      always_assert(inputsScales.size() == 2);
      if (node.isMultiplicativeBinaryOp())
        continue;
      if (MathUtils::isEqual(inputsScales[0], inputsScales[1], scaleHandlingTolerance))
        continue;
      // Input k carries the larger scale; it is lowered to the other's.
      const int k = MathUtils::isLess(inputsScales[0], inputsScales[1], scaleHandlingTolerance) ? 1 : 0;
      // For input scales 8 and 2, k is 0, so allowed.first decides whether input 0 drops to 2. If
      // it is false the node stays unequal, whatever allowed.second says.
      const std::pair<bool, bool>& allowed = safeToChange.at(b);
      if (!(k == 0 ? allowed.first : allowed.second))
        continue;
      if (verbose)
        std::cout << "Making inputs scale factors of layer " << b << " equal" << std::endl;
      node.setInputScaleFactor(inputsScales[1 - k], k);
      changed = true;
      // Carries the lowered scale to the producer at once, so later nodes in this pass read
      // settled values.
      makeNeighborsScalesEqual();
    }
  }
  if (!verbose)
    return;
  std::cout << "Done making multiple inputs scales equal" << std::endl;
  for (int c : order) {
    printScales(c);
    std::cout << "Chain index at end of node " << c << ": " << tc.getNode(c).getOutputMetadata().chainIndex
              << std::endl;
  }
}

void StepScaleHandling::printScales(int c) const
{
  const TcNode& node = tc.getNode(c);
  std::cout << "Layer " << c << ", inputs scale factors:";
  const std::vector<double>& scales = node.getInputScaleFactors();
  for (std::size_t i = 0; i < scales.size(); ++i)
    std::cout << " " << i << ": " << scales[i];
  std::cout << ", output scale factor: " << node.getOutputScaleFactor() << std::endl;
}

} // namespace orvane
