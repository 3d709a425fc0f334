/*
 * Provides the context that records a circuit in place of computing on encrypted data. Setup
 * copies or checks a configuration, and the factories hand out placeholders, encoders and
 * evaluators tied to this context. Operations on the placeholders come back through the log
 * methods, which add nodes to the one circuit member that also supplies the node ids. Once
 * recording is done, flush prepares the circuit's node maps, groups and edges.
 */
#include "circuit/recording/CircuitContext.h"

#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/NodeBases.h"
#include "circuit/nodes/SelectorNode.h"
#include "circuit/recording/CircuitBootstrapEvaluator.h"
#include "circuit/recording/CircuitCiphertext.h"
#include "circuit/recording/CircuitEncoder.h"
#include "circuit/recording/CircuitPlaintext.h"
#include "circuit/values/LeveledRawValues.h"
#include "circuit/values/TensorRepository.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/CTile.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <stdexcept>
#include <string>
#include <typeinfo>

namespace orvane {

CircuitContext::CircuitContext()
{
  traits.setSupportsCKKSBootstrapping(true);
  traits.setAutomaticallyManagesChainIndices(true);
  traits.setSupportsChainIndices(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  traits.setIsCircuit(true);
  traits.setSupportsBootstrapReal(true);
}

CircuitContext::~CircuitContext() = default;

// ---- Initialisation ----

void CircuitContext::imitate(const HeContext& he)
{
  // Kept for the rollback below: the traits are replaced before init runs, so a failing init would
  // otherwise leave this context with those of he.
  const HeTraits own = traits;
  traits = he.getTraits();
  // The copied traits describe he, which may be a computing context, so the circuit mark is set
  // again.
  traits.setIsCircuit(true);
  HeConfigRequirement req = he.getHeConfigRequirement();
  // The copied requirement may ask for real security, but initImpl refuses a level other than 0.
  req.securityLevel = 0;
  try {
    init(req);
  } catch (...) {
    traits = own;
    throw;
  }
  const Device dev = he.getDefaultDevice();
  setDefaultDevice(dev.first, dev.second, false);
}

void CircuitContext::initImpl(const HeConfigRequirement& req)
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error(notFeasibleText("the circuit-recording context needs an insecure requirement "
                                             "(security level 0), got security level " +
                                             std::to_string(req.securityLevel)));
  HeContext::initImpl(req);
  if (req.bootstrappable) {
    initBootstrap();
    // getChainIndexAfterBootstrapping returns this value as it is and the evaluator stores it in
    // placeholders, so an unresolved -1 would leave them without a usable chain index after a
    // bootstrap.
    if (getBootstrapConfig().targetChainIndex == -1)
      throw std::runtime_error("A recording context that bootstraps needs a target chain index: set "
                               "BootstrapConfig.target_chain_index in the requirement to the chain index "
                               "bootstrapping should reach");
  }
  // Last, so that a failed initialisation leaves the circuit as it was.
  circuit.setConfigRequirement(req);
}

bool CircuitContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return req.securityLevel == 0;
}

void CircuitContext::saveImpl(std::ostream& stream, const PublicFunctions& pf) const
{
  HeContext::saveImpl(stream, pf);
}

void CircuitContext::loadImpl(std::istream& stream)
{
  HeContext::loadImpl(stream);
  initBootstrapEvaluator();
}

// ---- Factories and properties ----

std::shared_ptr<AbstractCiphertext> CircuitContext::createAbstractCipher() const
{
  return std::make_shared<CircuitCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> CircuitContext::createAbstractPlain() const
{
  return std::make_shared<CircuitPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> CircuitContext::getEncoder() const { return std::make_shared<CircuitEncoder>(*this); }

std::shared_ptr<AbstractBootstrapEvaluator>
CircuitContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  return std::make_shared<CircuitBootstrapEvaluator>(*this, config);
}

int CircuitContext::slotCount() const { return getHeConfigRequirement().numSlots; }

int CircuitContext::getTopChainIndex() const { return getHeConfigRequirement().multiplicationDepth; }

void CircuitContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized())
    out << "Slots = " << slotCount() << std::endl;
}

std::shared_ptr<std::vector<uint64_t>> CircuitContext::getModulusChain() const
{
  return std::make_shared<std::vector<uint64_t>>(modulusChain);
}

void CircuitContext::setModulusChain(const std::vector<uint64_t>& chain)
{
  if (&chain != &modulusChain)
    modulusChain = chain;
}

std::string CircuitContext::getLibraryName() const { return "Circuit"; }

std::string CircuitContext::getSchemeName() const { return "Circuit"; }

// The degree is twice the slot count: 8192 slots give "Circuit_DEG16384".
std::string CircuitContext::getSignature() const { return getSchemeName() + "_DEG" + std::to_string(2 * slotCount()); }

// Returns a fresh, uninitialised context: configuration, traits and recorded circuit are not
// carried over.
std::shared_ptr<HeContext> CircuitContext::clone() const { return std::make_shared<CircuitContext>(); }

// The chain index plays no part: the default scale is returned for each one.
double CircuitContext::getAccurateScale(int chainIndex) const { return getDefaultScale(); }

int CircuitContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  const int ci = getBootstrapConfig().minChainIndexForBootstrapping;
  // A configured -1 means no minimum was set, so 0 is reported.
  return ci == -1 ? 0 : ci;
}

int CircuitContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  return getBootstrapConfig().targetChainIndex;
}

// ---- Ids ----

uint64_t CircuitContext::takeNodeId(uint64_t above) const { return circuit.takeNodeId(above); }

// fetch_add returns the value before the increment: with the counter at 3 this caller gets 3 and
// the next one 4, so concurrent callers get distinct ids.
int CircuitContext::takeValuesId() const { return circuit.getTensorRepository()->nextValsId.fetch_add(1); }

// ---- Placeholder tile tensors and labels ----

void CircuitContext::imitate(CTileTensor& dst, const CTileTensor& src)
{
  const TTShape shape = src.getShape();
  const TTEncoder encoder(dst.getHeContext(), NONE);
  // Only the shape comes from src. The ones are filler of the original sizes, encoded so that dst
  // gets placeholder tiles for that shape without src's values.
  DoubleTensor ones;
  ones.init(shape.getOriginalSizes(false), 1.0);
  encoder.encodeEncrypt(dst, shape, ones, -1);
}

void CircuitContext::labelCtxt(const CTile& tile, const std::string& label)
{
  const auto& ct = dynamic_cast<const CircuitCiphertext&>(tile.getImpl());
  // A placeholder's context is always a recording context; the cast keeps the rule explicit.
  const auto& owner = dynamic_cast<const CircuitContext&>(ct.getHeContext());
  // Ids have meaning only within one circuit; a foreign id could name an unrelated node here.
  if (&owner != this)
    throw std::runtime_error("Can't label a CTile of a different context");
  // The label is bound to the id held now. When a later operation moves the tile to a new id, the
  // label stays with the earlier value.
  circuit.setLabelCtxt(label, ct.id);
}

void CircuitContext::labelCtxt(const CTileTensor& tensor, const std::string& label)
{
  circuit.setTensorMetadata(label, tensor.getShape());
  TensorIterator it = tensor.getExternalIterator();
  do {
    const int flat = it.getPos();
    labelCtxt(tensor.getTileByFlatIndex(flat), circuit::Circuit::getTileTensorTileLabel(label, flat));
  } while (it.next());
}

// ---- Recording ----

void CircuitContext::logInputNode(const CircuitCiphertext& ct) const
{
  circuit.addInputNode(ct.id, ct.chainIndex, ct.getCurrentDevice(), ct.rawVals);
}

void CircuitContext::logOperator(const std::shared_ptr<circuit::Node>& node) const
{
  if (node->getNodeCategory() == 2)
    throw std::runtime_error("Adding a plaintext node.");
  circuit.addNode(node);
}

void CircuitContext::logPlaintextOperator(const std::shared_ptr<circuit::BinaryPtxtNode>& node,
                                          const CircuitPlaintext& pt) const
{
  circuit.addNode(node);
  // For these plaintexts just the operator node is logged; no input node with values is added
  // here.
  if (pt.encodedWithMTile)
    return;
  // The circuit keeps the first input node of an id: the values of a plaintext already recorded
  // through this object are not packed again.
  if (pt.isRecorded())
    return;
  auto set = std::make_shared<circuit::InputPtxtNode>(pt.id, circuit::LeveledRawValues(pt.rawVals, pt.getChainIndex()));
  set->setChainIndex(pt.getChainIndex());
  set->setRecordedDevice(pt.getCurrentDevice());
  circuit.addNode(set);
  // Set after the input node is in, so that a throwing addNode leaves the values to be logged at
  // the next use.
  pt.markRecorded();
}

void CircuitContext::logMultiOutputsOperator(const std::shared_ptr<circuit::Node>& node,
                                             const std::vector<uint64_t>& outputIds) const
{
  // The selectors copy chain index and device from node, so the caller must set both first. For
  // node 10 with outputIds {11, 12}, selector 11 gets output index 0 and selector 12 gets 1, both
  // reading node 10; the order of outputIds therefore decides which output a placeholder stands
  // for.
  circuit.addNode(node);
  for (size_t i = 0; i < outputIds.size(); ++i) {
    auto selector = std::make_shared<circuit::SelectorNode>(outputIds[i]);
    selector->setOutputIndex(static_cast<int32_t>(i));
    selector->addInputId(node->getId());
    selector->setChainIndex(node->getChainIndex());
    selector->setRecordedDevice(node->getRecordedDevice());
    circuit.addNode(selector);
  }
}

void CircuitContext::flush()
{
  // The node maps are united before the groups are filled, so keep this order. Edges are built
  // here only when the circuit does not already report them as built.
  circuit.uniteNodeMaps();
  circuit.populateNodesToGroups();
  circuit.populateGroupsToNodes();
  if (!circuit.isEdgesBuilt())
    circuit.buildEdges();
}

void CircuitContext::addToTensorRepository(int id, const DoubleTensor& tensor, const TTShape& shape) const
{
  circuit.getTensorRepository()->add(id, tensor, shape);
}

void CircuitContext::addToTensorRepository(int id, const ComplexTensor& tensor, const TTShape& shape) const
{
  circuit.getTensorRepository()->add(id, tensor, shape);
}

} // namespace orvane
