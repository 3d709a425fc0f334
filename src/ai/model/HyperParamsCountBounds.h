#pragma once

#include <optional>
#include <string>

namespace orvane {

/// The least and the greatest value that the validation of a hyper-parameter record accepts for
/// one of its int counts, and, for a count of which the models use fewer values (the ARIMA orders:
/// p = 16777216 could never be used), the values they use in words ("an int of 1 to 10, ..."),
/// for a hint to name; empty where every value in the bounds can be used.
struct HyperParamsCountBounds
{
  int least;
  int most;
  std::string used;
};

/// Returns the bounds of the PlainModelHyperParams count that Python names name
/// ("number_of_features", "frep", ...); none for a name that is not such a count.
std::optional<HyperParamsCountBounds> plainHyperParamsCountBounds(const std::string& name);

/// Returns the bounds of the FitHyperParams count that Python names name ("number_of_epochs",
/// "number_of_iterations", "fit_batch_size"); none for another name.
std::optional<HyperParamsCountBounds> fitHyperParamsCountBounds(const std::string& name);

} // namespace orvane
