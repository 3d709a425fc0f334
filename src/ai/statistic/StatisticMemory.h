#pragma once

#include "hebase/CiphertextMemory.h"

namespace orvane {

/// StatisticMemory is what a statistic, or an encrypted table, takes in ciphertexts
/// (CiphertextMemory): those it holds once the chunks are added, and those alive at once on top of
/// them while one chunk is added. Each statistic counts its own next to the code that allocates
/// (estimateMemory); setMetadata refuses work that this process cannot hold, before it starts.
/// addData takes a chunk's values without a copy: the chunk counts as its owner holds it.
class StatisticMemory : public CiphertextMemory
{
public:
  using CiphertextMemory::CiphertextMemory;
};

} // namespace orvane
