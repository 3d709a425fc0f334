#pragma once

#include "hebase/utils/SaveableBasic.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTShape.h"

#include <atomic>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane {

class TTTileMapping;

/// TensorRepository keeps the plain tensors from which a recorded circuit cuts its MTile
/// plaintexts at replay: each tensor once, under its values id, with the tile-tensor shape that
/// lays it out. It also hands out the values ids. Every circuit owns one through a shared
/// pointer, and copies of the circuit share it; it is saved inside the circuit's body.
///
/// add and remove lock the repository's mutex (recording may add from several threads); a
/// values id is one atomic fetch-and-add; extraction takes no lock and may run on many threads
/// while nothing adds or removes.
class TensorRepository : public SaveableBasic
{
public:
  /// Largest number of entries that load accepts.
  static constexpr std::size_t MAX_LOADED_ENTRIES = 100000;

  /// TensorData is one stored tensor: exactly one of the two tensors has elements.
  struct TensorData
  {
    /// The tensor when it is real; otherwise the empty tensor.
    DoubleTensor doubleTensor;
    /// The tensor when it is complex; otherwise the empty tensor.
    ComplexTensor complexTensor;
    /// The shape in which the tensor is packed.
    TTShape shape;
    /// The shape's cached slot table, or empty.
    std::shared_ptr<const TTTileMapping> tileMapping;
  };

  TensorRepository();
  ~TensorRepository() override;
  TensorRepository(const TensorRepository&) = delete;
  TensorRepository& operator=(const TensorRepository&) = delete;

  /// The next values id to hand out; taking an id is nextValsId.fetch_add(1), ids start at 1.
  std::atomic<int32_t> nextValsId{1};

  /// Stores a copy of the tensor and the shape under id, unless id is already present (the
  /// first add wins). With the internal flag useTileMappingRepository the entry also takes the
  /// shape's slot table from TTTileMappingRepository.
  /// @throws std::invalid_argument for a tensor without elements (such an entry could be saved
  ///         but never loaded); assert_error for an incomplete shape when slot tables are on.
  void add(int id, const DoubleTensor& tensor, const TTShape& shape);
  void add(int id, const ComplexTensor& tensor, const TTShape& shape);

  /// Drops the entry of id, if any.
  void remove(int id);

  /// Replaces out by the slot values of tile tileIndex of the real tensor of id. For an entry
  /// that holds a complex tensor out becomes empty, so that a caller can fall back to the
  /// complex form.
  /// @throws std::runtime_error "Tensor <id> does not exist in repository" for an unknown id;
  ///         std::out_of_range for a tile index outside the shape's tiles.
  void extractTileValues(std::vector<double>& out, int id, int tileIndex) const;

  /// Replaces out by the slot values of tile tileIndex of the complex tensor of id.
  /// @throws std::runtime_error for an unknown id, as above; std::out_of_range for a tile index
  ///         outside the shape's tiles; assert_error "data.doubleTensor.size() == 0" for an
  ///         entry that holds a real tensor.
  void extractTileValues(std::vector<std::complex<double>>& out, int id, int tileIndex) const;

  /// Writes nextValsId, the number of entries and each entry (id, both tensors, shape) in
  /// ascending id order; slot tables are not saved. Returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads a saved repository: the counter, then every entry through add (so slot tables follow
  /// the switch in force now). Returns the bytes read.
  /// @throws std::runtime_error for more than MAX_LOADED_ENTRIES entries (the checked reader's
  ///         message); assert_error "complexTensor.size() == 0" or "complexTensor.size() > 0" for
  ///         an entry with both or neither tensor; the tensor and shape readers' errors. Entries
  ///         read before a failure stay.
  std::streamoff load(std::istream& stream) override;

  /// Returns the stored entries by id (for tests and reports; not guarded).
  const std::map<int32_t, TensorData>& getTensors() const { return tensors; }

private:
  std::map<int32_t, TensorData> tensors;
  std::mutex mutex;

  template <class Tensor>
  void addEntry(int id, const Tensor& tensor, const TTShape& shape);
  // Returns the entry of id after checking the tile index against its shape.
  const TensorData& findTile(int id, int tileIndex) const;
};

} // namespace orvane
