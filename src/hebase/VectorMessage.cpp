/*
 * Keeps a plain vector of complex slot values tied to a context, whose slot count bounds what set
 * accepts and whose traits decide whether debugPrint names a device.
 */
#include "hebase/VectorMessage.h"

#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/OrvaneTimer.h"
#include "hebase/utils/PrintUtils.h"

namespace orvane {

VectorMessage::VectorMessage(const HeContext& he) : he(he), heOwner(he.getSharedOwner()) {}

VectorMessage::~VectorMessage() = default;

void VectorMessage::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  OrvaneTimer timer("AbstractMessage::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AbstractMessage", title);
  if (he.getTraits().getSupportsGpu()) {
    const Device device = getCurrentDevice();
    out << ", current device=" << (device.first == DEVICE_GPU ? "GPU" : "CPU") << device.second;
  }
  out << std::endl;
}

void VectorMessage::set(const std::vector<std::complex<double>>& vals)
{
  // The check comes before the assignment, so a refused vector leaves the old values in place.
  // Exactly slotCount() values pass, and so does an empty vector.
  if (vals.size() > static_cast<size_t>(he.slotCount())) {
    const auto loc = std::source_location::current();
    always_assert_fail("vals.size() <= he.slotCount()", detail::assertSourceFile(loc.file_name()), loc.line(),
                       __func__);
  }
  values = vals;
}

} // namespace orvane
