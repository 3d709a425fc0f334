#pragma once

#include "hebase/utils/CheckedFile.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Saveable.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/TTShape.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class HeContext;
class Tile;
class CTileTensor;
class LazyLoadFile;

/// LazyMode says when the tiles of a tile tensor exist. Saved as a 32-bit integer.
enum LazyMode : int32_t
{
  /// The tiles always hold the data; the tensor never sleeps.
  NONE = 0,
  /// A plaintext tile tensor keeps its raw values and encodes its tiles only when woken.
  LAZY_ENCODING = 1,
  /// The tiles live in a file while the tensor sleeps; waking loads them.
  LAZY_LOADING = 2,
};

/// TileTensor is the abstract base of CTileTensor (ciphertext tiles) and PTileTensor (plaintext
/// tiles): a logical tensor packed into a grid of tiles by a TTShape. It holds the context (shared
/// ownership, as tiles do), the packed flag, the shape and the lazy state, writes the saved-form
/// prefix both classes start with, and defines the flat order of tiles: the tile at external
/// indexes (i0, i1, ..., ik) has flat index i0 + e0 * (i1 + e1 * (i2 + ...)), e_j being the
/// external size of dimension j.
///
/// Lazy loading: a sleeping LAZY_LOADING tensor keeps its tiles in a file. The owner may choose
/// the path (setLazyLoadFile); otherwise the tensor writes a fresh file of the library's private
/// directory (LazyLoadFile) each time it sleeps with saving, removed when no tensor refers to it.
/// A path that arrives in loaded bytes is never used: loading clears it. The file is owner-only
/// and framed as a CheckedFile: the tensor keeps the identity of what it wrote (shared by its
/// copies), and a wakeup refuses a file that is not that one (another tensor's file at the same
/// path, a file written again, a damaged file) and a content that is not this tensor (unpacked,
/// another shape or tile count), staying asleep.
class TileTensor : public Saveable
{
public:
  /// Longest lazy-load path that load reads (characters plus one).
  static constexpr int MAX_LAZY_LOAD_FILE_LENGTH = 10240;
  /// Largest number of tiles that load accepts.
  static constexpr int64_t MAX_LOADED_TILES = TTShape::MAX_NUM_TILES;

  ~TileTensor() override;

  /// Returns the id of the tensor's context.
  int getContextId() const override;
  /// Writes the base part: the shape, isPacked, lazyMode, lazyChainIndex and the owner's path.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the base part into this object; the loaded path is dropped.
  /// @throws std::runtime_error for a lazy mode or chain index out of range, an overlong path or
  ///         a truncated stream; the shape's load errors.
  void loadImpl(std::istream& stream) override;

  /// Returns the context.
  const HeContext& getHeContext() const { return *he; }
  /// Returns the layout.
  const TTShape& getShape() const { return shape; }
  bool getIsPacked() const { return isPacked; }
  /// Returns whether the tensor is lazy and its tiles are not in memory.
  bool isSleeping() const { return lazyMode != NONE && !isPacked; }
  /// Returns true for CTileTensor, false for PTileTensor.
  virtual bool isEncrypted() const = 0;

  /// @throws std::runtime_error "This tile tensor has not been packed" for a tensor not packed;
  ///         the shape's validation errors.
  void validatePacked() const;
  /// Returns the number of tiles of the shape; a lazy tensor answers also while asleep.
  /// @throws std::runtime_error "This tile tensor has not been packed" (lazy mode NONE).
  int getNumUsedTiles() const;
  /// Returns an iterator over the external sizes, dimension 0 fastest: its flat position is the
  /// tile's flat index.
  TensorIterator getExternalIterator() const;
  /// Returns the first tile's estimate times the number of tiles; -1 when not packed or unknown.
  int64_t getEstimatedMemoryUsageBytes() const;

  LazyMode getLazyMode() const { return lazyMode; }
  void setLazyMode(LazyMode mode) { lazyMode = mode; }
  int getLazyChainIndex() const { return lazyChainIndex; }
  void setLazyChainIndex(int chainIndex) { lazyChainIndex = chainIndex; }
  /// Returns the path chosen by the owner (empty when the private directory is used).
  const std::string& getLazyLoadFile() const { return lazyLoadFile; }
  /// Sets the path where the tensor keeps its tiles while it sleeps (empty: the private directory).
  /// A sleeping tensor wakes from the new path only if the file there is the one it wrote.
  void setLazyLoadFile(const std::string& path) { lazyLoadFile = path; }
  /// Returns the file the tensor wakes from: the owner's path, else its private file (empty: none).
  std::string getLazyWakeupFile() const;

