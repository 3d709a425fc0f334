#include "circuit/optimizer/CircuitOptimizerMergeNodes.h"

#include "circuit/graph/Circuit.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/nodes/SelectorNode.h"
#include "hebase/TimerSection.h"

#include <array>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane::circuit {

namespace {

// How the items after the gate list name of a merge candidate are made.
enum class MergeSignatureKind
{
  CanonicalPair, // both input ids, the pair ordered by node identity
  OrderedPair,   // both input ids in input order
  PlainOp,       // ciphertext-plaintext: both ids, or the first id and the plaintext content
  Single,        // the input id
  Rotate,        // the input id and the rotation offset as stored
  SetCI,         // the input id and the target chain index
};

struct MergeCandidateGate
{
  const char* name;
  MergeSignatureKind kind;
};

constexpr std::array<MergeCandidateGate, 12> mergeCandidateGates = {{
    {"MUL", MergeSignatureKind::CanonicalPair},
    {"ADD", MergeSignatureKind::CanonicalPair},
    {"SUB", MergeSignatureKind::OrderedPair},
    {"PMUL", MergeSignatureKind::PlainOp},
    {"PADD", MergeSignatureKind::PlainOp},
    {"PSUB", MergeSignatureKind::PlainOp},
    {"SQ", MergeSignatureKind::Single},
    {"NEG", MergeSignatureKind::Single},
    {"BOOTSTRAP", MergeSignatureKind::Single},
    {"BOOTSTRAPREAL", MergeSignatureKind::CanonicalPair},
    {"ROTATE", MergeSignatureKind::Rotate},
    {"SET_CI", MergeSignatureKind::SetCI},
}};

// Returns the kind of a candidate gate, or nullptr for a gate that is never merged.
const MergeSignatureKind* mergeSignatureKindOf(const char* gate)
{
  for (const MergeCandidateGate& g : mergeCandidateGates)
    if (std::strcmp(g.name, gate) == 0)
      return &g.kind;
  return nullptr;
}

// Appends "-" and the value in decimal.
template <class T>
void mergeAppendItem(std::string& sig, T value)
{
  sig += '-';
  sig += std::to_string(value);
}

// Returns the plaintext operand of a ciphertext-plaintext node as an encode node whose input is
// an extract-MTile node, or {nullptr, nullptr}.
std::pair<const EncodeNode*, const ExtractMTileNode*> mergeEncodedTile(const Node* plain)
{
  const auto* encode = dynamic_cast<const EncodeNode*>(plain);
  if (encode == nullptr || encode->getInputs().empty())
    return {encode, nullptr};
  return {encode, dynamic_cast<const ExtractMTileNode*>(encode->getInputs()[0].get())};
}

// Returns the second input node of a node, or nullptr.
const Node* mergeSecondInput(const Node& node)
{
  return node.getInputs().size() > 1 ? node.getInputs()[1].get() : nullptr;
}

// Prints a diagnostic line to standard output, flushed.
void mergePrintNode(const char* title, const Node& node)
{
  std::cout << title << node.getGateListName() << " (" << node.getId()
            << ") Execution-Index=" << node.getExecutionIndex() << std::endl;
}

} // namespace

// ---------------------------------------------------------------- signatures

uint64_t CircuitOptimizerMergeNodes::getPlaintextContentSignature(const Node& node, const Circuit& circuit)
{
  const Node* plain = mergeSecondInput(node);
  if (const auto* input = dynamic_cast<const InputPtxtNode*>(plain))
    return input->getRawValues().getSignature();
  const auto [encode, extract] = mergeEncodedTile(plain);
  if (encode == nullptr)
    throw std::runtime_error("MergeNodes optimization: Expecting 2nd input node of type InputPtxtNode or EncodeNode "
                             "for PlainOp (like PMUL/PADD/PSUB)");
  if (extract == nullptr)
    throw std::runtime_error("MergeNodes optimization: Expecting input of EncodeNode of type extractMTileNode");
  return extract->getSignature(circuit, encode->getTargetChainIndex());
}

