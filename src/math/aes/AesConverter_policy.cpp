// The chain-index policy of the forward cipher for bootstrapping gaps 5 to 13: where the state
// is encrypted, and what follows subBytes, mixColumns and addRoundKey in every round; and the
// bootstrap precision that the policy, or automatic bootstrapping, needs.
#include "math/aes/AesConverter.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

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

// Least bootstrap precision, in bits, for each cipher and policy: the least precision from which
// on every bit of AES-128 batches of 64 blocks decrypted within 1/8 of its value on mockups whose
// bootstraps add errors of that size (independent per slot; or a shift of the whole tile by up to
// 3/4 of it, as the sine of the engine's bootstrap shrinks a tile of ones by 1 - sin(2 pi x) /
// (2 pi x) for x the scale over the first prime, plus up to 1/4 of it per slot), three seeds
// each. Between two noise reductions the XORs and products of a round amplify an error some 20
// to 40 times, and a reduction maps an error e to about 3e^2: the tables let a bootstrap's error
// pass up to a whole round before the next reduction; a reduction right after every bootstrap
// stops that. bench_aes's BootstrapPrecision rows (by hand) measure these figures again.
constexpr std::array<int32_t, 9> POLICY_PRECISION_BITS = {10, 12, 12, 12, 8, 8, 8, 9, 20};
// The gap-8 policy with a noise reduction after every bootstrap.
constexpr int REDUCING_POLICY_PRECISION_BITS = 6;
// Automatic bootstrapping: the forward cipher reduces noise only at its end, the inverse cipher
// once a round.
constexpr int AUTOMATIC_FORWARD_PRECISION_BITS = 41;
constexpr int AUTOMATIC_INVERSE_PRECISION_BITS = 18;
// GCM's tag check (bit tiles and the authentication result within 1/8, genuine and forged tags).
constexpr int TAG_CHECK_PRECISION_BITS = 23;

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

double AesConverter::getBootstrapPrecisionBits() const
{
  if (!bootstrapError.has_value())
    return std::numeric_limits<double>::quiet_NaN();
  if (*bootstrapError <= 0)
    return std::numeric_limits<double>::infinity();
  return -std::log2(*bootstrapError);
}

int AesConverter::getNeededBootstrapPrecisionBits(bool inverse) const
{
  if (inverse)
    return AUTOMATIC_INVERSE_PRECISION_BITS;
  if (!shouldManuallyHandleCi())
    return AUTOMATIC_FORWARD_PRECISION_BITS;
  if (reduceAfterBootstrap)
    return REDUCING_POLICY_PRECISION_BITS;
  return POLICY_PRECISION_BITS[static_cast<std::size_t>(getBootstrapGap() - MIN_POLICY_GAP)];
}

int AesConverter::getNeededBootstrapPrecisionBitsForTagCheck() { return TAG_CHECK_PRECISION_BITS; }

void AesConverter::validateBootstrapPrecision(bool inverse) const
{
  std::string what =
      inverse ? "the inverse cipher with automatic bootstrapping" : "the forward cipher with automatic bootstrapping";
  if (!inverse && shouldManuallyHandleCi())
    what = "the chain-index policy of gap " + std::to_string(getBootstrapGap()) +
           (reduceAfterBootstrap ? " with a noise reduction after every bootstrap" : "");
  requireBootstrapPrecision(getNeededBootstrapPrecisionBits(inverse), what);
}

void AesConverter::validateTagCheckPrecision() const
{
  requireBootstrapPrecision(TAG_CHECK_PRECISION_BITS, "the GCM tag check");
}

void AesConverter::requireBootstrapPrecision(int needed, const std::string& what) const
{
  const double bits = getBootstrapPrecisionBits();
  if (bits >= needed)
    return;
  if (std::isnan(bits))
    throw std::runtime_error("AES converter: the bootstrap precision of this context is unknown; " + what + " needs " +
                             std::to_string(needed) + " bits");
  std::ostringstream measured;
  measured.precision(2);
  measured << std::fixed << bits;
  throw std::runtime_error("AES converter: the bootstrap precision of this context, " + measured.str() +
                           " bits, is below the " + std::to_string(needed) + " bits that " + what + " needs");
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
    if (reduceAfterBootstrap)
      state.reduceNoise();
    else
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
    if (reduceAfterBootstrap)
      state.reduceNoise();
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
  if (state.getChainIndex() == m) {
    state.bootstrap();
    if (reduceAfterBootstrap)
      state.reduceNoise();
  }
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
