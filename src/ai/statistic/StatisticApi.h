#pragma once

#include <memory>

namespace orvane {

class AnalysisMetadata;
class CTileTensor;
class StatisticOutput;

/// StatisticApi is the interface of every statistic over encrypted data chunks: setMetadata
/// once with the merged metadata of all chunks, then addData once per chunk, then compute at any
/// time for the encrypted result, which the key holder decrypts with
/// StatisticOutput::decryptDecode.
class StatisticApi
{
public:
  virtual ~StatisticApi() = default;

  /// Returns the result over the chunks added so far.
  virtual std::shared_ptr<StatisticOutput> compute() const = 0;
  /// Adds one encrypted chunk (the data of an AnalysisData).
  virtual void addData(const CTileTensor& data) = 0;
  /// Sets the merged metadata of all chunks that will be added.
  virtual void setMetadata(const AnalysisMetadata& metadata) = 0;
};

} // namespace orvane