std::string CircuitOptimizerMergeNodes::getNodeSignature(const std::shared_ptr<Node>& node,
                                                         const Circuit& circuit) const
{
  const char* gate = node->getGateListName();
  const MergeSignatureKind* kind = mergeSignatureKindOf(gate);
  if (kind == nullptr)
    return "";
  const std::vector<uint64_t>& ids = node->getInputIds();
  std::string sig = gate;
  switch (*kind) {
  case MergeSignatureKind::CanonicalPair: {
    uint64_t first = ids.at(0);
    uint64_t second = ids.at(1);
    const std::vector<std::shared_ptr<Node>>& inputs = node->getInputs();
    // Ordered by object identity, the same within one run: both orders give one signature.
    if (inputs.size() == 2 && inputs[1] < inputs[0])
      std::swap(first, second);
    mergeAppendItem(sig, first);
    mergeAppendItem(sig, second);
    break;
  }
  case MergeSignatureKind::OrderedPair:
    mergeAppendItem(sig, ids.at(0));
    mergeAppendItem(sig, ids.at(1));
    break;
  case MergeSignatureKind::PlainOp:
    mergeAppendItem(sig, ids.at(0));
    if (mergeByPlaintextContent)
      mergeAppendItem(sig, getPlaintextContentSignature(*node, circuit));
    else
      mergeAppendItem(sig, ids.at(1));
    break;
  case MergeSignatureKind::Single: mergeAppendItem(sig, ids.at(0)); break;
  case MergeSignatureKind::Rotate:
  case MergeSignatureKind::SetCI: {
    const auto* withParam = dynamic_cast<const GenericUnaryNode<int32_t>*>(node.get());
    if (withParam == nullptr)
      return "";
    mergeAppendItem(sig, ids.at(0));
    mergeAppendItem(sig, withParam->getParam());
    break;
  }
  }
  return sig;
}

// ---------------------------------------------------------------- duplicate test

bool CircuitOptimizerMergeNodes::arePlaintextOperandsEqual(const Node& held, const Node& visited,
                                                           const Circuit& circuit) const
{
  const Node* a = mergeSecondInput(held);
  const Node* b = mergeSecondInput(visited);
  // Merging by content, equal signatures over plaintexts of different kinds are a collision of
  // the content hashes, not an inconsistent circuit.
  const auto refuse = [this](const char* message) {
    if (mergeByPlaintextContent)
      return false;
    throw std::runtime_error(message);
  };
  const std::string gate = a != nullptr ? a->getGateListName() : "";
  if (gate == "SET") {
    const auto* pa = dynamic_cast<const InputPtxtNode*>(a);
    const auto* pb = dynamic_cast<const InputPtxtNode*>(b);
    if (pa == nullptr || pb == nullptr)
      return refuse("MergeNodes optimization: Expecting 2nd input node of type InputPtxtNode for PlainOp (like "
                    "PMUL/PADD/PSUB) in compared nodes");
    return pa->getRawValues().equals(pb->getRawValues());
  }
  if (gate == "ENCODE") {
    const auto [ea, xa] = mergeEncodedTile(a);
    const auto [eb, xb] = mergeEncodedTile(b);
    if (xa == nullptr || xb == nullptr)
      return refuse("MergeNodes optimization: Expecting 2nd input node of type ExtractMTileNode for PlainOp (like "
                    "PMUL/PADD/PSUB) in compared nodes");
    // Plaintexts encoded at different chain indexes differ even over one tile.
    if (ea->getTargetChainIndex() != eb->getTargetChainIndex())
      return false;
    // Vector == is exact element by element, so a NaN equals nothing.
    const std::vector<double> ra = xa->getRawValues(circuit);
    const std::vector<double> rb = xb->getRawValues(circuit);
    if (ra != rb)
      return false;
    // Real tiles have no complex values to compare; a complex tile has no real ones.
    if (!ra.empty())
      return true;
    return xa->getRawValuesComplex(circuit) == xb->getRawValuesComplex(circuit);
  }
  return refuse("MergeNodes optimization: unexpected plain input type for PlainOp (like PMUL/PADD/PSUB) in compared "
                "nodes");
}

