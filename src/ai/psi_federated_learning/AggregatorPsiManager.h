#pragma once

#include "hebase/utils/Printable.h"
#include "math/tile/TTEncoder.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

class HeContext;
class PsiMessage;
class TTShape;

/// AggregatorPsiManager is the aggregator's side of the private set intersection for federated
/// learning (see RtsPsiManager for the flow). The aggregator holds the PSI context's secret key:
/// it decrypts the masked indicators that a client party computed over another party's table,
/// reorders them into that party's sample order and encrypts them under the FL context. Every
/// value it decrypts is XORed with a one-time pad it does not know. The messages it takes name
/// their parties and run (PsiMessage); it sees the run tag, not the clients' secret.
///
/// The manager keeps both contexts alive; its operations are const.
class AggregatorPsiManager
{
public:
  /// @param psiHe The PSI context, with its secret key.
  /// @param flHe The FL context.
  AggregatorPsiManager(const HeContext& psiHe, const HeContext& flHe);
  ~AggregatorPsiManager();

  AggregatorPsiManager(const AggregatorPsiManager&) = delete;
  AggregatorPsiManager& operator=(const AggregatorPsiManager&) = delete;

  /// Writes into res, under the FL context, the masked answers of party j over the table of party
  /// s in s's sample order: entry i is the answer of bin mapping[i]. The result is the rearranged
  /// answers of j for s, of the answers' run; it goes to s.
  /// @param indicatorVector The answers of j over the table of s (RtsPsiManager::
  ///        generateIndicatorVector): a masked indicator vector over a table of T bins ([T, 1], PSI
  ///        context).
  /// @param mapping The UID mapping of s (RtsPsiManager::getUidsMappingMessage): one entry per
  ///        sample, T / tableSizeFactor of them.
  /// @throws std::invalid_argument, before any decryption:
  ///         "AggregatorPsiManager.rearrange_indicator_vector: the message is <what it is>, not
  ///         answers over a party's table" (or "..., not a party's UID mapping"); "...: <the
  ///         answers> do not go with the UID mapping of party <m>: it is the mapping of another
  ///         party than the table's (party <s>)"; "...: <the answers> and <the mapping> belong to
  ///         different runs"; "...: <the answers> belong to another context than this manager's PSI
  ///         context: load them into the HeContext object given to this manager as psi_he" for
  ///         answers of another context than the PSI context; for a tensor that is not an
  ///         indicator vector, a mapping whose length is not T / f for a table size factor f of 2
  ///         to 16, or an entry that is not a bin (T or more).
  /// @throws std::runtime_error when the PSI context has no secret key.
  void rearrangeIndicatorVector(PsiMessage& res, const PsiMessage& indicatorVector, const PsiMessage& mapping) const;

  /// Returns the layout of a rearranged indicator vector of m entries on the context he:
  /// [m (interleaved, slot count), 1/1].
  static TTShape getRearrangedShape(const HeContext& he, int m);

  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return verbosity; }
  const HeContext& getPsiContext() const { return psiHe; }
  const HeContext& getFlContext() const { return flHe; }

private:
  const HeContext& psiHe;
  const HeContext& flHe;
  Verbosity verbosity = VERBOSITY_NONE;
  TTEncoder psiEncoder;
  TTEncoder flEncoder;
  std::shared_ptr<const HeContext> psiOwner;
  std::shared_ptr<const HeContext> flOwner;
};

} // namespace orvane
