/*
 * Gives the factory interface's virtual destructor its single out-of-line definition.
 */
#include "hebase/MultiPartyUtils.h"

namespace orvane {

MultiPartyUtils::~MultiPartyUtils() = default;

} // namespace orvane