bool CircuitOptimizerMergeNodes::areNodesWithEqualSignaturesActuallyDuplicates(const std::shared_ptr<Node>& held,
                                                                               const std::shared_ptr<Node>& visited,
                                                                               const Circuit& circuit) const
{
  // Signatures made of ids and parameters identify a tile exactly; plaintext operands are
  // confirmed by content also when the signature carries a content hash, which may collide.
  if (held->getNodeCategory() != 2)
    return true;
  if (std::strcmp(held->getGateListName(), visited->getGateListName()) != 0)
    return false;
  if (held->getInputIds().at(0) != visited->getInputIds().at(0))
    return false;
  return arePlaintextOperandsEqual(*held, *visited, circuit);
}

// ---------------------------------------------------------------- helpers

bool CircuitOptimizerMergeNodes::isBootstrapRealNode(const std::shared_ptr<Node>& node)
{
  return std::strcmp(node->getGateListName(), "BOOTSTRAPREAL") == 0;
}

bool CircuitOptimizerMergeNodes::isSwapBootstrapRealDeadNode(const std::shared_ptr<Node>& kept,
                                                             const std::shared_ptr<Node>& removed)
{
  if (!isBootstrapRealNode(kept))
    return false;
  const std::vector<uint64_t>& k = kept->getInputIds();
  const std::vector<uint64_t>& r = removed->getInputIds();
  return k.size() >= 2 && r.size() >= 2 && k[0] == r[1] && k[1] == r[0];
}

void CircuitOptimizerMergeNodes::checkExecutionIndex(const std::shared_ptr<Node>& consumer,
                                                     const std::shared_ptr<Node>& oldInput,
                                                     const std::shared_ptr<Node>& newInput)
{
  if (consumer->getExecutionIndex() >= newInput->getExecutionIndex())
    return;
  mergePrintNode("Consumer ", *consumer);
  mergePrintNode("Old input ", *oldInput);
  mergePrintNode("new input ", *newInput);
  throw std::runtime_error(
      "Connecting consumer to a new input where the consumer has a lower execution than the new input");
}

void CircuitOptimizerMergeNodes::removeNode(const std::shared_ptr<Node>& node, Circuit& circuit, int32_t& removed,
                                            RemovedCounts& removedPerGate)
{
  const std::string gate = node->getGateListName();
  circuit.removeNode(node);
  ++removed;
  ++removedPerGate[gate];
}

