#pragma once

#include "ai/profile/CiphertextMemory.h"

namespace orvane {

class AnalysisMetadata;

/// StatisticMemory is what a statistic, or an encrypted table, takes in ciphertexts
/// (CiphertextMemory): those it holds once the chunks are added, and those alive at once on top of
/// them while one chunk is added. Each statistic counts its own next to the code that allocates
/// (estimateMemory); setMetadata adds the chunk that add_data takes (addChunk) and refuses work
/// that this process cannot hold, before it starts.
class StatisticMemory : public CiphertextMemory
{
public:
  using CiphertextMemory::CiphertextMemory;

  /// Counts, as held, the chunk of data that add_data takes: a copy of the values of every column
  /// and row tile at the top chain index, which the flow `calc.add_data(data.get_data())` makes
  /// (AnalysisData.get_data returns a copy) while the data it copies stays alive. A chunk holds at
  /// most the metadata's rows.
  void addChunk(const AnalysisMetadata& metadata);
};

} // namespace orvane
