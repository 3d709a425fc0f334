#pragma once

#include "hebase/PTile.h"
#include "math/tile/TileArray.h"
#include "math/tile/TileTensor.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane {

class DoubleTensor;
class ComplexTensor;
class TTTileMapping;
class TextBox;

/// PTileTensor is the plaintext tile tensor: a TileTensor whose tiles are encoded plaintexts
/// (PTile). It is what TTEncoder produces from a plain tensor, the plaintext operand of the
/// encrypted tensor's plain-operand operations, and the intermediate of decryption.
///
/// Lazy encoding: instead of tiles it may keep the raw values it was made from (a DoubleTensor,
/// or for a complex-packed shape the folded ComplexTensor with its preprocessed shape) and encode
/// its tiles only when woken, or one tile at a time (getTileByFlatIndexLazy). Copies carry the
/// raw values, complex ones included, and the cached slot table.
///
/// Saved form: the base part of TileTensor; in LAZY_ENCODING mode isRawDataComplex and the raw
/// values (rawData, or rawDataComplexShape and rawDataComplex); then, when packed, the tile count
/// (uint64) and every tile in flat order as a complete saved PTile. A sleeping LAZY_LOADING tensor saves its awake
/// form.
class PTileTensor : public TileTensor
{
public:
  /// An empty tensor: no shape, no tiles, not packed, lazy mode NONE.
  explicit PTileTensor(const HeContext& he);
  /// A tensor of the shape holding one empty tile per position, not packed.
  /// @throws std::invalid_argument (reported) "Object must have a complete shape".
  PTileTensor(const HeContext& he, const TTShape& shape);
  /// Copies the base part, every tile (in parallel), the raw values and the slot table.
  PTileTensor(const PTileTensor& src);
  /// Takes everything; src is left empty and unpacked.
  PTileTensor(PTileTensor&& src) noexcept;
  PTileTensor& operator=(const PTileTensor& src);
  PTileTensor& operator=(PTileTensor&& src);
  ~PTileTensor() override;

  /// Returns a packed tensor of tiles given in flat order.
  /// @throws std::invalid_argument (reported) "Number of tiles in the given shape doesn't match
  ///         the vector size. ...", "Object must have a complete shape".
  static PTileTensor internalCreateFromPTileVector(const HeContext& he, const TTShape& shape,
                                                   const std::vector<PTile>& tiles);

  // ---- Tiles ----

  const PTile& getTileByFlatIndex(int index) const override;
  PTile& getTileByFlatIndexImpl(int index) override;
  PTile* getTileImpl(const std::vector<int>& tileIndices) override;
  std::vector<uint64_t> getTilesStrides() const override;
  int getNumTilesHeld() const override { return tiles.size(); }
  /// Returns the extents of the tile array (empty while no tiles are held).
  const std::vector<int>& getTilesExtents() const { return tiles.getExtents(); }
  /// Returns a new tile owned by the caller: a sleeping LAZY_ENCODING tensor encodes just that
  /// tile (its slot values multiplied by mask's entries); an awake tensor gives a copy moved to
  /// DEVICE_GPU 0. The tensor is not changed.
  /// @throws assert_error "lazyMode == LAZY_ENCODING" (asleep), "orvaneInternalFlags().lazyGpu"
  ///         (awake); std::invalid_argument "Masks not supported" (awake, non-empty mask).
  std::unique_ptr<Tile> getTileByFlatIndexLazy(int flatIndex, const std::vector<int>& mask) const override;
  bool isEncrypted() const override { return false; }

  // ---- Chain index ----

  /// Returns the lazy chain index of a sleeping tensor, otherwise that of tile 0.
  /// @throws std::runtime_error "This tile tensor has not been packed" (lazy mode NONE).
  int getChainIndex() const override;
  /// Sets every tile's chain index; a lazy tensor also records it for later encodings.
  void setChainIndex(int chainIndex);
  void setChainIndex(const PTileTensor& other);
  /// setChainIndex(getChainIndex() - 1).
  void reduceChainIndex();
  PTileTensor getReduceChainIndex() const;
  PTileTensor getSetChainIndex(const PTileTensor& other) const;
  PTileTensor getSetChainIndex(int chainIndex) const;

  // ---- Operations with an encrypted tensor c: c's plain-operand operation with this tensor ----

  /// c.getMultiplyPlain(*this).
  CTileTensor getMultiply(const CTileTensor& c) const override;
  /// c.getMultiplyPlainRaw(*this).
  CTileTensor getMultiplyRaw(const CTileTensor& c) const override;
  /// c.getAddPlain(*this).
  CTileTensor getAdd(const CTileTensor& c) const override;
  /// c.getAddPlainRaw(*this).
  CTileTensor getAddRaw(const CTileTensor& c) const override;
  /// c.addPlain(*this).
  void addTo(CTileTensor& c) const override;
  /// c.addPlainRaw(*this).
  void addToRaw(CTileTensor& c) const override;
  /// c.subPlain(*this): c becomes c - this.
  void subFrom(CTileTensor& c) const override;
  /// c.subPlainRaw(*this).
  void subFromRaw(CTileTensor& c) const override;
  /// c.multiplyPlain(*this).
  void multiplyTo(CTileTensor& c) const override;
  /// c.multiplyPlainRaw(*this).
  void multiplyToRaw(CTileTensor& c) const override;
  /// c.getMultiplyPlainAndSum(*this, dim).
  CTileTensor getMultiplyAndSum(const CTileTensor& c, int dim) const override;
  /// c.multiplyPlainAndSum(*this, dim).
  void multiplyAndSumTo(CTileTensor& c, int dim) const override;