void CircuitOptimizerMergeNodes::mergeBootstrapRealSelectors(const std::shared_ptr<Node>& kept,
                                                             const std::shared_ptr<Node>& removed, Circuit& circuit,
                                                             int32_t& removedCount, RemovedCounts& removedPerGate) const
{
  const bool swap = isSwapBootstrapRealDeadNode(kept, removed);
  const std::vector<std::shared_ptr<Node>> removedSelectors = removed->getConsumers();
  const std::vector<std::shared_ptr<Node>> keptSelectors = kept->getConsumers();
  // Both nodes are checked before anything changes: the kept node's selectors are read too.
  for (const std::shared_ptr<Node>* bsr : {&removed, &kept}) {
    const size_t count = (*bsr)->getConsumers().size();
    if (count != 2) {
      std::cout << "MergeNodes optimization: bootstrapReal node (" << (*bsr)->getId() << ") "
                << (*bsr)->getGateListName() << " has " << count << " consumers. Must be 2" << std::endl;
      throw std::runtime_error("Number of consumers of bootstrap real node is not 2 ");
    }
  }
  // The selector of each output, by output index.
  const auto byOutput = [](const std::vector<std::shared_ptr<Node>>& selectors) {
    std::array<std::shared_ptr<Node>, 2> res;
    for (const std::shared_ptr<Node>& node : selectors) {
      const auto* selector = dynamic_cast<const SelectorNode*>(node.get());
      if (selector == nullptr || selector->getOutputIndex() < 0 || selector->getOutputIndex() > 1 ||
          res[selector->getOutputIndex()] != nullptr)
        throw std::runtime_error("Expecting selector consumers for BOOTSTRAPREAL node");
      res[selector->getOutputIndex()] = node;
    }
    return res;
  };
  const std::array<std::shared_ptr<Node>, 2> from = byOutput(removedSelectors);
  const std::array<std::shared_ptr<Node>, 2> to = byOutput(keptSelectors);

  for (int i = 0; i < 2; ++i) {
    // Output i of the removed node is output 1 - i of the kept one when the inputs are crossed.
    const std::shared_ptr<Node>& target = to[swap ? 1 - i : i];
    const std::vector<std::shared_ptr<Node>> readers = from[i]->getConsumers();
    for (const std::shared_ptr<Node>& reader : readers) {
      Node::replaceInputs(reader, from[i], target);
      checkExecutionIndex(reader, from[i], target);
    }
    removeNode(from[i], circuit, removedCount, removedPerGate);
  }
}

// ---------------------------------------------------------------- the pass

void CircuitOptimizerMergeNodes::optimize(Circuit& circuit)
{
  TimerSection timer("CircuitOptimizerMergeNodes::optimize");
  if (!circuit.isEdgesBuilt())
    circuit.buildEdges();
  if (verbose > 2)
    std::cout << "Circuit optimization: Merge nodes" << std::endl;

  std::map<std::string, std::shared_ptr<Node>> bySignature;
  int32_t removed = 0;
  RemovedCounts removedPerGate;
  // One sweep: every consumer comes after its inputs, so a merge changes the input ids of later
  // nodes before their signatures are made, and chains of duplicates collapse.
  const std::vector<std::shared_ptr<Node>> nodes = circuit.getNodesInTopologicalOrder();
  for (const std::shared_ptr<Node>& visited : nodes) {
    const std::string sig = getNodeSignature(visited, circuit);
    if (sig.empty())
      continue;
    const auto [it, inserted] = bySignature.emplace(sig, visited);
    if (inserted)
      continue;
    const std::shared_ptr<Node> held = it->second;
    if (!areNodesWithEqualSignaturesActuallyDuplicates(held, visited, circuit))
      continue;

    // The node of lower execution index stays; on a tie the one met first.
    std::shared_ptr<Node> kept = held;
    std::shared_ptr<Node> dead = visited;
    if (visited->getExecutionIndex() < held->getExecutionIndex()) {
      std::swap(kept, dead);
      it->second = visited;
    }
    if (verbose > 2)
      std::cout << "removing node (" << dead->getId() << ") which duplicates (" << kept->getId() << "): " << sig
                << std::endl;
    if (isBootstrapRealNode(dead)) {
      mergeBootstrapRealSelectors(kept, dead, circuit, removed, removedPerGate);
    } else {
      const std::vector<std::shared_ptr<Node>> consumers = dead->getConsumers();
      for (const std::shared_ptr<Node>& consumer : consumers) {
        Node::replaceInputs(consumer, dead, kept);
        checkExecutionIndex(consumer, dead, kept);
      }
    }
    removeNode(dead, circuit, removed, removedPerGate);
  }

  if (verbose > 0)
    std::cout << "Circuit optimization: Merge Nodes - removed " << removed << " nodes in total" << std::endl;
  if (verbose > 1)
    for (const auto& [gate, count] : removedPerGate)
      std::cout << "Circuit optimization: Merge Nodes -     removed " << count << " " << gate << " nodes" << std::endl;
}

} // namespace orvane::circuit
