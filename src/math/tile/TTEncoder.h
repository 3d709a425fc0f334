#pragma once

#include "math/tile/TileTensor.h"

#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class HeContext;
class Encoder;
class CTile;
class PTile;
class TTShape;
class TTTileMapping;
class DoubleTensor;
class ComplexTensor;
class PTileTensor;
class CTileTensor;
struct GenericPackingConfig;
template <class T>
class TileArray;

/// TTEncoder moves data between plain tensors and tile tensors: it encodes a DoubleTensor (or a
/// scalar) into the tiles of a PTileTensor by a TTShape, encrypts it into a CTileTensor, and
/// decrypts and decodes back. Every tile goes through one Encoder of the context, shared by the
/// copies of this encoder; the tile iterator (or, with the useTileMappingRepository switch, the
/// cached slot table) decides which element each slot receives.
///
/// The lazy mode decides what encode and encrypt leave: NONE packed tiles; LAZY_ENCODING the raw
/// values, encoded on wakeup; LAZY_LOADING tiles written to a lazy-load file and dropped.
/// A debug-empty context computes no slot values: tiles are encoded from empty vectors.
///
/// Immutable; usable from several threads. Keeps its context alive (shared ownership).
class TTEncoder
{
public:
  /// An encoder on the context with its own Encoder.
  explicit TTEncoder(const HeContext& he, LazyMode lazyMode = NONE);

  /// Returns the Encoder shared by this encoder and its copies; a setting changed through it
  /// (decrypt-added noise, default scale) holds for all of them.
  Encoder& getEncoder() const { return *encoder; }
  const HeContext& getHeContext() const { return *he; }
  LazyMode getLazyMode() const { return lazyMode; }

  /// Encodes t into res by a completed copy of shape at chainIndex (-1: the top chain index).
  /// Every check runs before res is touched.
  /// @throws std::invalid_argument "Tile Tensor shape must be populated with at least one
  ///         dimension", "Tile Tensor shape defines tiles with incompatible number of slots (...)",
  ///         "Tile Tensor shape defines unknown unused slots", "Values are of mismatched shape:
  ///         received <n> dimensions, expecting <m> dimensions: the values have shape <shape> and
  ///         the tile tensor shape <shape> has <m>. Give values of <m> dimensions
  ///         (reshape them), or a shape of <n> tile sizes, ..."; (reported) "Cannot perform complex
  ///         packing: complex numbers not supported by HE context", "Cannot encode with more than
  ///         one complex packed dim", "Attempting to encode a tensor with shape ..."; "Illegal
  ///         chain index value ... where max=..."; the backend encoder's refusals of the values, tile
  ///         by tile (on SEAL_CKKS "encoded values are not finite: ...", "encoded values are too
  ///         large: ...": Encoder::encode); ThreadRoomError (a std::bad_alloc) when the limits
  ///         leave no room for the threads of a tensor of several tiles
  ///         (MemoryUtils::requireRunThreads).
  void encode(PTileTensor& res, const TTShape& shape, const DoubleTensor& t, int chainIndex = -1) const;
  /// Encodes a scalar into every used slot (duplicates included).
  void encode(PTileTensor& res, const TTShape& shape, double value, int chainIndex = -1) const;

  /// Encodes one tile of t (the lazy encoding of PTileTensor): the tile's slot values, the first
  /// mask.size() of them multiplied by mask's entries, at chainIndex. mapping, when given, is the
  /// slot table of shape. valsId names the values in a circuit recording: there, with the
  /// internal switch circuitEncodeWithMTile on, an unmasked tile is recorded through the backend
  /// encoder's CircuitTileRecorder as tile tileIndex of t (registered under valsId) instead.
  /// @throws std::invalid_argument for a mask longer than the tile; std::out_of_range for a tile
  ///         index outside the shape; when recording a cut, assert_error "valsId != -1" and
  ///         std::bad_cast for a backend encoder that is not a CircuitTileRecorder.
  void encodeOneTile(PTile& tile, const TTShape& shape, const DoubleTensor& t, int valsId, int tileIndex,
                     const std::vector<int>& mask, int chainIndex,
                     const std::shared_ptr<const TTTileMapping>& mapping) const;
  void encodeOneTile(PTile& tile, const TTShape& shape, const ComplexTensor& t, int valsId, int tileIndex,
                     const std::vector<int>& mask, int chainIndex,
                     const std::shared_ptr<const TTTileMapping>& mapping) const;
  /// Returns whether encodeOneTile records a tile as a cut of its tensor (CircuitTileRecorder):
  /// on a circuit-recording context with the internal switch circuitEncodeWithMTile on, for a
  /// tile without mask.
  bool recordsTileAsCut(const std::vector<int>& mask) const;

