#pragma once

#include <string>
#include <string_view>

namespace orvane {

class HeContext;

/// LevelCheck is the one refusal of an operation whose input has fewer levels left (chain
/// index) than the operation consumes, in one form for every operation and backend:
/// "<operation> needs <n> level(s), but its input is at chain index <c>: ..." followed by how to
/// get more levels. Every operation that consumes levels calls require before any work; on
/// success it costs one integer comparison, and the text is built only when refusing.
///
/// Contexts that do not track chain indexes report -1 and are never refused. A context that
/// bootstraps automatically refreshes a tile only where its operations do so: the caller calls
/// require after its own refresh, or not at all when the work refreshes inside.
class LevelCheck
{
public:
  /// Refuses when chainIndex (the lowest chain index among the inputs) is below needed, on a
  /// context that tracks chain indexes.
  /// @throws std::invalid_argument text(he, operation, needed, chainIndex).
  static void require(const HeContext& he, int chainIndex, int needed, std::string_view operation)
  {
    if (chainIndex < needed) [[unlikely]]
      refuse(he, chainIndex, needed, operation);
  }

  /// Returns the refusal: "<operation> needs <needed> level(s), but its input is at chain index
  /// <chainIndex>: out of levels, and this context cannot bootstrap. Nothing was changed; a
  /// requirement with a larger multiplication depth leaves more levels"; on a context that can
  /// bootstrap the end reads "out of levels. Nothing was changed; bootstrap the input first
  /// (bootstrap()), or let the context bootstrap automatically (automatic_bootstrapping)".
  static std::string text(const HeContext& he, std::string_view operation, int needed, int chainIndex);

private:
  // refuse throws text(...) when the context tracks chain indexes and chainIndex is known (0 or more).
  static void refuse(const HeContext& he, int chainIndex, int needed, std::string_view operation);
};

} // namespace orvane
