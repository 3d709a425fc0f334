#pragma once

#include "math/tensor/DoubleTensor.h"

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

/// SortNetworkStage is one compare-exchange stage of a sorting network: disjoint pairs
/// (e - 1, e - 1 + dist) for every compare entry e (1-based left index), with one common
/// distance, and three column masks of the network's size L (shape [L, 1]) that select the
/// left elements, the right elements and the elements the stage leaves alone. Copies share
/// the mask tensors.
class SortNetworkStage
{
public:
  /// Reads one line "dist, ind_1, ..., ind_m" (m >= 1) into stage.
  /// @return false when no line could be read (end of the stream), true when a stage was read.
  /// @throws std::runtime_error "line <n>: Invalid format for SortNetworkStage. Expected format
  ///         is: dist, ind_1, ..., ind_m." for fewer than two fields, "line <n>: Invalid format for
  ///         SortNetworkStage. A positive distance is expected. The read distance is <d>." and
  ///         "line <n>: Invalid format for SortNetworkStage. All compare entries must be strictly
  ///         positive, while the following entry has been read: <e>.", "line <n>: Invalid format
  ///         for SortNetworkStage. The pair of entry <e> at distance <d> lies beyond the largest
  ///         network size 1048576." (n is lineNumber); the parse errors of
  ///         TextIoUtils::parseCsvLine, which name the line as lineNumber.
  static bool loadFromTxt(SortNetworkStage& stage, std::istream& in, int lineNumber = 1);

  /// Builds the three masks with largestEntry rows.
  /// @throws std::invalid_argument when a pair of the stage reaches row largestEntry or beyond
  ///         (the masks are then unchanged).
  void computeMasks(int largestEntry);
  /// Returns dist + the largest compare entry.
  /// @throws std::logic_error for a stage without entries.
  int computeLargestEntry() const;

  /// Returns the left mask; for a size other than the stored one, a fresh [size, 1] mask of the
  /// pairs whose right element lies below size (pairs reaching beyond are dropped).
  /// @throws assert_error "leftEntriesMask != nullptr" before computeMasks.
  DoubleTensor getLeftEntriesMask(std::optional<int> size = std::nullopt) const;
  /// As getLeftEntriesMask, for the right elements ("rightEntriesMask != nullptr").
  DoubleTensor getRightEntriesMask(std::optional<int> size = std::nullopt) const;
  /// As getLeftEntriesMask, 1 at the elements no kept pair touches ("notTouchedMask != nullptr").
  DoubleTensor getNotTouchedMask(std::optional<int> size = std::nullopt) const;

  int getDist() const { return dist; }
  /// Returns the compare entries (1-based left indexes of the pairs).
  const std::vector<int>& getCompareEntries() const { return compareEntries; }

private:
  friend class SortNetwork;

  std::vector<int> compareEntries;
  int dist = 1;
  std::shared_ptr<DoubleTensor> leftEntriesMask;
  std::shared_ptr<DoubleTensor> rightEntriesMask;
  std::shared_ptr<DoubleTensor> notTouchedMask;

  // buildMask returns a [size, 1] mask filled with base, set to mark at the left (left), right
  // (right) elements of the pairs whose right element lies below size.
  DoubleTensor buildMask(int size, double base, double mark, bool left, bool right) const;
};

/// SortNetwork is a data-independent sorting network: stages applied in order, sorting the
/// first getLargestEntry() elements. Built as Batcher's odd-even merge sort or read from a text
/// file of one line "dist, ind_1, ..., ind_m" per stage; read-only afterwards.
class SortNetwork
{
public:
  /// An empty network (largest entry 0, no stages).
  SortNetwork() = default;

  /// Returns Batcher's odd-even merge sort for 2^logN elements with its masks computed:
  /// logN (logN + 1) / 2 stages, largest entry 2^logN.
  /// @throws std::invalid_argument "A sorting network sorts 2^logN elements for a logN of at least
  ///         1; the given logN is <logN>" for logN < 1, "... of at most 16; the given logN is
  ///         <logN>" for logN above 16.
  static SortNetwork createBatcherSort(int logN);

  /// Appends the stages of the file, then computes the masks of every stage.
  /// @throws std::runtime_error "Failed to open file <path>"; the errors of the stage reader,
  ///         each starting with "<path>: ".
  void loadFromTxt(const std::string& path);
  /// Appends the stages read from in, then computes the masks of every stage.
  /// @throws the errors of SortNetworkStage::loadFromTxt.
  void loadFromTxt(std::istream& in);

  int getLargestEntry() const { return largestEntry; }
  const std::vector<SortNetworkStage>& getStages() const { return stages; }

private:
  int largestEntry = 0;
  std::vector<SortNetworkStage> stages;
};

} // namespace orvane
