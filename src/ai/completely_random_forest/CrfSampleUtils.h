#pragma once

#include <set>
#include <string>
#include <vector>

namespace orvane {

class DoubleTensor;

/// CrfSampleUtils holds the sample checks and arithmetic that the completely random forest's
/// trainer and predictor share. A one-hot sample holds 0 or 1 in every column of a predictor
/// (countOnes refuses any other value), and the trainer wants exactly one 1 per predictor, the
/// predictor at most one (none is a missing value). The leaf walk adds a sample's values over a
/// set of columns, truncating the running sum toward zero after each addition (as a conversion to
/// an integer would); the sums are kept as doubles, so no value is out of range, and non-finite
/// values are refused.
class CrfSampleUtils
{
public:
  /// Returns the values of a two-dimensional tensor in row-major order (row r starts at r times
  /// the number of columns).
  /// @param name The tensor's name in the message ("x_train", "samples").
  /// @param who  The call, put first with ": ", or empty.
  /// @throws std::invalid_argument "The given <name> tensor holds the non-finite value <v> in row
  ///         <r>, column <c>." and the fix (NON_FINITE_FIX) for the first NaN or infinite value.
  static std::vector<double> getFiniteRows(const DoubleTensor& t, const std::string& name, const std::string& who = "");

  /// The fix that follows the refusal of a non-finite value (with a leading blank).
  static constexpr const char* NON_FINITE_FIX = " Drop the samples with missing values or impute them (e.g. with "
                                                "the most frequent category) before the one-hot encoding.";
  /// The fix that follows the refusal of samples to train on that are not one-hot (with a leading
  /// blank).
  static constexpr const char* ONE_HOT_FIT_FIX =
      " One-hot encode every predictor, one column per category holding 1 for the sample's category and 0 "
      "otherwise: with scikit-learn, OneHotEncoder().fit_transform(raw).toarray().";
  /// The fix that follows the refusal of samples to classify that are not one-hot (with a leading
  /// blank).
  static constexpr const char* ONE_HOT_PREDICT_FIX =
      " One-hot encode every predictor as for training, one column per category holding 1 for the sample's "
      "category and 0 otherwise: with scikit-learn, encoder.transform(raw).toarray() with the OneHotEncoder "
      "fitted to the training samples.";

  /// Returns the fix of a samples tensor of the wrong shape: " Give <name> as rows of <numCols>
  /// one-hot columns, shape [samples, <numCols>]" and, for another order than 2, the reshape
  /// (no closing full stop).
  static std::string describeSamplesShapeFix(const std::vector<int>& shape, int numCols, const std::string& name);

  /// Refuses samples to classify that are not a [samples, numCols] tensor.
  /// @param who The call, put first with ": ", or empty.
  /// @throws std::invalid_argument "Two dimensional input tensor is expected. ..." or "The given
  ///         samples tensor has an invalid number of columns. ...", followed by the fix.
  static void requireSamplesShape(const std::vector<int>& shape, int numCols, const std::string& who);

  /// Returns the truncated running sum of row[c] over the columns c, in ascending order
  /// (0 for no column). The row must hold finite values only.
  static double truncatedSum(const double* row, const std::vector<int>& columns);

  /// Returns the truncated running sum of the values of sample (row) s at the columns, read from
  /// the tensor.
  /// @throws std::invalid_argument as getFiniteRows for a non-finite value among them;
  ///         std::out_of_range for a sample or column outside the tensor.
  static double truncatedSum(const DoubleTensor& samples, int s, const std::set<int>& columns);

  /// Returns how many of a predictor's columns hold 1 in the row, once every one of them holds 0
  /// or 1.
  /// @param prefix, sample, predictor, fix As describeOneHotRefusal's, for the refusal.
  /// @throws std::invalid_argument prefix, then "Sample <s>, predictor <p>: column <c> holds <v>,
  ///         while each column must hold 0 or 1 (one-hot)." and the fix, for the first column (in
  ///         ascending order) that holds another value.
  static int countOnes(const double* row, const std::set<int>& columns, const std::string& prefix, int sample,
                       int predictor, const std::string& fix);

  /// Returns the refusal text of a sample whose values at a predictor's columns add up to another
  /// total than a one-hot sample's: prefix, then "Sample <s>, predictor <p>: " and the columns that
  /// hold a value other than 0 with their values ("column 0 holds 1023 and column 1 holds 1"; the
  /// first 8, then how many more), or that none does, then ", while exactly one of the predictor's
  /// columns should hold 1 and the others 0." and the fix.
  static std::string describeOneHotRefusal(const std::string& prefix, const double* row, const std::set<int>& columns,
                                           int sample, int predictor, const std::string& fix);
};

} // namespace orvane
