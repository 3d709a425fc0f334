#pragma once

// Fixtures of the schedule and runner tests: a small circuit built through the Circuit API (an
// input labelled "in", an encrypted parameter, a plaintext, multiply, add, square, the result
// labelled "out"), its plain reference, and a node whose operation is a test's function.

#include "CircuitGraphTestUtils.h"
#include "circuit/graph/Circuit.h"
#include "circuit/nodes/NodeBases.h"
#include "circuit/nodes/OperationNodes.h"
#include "hebase/CTile.h"

#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

/// ProbeNode ("PROBE") runs a test's function on its one ciphertext operand.
class ProbeNode final : public circuit::UnaryNode
{
public:
  ProbeNode(uint64_t id, std::function<void(CTile&)> op) : circuit::UnaryNode(id), op(std::move(op)) {}
  const char* getGateListName() const override { return "PROBE"; }
  std::shared_ptr<circuit::Node> clone() const override { return std::make_shared<ProbeNode>(*this); }
  std::string getClassNameImpl() const override { return "ProbeNode"; }

protected:
  void executeUnaryOp(CTile& c) override { op(c); }

private:
  std::function<void(CTile&)> op;
};

/// Values of one tile: base + i / 16 in the real parts, imag / 16 * i in the imaginary parts.
inline std::vector<std::complex<double>> runnerValues(int slots, double base, double imag = 0)
{
  std::vector<std::complex<double>> res(slots);
  for (int i = 0; i < slots; ++i)
    res[i] = {base + i / 16.0, imag * i / 16.0};
  return res;
}

/// The small circuit: READ 1 (a parameter w), READ 2 (labelled "in"), SET 3 (a complex
/// plaintext p), MUL 4 = in * w, PADD 5 = MUL + p, SQ 6, OUTPUT 7 (labelled "out").
struct RunnerCircuit
{
  static constexpr uint64_t PARAM = 1, INPUT = 2, PLAIN = 3, MUL = 4, PADD = 5, SQ = 6, OUTPUT = 7;
  std::vector<std::complex<double>> w, p;

  /// Builds the circuit at chain index ci (the plaintext one level lower); complexPlain false
  /// gives the plaintext real values.
  void build(circuit::Circuit& c, int slots, int ci, bool complexPlain = true)
  {
    w = runnerValues(slots, 0.25);
    p = runnerValues(slots, -0.5, complexPlain ? 0.5 : 0.0);
    c.addInputNode(PARAM, ci, {DEVICE_CPU, 0}, w);
    c.addInputNode(INPUT, ci, {DEVICE_CPU, 0}, runnerValues(slots, 0));
    auto set = graphSet(PLAIN, p, ci - 1);
    c.addNode(set);
    c.addNode(graphOp<circuit::MulNode>(MUL, {INPUT, PARAM}));
    c.addNode(graphOp<circuit::AddPlainNode>(PADD, {MUL, PLAIN}));
    c.addNode(graphOp<circuit::SquareNode>(SQ, {PADD}));
    c.nextNodeId = OUTPUT;
    c.setLabelCtxt("in", INPUT);
    c.setLabelCtxt("out", SQ);
    c.uniteNodeMaps();
    c.populateNodesToGroups();
    c.populateGroupsToNodes();
    c.buildEdges();
  }

  /// Returns (x * w + p)^2 slot by slot.
  std::vector<std::complex<double>> expected(const std::vector<std::complex<double>>& x) const
  {
    std::vector<std::complex<double>> res(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      const std::complex<double> v = x[i] * w[i] + p[i];
      res[i] = v * v;
    }
    return res;
  }
};

} // namespace orvane::test
