#pragma once

#include <memory>

namespace orvane {

class AnalysisData;
class AnalysisMetadata;
class CTileTensor;
class StatisticOutput;

/// StatisticApi is the interface of every statistic over encrypted data chunks: setMetadata
/// once with the merged metadata of all chunks, then addData once per chunk, then compute for the
/// encrypted result, which the key holder decrypts with StatisticOutput::decryptDecode.
///
/// The chunks must be those the metadata describes: each added once, none missing. An
/// AnalysisData is told by its chunk's id; bare values (its CTileTensor) by their row count only,
/// so two chunks of as many rows cannot be told apart.
class StatisticApi
{
public:
  virtual ~StatisticApi() = default;

  /// Returns the result over the chunks added, once every chunk of the metadata is added. Callable
  /// in either state: before setMetadata it returns the output empty; always the same object.
  virtual std::shared_ptr<StatisticOutput> compute() const = 0;
  /// Adds one encrypted chunk given by its values (the data of an AnalysisData).
  virtual void addData(const CTileTensor& data) = 0;
  /// Adds one encrypted chunk, known by its id.
  virtual void addData(const AnalysisData& data) = 0;
  /// Sets the merged metadata of all chunks that will be added.
  virtual void setMetadata(const AnalysisMetadata& metadata) = 0;
};

} // namespace orvane
