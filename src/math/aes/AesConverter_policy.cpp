// The chain-index policy of the forward cipher for bootstrapping gaps 5 to 13: where the state
// is encrypted, and what follows subBytes, mixColumns and addRoundKey in every round.
#include "math/aes/AesConverter.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"

#include <array>
#include <cstdint>

namespace orvane {

namespace {

// The gaps the policy handles.
constexpr int MIN_POLICY_GAP = 5;
constexpr int MAX_POLICY_GAP = 13;
// Offset of the add-round-key chain index above the minimum, for the gaps 5 .. 13.
constexpr std::array<int32_t, 9> ADD_ROUND_KEY_OFFSETS = {4, 4, 4, 8, 4, 4, 4, 10, 10};
// Offset of the encryption chain index for round keys at least 7 levels above the minimum, for
// the gaps 5 .. 13 (gap 8 has a rule of its own).
constexpr std::array<int32_t, 9> ENCRYPT_OFFSETS = {4, 7, 7, 8, 4, 4, 4, 7, 7};

// Lowers the state by levels.
void aesPolicyLower(AesState& state, int levels) { state.setChainIndex(state.getChainIndex() - levels); }

} // namespace

int AesConverter::getChainIndexAtAddRoundKey(int gap, int minChainIndexForBootstrapping)
{
  const int64_t index = static_cast<int64_t>(gap) - MIN_POLICY_GAP;
  if (index >= 0 && index < static_cast<int64_t>(ADD_ROUND_KEY_OFFSETS.size()))
    return minChainIndexForBootstrapping + ADD_ROUND_KEY_OFFSETS[static_cast<std::size_t>(index)];
  return minChainIndexForBootstrapping + gap;
}

int AesConverter::minCi() const { return he.getMinChainIndexForBootstrapping(); }

int AesConverter::getBootstrapGap() const { return he.getChainIndexAfterBootstrapping() - minCi(); }

bool AesConverter::shouldManuallyHandleCi() const
{
  const int g = getBootstrapGap();
  return g >= MIN_POLICY_GAP && g <= MAX_POLICY_GAP;
}

bool AesConverter::isAboveMinBsCi(int chainIndex, int margin) const { return chainIndex - minCi() >= margin; }

int AesConverter::getCiToEncrypt() const
{
  const int keyCi = key.getRoundKeys().at(0)->getChainIndex();
  if (!shouldManuallyHandleCi())
    return keyCi;
  const int m = minCi();
  const int g = getBootstrapGap();
  if (g == 8) {
    always_assert(isAboveMinBsCi(keyCi, 7));
    return keyCi - m >= 8 ? m + 8 : m + 7;
  }
  always_assert(isAboveMinBsCi(keyCi, 4));
  if (keyCi - m >= 10 && (g == 12 || g == 13))
    return m + 10;
  if (keyCi - m < 7)
    return m + 4;
  return m + ENCRYPT_OFFSETS[static_cast<std::size_t>(g - MIN_POLICY_GAP)];
}

void AesConverter::handleCiAfterSubBytes(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int m = minCi();
  const int g = getBootstrapGap();
  const int c = state.getChainIndex();
  if (g == 8 && c - m == 2) {
    state.reduceNoise();
    state.bootstrap();
    state.setChainIndex(m + 7);
    return;
  }
  if (c == m)
    state.bootstrap();
  const bool atTop = state.getChainIndex() == m + g;
  switch (g) {
  case 5:
  case 9: state.reduceNoise(); break;
  case 10:
  case 11:
    aesPolicyLower(state, g - 9);
    state.reduceNoise();
    break;
  case 6:
  case 12:
    if (atTop)
      state.reduceNoise();
    break;
  case 7:
  case 13:
  case 8:
    if (atTop) {
      aesPolicyLower(state, g == 8 ? 2 : 1);
      state.reduceNoise();
    }
    break;
  default: break;
  }
}

void AesConverter::handleCiAfterMixColumns(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int m = minCi();
  const int g = getBootstrapGap();
  const int c = state.getChainIndex();
  if (g == 8 && c - m == 2) {
    state.reduceNoise();
    state.bootstrap();
    return;
  }
  if (c == m)
    state.bootstrap();
  const bool atTop = state.getChainIndex() == m + g;
  switch (g) {
  case 5: aesPolicyLower(state, 1); break;
  case 6:
  case 8:
    if (atTop)
      state.reduceNoise();
    break;
  case 7:
    if (atTop) {
      aesPolicyLower(state, 1);
      state.reduceNoise();
    }
    break;
  case 12:
    if (atTop || c - m == 3)
      state.reduceNoise();
    break;
  case 13:
    if (atTop) {
      aesPolicyLower(state, 1);
      state.reduceNoise();
    } else if (c - m == 3) {
      state.reduceNoise();
    }
    break;
  default: // 9, 10, 11: nothing
    break;
  }
}

void AesConverter::handleCiAfterAddRoundKey(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int m = minCi();
  const int g = getBootstrapGap();
  const int c = state.getChainIndex();
  if (c == m)
    state.bootstrap();
  const bool atTop = state.getChainIndex() == m + g;
  if (g == 7 && atTop)
    aesPolicyLower(state, 1);
  if ((g == 8 && (atTop || c - m == 2)) || (g == 12 && atTop))
    state.reduceNoise();
  if (state.getChainIndex() == m)
    state.bootstrap();
}

void AesConverter::handleCiAtEnd(AesState& state) const
{
  if (shouldManuallyHandleCi())
    state.bootstrap();
}

void AesConverter::handleCiCtrMode(CTile& tile) const
{
  if (shouldManuallyHandleCi() && tile.getChainIndex() == minCi())
    tile.bootstrap();
}

} // namespace orvane
