#include "hebase/mockup/TrackingContext.h"

#include "hebase/utils/HeUtils.h"

#include <stdexcept>
#include <vector>

namespace orvane {

TrackingContext::TrackingContext() = default;

TrackingContext::~TrackingContext() = default;

void TrackingContext::startOperationCountTrack()
{
  validateInit();
  const PublicFunctions& pf = getPublicFunctions();
  std::vector<int> steps;
  switch (pf.rotate) {
  case NO_ROTATIONS: break;
  case DEFAULT_ROTATIONS: steps = HeUtils::getPowerOf2Rotations(slotCount()); break;
  case CUSTOM_ROTATIONS: steps = pf.rotationSteps; break;
  default: throw std::runtime_error("Unknown rotation policy " + std::to_string(static_cast<uint32_t>(pf.rotate)));
  }
  if (!rotationMapper || rotationMapperSlots != slotCount() || rotationMapperSteps != steps) {
    auto mapper = std::make_shared<RotateDependencyMapper>();
    mapper->init(slotCount(), steps);
    rotationMapper = std::move(mapper);
    rotationMapperSlots = slotCount();
    rotationMapperSteps = steps;
  }
  runStats = std::make_shared<RunStats>(rotationMapper);
  trackingEnabled.store(true);
}

void TrackingContext::stopOperationCountTrack() { trackingEnabled.store(false); }

void TrackingContext::resumeOperationCountTrack()
{
  if (!runStats) {
    startOperationCountTrack();
    return;
  }
  trackingEnabled.store(true);
}

void TrackingContext::increaseOpCounter(RunStats::OperationType op, int chainIndex, DeviceType device, int count) const
{
  if (RunStats* stats = activeStats())
    stats->increaseOpCounter(op, chainIndex, device, count);
}

void TrackingContext::increaseRotationCounter(int offset, int chainIndex, DeviceType device) const
{
  if (RunStats* stats = activeStats())
    stats->increaseRotationCounter(offset, chainIndex, device);
}

void TrackingContext::addChainIndex(int chainIndex) const
{
  if (RunStats* stats = activeStats())
    stats->addChainIndex(chainIndex);
}

void TrackingContext::printStatsAndClear(std::ostream& out) const
{
  if (!runStats) {
    out << "Performance tracking is disabled." << std::endl;
    out << "Call startOperationCountTrack() (Python: start_operation_count_track()) to enable tracking." << std::endl;
    return;
  }
  runStats->debugPrint("", VERBOSITY_LOW, out);
  runStats->resetAll();
}

void TrackingContext::setEstimatedMeasures(const std::map<std::string, long long>& measures)
{
  estimatedMeasures = measures;
}

std::map<std::string, long long> TrackingContext::getEstimatedMeasures() const { return estimatedMeasures; }

void TrackingContext::imitateTraits(const HeTraits& other)
{
  traits = other;
  traits.setRecordsCircuit(false);
}

int TrackingContext::getNumDevicesOfType(DeviceType type) const { return 1; }

void TrackingContext::countLiveCiphertexts(int delta) const
{
  const int64_t now = liveCiphertexts.fetch_add(delta) + delta;
  int64_t peak = peakLiveCiphertexts.load();
  while (now > peak && !peakLiveCiphertexts.compare_exchange_weak(peak, now)) {}
}

} // namespace orvane
