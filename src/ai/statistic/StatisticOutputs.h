#pragma once

#include "ai/statistic/StatisticOutput.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane {

/// StatisticOutputs is a result made of several results, the output of a StatisticsCalculator.
/// It decrypts into an object with one member per held output, named by the output's statistic
/// type (a later output of the same type replaces an earlier one), or null when it holds none. A
/// heat map decrypts last, given the means of the simple statistics it holds and the shifts their
/// notes name (HeatmapOutput::decryptDecode), so that its notes can name a column's shift, the
/// same shift for both where it resolves both.
///
/// Saved body (class name "StatisticOutputs"): the number of outputs (uint64, at most 100000),
/// then each output as a complete saved object. Outputs nest at most MAX_NESTING levels deep.
class StatisticOutputs : public StatisticOutput
{
public:
  /// The most outputs a load accepts.
  static constexpr std::size_t MAX_OUTPUTS = 100000;
  /// The deepest nesting of outputs inside outputs that a load accepts.
  static constexpr int MAX_NESTING = 16;

  explicit StatisticOutputs(const HeContext& he);
  ~StatisticOutputs() override;

  /// Appends an output (shared, not copied).
  /// @throws std::invalid_argument for a null output.
  void addOutput(std::shared_ptr<StatisticOutput> output);
  const std::vector<std::shared_ptr<StatisticOutput>>& getOutputs() const { return outputs; }

  std::string getStatisticType() const override { return "multiple_statistics"; }
  nlohmann::json decryptDecode() const override;

  void saveImpl(std::ostream& out) const override;
  /// Reads every output and, when all of them loaded, replaces the held ones.
  /// @throws std::runtime_error "..." for more than
  ///         MAX_OUTPUTS outputs; "<Buffer|File> holds <the saved kind> where <the StatisticOutput kind> belongs inside
  ///         a saved object: ..." (SaveableHeader::describeUnexpectedPart); "Outputs nested deeper than 16 levels"; the
  ///         outputs' load errors.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "StatisticOutputs"; }

private:
  std::vector<std::shared_ptr<StatisticOutput>> outputs;
};

} // namespace orvane