  /// Declares a new original size of a dimension, keeping the tiles.
  /// @throws std::runtime_error "This tile tensor has not been packed"; std::invalid_argument
  ///         (reported) "Given dim <dim> doesn't exists"; TTDim::reinterpretOriginalSize's errors.
  void reinterpretOriginalSize(int dim, int newSize);
  /// Returns the flat index of the tile at external indexes; missing trailing indexes count as 0.
  /// @throws std::invalid_argument (reported) "Accessing a tensor with too many indices: <n>",
  ///         "Accessing a tensor with <n> indices, but the tensor has additional non-trivial
  ///         dimensions", "Accessing order 1 tensor with illegal tile index <v>", "Accessing a
  ///         tensor with illegal tile index <v>".
  int64_t tileIndsToFlatInd(const std::vector<int>& tileIndices) const;
  /// Marks the unused slots of a dimension unknown.
  /// @throws std::invalid_argument (reported) for a dimension outside the shape.
  void setDimUnknown(int dim);

  /// Returns the strides of the tile array (one per dimension, dimension 0 first).
  virtual std::vector<uint64_t> getTilesStrides() const = 0;
  /// Returns the tile at a flat index.
  /// @throws std::invalid_argument (reported) "Accessing tensor by an illegal flat index <i>".
  virtual Tile& getTileByFlatIndexImpl(int index) = 0;
  virtual const Tile& getTileByFlatIndex(int index) const = 0;
  /// Returns the tile at external indexes (tileIndsToFlatInd).
  virtual Tile* getTileImpl(const std::vector<int>& tileIndices) = 0;

  // ---- Combining with an encrypted tensor (double dispatch) ----
  // A CTileTensor applies its own operation; a PTileTensor applies the encrypted argument's
  // plain-operand operation with itself as the operand. The argument of the get forms is not
  // changed; the To forms change only the argument.

  /// Returns a copy of this tensor multiplied by other (for a PTileTensor: other times it).
  virtual CTileTensor getMultiply(const CTileTensor& other) const = 0;
  virtual CTileTensor getMultiplyRaw(const CTileTensor& other) const = 0;
  /// Returns the element-wise sum of this tensor and other.
  virtual CTileTensor getAdd(const CTileTensor& other) const = 0;
  /// Adds this tensor into other.
  virtual void addTo(CTileTensor& other) const = 0;
  virtual void addToRaw(CTileTensor& other) const = 0;
  /// Subtracts this tensor from other (other becomes other - this).
  virtual void subFrom(CTileTensor& other) const = 0;
  virtual void subFromRaw(CTileTensor& other) const = 0;
  /// Multiplies other by this tensor.
  virtual void multiplyTo(CTileTensor& other) const = 0;
  virtual void multiplyToRaw(CTileTensor& other) const = 0;
  virtual CTileTensor getAddRaw(const CTileTensor& other) const = 0;
  /// Returns the element-wise product of this tensor and other summed over dimension dim.
  virtual CTileTensor getMultiplyAndSum(const CTileTensor& other, int dim) const = 0;
  /// Makes other the element-wise product of other and this tensor summed over dimension dim.
  virtual void multiplyAndSumTo(CTileTensor& other, int dim) const = 0;
  /// Returns a new tile (owned by the caller) without waking the tensor: a copy moved to the
  /// accelerator, or for a sleeping LAZY_ENCODING plaintext tensor the one tile encoded.
  virtual std::unique_ptr<Tile> getTileByFlatIndexLazy(int flatIndex, const std::vector<int>& mask) const = 0;

  /// Checks every slot against what the shape promises; returns the largest deviation.
  /// @throws std::runtime_error "This tile tensor has not been packed";
  ///         "Tile tensor integrity check failed." (after a report on standard output).
  virtual double assertIntegrity(double epsilon) const = 0;
  /// Returns the chain index of the tiles (the lazy chain index for a lazy tensor).
  virtual int getChainIndex() const = 0;

  /// Moves every tile to a device (nothing for a sleeping tensor).
  /// @throws std::runtime_error "This tile tensor has not been packed" (lazy mode NONE).
  virtual void toDevice(DeviceType type, int deviceIndex);
  /// Returns the device of the first tile.
  /// @throws std::runtime_error "This tile tensor has not been packed".
  virtual Device getCurrentDevice() const;

