#pragma once

#include "hebase/CTile.h"
#include "math/tile/TileArray.h"
#include "math/tile/TileTensor.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane {

class PTileTensor;

/// CTileTensor is the encrypted tile tensor: a tensor of any order packed into ciphertext tiles
/// (CTile) by a TTShape. This class holds the tile array, its construction, copies, access by
/// flat index, persistence, lazy loading from disk, the chain index and bootstrapping of all
/// tiles, and the debug print and integrity check.
///
/// Loops over the tiles run in parallel (static schedule) when shouldParallelize() holds; a
/// failing tile raises its exception after the loop (runTileLoop). Every operation validates
/// before the loop starts.
///
/// Saved form: the base part of TileTensor, then, when packed, every tile in flat order as a
/// complete saved CTile. A sleeping LAZY_LOADING tensor saves its awake form (tiles read from its
/// file); such a form is the only lazy-loading form load accepts.
class CTileTensor : public TileTensor
{
public:
  /// An empty tensor: no shape, no tiles, not packed.
  explicit CTileTensor(const HeContext& he);
  /// A tensor of the shape holding one empty tile per position, not packed until a producer
  /// fills it.
  /// @throws std::invalid_argument (reported) "Object must have a complete shape".
  CTileTensor(const HeContext& he, const TTShape& shape);
  /// Copies the base part and every tile (in parallel).
  CTileTensor(const CTileTensor& src);
  /// Takes the tiles; src is left empty and unpacked.
  CTileTensor(CTileTensor&& src) noexcept;
  CTileTensor& operator=(const CTileTensor& src);
  CTileTensor& operator=(CTileTensor&& src);
  ~CTileTensor() override;

  // ---- Factories ----

  /// Checks that a shape describes exactly one tile, completing incomplete dimensions to their
  /// tile size.
  /// @throws std::invalid_argument (reported) "A shape without any duplicated slots is expected",
  ///         "The original size of the given shape must not be greater than its tile size",
  ///         "Unused slots must be unknown".
  static void verifyAndCompleteTileShape(TTShape& shape);
  /// Returns a packed tensor of one tile (a copy of tile) with a completed copy of shape.
  static CTileTensor createSingleTile(const HeContext& he, const TTShape& shape, const CTile& tile);
  /// Returns a packed tensor of tiles given in flat order.
  /// @throws std::invalid_argument (reported) "Number of tiles in the given shape doesn't match
  ///         the vector size. ...", "Object must have a complete shape".
  static CTileTensor internalCreateFromCTileVector(const HeContext& he, const TTShape& shape,
                                                   const std::vector<CTile>& tiles);
  /// Marks a tensor whose tiles its producer filled as packed.
  /// @throws assert_error "!isPacked".
  void internalSetPacked();

  // ---- Tiles ----

  const CTile& getTileByFlatIndex(int index) const override;
  CTile& getTileByFlatIndexImpl(int index) override;
  CTile* getTileImpl(const std::vector<int>& tileIndices) override;
  std::vector<uint64_t> getTilesStrides() const override;
  /// Returns the extents of the tile array (empty while no tiles are held).
  const std::vector<int>& getTilesExtents() const { return tiles.getExtents(); }
  /// Returns a copy of tile index on DEVICE_GPU 0, owned by the caller.
  /// @throws assert_error "!isSleeping()", "orvaneInternalFlags().lazyGpu".
  /// @throws std::invalid_argument "Masks not supported" for a non-empty mask.
  std::unique_ptr<Tile> getTileByFlatIndexLazy(int index, const std::vector<int>& masks) const override;
  /// Returns whether loops over the tiles run in parallel: 2 or more tiles, not on DEVICE_GPU.
  bool shouldParallelize() const;
  bool isEncrypted() const override { return true; }

  // ---- Lazy loading ----