  // ---- Lazy raw data ----

  /// Keeps a copy of t as the raw values. On a circuit-recording context (isCircuit) valsId
  /// becomes a new values id of the recording (CircuitValuesIdSource).
  /// @throws std::runtime_error "Can not set non-complex raw data when complex raw data is set";
  ///         std::bad_cast for a context with the isCircuit trait that draws no values ids.
  void setRawData(const DoubleTensor& t);
  /// Keeps a copy of t as the complex-packed raw values; valsId as setRawData.
  /// @throws std::runtime_error "Can not set complex raw data when non-complex raw data is set";
  ///         std::bad_cast as setRawData.
  void setRawDataComplex(const ComplexTensor& t);
  /// Drops both raw values; isRawDataComplex becomes false and valsId -1.
  void clearRawData();
  /// Returns the raw values, or null.
  const DoubleTensor* getRawData() const { return rawData.get(); }
  /// Returns the complex-packed raw values, or null.
  const ComplexTensor* getRawDataComplex() const { return rawDataComplex.get(); }
  /// Returns the layout of the complex-packed raw values.
  const TTShape& getRawDataComplexShape() const { return rawDataComplexShape; }
  bool getIsRawDataComplex() const { return isRawDataComplex; }
  int getValsId() const { return valsId; }
  /// Returns the cached slot table of the raw values' layout, or null.
  const std::shared_ptr<const TTTileMapping>& getTileMapping() const { return tileMapping; }

  /// Encodes (LAZY_ENCODING) or loads (LAZY_LOADING) the tiles of a sleeping tensor; nothing for
  /// a tensor awake. A failed wakeup leaves the tensor asleep.
  /// @throws std::logic_error when the tensor wrote no file to wake from; assert_error for raw
  ///         values of the wrong kind; the file's refusals as CTileTensor::wakeup's.
  void wakeup() override;
  /// Drops the tiles of a packed lazy tensor; with saveToFile (LAZY_LOADING only) first writes
  /// them to the owner's path or a fresh private file. LAZY_ENCODING keeps its raw values.
  /// @throws std::logic_error for saveToFile in LAZY_ENCODING mode, or a LAZY_LOADING
  ///         sleep(false) with no file to wake from.
  void sleep(bool saveToFile) override;

  /// Returns a packed tensor of the whole tiles holding elements startIndex ..
  /// startIndex + sliceDepth - 1 of dimension dim (negative dim: from the end); no re-encoding.
  /// @throws std::invalid_argument "Invalid dim", "Start index <s> is outside dim ...", "Slice depth <k> ... runs
  ///         past dim ...", "The start index must be a multiple of the dim's tile size", "StartIndex must be a 0 for
  ///         interleaved dim"; std::runtime_error "This tile tensor has not been packed".
  PTileTensor getSlice(int dim, int startIndex, int sliceDepth) const;

  // ---- Persistence ----

  void saveImpl(std::ostream& stream) const override;
  /// Reads the tensor into a temporary, validates it, then takes it.
  /// @throws std::runtime_error for a sleeping lazy-loading form, raw values that do not match
  ///         the shape, a shape that cannot hold tiles, too many tiles or a truncated stream.
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "PTileTensor"; }

  // ---- Inspection ----

  /// Prints the title and a summary line (shape, lazy state, packed); from VERBOSITY_DETAILED the
  /// decoded content of a packed tensor, at VERBOSITY_EXTRA_DETAILED also every tile.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Prints "Tile tensor logical content:" and the decoded tensor; with the print option
  /// ttDemoTiles also the tiles.
  void debugPrintContent(std::ostream& out) const;
  /// Prints the tiles as a grid of boxes; returns false (printing nothing) when they do not fit.
  bool debugPrintTileArray(std::ostream& out) const;
  /// Returns whether single tiles print as tables.
  bool printTilesAsBoxed() const;
  /// Returns the decoded tile as a bordered table.
  TextBox getTileAsBox(int flatIndex) const;
  /// Checks every slot against what the shape promises (the element in a used slot, zero in a
  /// known unused slot); returns the largest deviation.
  /// @throws std::runtime_error "This tile tensor has not been packed"; "Tile tensor integrity
  ///         check failed." after a report on standard output.
  double assertIntegrity(double epsilon) const override;

private:
  friend class TTEncoder;
  friend class TTComplexPackUtils;

  TileArray<PTile> tiles;
  std::unique_ptr<DoubleTensor> rawData;
  std::unique_ptr<ComplexTensor> rawDataComplex;
  TTShape rawDataComplexShape;
  bool isRawDataComplex = false;
  int valsId = -1;
  std::shared_ptr<const TTTileMapping> tileMapping;

  void checkFlatIndex(int index) const;
  // copyRawFrom copies the raw values, their layout, valsId and the slot table of src.
  void copyRawFrom(const PTileTensor& src);
  // Returns a new values id of the recording on a circuit-recording context, else valsId.
  int nextValsId() const;
};

} // namespace orvane
