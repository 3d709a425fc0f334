#include "math/aes/AesConverter.h"

#include <array>
#include <cstdint>

namespace orvane {

namespace {

// Offset of the add-round-key chain index above the minimum, for the gaps 5 .. 13.
constexpr int MIN_POLICY_GAP = 5;
constexpr std::array<int32_t, 9> ADD_ROUND_KEY_OFFSETS = {4, 4, 4, 8, 4, 4, 4, 10, 10};

} // namespace

int AesConverter::getChainIndexAtAddRoundKey(int gap, int minChainIndexForBootstrapping)
{
  const int64_t index = static_cast<int64_t>(gap) - MIN_POLICY_GAP;
  if (index >= 0 && index < static_cast<int64_t>(ADD_ROUND_KEY_OFFSETS.size()))
    return minChainIndexForBootstrapping + ADD_ROUND_KEY_OFFSETS[static_cast<std::size_t>(index)];
  return minChainIndexForBootstrapping + gap;
}

} // namespace orvane
