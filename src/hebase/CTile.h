#pragma once

#include "hebase/BackendTile.h"

#include <complex>
#include <memory>
#include <string>
#include <string_view>

namespace orvane {

class HeContext;
class AbstractCiphertext;
class PTile;

/// CTile is the ciphertext tile: the front class through which every homomorphic
/// operation flows. It owns one backend ciphertext and adds, around each backend call,
/// automatic bootstrapping (only where the context asks for it), equalising of the
/// operands' chain indexes (on a copy of the argument, never the argument itself),
/// re-randomisation of transparent results and reduction of rotation offsets. Every
/// binary operation first refuses an operand of another context, whatever the backend, and
/// every operation that consumes a level (the complete products, square, products by a
/// non-integer scalar, rescale, clearLastNSlots, nullifyImaginaryPart, reduceChainIndex)
/// refuses an input at chain index 0 before anything changes, after automatic bootstrapping
/// had its turn: std::invalid_argument "CTile.<operation> needs 1 level, but its input is at
/// chain index 0: ..." (LevelCheck).
///
/// The queries, chain-index, scale, device and rotation operations that only forward to
/// the backend ciphertext, and the copy semantics (deep copies), are BackendTile's.
class CTile : public BackendTile<CTile, AbstractCiphertext>
{
public:
  /// An empty ciphertext tile of the context (isEmpty() is true).
  explicit CTile(const HeContext& he);
  CTile(const CTile& src);
  CTile(CTile&& src) noexcept;
  CTile& operator=(const CTile& src);
  CTile& operator=(CTile&& src) noexcept;
  ~CTile() override;

  /// Re-randomises a transparent ciphertext, then writes the backend ciphertext.
  void saveImpl(std::ostream& stream) const override;
  std::string getClassNameImpl() const override { return "CTile"; }

  CTile* cloneRaw() const override;
  /// target.add(*this), and likewise for the other five.
  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;

  /// Returns the number of polynomials of the backend ciphertext.
  /// @throws std::runtime_error when the backend does not report it.
  int getSize() const;
  void relinearize();
  /// Rescale forms consume a level.
  /// @throws std::invalid_argument "CTile.rescale needs 1 level, but its input is at chain index
  ///         0: ..." (LevelCheck; "CTile.rescale_raw" for the raw form), or "<call>: the tile is
  ///         empty ..." for an empty tile.
  void rescale();
  void rescaleRaw();
  /// Returns true when nothing has been encrypted into the tile.
  bool isEmpty() const;
  void conjugate();
  void conjugateRaw();
  void negate();
  void multiplyImaginaryUnit();
  /// Clears the imaginary parts: a product by 1/2 on a context with complex numbers.
  /// @throws std::invalid_argument "CTile.nullify_imaginary_part needs 1 level, ..." (LevelCheck)
  ///         at chain index 0 on such a context, "...: the tile is empty ..." for an empty tile.
  void nullifyImaginaryPart();
  /// Multiplies the decoded values by factor by changing the scale only.
  void multiplyByChangingScale(double factor);

  void addScalar(int scalar);
  void addScalar(double scalar);
  /// Adds the real part as a double when the imaginary part is 0.
  void addScalar(const std::complex<double>& scalar);
  void multiplyScalar(int scalar);
  /// An integral value is applied as multiplyScalar(int) (no bootstrapping); otherwise
  /// bootstraps first when due.
  /// @throws std::invalid_argument "CTile.multiply_scalar needs 1 level, ..." (LevelCheck) for a
  ///         value that is not integral at chain index 0, "...: the tile is empty ..." for an
  ///         empty tile; likewise the complex form for a value with an imaginary part.
  void multiplyScalar(double scalar);
  /// A value with imaginary part 0 is applied as multiplyScalar(double).
  void multiplyScalar(const std::complex<double>& scalar);
  void multiplyScalarRaw(double scalar);
  void multiplyScalarRaw(const std::complex<double>& scalar);

  /// Every slot ends with the sum of all slots.
  void innerSum();
  /// Adds copies rotated by rot1, 2*rot1, ... while below rot2 (negated when reverse).
  /// @throws std::invalid_argument "Rotation offsets should be positive." when rot1 or rot2 < 1.
  void innerSum(int rot1, int rot2, bool reverse);
  void sumExpBySquaringLeftToRight(int n);
  void sumExpBySquaringRightToLeft(int n);

