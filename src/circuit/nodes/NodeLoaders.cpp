/*
 * Registers with Saveable a loader for each node class listed in registerNodeLoaders, so that a
 * saved node can be rebuilt from its class name. A loader is a captureless lambda made by
 * registerNodeLoader: it builds a default T, lets it read its content from the stream and returns
 * it as a Saveable. Initialising nodeLoadersRegistered runs all the registrations, with no
 * explicit call needed.
 */
#include "circuit/nodes/BarrierNode.h"
#include "circuit/nodes/BootstrapRealNode.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/nodes/SelectorNode.h"

#include <istream>
#include <memory>

namespace orvane::circuit {

namespace {

// Registers the loader of node class T (no context): a default node completed from the stream
// after its header.
template <class T>
void registerNodeLoader(const char* className)
{
  Saveable::internalRegisterSaveableNoContext(
      className, [](const SaveableHeader& header, std::istream& stream) -> std::shared_ptr<Saveable> {
        auto node = std::make_shared<T>();
        // The header has already been taken from the stream, so it is passed along and the node
        // goes on reading right after it.
        node->loadAfterLoadingHeader(stream, header);
        return node;
      });
}

// Registers the loaders of the forty node classes while the library loads.
bool registerNodeLoaders()
{
  // The compiler does not check type against string: registerNodeLoader<SubNode>("SubRawNode")
  // would build, yet load a saved SubRawNode as a SubNode. For the classes defined in
  // OperationNodes.cpp the string equals what getClassNameImpl returns.
  registerNodeLoader<InputCtxtNode>("InputCtxtNode");
  registerNodeLoader<InputPtxtNode>("InputPtxtNode");
  registerNodeLoader<ExtractMTileNode>("ExtractMTileNode");
  registerNodeLoader<EncodeNode>("EncodeNode");
  registerNodeLoader<BarrierNode>("BarrierNode");
  registerNodeLoader<SubNode>("SubNode");
  registerNodeLoader<SubRawNode>("SubRawNode");
  registerNodeLoader<AddNode>("AddNode");
  registerNodeLoader<AddRawNode>("AddRawNode");
  registerNodeLoader<MulNode>("MulNode");
  registerNodeLoader<MulRawNode>("MulRawNode");
  registerNodeLoader<SubPlainNode>("SubPlainNode");
  registerNodeLoader<SubPlainRawNode>("SubPlainRawNode");
  registerNodeLoader<AddPlainNode>("AddPlainNode");
  registerNodeLoader<AddPlainRawNode>("AddPlainRawNode");
  registerNodeLoader<MulPlainNode>("MulPlainNode");
  registerNodeLoader<MulPlainRawNode>("MulPlainRawNode");
  registerNodeLoader<OutputNode>("OutputNode");
  registerNodeLoader<SquareNode>("SquareNode");
  registerNodeLoader<SquareRawNode>("SquareRawNode");
  registerNodeLoader<RelinNode>("RelinNode");
  registerNodeLoader<RescNode>("RescNode");
  registerNodeLoader<RescRawNode>("RescRawNode");
  registerNodeLoader<NegNode>("NegNode");
  registerNodeLoader<ConjNode>("ConjNode");
  registerNodeLoader<ConjRawNode>("ConjRawNode");
  registerNodeLoader<BootstrapNode>("BootstrapNode");
  registerNodeLoader<ToDeviceNode>("ToDeviceNode");
  registerNodeLoader<SetCINode>("SetCINode");
  registerNodeLoader<BootstrapRealNode>("BootstrapRealNode");
  registerNodeLoader<RotateNode>("RotateNode");
  registerNodeLoader<AddScalarIntNode>("AddScalarIntNode");
  registerNodeLoader<AddScalarDoubleNode>("AddScalarDoubleNode");
  registerNodeLoader<AddScalarComplexNode>("AddScalarComplexNode");
  registerNodeLoader<MultiplyScalarIntNode>("MultiplyScalarIntNode");
  registerNodeLoader<MultiplyScalarDoubleNode>("MultiplyScalarDoubleNode");
  registerNodeLoader<MultiplyScalarComplexNode>("MultiplyScalarComplexNode");
  registerNodeLoader<MultiplyImaginaryUnitNode>("MultiplyImaginaryUnitNode");
  registerNodeLoader<NullifyImaginaryPartNode>("NullifyImaginaryPartNode");
  registerNodeLoader<SelectorNode>("SelectorNode");
  return true;
}

// What counts is the side effect of the initialiser, not the value. The order of static
// initialisation across translation units is not fixed, so static initialisers elsewhere cannot
// rely on the loaders being present.
const bool nodeLoadersRegistered = registerNodeLoaders();

} // namespace

} // namespace orvane::circuit
