#pragma once

#include "ai/statistic/StatisticMemory.h"

#include <cstdint>
#include <functional>
#include <string>

namespace orvane {

class AnalysisMetadata;
class CTile;
struct UsableMemory;

/// StatisticMemoryCheck refuses the metadata of statistics, or a table to encrypt, whose estimate
/// (StatisticMemory) does not fit in what this process may still take, with advice that works when
/// applied once: the most OpenMP threads that fit where fewer threads do (each thread works on its
/// own tiles and maps its stack and arena), else the most columns at a time that fit, else, where
/// neither alone does, the threads and columns at a time that fit and get the most columns through
/// at once (getThreadsAndCountThatFit); all found with the same estimate, for a table the table's
/// with the statistics that follow it where those fit at all.
class StatisticMemoryCheck
{
public:
  /// The estimate of the statistics on some metadata.
  using Estimate = std::function<StatisticMemory(const AnalysisMetadata&)>;

  /// Returns the most columns below md's such that the estimate of each run of that many consecutive
  /// columns of md (the last one shorter) fits in usable with the room that md's ciphertexts of the
  /// columns left out of the run give (getMetadataBytes: md is held in this process, and a run of
  /// fewer columns holds fewer); 0 when even one column does not.
  static int getMostColumnsThatFit(const Estimate& estimate, const AnalysisMetadata& md, const UsableMemory& usable);

  /// Returns the bytes that metadata of columns columns holds, md's chunk encrypted as md's was (six
  /// ciphertexts per column at the top chain index); 0 for merged metadata (several chunks).
  static int64_t getMetadataBytes(const AnalysisMetadata& md, int columns);

  /// Refuses md when estimate(md) does not fit in usable (StatisticMemory::requireFits), its advice
  /// replaced by "Run with at most <k> threads (OMP_NUM_THREADS=<k>), or give the process more
  /// memory" where fewer threads fit, else with its "fewer columns at a time" naming the most
  /// columns that fit ("at most <c> columns at a time"), else, where neither alone fits, by "Run
  /// with at most <k> threads (OMP_NUM_THREADS=<k>) and at most <c> columns at a time, or give the
  /// process more memory", k and c the pair of most k times c; its own advice where one column does
  /// not fit on one thread.
  /// @param action What the caller would do, for the message ("set the metadata").
  /// @param advice Where not empty, replaces each estimate's own advice (the caller's, for when
  ///        one column does not fit on one thread).
  /// @throws MemoryRefusal (a std::bad_alloc) as CiphertextMemory::requireFits.
  static void require(const Estimate& estimate, const AnalysisMetadata& md, const UsableMemory& usable,
                      const std::string& action, const std::string& advice = "");

  /// The estimate of a table of some columns.
  using ColumnsEstimate = std::function<StatisticMemory(int columns)>;

  /// Whether the work on runs of count consecutive columns at a time fits in a room.
  using RunsFit = std::function<bool(int count, const UsableMemory& room)>;

  /// Refuses a table of columns columns, as require does, when estimate(columns) does not fit in
  /// usable; its advice names the threads and columns at a time that fit, found with thenFits where
  /// given (the table and the work that follows it on those columns) and some fit, with thenAdvice
  /// (else estimate's) saying what to shrink; else found with estimate. Where not even one column
  /// at a time fits on one thread and contextAdvice is given, the advice is "Not even 1 column at a
  /// time fits on 1 thread: run with 1 thread (OMP_NUM_THREADS=1) and give the process about <a>
  /// more memory for the <n> columns at once (at least <b> more, for 1 column at a time), or
  /// <contextAdvice>", a and b the least memory a run of one thread needs beyond its room.
  /// @throws MemoryRefusal (a std::bad_alloc) as CiphertextMemory::requireFits.
  static void requireColumns(const ColumnsEstimate& estimate, int columns, const CTile& sample,
                             const UsableMemory& usable, const std::string& action, const RunsFit& thenFits = nullptr,
                             const std::string& thenAdvice = "", const std::string& contextAdvice = "");
};

} // namespace orvane
