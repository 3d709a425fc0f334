#include "hebase/mockup/SimulatedBootstrapChainIndexes.h"

#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"

#include <source_location>

namespace orvane::detail {

namespace {

// The stored bootstrap configuration of an initialised, bootstrappable context; function
// names the caller in the assertion text.
const BootstrapConfig& storedConfig(const HeContext& he, const char* function)
{
  he.validateInit();
  if (!he.getBootstrappable()) {
    const auto loc = std::source_location::current();
    always_assert_fail("getBootstrappable()", assertSourceFile(loc.file_name()), loc.line(), function);
  }
  return he.getHeConfigRequirement().bootstrapConfig.value();
}

} // namespace

int simulatedMinChainIndexForBootstrapping(const HeContext& he)
{
  const int ci = storedConfig(he, __func__).minChainIndexForBootstrapping;
  return ci == -1 ? 0 : ci;
}

int simulatedChainIndexAfterBootstrapping(const HeContext& he)
{
  const int ci = storedConfig(he, __func__).targetChainIndex;
  return ci == -1 ? 4 : ci;
}

} // namespace orvane::detail