  /// Brings the tiles of a sleeping tensor back into memory; nothing for a tensor awake.
  virtual void wakeup() = 0;
  /// Drops the tiles of a packed lazy tensor, first saving them when saveToFile; nothing for a
  /// tensor in lazy mode NONE or not packed.
  virtual void sleep(bool saveToFile) = 0;

  /// Stands in for sleep(true) in a debug-empty context: counts "cSave" or "pSave" and marks the
  /// tensor unpacked, keeping its tiles.
  /// @throws assert_error for another context, another lazy mode or an unpacked tensor.
  void fakeSaveToFile();
  /// Stands in for wakeup: marks the tensor packed and counts "cLoad" or "pLoad".
  /// @throws assert_error for another context, another lazy mode or a packed tensor.
  void fakeLoadFromFile();

  /// Writes a one-line summary: title, [C] or [P], [sleep], shape, tiles, chain index, memory, device.
  /// @throws std::runtime_error "This tile tensor has not been packed" (lazy mode NONE, not packed).
  void printInfo(const std::string& title = "", std::ostream& out = std::cout) const;
  /// printInfo of the tensor, or " not initialized" for a null pointer.
  static void printTtInfo(const std::shared_ptr<const TileTensor>& tt, const std::string& title = "",
                          std::ostream& out = std::cout);

protected:
  /// A tensor without shape or tiles on the context, not packed.
  explicit TileTensor(const HeContext& he);
  /// A tensor of the shape, not packed; the shape must be complete.
  /// @throws std::invalid_argument (reported) "Object must have a complete shape"; for a shape of
  ///         more than TTShape::MAX_NUM_TILES tiles.
  TileTensor(const HeContext& he, const TTShape& shape);
  TileTensor(const TileTensor& src) = default;
  /// Takes the base fields; src is left as a tensor made from the context alone.
  TileTensor(TileTensor&& src) noexcept;
  TileTensor& operator=(const TileTensor& src) = default;

  /// Writes the base part with the given packed flag.
  void saveBasePart(std::ostream& stream, bool packed) const;
  /// Returns the number of tiles of a loaded shape, refusing a shape that cannot hold tiles.
  /// @throws std::runtime_error for an incomplete shape, tiles of another slot count than the
  ///         context's, or more than MAX_LOADED_TILES tiles.
  int checkedLoadedTileCount(const char* who) const;
  /// Writes the saved form of the tensor (packed) to its lazy-load file, owner-only (the owner's
  /// path or a fresh private file), and records the file's identity and chain index.
  /// @throws the file's errors (nothing changes then).
  void writeLazyFile();
  /// Loads tmp (a tensor of this class on the context) from the lazy-load file, refusing a file
  /// that is not the one this tensor wrote, then checks that tmp is this tensor: packed, of the
  /// same shape, holding tilesHeld() == the shape's tile count.
  /// @throws std::logic_error when there is no file to wake from or nothing was written;
  ///         CheckedFile's errors; std::runtime_error "<who>: lazy-load file <path> refused: ...".
  void readLazyFile(TileTensor& tmp, const char* who) const;
  /// Returns the number of tiles in memory.
  virtual int getNumTilesHeld() const = 0;
  /// Takes the tensor fields of src (context included, not the Saveable part); src's lazy path
  /// and file handle move along.
  void takeBaseFrom(TileTensor& src);
  /// Resets the base fields to those of a tensor made from the context alone.
  void resetBase();
  /// Returns whether the context computes no values (a debug-empty simulation).
  bool isDebugEmpty() const;
  /// Returns external indexes as "[i0, i1, ...]".
  static std::string indicesToString(const std::vector<int>& indices);

  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  bool isPacked = false;
  TTShape shape;
  LazyMode lazyMode = NONE;
  int lazyChainIndex = -1;
  /// The path chosen by the tensor's owner; empty when the private directory is used.
  std::string lazyLoadFile;
  /// The private file the tensor last slept into (shared by copies), when no path was chosen.
  std::shared_ptr<const LazyLoadFile> lazyTempFile;
  /// The identity of the lazy-load file the tensor (or the one it was copied from) last wrote.
  std::optional<FileIdentity> lazyFileIdentity;
};

} // namespace orvane
