#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

class CTile;
class NumberConfig;

/// NumbersExtractor turns encrypted bits back into encrypted numbers with arithmetic alone.
/// Every bit is a ciphertext tile whose slots hold 0 or 1 (up to noise), slot s belonging to
/// AES block s, so one extraction serves a whole batch of blocks. A number of n bits is n bit
/// tiles, bit 0 first (weight 2^0); the last bit of a signed number is its sign.
///
/// - Integers and fixed point: weighted sums of the bits; a signed value is
///   W (1 - s)^2 - V s^2, W the value of the magnitude bits and V the magnitude of the
///   negative number (complemented bits plus one unit of the last place).
/// - Floating point (IEEE binary16 and binary32): (1 - 2s) times 1.fraction times a power of
///   two built from products of bit powers base^bit = bit (base - 1) + 1. Zero, subnormals,
///   infinities and NaNs get no treatment of their own: a binary16 exponent field 0 gives 0 (so
///   zero decodes as 0 and subnormals as 0), the field 31 gives 2^16; a binary32 number decodes
///   only when its exponent field lies in 96..159 (magnitudes 2^-31 to below 2^33) and gives 0
///   otherwise, which includes 0 itself.
///
/// A group of bits is bootstrapped up front when its first tile lies within a few levels of
/// the context's minimal chain index for bootstrapping (fewer than 2 levels above it for
/// unsigned and 4 for signed fixed point; 2 for the sign of a float, 3 for its fraction and 5
/// for its exponent), so no tile is bootstrapped inside the arithmetic. On a context that
/// cannot bootstrap nothing is bootstrapped.
///
/// All operations are static and keep no state; bit tiles are shared and only read, except that
/// bootstrapping refreshes them in place. Results are new tiles.
class NumbersExtractor
{
public:
  /// A list of bit tiles.
  using Bits = std::vector<std::shared_ptr<CTile>>;

  NumbersExtractor() = delete;

  /// Splits bits into numbers of config's width, in order, and extracts each (in parallel).
  /// @return bits.size() / width numbers.
  /// @throws std::invalid_argument for a null tile; assert_error "bits.size() % bitsPerVal == 0";
  ///         std::runtime_error for an unknown configuration; what an HE operation throws.
  static Bits extract(const Bits& bits, const NumberConfig& config);

  /// Extracts one number from its bits.
  /// @throws std::runtime_error "Unknown or unsupported number configuration".
  static std::shared_ptr<CTile> extractSingleVal(const Bits& bits, const NumberConfig& config);

  /// Returns the one bit itself (not a copy). @throws assert_error "bits.size() == 1".
  static std::shared_ptr<CTile> extractBit(const Bits& bits);

  /// Returns the integer of the bits (two's complement when isSigned).
  static std::shared_ptr<CTile> extractInteger(const Bits& bits, bool isSigned);

  /// Returns the raw integer of the bits (two's complement when isSigned) times 2^-fracBits.
  /// @throws assert_error "bits.size() <= 32"; std::out_of_range for no bits.
  static std::shared_ptr<CTile> extractFixedPoint(const Bits& bits, bool isSigned, uint64_t fracBits);

  /// Returns sum_i t_i 2^(i - fracBits), t_i bit i or, with complement, 1 - bit i plus 2^-fracBits
  /// in total. With squareTerms every term but the first is multiplied once more by t_i
  /// (which changes nothing for exact bits).
  /// @throws std::out_of_range for no bits.
  static std::shared_ptr<CTile> extractWeightedBits(const Bits& bits, bool complement, uint64_t fracBits,
                                                    bool squareTerms);

  /// Returns the IEEE binary16 or binary32 number of 16 or 32 bits.
  /// @throws assert_error "numBits == 16 || numBits == 32".
  static std::shared_ptr<CTile> extractFloat(const Bits& bits);

  /// Returns the significand 1.fraction of 10 or 23 fraction bits.
  /// @throws assert_error "numBits == 10 || numBits == 23".
  static std::shared_ptr<CTile> extractFloatFrac(const Bits& bits);

  /// Returns 2^(e - 15) for the 5 exponent bits of binary16 (e their value), and 0 for e = 0.
  /// @throws assert_error "bits.size() == 5".
  static CTile extractFloat16Exp(const Bits& bits);

  /// Returns 2^(e - 127) for the 8 exponent bits of binary32 when e lies in 96..159, else 0.
  /// @throws assert_error "bits.size() == 8".
  static CTile extractFloat32Exp(const Bits& bits);

  /// Returns, for i = 0, 1, ..., the bit power 2^(2^i) ^ bit i; their product is 2 to the value
  /// of the bits.
  /// @throws assert_error "bits.size() <= 5" (the base 2^32 of a sixth bit has no int form).
  static Bits getPoweredBits(const Bits& bits);

  /// Returns base^b for a bit b, as b (base - 1) + 1.
  static std::shared_ptr<CTile> bitPower(int base, const CTile& b);

  /// Returns (-1)^s = 1 - 2s.
  static std::shared_ptr<CTile> getSign(const CTile& s);

  /// Returns 1 - b.
  static std::shared_ptr<CTile> oneMinus(const CTile& b);

  /// Bootstraps every tile of bits in place (in parallel) when the first tile's chain index c
  /// satisfies 0 <= c - m < levels, m the context's minimal chain index for bootstrapping.
  /// Does nothing on a context that cannot bootstrap.
  /// @throws std::out_of_range for no bits; std::invalid_argument for a null tile.
  static void bootstrap(const Bits& bits, uint64_t levels);

  /// Bootstraps tile in place under the same condition.
  static void bootstrap(CTile& tile, uint64_t levels);
};

} // namespace orvane