  /// The binary operations below (and the Tile forms after them) refuse an operand of
  /// another context before anything changes.
  /// @throws std::invalid_argument "operand belongs to another context: make both with the same
  ///         HeContext object ..."; multiply, multiplyPlain and square (and their Tile and get
  ///         forms) also "<call>: the tile is empty (nothing has been encrypted into it); encrypt
  ///         values into it first (Encoder.encode_encrypt)" for an empty tile, and "<call> needs 1
  ///         level, but its input is at chain index 0: ..." (LevelCheck) at chain index 0, <call>
  ///         as Python names it ("CTile.multiply"); the backend's refusals of the operands.
  void add(const CTile& other);
  void addRaw(const CTile& other);
  void sub(const CTile& other);
  void subRaw(const CTile& other);
  /// Multiplies, relinearises and rescales; bootstraps this tile and a copy of other first
  /// when automatic bootstrapping is due.
  void multiply(const CTile& other);
  void multiplyRaw(const CTile& other);
  void addPlain(const PTile& other);
  void addPlainRaw(const PTile& other);
  void subPlain(const PTile& other);
  void subPlainRaw(const PTile& other);
  void multiplyPlain(const PTile& other);
  void multiplyPlainRaw(const PTile& other);
  void square();
  void squareRaw();

  /// Returns a copy of this tile multiplied by other.
  CTile getMultiply(const CTile& other) const;
  /// Returns a conjugated copy.
  CTile getConjugate() const;

  /// Dispatch on the argument's kind: a CTile acts as add etc., a PTile as addPlain etc.
  void addTile(const Tile& other);
  void addTileRaw(const Tile& other);
  void subTile(const Tile& other);
  void subTileRaw(const Tile& other);
  void multiplyTile(const Tile& other);
  void multiplyTileRaw(const Tile& other);

  /// Bootstraps the tile through the context's bootstrap evaluator.
  /// @throws std::runtime_error "This HE context does not support bootstrap".
  void bootstrap();

  /// Zeroes the last n slots by a plaintext product (consumes a chain index).
  /// @throws std::invalid_argument when n is outside [0, slotCount()], or (LevelCheck) for n > 0
  ///         at chain index 0.
  void clearLastNSlots(int n);

  /// Checks the scale against targetScale (the context's accurate scale when negative): a relative
  /// difference above warnEpsilon prints a warning, above errorEpsilon throws; with fix the scale
  /// becomes targetScale.
  /// @throws std::runtime_error "ERROR: ..." beyond errorEpsilon (the scale is not fixed).
  void assertCorrectScale(const std::string& message = "", double warnEpsilon = 1e-20, double errorEpsilon = 1e-10,
                          bool fix = true, double targetScale = -1);

  /// Makes impl (shared, not copied) this tile's backend ciphertext.
  void setImpl(std::shared_ptr<AbstractCiphertext> newImpl) { impl = std::move(newImpl); }

  /// Bootstraps this tile when the context bootstraps automatically and the tile is at
  /// the minimal chain index for bootstrapping.
  void handleAutomaticBs();

  /// Lowers the chain index by one.
  /// @throws std::invalid_argument "CTile.reduce_chain_index needs 1 level, but its input is at
  ///         chain index 0: ..." (LevelCheck); "CTile.reduce_chain_index: the tile is empty ..."
  ///         for an empty tile.
  void reduceChainIndex() override;
  /// Lowers the chain index to chainIndex (kept when equal).
  /// @throws std::invalid_argument "CTile.set_chain_index: chain index <c> is out of range for a
  ///         ciphertext at chain index <current>: a chain index can only be lowered, down to 0";
  ///         "CTile.set_chain_index: the tile is empty ..." for an empty tile.
  void setChainIndex(int chainIndex) override;

private:
  bool isBootstrapDue() const;
  /// The one path of every binary operation: refuses an operand of another context (also
  /// of another backend) before anything changes; for a product bootstraps this tile, and a
  /// copy of a ciphertext operand, when due; equalises the chain indexes. Returns the operand
  /// to pass to the backend: other, or an adapted copy kept in tmp. A non-empty consuming names
  /// an operation that consumes a level: refused (LevelCheck) when the lower chain index is 0.
  /// @throws std::invalid_argument "operand belongs to another context", or the LevelCheck text.
  const CTile& prepareOperand(const CTile& other, bool product, std::unique_ptr<CTile>& tmp,
                              std::string_view consuming = {});
  const PTile& prepareOperand(const PTile& other, bool product, std::unique_ptr<PTile>& tmp,
                              std::string_view consuming = {});
  /// Refuses the operation when the tile (or chainIndex) has no level left (LevelCheck).
  void requireLevel(std::string_view operation) const;
  void requireLevel(std::string_view operation, int chainIndex) const;
};

} // namespace orvane
