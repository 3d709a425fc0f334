#pragma once

#include <functional>
#include <string>

namespace orvane {

class CTile;
class CTileTensor;
class FunctionEvaluator;
class HeContext;
class TTFunctionEvaluator;

/// FunctionLevels counts the levels (chain indexes) that a function evaluation consumes, and
/// refuses, before anything changes, an evaluation whose input has fewer levels left than it
/// needs on a context that cannot bootstrap. The count comes from running the same evaluation
/// once on a fresh empty context, which tracks chain indexes only (about ten microseconds),
/// so it follows the code of every approximation instead of a table that could drift.
///
/// Contexts that bootstrap and contexts without chain indexes are not checked: the first
/// refresh their inputs themselves. Nor are the counting contexts (top chain index COUNT_DEPTH);
/// every other context is, the empty context of a simulated run included. An evaluation that
/// refreshes its input only through automatic bootstrapping (Refresh::automaticOnly: the
/// polynomials, powers, sigmoids and inverse) is checked on a context that can bootstrap but
/// does not do so automatically too: it would otherwise fail halfway, naming an inner product.
class FunctionLevels
{
public:
  using TileOp = std::function<void(const FunctionEvaluator& fe, CTile& x)>;
  using TensorOp = std::function<void(const TTFunctionEvaluator& tfe, CTileTensor& x)>;

  /// How an evaluation refreshes its input on a context that can bootstrap: by itself when a
  /// step would not fit (sign, comparison, square root), or only through the context's
  /// automatic bootstrapping.
  enum class Refresh
  {
    itself,
    automaticOnly,
  };

  /// Chain index at which the counts start: far above any real chain.
  static constexpr int COUNT_DEPTH = 1000;

  /// Returns the levels op consumes from one fresh tile of an empty context at COUNT_DEPTH,
  /// or -1 when op fails there.
  static int countTileLevels(const TileOp& op);
  /// Returns the levels op consumes from a one-element tensor of an empty context at
  /// COUNT_DEPTH, or -1 when op fails there.
  static int countTensorLevels(const TensorOp& op);

  /// Refuses, on a context that is checked (see above), an evaluation named operation that
  /// needs more levels than chainIndex; count is called only then.
  /// @throws std::invalid_argument "<operation> needs <n> levels, but its input is at chain
  ///         index <c>: out of levels, and this context cannot bootstrap. Nothing was changed;
  ///         a requirement with a larger multiplication depth leaves more levels" (LevelCheck),
  ///         followed by ": " and advice(n) when advice is given (the change that holds them).
  static void require(const HeContext& he, int chainIndex, const std::string& operation,
                      const std::function<int()>& count, Refresh refresh = Refresh::itself,
                      const std::function<std::string(int)>& advice = {});
  /// require with the count of a tile evaluation.
  static void requireForTile(const CTile& x, const std::string& operation, const TileOp& op,
                             Refresh refresh = Refresh::itself);
  /// require with the count of a tensor evaluation.
  static void requireForTensor(const CTileTensor& x, const std::string& operation, const TensorOp& op,
                               Refresh refresh = Refresh::itself);

  /// Returns whether evaluations on the context are checked (those that refresh themselves).
  static bool isChecked(const HeContext& he);
  /// Returns whether an evaluation that refreshes as given is checked on the context.
  static bool isChecked(const HeContext& he, Refresh refresh);
};

} // namespace orvane
