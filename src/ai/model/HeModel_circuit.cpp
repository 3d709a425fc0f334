// The circuit path of the HE model: a twin of the model is built on a recording context that
// imitates the real one, one prediction on random inputs is recorded (or a cached recording is
// loaded), optimised, its stored inputs (the weights) move into the model's cache, and a runner
// replays it per prediction under the labels "input" and "output".

#include "ai/model/HeModel.h"

#include "ai/io/ModelIoEncoder.h"
#include "ai/model/PlainModel.h"
#include "circuit/cache/CtxtCacheMem.h"
#include "circuit/optimizer/CircuitOptimizerAddScalar0.h"
#include "circuit/optimizer/CircuitOptimizerMergeNodes.h"
#include "circuit/optimizer/CircuitOptimizerMoveSetCI.h"
#include "circuit/optimizer/CircuitOptimizerReplaceMulWithSqr.h"
#include "circuit/optimizer/CircuitOptimizerRotationDependency.h"
#include "circuit/recording/CircuitContext.h"
#include "circuit/run/Runner.h"
#include "circuit/schedule/AbstractScheduler.h"
#include "circuit/schedule/Schedule.h"
#include "circuit/schedule/WorkerMetadata.h"
#include "circuit/schedulers/BuildMtileOnCpuScheduler.h"
#include "circuit/schedulers/EmbarrassinglyParallelScheduler.h"
#include "circuit/schedulers/HeftScheduler.h"
#include "hebase/HeContext.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/NestedFailure.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

namespace {

// circuitFileMismatch refuses the cached circuit file at path for the reason given.
[[noreturn]] void circuitFileMismatch(const std::string& path, const std::string& reason)
{
  throw std::runtime_error("The cached circuit file '" + path + "' does not belong to this model: " + reason);
}

// checkCircuitTensorLabel checks that the circuit knows the tensor label and every tile label of
// its recorded shape; returns that shape.
TTShape checkCircuitTensorLabel(const circuit::Circuit& c, const std::string& label, const std::string& path)
{
  TTShape shape;
  try {
    shape = c.getTensorMetadataShape(label);
    for (int i = 0; i < shape.getNumUsedTiles(); ++i)
      c.getNodeIdByLabel(circuit::Circuit::getTileTensorTileLabel(label, i));
  } catch (const std::exception&) {
    circuitFileMismatch(path, "it has no tile tensor labelled \"" + label + "\"");
  }
  return shape;
}

// checkCachedCircuit refuses a circuit recorded for another model: it must have been recorded on
// a context of the requirement req (the recording context's), carry the labels "input" and
// "output", and take its input in the layout inputShape. Another model's circuit would otherwise
// replay silently with wrong outputs.
void checkCachedCircuit(const circuit::Circuit& c, const HeConfigRequirement& req, const TTShape& inputShape,
                        const std::string& path)
{
  if (!(c.getConfigRequirement() == req))
    circuitFileMismatch(path, "it was recorded for another HE configuration requirement");
  const TTShape recorded = checkCircuitTensorLabel(c, "input", path);
  checkCircuitTensorLabel(c, "output", path);
  if (!(recorded == inputShape))
    circuitFileMismatch(path, "its \"input\" shape " + recorded.toString(VERBOSITY_REGULAR) +
                                  " differs from the model's input layout " + inputShape.toString(VERBOSITY_REGULAR));
}

// runCircuitOptimizerPasses runs the five passes in their order.
void runCircuitOptimizerPasses(circuit::Circuit& c, const HeContext& he, int verbose)
{
  const int minChainIndex = he.getBootstrappable() ? he.getMinChainIndexForBootstrapping() : 0;
  circuit::CircuitOptimizerMoveSetCI(verbose, minChainIndex).optimize(c);
  circuit::CircuitOptimizerMergeNodes(verbose, false).optimize(c);
  circuit::CircuitOptimizerRotationDependency(verbose).optimize(c);
  circuit::CircuitOptimizerReplaceMulWithSqr(verbose).optimize(c);
  circuit::CircuitOptimizerAddScalar0(verbose).optimize(c);
}

// circuitWorkers returns the workers of the profile: its GPU workers first, then its CPU workers
// (one per CPU of the machine when the profile's count is negative).
std::vector<circuit::WorkerMetadata> circuitWorkers(const HeProfile& profile)
{
  std::vector<circuit::WorkerMetadata> res;
  for (int i = 0; i < profile.getCircuitGpuWorkers(); ++i)
    res.emplace_back(DEVICE_GPU, i, profile.getCircuitGpuMemoryLimit());
  int numCpus = profile.getCircuitNumThreads();
  if (numCpus < 0)
    numCpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < numCpus; ++i)
    res.emplace_back(DEVICE_CPU, i, profile.getCircuitMemoryLimit());
  return res;
}

// circuitScheduler returns the scheduler of the strategy; a mockup context always takes the
// single-thread recorded scheduler.
std::unique_ptr<circuit::AbstractScheduler> circuitScheduler(const std::string& strategy, const HeContext& he)
{
  if (he.getTraits().getIsMockup() || strategy.empty())
    return std::make_unique<circuit::SingleThreadRecordedScheduler>();
  if (strategy == "dev_pres")
    return std::make_unique<circuit::DevicePreservingRecordedScheduler>(false);
  if (strategy == "gpu_mem")
    return std::make_unique<circuit::DevicePreservingRecordedScheduler>(true);
  if (strategy == "heft")
    return std::make_unique<circuit::HeftScheduler>(he, VERBOSITY_REGULAR);
  if (strategy == "emb")
    return std::make_unique<circuit::EmbarrassinglyParallelScheduler>();
  if (strategy == "mtiles_on_cpu")
    return std::make_unique<circuit::BuildMtileOnCpuScheduler>(he.slotCount());
  throw std::runtime_error("HeModel.init_circuit: unrecognized circuit scheduling strategy. Given strategy: " +
                           strategy);
}

} // namespace

