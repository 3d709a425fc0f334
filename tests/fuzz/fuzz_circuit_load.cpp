// libFuzzer target over the circuit loader: a saved circuit with its nodes (every node loader),
// raw values, shapes, requirement, tensor repository, groups and eras.
// The first byte selects the mode: even, the rest of the input is a saved circuit as is; odd,
// the rest is a list of (position, mask) pairs flipped into a genuine saved circuit.
// Every input must end in a circuit or a std::exception: no crash, no hang, no allocation beyond
// what the data carries (run with -rss_limit_mb / -malloc_limit_mb). A loaded circuit is then
// ordered, listed, copied and saved again.
#include "FuzzMutation.h"
#include "circuit/graph/Circuit.h"
#include "circuit/nodes/BootstrapRealNode.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/nodes/SelectorNode.h"
#include "circuit/values/TensorRepository.h"
#include "hebase/HeConfigRequirement.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

using namespace orvane;
using namespace orvane::circuit;

namespace {

// Returns the saved form of a small circuit that fills every row.
const std::string& genuineCircuit()
{
  static const std::string bytes = [] {
    Circuit c;
    c.setConfigRequirement(HeConfigRequirement::insecure(16, 4, 40, 10));
    DoubleTensor t;
    t.init({6, 7}, 0.5);
    TTShape shape({4, 4});
    shape.setOriginalSizes({6, 7});
    c.getTensorRepository()->add(1, t, shape);
    c.appendEra(std::make_shared<EraInfo>("second"));
    c.addInputNode(1, 3, {DEVICE_CPU, 0}, {{1, 0}, {2, -1}});
    c.addNode(std::make_shared<InputCtxtNode>(2));
    c.startGroup("g", false);
    c.addNode(std::make_shared<InputPtxtNode>(3, LeveledRawValues({{0.5, 0}}, 3)));
    auto mul = std::make_shared<MulPlainNode>(4);
    mul->addInputId(1);
    mul->addInputId(3);
    c.addNode(mul);
    c.endGroup("g");
    c.addNode(std::make_shared<ExtractMTileNode>(5, 1, 0));
    c.addNode(std::make_shared<EncodeNode>(6, 5, 3));
    auto br = std::make_shared<BootstrapRealNode>(7);
    br->addInputId(4);
    br->addInputId(2);
    c.addNode(br);
    for (int i = 0; i < 2; ++i) {
      auto s = std::make_shared<SelectorNode>(8 + i);
      s->addInputId(7);
      s->setOutputIndex(i);
      c.addNode(s);
    }
    auto rot = std::make_shared<RotateNode>(10);
    rot->addInputId(8);
    rot->setParam(3);
    c.addNode(rot);
    c.nextNodeId = 11;
    c.setTensorMetadata("in", shape);
    c.setLabelCtxt("in-tensor-1", 2);
    c.uniteNodeMaps();
    c.populateNodesToGroups();
    c.populateGroupsToNodes();
    c.buildEdges();
    c.setLabelCtxt("out-tensor-1", 10);
    std::ostringstream out(std::ios::binary);
    c.save(out);
    return out.str();
  }();
  return bytes;
}

// Loads bytes and exercises the result; every failure is a std::exception.
void loadAndUse(const std::string& bytes)
{
  std::istringstream in(bytes, std::ios::binary);
  std::shared_ptr<Saveable> obj;
  try {
    obj = Saveable::loadWithoutContext(in);
  } catch (const std::exception&) {
    return;
  }
  auto c = std::dynamic_pointer_cast<Circuit>(obj);
  if (!c)
    return;
  std::ostringstream sink;
  try {
    c->writeGateList(sink);
  } catch (const std::exception&) {
    // A loaded cycle is refused by the order.
  }
  c->printStats(sink);
  const Circuit copy(*c);
  copy.save(sink);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  if (data[0] % 2 == 0) {
    loadAndUse(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  const std::string bytes = orvane::fuzz::flipped(genuineCircuit(), data, size);
  loadAndUse(bytes);
  return 0;
}