  /// Loads the tiles of a sleeping LAZY_LOADING tensor from its file (in a debug-empty context,
  /// fakeLoadFromFile). Tiles saved at another chain index than the one recorded while asleep
  /// are brought to the recorded one. A failed wakeup leaves the tensor asleep.
  /// @throws std::logic_error for another lazy mode, or when there is no file to wake from;
  ///         assert_error "tmp.getShape() == shape"; the load errors of the file.
  void wakeup() override;
  /// Drops the tiles of a packed LAZY_LOADING tensor, first writing them (saveToFile) to the
  /// owner's path or to a fresh private file. In a debug-empty context the tiles stay in memory
  /// and the save is only counted.
  /// @throws std::logic_error for another lazy mode, or sleep(false) with no file to wake from.
  void sleep(bool saveToFile) override;

  // ---- Chain index and bootstrapping ----

  /// Returns the lazy chain index of a lazy tensor, otherwise that of tile 0.
  /// @throws std::runtime_error "This tile tensor has not been packed" (lazy mode NONE).
  int getChainIndex() const override;
  /// Lowers every tile's chain index by one.
  void reduceChainIndex();
  /// Sets every tile's chain index; a sleeping lazy tensor only records it for its wakeup.
  void setChainIndex(int chainIndex);
  void setChainIndex(const CTileTensor& other);
  /// Brings the tensor to exactly chainIndex, re-encrypting first when it is below it.
  void adjustChainIndex(int chainIndex);
  /// Lowers every tile to the lowest chain index among the tiles.
  void alignChainIndexes();
  /// reEncrypt: the effect of bootstrapping by decrypting and encrypting.
  void fakeBootstrap();
  /// Decrypts and encrypts every tile again at the top chain index, keeping complex values when
  /// the context supports them. The tensor changes only when every tile succeeded.
  /// @throws std::runtime_error when the context has no secret key (before any work).
  void reEncrypt();
  /// Bootstraps every tile (two at a time when the scheme can).
  /// @throws std::runtime_error "This HE context does not support bootstrap".
  void bootstrap();
  /// Returns whether automatic bootstrapping is due before an operation consuming a chain index.
  /// @throws assert_error "getChainIndex() == he->getMinChainIndexForBootstrapping()" below it.
  bool shouldBootstrap() const;
  /// Bootstraps this tensor when shouldBootstrap().
  void handleAutomaticBs();
  /// handleAutomaticBs(), then returns a bootstrapped copy of other when other is due, else null.
  std::shared_ptr<CTileTensor> handleAutomaticBs(const CTileTensor& other);
  /// Returns tile 0's scale.
  double getScale() const;
  /// Returns the number of polynomials of tile 0's ciphertext.
  int getSize() const;
  CTileTensor getReduceChainIndex() const;
  CTileTensor getSetChainIndex(const CTileTensor& other) const;
  CTileTensor getSetChainIndex(int chainIndex) const;

  // ---- Persistence ----

  void saveImpl(std::ostream& stream) const override;
  /// Reads the tensor into a temporary, validates it, then takes it.
  /// @throws std::runtime_error for a lazy-encoding or sleeping lazy-loading form, a shape that
  ///         cannot hold tiles, more than MAX_LOADED_TILES tiles or a truncated stream; the tile
  ///         headers' errors (class name, context id).
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "CTileTensor"; }

  // ---- Inspection ----

  /// Prints the title and a summary line (shape, lazy state, chain index, tiles, memory); from
  /// VERBOSITY_DETAILED the decrypted content, at VERBOSITY_EXTRA_DETAILED also every tile.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Decrypts (without added noise) and checks every slot; returns the largest deviation.
  /// @throws std::runtime_error "This tile tensor has not been packed"; "External tensor extents
  ///         ... mismatch shape ..."; "Tile tensor integrity check failed.".
  double assertIntegrity(double epsilon) const override;

private:
  friend class TTEncoder;

  TileArray<CTile> tiles;

  // checkFlatIndex reports an index outside the tile array.
  void checkFlatIndex(int index) const;
  // forEachTile runs f(tile) over all tiles under the parallel rule.
  template <class F>
  void forEachTile(F&& f)
  {
    detail::runTileLoop(tiles.size(), shouldParallelize(), [&](int i) { f(tiles[i]); });
  }
};

} // namespace orvane