  /// Replaces vals by the values of tile tileIndex of t laid out by the complete shape: the
  /// element in a used slot, 0 elsewhere.
  /// @throws std::out_of_range for a tile index outside the shape or a tensor with fewer
  ///         elements than the shape's original sizes.
  static void extractTileValues(std::vector<double>& vals, const DoubleTensor& t, const TTShape& shape, int tileIndex,
                                const std::shared_ptr<const TTTileMapping>& mapping);
  static void extractTileValues(std::vector<std::complex<double>>& vals, const ComplexTensor& t, const TTShape& shape,
                                int tileIndex, const std::shared_ptr<const TTTileMapping>& mapping);

  /// Returns the tensor of the shape's original sizes held by src (its raw values when lazily
  /// encoded). Where several slots hold one element the last one in slot order wins.
  /// @throws std::runtime_error "Tile Tensor has not been encoded yet"; std::invalid_argument
  ///         "operand belongs to another context" for a tensor of another context.
  DoubleTensor decodeDouble(const PTileTensor& src) const;

  /// Encrypts src into res tile by tile (LAZY_LOADING: res then sleeps).
  /// @throws std::invalid_argument for a LAZY_ENCODING encoder (before any work), or "operand
  ///         belongs to another context"; std::runtime_error "This tile tensor has not been packed".
  void encrypt(CTileTensor& res, const PTileTensor& src) const;
  /// Decrypts src into res tile by tile.
  /// @throws std::runtime_error "This tile tensor has not been packed"; std::invalid_argument
  ///         "operand belongs to another context".
  void decrypt(PTileTensor& res, const CTileTensor& src) const;

  /// encode, then encrypt into res: tile by tile, each thread holding the plaintext of one tile at a time (a
  /// complex-packed layout: every tile encoded first).
  /// @throws std::invalid_argument for a LAZY_ENCODING encoder (before any work); encode's errors.
  void encodeEncrypt(CTileTensor& res, const TTShape& shape, const DoubleTensor& t, int chainIndex = -1) const;
  void encodeEncrypt(CTileTensor& res, const TTShape& shape, double value, int chainIndex = -1) const;
  /// encodeEncrypt with the shape and chain index chosen by generic packing.
  /// @throws std::runtime_error for a configuration that does not fit t.
  void encodeEncryptGenericPacking(CTileTensor& res, const DoubleTensor& t, const GenericPackingConfig& config) const;
  /// decrypt into a temporary, then decodeDouble.
  DoubleTensor decryptDecodeDouble(const CTileTensor& src) const;

  /// Compares the decrypted values of c with expected; returns the largest absolute difference.
  /// @throws std::runtime_error "Size of expected values vector is bigger than size of cipher",
  ///         "Mismatching original shapes: tile tensor=... expected: ...", "Assert Equals Failed"
  ///         (after a report on standard output).
  double assertEquals(const CTileTensor& c, const std::string& title, const DoubleTensor& expected, double eps = 1e-6,
                      bool percent = false) const;
  /// Returns DoubleTensor::testMse of the decrypted values against expected.
  double testMse(const CTileTensor& c, const DoubleTensor& expected, const std::string& title, double eps) const;

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  std::shared_ptr<Encoder> encoder;
  LazyMode lazyMode;

  // checkCanEncrypt refuses a LAZY_ENCODING encoder.
  void checkCanEncrypt() const;
  // checkOwnContext refuses a tensor of another context.
  void checkOwnContext(const TileTensor& operand) const;
  // commitEncrypted gives res the encrypted tiles of shape, packed; in LAZY_LOADING mode res then
  // sleeps, waking at chainIndex.
  void commitEncrypted(CTileTensor& res, const TTShape& shape, TileArray<CTile>& fresh, int chainIndex) const;
  // prepareEncoding runs every check of encode and returns the completed shape.
  TTShape prepareEncoding(const TTShape& shape, const DoubleTensor& t) const;
};

} // namespace orvane
