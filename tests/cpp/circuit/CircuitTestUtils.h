#pragma once

// Fixtures shared by the circuit tests: small contexts, a switch of the internal flags for the
// length of a test, and the linking, preparing and running of a few nodes as the circuit graph
// and the runner will do it.

#include "circuit/nodes/Node.h"
#include "common/ErrorText.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/InternalFlags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns an initialised "Mockup_Mockup" context: exact values.
inline std::shared_ptr<MockupContext> circuitMockup(int slots = 16, int depth = 6)
{
  return std::dynamic_pointer_cast<MockupContext>(
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, depth, 40, 10)));
}

/// Returns a bootstrappable mockup (target chain index 5, bootstrapping from 1) that bootstraps
/// two real tiles together.
inline std::shared_ptr<MockupContext> circuitBootstrappableMockup(int slots = 16)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 8, 40, 10);
  req.bootstrappable = true;
  BootstrapConfig bs;
  bs.targetChainIndex = 5;
  bs.minChainIndexForBootstrapping = 1;
  req.bootstrapConfig = bs;
  auto he = std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", req));
  HeTraits traits = he->getTraits();
  traits.setSupportsBootstrapReal(true);
  he->imitateTraits(traits);
  return he;
}

/// Returns an initialised empty context that only counts operations.
inline std::shared_ptr<EmptyContext> circuitEmpty(int slots = 16, int depth = 6)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

/// Returns a small insecure "SEAL_CKKS" context.
inline std::shared_ptr<HeContext> circuitSeal(int slots = 16, int depth = 3)
{
  return HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, depth, 40, 20));
}

/// FlagScope sets one Boolean internal flag for its lifetime and restores it afterwards.
class FlagScope
{
public:
  FlagScope(std::atomic<bool>& flagVal, bool value) : flag(flagVal), previous(flagVal.load()) { flag = value; }
  ~FlagScope() { flag = previous; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

private:
  std::atomic<bool>& flag;
  bool previous;
};

/// NodeSet holds a few nodes linked as the circuit's edge building will link them: each node's
/// input nodes in input-id order, and each input lists the node once per operand position.
/// Nodes must be given producers first. The destructor clears the edges (they own both ways).
class NodeSet
{
public:
  NodeSet() = default;
  NodeSet(const NodeSet&) = delete;
  NodeSet& operator=(const NodeSet&) = delete;
  ~NodeSet()
  {
    for (const auto& n : order)
      n->clearEdges();
  }

  /// Adds a node and links it to its (already added) inputs; returns it.
  template <class T>
  std::shared_ptr<T> add(std::shared_ptr<T> node)
  {
    for (uint64_t inputId : node->getInputIds()) {
      const std::shared_ptr<circuit::Node>& input = byId.at(inputId);
      node->addInputNode(input);
      input->addConsumer(node);
    }
    byId[node->getId()] = node;
    order.push_back(node);
    return node;
  }

  /// Gives every node the executing device and prepares it for runs.
  void prepare(const circuit::RunResources& run, Device device = {DEVICE_CPU, 0})
  {
    for (const auto& n : order) {
      n->setExecutingDevice(device);
      n->prepareForCircuitRun(run);
    }
  }

  /// Executes every node once on this thread, in the order they were added.
  void executeAll()
  {
    for (const auto& n : order)
      n->execute();
  }

  /// Clears every node after a run.
  void clearAfterRun()
  {
    for (const auto& n : order)
      n->clearAfterCircuitRun();
  }

  const std::vector<std::shared_ptr<circuit::Node>>& getOrder() const { return order; }

private:
  std::map<uint64_t, std::shared_ptr<circuit::Node>> byId;
  std::vector<std::shared_ptr<circuit::Node>> order;
};

/// Returns a node made by make with the given input ids added.
template <class T>
std::shared_ptr<T> withInputs(std::shared_ptr<T> node, const std::vector<uint64_t>& inputIds)
{
  for (uint64_t id : inputIds)
    node->addInputId(id);
  return node;
}

/// Returns the bytes an object writes with save.
template <class T>
std::string savedBytes(const T& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

} // namespace orvane::test