void HeModel::runCircuitStep(const std::string& verb, const std::function<void()>& step) const
{
  runWithNestedFailure(verb + getClassNameImpl() + " with circuit optimization failed", step);
}

void HeModel::initCircuit(const PlainModel& plain, const Tensors& inputs)
{
  validateAnyInit();
  if (fitMode)
    throw std::runtime_error("Fit is not yet supported for a model with circuit optimization");
  const bool verbose = hyperParams.verbose;
  const InternalFlags& flags = orvaneInternalFlags();

  // The twin on the recording context; its weights' encoding is recorded as stored inputs.
  const auto rec = std::make_shared<CircuitContext>();
  rec->imitate(*he);
  if (verbose) {
    std::cout << "Starting to record circuit." << std::endl << "Circuit context imitates:" << std::endl;
    he->printSignature(std::cout);
  }
  HeProfile innerProfile = profile;
  innerProfile.setNoCircuitOptimization();
  const std::shared_ptr<HeModel> inner = plain.getEmptyHeModel(*rec);
  if (profile.getIsModelEncrypted())
    inner->encodeEncrypt(plain, innerProfile, inputs);
  else
    inner->encode(plain, innerProfile, inputs);

  EncryptedData data(*rec);
  auto encoder = std::make_shared<ModelIoEncoder>(*inner);
  encoder->encodeEncryptRandomInputs(data, 1);
  std::vector<HeTensorMetadata> innerInputs = inner->getInputsHeTensorMetadata();
  std::vector<HeTensorMetadata> innerOutputs = inner->getOutputsHeTensorMetadata();
  if (data.getNumBatches() != 1)
    throw std::runtime_error("INTERNAL error: circuit optimization is currently only supported for a model with a "
                             "single batch of inputs for predict, and ModelIoEncoder.encode_encrypt_random_inputs "
                             "made more");
  if (data.getBatch(0).getNumItems() != 1)
    throw std::runtime_error("Circuit optimization is currently only supported for a model with a single input for "
                             "predict");

  circuit::Circuit circuit;
  const std::shared_ptr<const CTileTensor> input = data.getFirstItem();
  if (flags.loadCircuitFromFile) {
    std::cout << "Loading circuit from file '" << flags.cachedCircuitFile << "' . . ." << std::endl;
    circuit.loadFromFile(flags.cachedCircuitFile);
    checkCachedCircuit(circuit, rec->getCircuit().getConfigRequirement(), input->getShape(), flags.cachedCircuitFile);
  } else {
    rec->labelCtxt(*input, "input");
    // The recording runs on random inputs of the twin's own encoder, which carry no record.
    const std::vector<std::shared_ptr<CTileTensor>> outputs = inner->predictTensors(CTensors{input}, true);
    rec->labelCtxt(*outputs.at(0), "output");
    rec->flush();
    circuit = rec->getCircuit();
    if (flags.saveCircuitToFile) {
      std::cout << "Saving circuit to file '" << flags.cachedCircuitFile << "' . . ." << std::endl;
      circuit.saveToFile(flags.cachedCircuitFile);
    }
  }
  if (verbose)
    circuit.printStats(std::cout);
  runCircuitOptimizerPasses(circuit, *he, verbose ? 1 : 0);
  if (verbose) {
    std::cout << "Post optimization statistics" << std::endl;
    circuit.printStats(std::cout);
  }

  // The weights move into the model's cache, encrypted on the real context and kept by the
  // runner across predictions.
  auto cache = std::make_shared<circuit::CtxtCacheMem>(*he);
  circuit.saveUnlabeledInputs(cache.get(), true);
  circuit.reuseParams(true);
  cache->encrypt();

  auto newSchedule = std::make_unique<circuit::Schedule>();
  circuitScheduler(profile.getCircuitSchedulingStrategy(), *he)
      ->compute(*newSchedule, circuit, circuitWorkers(profile));
  encoder->setHeContext(*he);

  schedule = std::move(newSchedule);
  ctxtCache = std::move(cache);
  ioEncoder = std::move(encoder);
  inputsHeTensorMetadata = std::move(innerInputs);
  outputsHeTensorMetadata = std::move(innerOutputs);
  initCircuitRunner();
}

void HeModel::initCircuitRunner()
{
  validateCircuitInit();
  auto newRunner = std::make_shared<circuit::Runner>(*he, *schedule);
  newRunner->fillUnlabeledData(*ctxtCache);
  newRunner->verbosity = hyperParams.verbose ? 2 : 0;
  newRunner->preRun();
  runner = std::move(newRunner);
}

std::shared_ptr<CTileTensor> HeModel::runCircuit(const std::shared_ptr<const CTileTensor>& input) const
{
  validateCircuitInit();
  if (mode.hasInputsBatchDim()) {
    const int dim = *mode.getInputsBatchDim();
    const TTShape& shape = input->getShape();
    if (shape.getExternalSizes().at(dim) != 1)
      shape.reportError("Circuit optimization can be used only with number of elements not exceeding the batch size",
                        dim);
  }
  // The runner is re-armed after every run, also a failed one, so the next prediction starts clean.
  struct ClearAfterRun
  {
    circuit::Runner& r;
    ~ClearAfterRun() { r.clearAfterRun(); }
  } clearAfterRun{*runner};
  runner->setByLabelCopy("input", *input);
  runner->run();
  auto result = std::make_shared<CTileTensor>(*he);
  runner->getCTileTensorByLabel("output", *result);
  return result;
}

} // namespace orvane
