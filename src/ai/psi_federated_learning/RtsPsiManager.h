#pragma once

#include "ai/psi_federated_learning/PsiMessage.h"
#include "hebase/utils/Printable.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTEncoder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvane {

class BitwiseEvaluator;
class CTileTensor;
class HeContext;
class TTShape;

/// RtsPsiManager is the client party's side of the private set intersection for federated
/// learning. Several client parties, each holding samples keyed by unsigned 64-bit UIDs, learn
/// under encryption which of their samples every other party holds; the aggregator, which holds
/// the secret key of the PSI context, sees neither a UID nor an unmasked bit.
///
/// Two contexts take part: the PSI context, under which the hash tables and indicators are
/// encrypted, and the FL context, under which the final indicators and the compacted data are
/// encrypted for the training that follows. The parties share a secret of two 64-bit words that
/// the aggregator does not know; it keys the permutation of every hash table and the one-time
/// pads that hide every value the aggregator decrypts. Use a fresh secret for every run: the pads
/// of two runs with one secret are the same.
///
/// What crosses between the machines is a PsiMessage, which names the party it comes from, the
/// party it is for and the run: a tag derived from the secret with a keyed hash (runTagOf), which
/// reveals nothing of the secret. Every call that takes a message checks these against what it
/// expects and refuses a mismatch, naming both parties, before any work: a table given under
/// another party's id, answers for another party or of another run (another secret), the mapping
/// of another party at the aggregator. Answers given in any order are matched by their party.
///
/// The flow, each step on the party named (the application carries the messages):
///  1. every party constructs its manager, which places its UIDs into a permuted cuckoo hash table
///     of 2n bins (three candidate bins per UID) and fills the empty bins with dummy UIDs, and sends
///     insertToHash()'s masked table through the aggregator to the other parties, and its
///     getUidsMappingMessage() to the aggregator;
///  2. every party j calls generateIndicatorVector(s, table) for every other party s and returns
///     its masked answers to the aggregator;
///  3. the aggregator reorders each into s's sample order under the FL context
///     (AggregatorPsiManager::rearrangeIndicatorVector, with s's mapping);
///  4. party s calls multiplyIndicatorVectors with the rearranged answers: one indicator per
///     sample, 1 when every other party holds its UID;
///  5. party s calls compaction: its intersecting samples move to the top rows of an encrypted
///     copy of its data, in ascending UID order, so that every party's rows align.
///
/// The UIDs of a party are unique (one per sample) and fit into uid_bits bits, or construction
/// refuses them. Placement: every UID goes to one of its three candidate bins; when all three are
/// taken, UIDs already placed move to another of their candidates along the shortest chain of
/// moves (a breadth-first search over the bins, each bin visited once). So every UID is placed
/// whenever the table can hold them all; when it cannot, construction says how many did not fit.
/// Every empty bin holds a dummy UID none of whose candidate bins is that bin, so no other
/// party's UID can match it: every indicator the aggregator decrypts is a masked bit.
///
/// The manager keeps both contexts alive. Its placement is fixed at construction; no operation
/// changes the manager afterwards.
class RtsPsiManager
{
public:
  /// The number of words of the clients' secret.
  static constexpr int REQUIRED_SECRET_WORDS = 2;
  /// The number of candidate bins of a UID. Three keep a table of 2n bins far below the load at
  /// which cuckoo placement starts to fail (two fail for some 10% of sets at that load).
  static constexpr int NUM_HASH_FUNCTIONS = 3;
  /// The bins of a table per sample: the default and the largest table size factor.
  static constexpr int DEFAULT_TABLE_SIZE_FACTOR = 2;
  static constexpr int MAX_TABLE_SIZE_FACTOR = 16;
  /// The pad purposes: the party's own hash table, and the indicators it computes for a target.
  static constexpr uint64_t OTP_PURPOSE_TABLE = 1;
  static constexpr uint64_t OTP_PURPOSE_INDICATORS = 2;
  /// The purpose that keys the draws of the dummy UIDs of the empty bins.
  static constexpr uint64_t DUMMY_PURPOSE = 3;
  /// The draws tried for the dummy UID of one empty bin before giving up.
  static constexpr int MAX_DUMMY_DRAWS = 4096;
  /// The bit columns a party's answers compare at once (a power of two): a layer is encrypted and
  /// compared this many columns at a time, so a layer in flight holds a few columns, not the table.
  static constexpr int PSI_GROUP_BITS = 8;

  /// Places the UIDs into the party's hash table and fills its empty bins.
  /// @param psiHe The aggregator's PSI context (the party needs no secret key of it).
  /// @param flHe The FL context.
  /// @param siteId This party's id, unique among the parties.
  /// @param uids One UID per sample, in sample order, each sample's its own; 0 is reserved for
  ///        empty bins.
  /// @param data The samples: a matrix of one row per sample and one column per feature, every
  ///        value finite.
  /// @param clientsSecret The secret all parties share and the aggregator does not know: two
  ///        64-bit words, fresh for every run.
  /// @param uidBits The largest width of a UID in bits, 1 to 64.
  /// @param tableSizeFactor The bins of the table per sample, 2 to MAX_TABLE_SIZE_FACTOR: raise it
  ///        when the UIDs do not fit.
  /// @throws std::runtime_error "Number of UIDs doesn't match number of samples. <n> UIDs for <m>
  ///         samples (the data's first dimension): give one UID per sample".
  /// @throws std::invalid_argument checkDataShape's and checkDataValues' refusals of the data;
  ///         "Invalid uid_bits: uid_bits is <w>, ..." (0 or above 64); "RtsPsiManager:
  ///         table_size_factor must lie in [2, 16]: it is <f>; ..."; then, before anything leaves the party, for a PSI
  ///         context of fewer levels than the answers over a table take (psiLevels), unless it bootstraps
  ///         automatically: "RtsPsiManager: the PSI context has <d> levels (its top chain index),
  ///         and the answers over a table of <w>-bit UIDs take 3 + ceil(log2 <w>) = <l>: create the
  ///         PSI context with a multiplication depth of <l> or more, or set uid_bits to the width of
  ///         the UIDs (a depth of <d> serves UIDs of up to <2^(d-3)> bits)"; "RtsPsiManager: clients_secret should be
  ///         comprised of two 64 bit integers"; checkUidCount's errors; "RtsPsiManager: UID 0 is
  ///         reserved for empty bins (uids[<i>]): number the UIDs from 1"; "RtsPsiManager: UID <u> does not fit into
  ///         uid_bits (<w>) bits; raise uid_bits"; "RtsPsiManager: UID <u> is given twice; every sample needs a UID of
  ///         its own"; "RtsPsiManager: <k> of the <m> UIDs do
  ///         not fit into the hash table of <T> bins; raise table_size_factor (now <f>)"; "RtsPsiManager: no UID of
  ///         <w> bits can fill empty bin <b> without matching another party's UID; raise uid_bits".
  RtsPsiManager(const HeContext& psiHe, const HeContext& flHe, uint8_t siteId, const std::vector<uint64_t>& uids,
                const DoubleTensor& data, const std::vector<uint64_t>& clientsSecret, uint8_t uidBits = 64,
                int tableSizeFactor = DEFAULT_TABLE_SIZE_FACTOR);

  /// Returns the levels of the PSI context that the answers over a table of UIDs of uidBits bits
  /// take (generateIndicatorVector): 1 to unmask the table, 1 for the XNOR of the bits,
  /// ceil(log2 uidBits) for their product and 1 to mask the answers: 3 + ceil(log2 uidBits), 8 for
  /// 32-bit UIDs and 9 for 64-bit ones.
  static int psiLevels(int uidBits);

  /// Refuses a number of UIDs that no table can be made of.
  /// @throws std::invalid_argument "RtsPsiManager: at least one UID is needed" for none;
  ///         "RtsPsiManager: too many UIDs" when a table of MAX_TABLE_SIZE_FACTOR bins per UID
  ///         would not fit a tile-tensor dimension.
  static void checkUidCount(std::size_t count);

  /// Refuses data of the shape given (dimension 0 first) for count UIDs, before it becomes a
  /// tensor.
  /// @throws std::runtime_error "Number of UIDs doesn't match number of samples. <n> UIDs for <m>
  ///         samples (the data's first dimension): give one UID per sample" when dimension 0 is not
  ///         count (or there is none).
  /// @throws std::invalid_argument "RtsPsiManager: the data have no column: give every sample at
  ///         least one feature" when another dimension is 0; "RtsPsiManager: the data must be a
  ///         matrix of one row per UID and one column per feature, not of shape [<extents>]" (with
  ///         "; give a single feature as a matrix of one column" for one dimension) for any other
  ///         number of dimensions than 2.
  static void checkDataShape(const std::vector<std::size_t>& shape, std::size_t count);

  /// Refuses a matrix of data that holds a value that is not finite, naming the first (row-major).
  /// @throws std::invalid_argument "RtsPsiManager: the data hold <nan|inf|-inf> at row <r>, column
  ///         <c>: every value must be finite".
  static void checkDataValues(const DoubleTensor& data);

  /// Returns the run tag of the clients' secret: the first eight bytes (little-endian) of the
  /// BLAKE2b hash keyed by the secret's two words (16 bytes, little-endian) of a fixed label. Every
  /// holder of the secret derives it; it reveals nothing of the secret.
  /// @throws std::invalid_argument "RtsPsiManager: clients_secret should be comprised of two 64 bit integers".
  static uint64_t runTagOf(const std::vector<uint64_t>& clientsSecret);
  ~RtsPsiManager();

  RtsPsiManager(const RtsPsiManager&) = delete;
  RtsPsiManager& operator=(const RtsPsiManager&) = delete;

  // ---- The protocol (RtsPsiManager.cpp, RtsPsiManager_indicators.cpp, RtsPsiManager_compaction.cpp) ----

  /// Writes into res this party's hash table of UID bits, [T, uidBits] (T = tableSizeFactor * n
  /// bins, every empty bin holding its dummy UID), XORed with its table pad and encrypted under
  /// the PSI context: the hash table of this party, for every other party, of this run. It goes
  /// through the aggregator to every other party.
  void insertToHash(PsiMessage& res);

  /// Returns the UID mapping of this party (getUidsMapping), of this run, for the aggregator's
  /// rearrangeIndicatorVector.
  PsiMessage getUidsMappingMessage() const;

  /// Writes into res the masked answers over source party s's table: for every bin of it, 1 when
  /// the UID in that bin is one of this party's UIDs, XORed with this party's indicator pad for s.
  /// The result, the answers of this party over the table of s, goes back to the aggregator.
  /// @param sourceSiteId The id of the party whose table this is.
  /// @param maskedHashTable That party's insertToHash result.
  /// @throws std::invalid_argument, before any work: for this party's own id; for a message that is
  ///         not the hash table of party s ("RtsPsiManager.generate_indicator_vector: the message is
  ///         <what it is>, not the hash table of party <s>"); for a table of another run
  ///         ("RtsPsiManager.generate_indicator_vector: the hash table of party <s> belongs to
  ///         another run: it was made with another clients' secret than this party's"); a table of
  ///         another context than the PSI context ("...: the hash table of party <s> belongs to another
  ///         context than this manager's PSI context: load it into the HeContext object given to
  ///         this manager as psi_he"); a tensor
  ///         that is not a party's table; for a table of another UID width
  ///         ("RtsPsiManager.generate_indicator_vector: <the table> holds UIDs of <w> bits, this
  ///         party's of <uidBits>: every party must use the same uid_bits").
  void generateIndicatorVector(uint8_t sourceSiteId, PsiMessage& res, const PsiMessage& maskedHashTable) const;

  /// Writes into res the product of the other parties' answers for this party's samples, under
  /// the FL context: entry i is 1 when every other party holds sample i's UID, 0 otherwise. The
  /// result is not masked and must not reach the aggregator.
  /// @param siteIds The other parties' ids.
  /// @param rearrangedIndicators Their answers over this party's table, rearranged by the
  ///        aggregator, one per id, in any order: each is matched to its party by the party it
  ///        names.
  /// @throws std::invalid_argument, before any work: for no answers, a count other than the ids',
  ///         a repeated id, this party's own id; for a message that is not rearranged answers for
  ///         this party ("RtsPsiManager.multiply_indicator_vectors: the message is <what it is>,
  ///         not the rearranged answers of party <j> for party <own id>"), answers of another run
  ///         ("...: the rearranged answers of party <j> for party <own id> belong to another run:
  ///         they were made with another clients' secret than this party's"), answers of a party
  ///         that is not among the ids ("... of party <j> ... come from none of the site ids
  ///         <ids>") or of one party twice; a tensor of another context than the FL context ("...: the
  ///         indicator vector belongs to another context than this manager's FL context: load it
  ///         into the HeContext object given to this manager as fl_he") or of
  ///         another layout than [n, 1].
  void multiplyIndicatorVectors(CTileTensor& res, const std::vector<uint8_t>& siteIds,
                                const std::vector<PsiMessage>& rearrangedIndicators) const;

  /// Writes into res an encryption under the FL context of the data with the intersecting samples
  /// in its first rows, in ascending UID order, and encryptions of 0 in the rows after them. Every party lists the
  /// intersection in one order, so row r of every party's result holds the same UID, whatever order each party gave its
  /// samples in. Levels: n + 1 for n samples, and one more to reorder the indicators unless the samples already are in
  /// that order; the FL context needs these on top of multiplyIndicatorVectors' 1 +
  /// ceil(log2 k) for k other parties.
  /// @param finalIndicatorVector The result of multiplyIndicatorVectors.
  /// @throws std::invalid_argument for a vector of another context than the FL context or of
  ///         another layout than [n, 1]; before any work, for a vector at a chain index below
  ///         those levels, unless the FL context bootstraps automatically
  ///         ("RtsPsiManager.compaction: the final indicator vector is at chain index <c>, and
  ///         compacting <n> samples takes <l>: n + 1 = <n + 1>[, and 1 to put the samples in
  ///         ascending UID order]; give the FL context that many levels more than
  ///         multiply_indicator_vectors takes (1 + ceil(log2 k) for k other parties)").
  void compaction(CTileTensor& res, const CTileTensor& finalIndicatorVector) const;

  /// Accepts a shape of two dimensions whose dimension 1 has original and tile size 1 and whose
  /// dimension 0 is interleaved; with checkSize also of original size n in dimension 0.
  /// @throws std::runtime_error "RtsPsiManager.validate_indicator_vector_shape: shape is not valid".
  void validateIndicatorVectorShape(const TTShape& shape, bool checkSize) const;

  // ---- Hashing and masks (RtsPsiManager_hashing.cpp) ----

  /// Returns the candidate index of uid for hash function index in a table of size bins: MT19937
  /// seeded through std::seed_seq by the UID's low 32 bits, bits 31 to 62, bits 62 and 63 and the
  /// index, drawn uniformly in [0, size) by rejection of the low bits.
  /// @throws std::invalid_argument "RtsPsiManager.hash: size must lie in [1, 2^32]".
  static uint64_t hash(uint64_t uid, uint32_t index, uint64_t size);

  /// Fills perm with a cyclic permutation of 0 .. n - 1 (Sattolo's algorithm) keyed by the
  /// clients' secret and siteId: every holder of the secret reproduces it.
  void generateRandomPerm(std::vector<uint64_t>& perm, uint64_t n, uint8_t siteId) const;

  /// Fills tensor (in storage order, dimension 0 fastest) with the pad bits of siteId and purpose,
  /// 0.0 or 1.0, keyed by the clients' secret. An indicator pad also names the target party, so no
  /// pad serves twice in a run.
  void generateOtp(DoubleTensor& tensor, uint8_t siteId, uint64_t purpose,
                   std::optional<uint8_t> targetSiteId = std::nullopt) const;

  /// XORs an encrypted 0/1 tensor of the PSI context with the pad of (siteId, purpose, target) in
  /// place: (x - p)^2, one level.
  /// @throws std::invalid_argument "operand belongs to another context: ..." for a tensor of
  ///         another context than the PSI context; std::runtime_error "This tile tensor has not
  ///         been packed".
  void xorWithOtp(CTileTensor& tensor, uint8_t siteId, uint64_t purpose,
                  std::optional<uint8_t> targetSiteId = std::nullopt) const;

  /// Writes the bits of uid, least significant first, into row idx of dest ([T, uidBits]). The
  /// assertions guard this class's own use: construction refuses UIDs wider than uidBits.
  /// @throws assert_error "dest.getDimSize(1) == uidBits", "idx < dest.getDimSize(0)",
  ///         "uidBits == 64 || uid < (1ULL << uidBits)".
  void uidToBin(DoubleTensor& dest, int64_t idx, uint64_t uid) const;

  // ---- State ----

  /// Returns, per sample, the bin its UID was placed in (getUidsMappingMessage carries it to the
  /// aggregator).
  const std::vector<uint64_t>& getUidsMapping() const { return uidsMapping; }
  /// Returns the UIDs that found no bin: always empty, since construction refuses UIDs that do
  /// not fit.
  const std::vector<uint64_t>& getUninsertedUids() const { return uninsertedUids; }
  /// Returns the number of bins of this party's table (tableSizeFactor times its number of UIDs).
  uint64_t getTableSize() const { return tableSize; }
  /// Returns, per bin, the UID written into it: a placed UID, or the dummy of an empty bin.
  const std::vector<uint64_t>& getBinUids() const { return binUids; }
  int getTableSizeFactor() const { return tableSizeFactor; }
  uint8_t getSiteId() const { return siteId; }
  uint8_t getUidBits() const { return uidBits; }
  /// Returns the run tag of this party's secret (runTagOf).
  uint64_t getRunTag() const { return runTag; }
  const HeContext& getPsiContext() const { return psiHe; }
  const HeContext& getFlContext() const { return flHe; }
  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return verbosity; }

private:
  const HeContext& psiHe;
  const HeContext& flHe;
  uint8_t siteId;
  TTEncoder psiEncoder;
  std::shared_ptr<BitwiseEvaluator> bitwiseEvaluator;
  std::vector<uint64_t> uids;
  DoubleTensor data;
  std::vector<uint64_t> clientsSecret;
  uint64_t runTag = 0;
  uint8_t uidBits;
  Verbosity verbosity = VERBOSITY_NONE;
  int tableSizeFactor;
  std::vector<uint64_t> uidsMapping;
  std::vector<uint64_t> uninsertedUids;
  uint64_t tableSize = 0;
  std::vector<uint64_t> binUids;
  std::vector<uint64_t> perm;
  /// The contexts, kept alive while the manager exists (empty for contexts not held by a shared
  /// pointer).
  std::shared_ptr<const HeContext> psiOwner;
  std::shared_ptr<const HeContext> flOwner;

  // candidateBins returns the bins of uid in a table of size bins keyed by tablePerm.
  static std::array<uint64_t, NUM_HASH_FUNCTIONS> candidateBins(uint64_t uid, const std::vector<uint64_t>& tablePerm,
                                                                uint64_t size);
  // checkPsiDepth refuses a PSI context of fewer levels than psiLevels (arithmetic form only).
  void checkPsiDepth() const;
  // checkUids refuses UID 0, a UID wider than uidBits and a UID given twice.
  void checkUids() const;
  // insertUids places every UID into one of its candidate bins, moving placed UIDs when needed;
  // refuses UIDs that do not fit.
  void insertUids();
  // fillEmptyBins gives every empty bin a dummy UID that cannot match there.
  void fillEmptyBins();
  // buildLayers returns the layers [size, width] of this party's UIDs for a table of size
  // bins keyed by sourcePerm: each UID written into both its candidate bins of one layer.
  std::vector<DoubleTensor> buildLayers(const std::vector<uint64_t>& sourcePerm, uint64_t size, int width) const;
  // xorWithPad XORs an encrypted 0/1 tensor of the PSI context with a pad of its original sizes.
  void xorWithPad(CTileTensor& tensor, const DoubleTensor& pad) const;
  // unmaskedColumnGroups returns source's bit table under encryption, in groups of
  // PSI_GROUP_BITS bit columns (the last one may be narrower).
  std::vector<CTileTensor> unmaskedColumnGroups(const CTileTensor& maskedHashTable, uint8_t source) const;
  // matchLayer returns, per bin, whether all bits of the layer and the unmasked table agree
  // ([T, 1]): XNOR per bit, then the product over the bits, group by group.
  CTileTensor matchLayer(const DoubleTensor& layer, const std::vector<CTileTensor>& groups) const;
  // tableShape returns the layout of a table of size bins on the PSI context.
  TTShape tableShape(uint64_t size) const;
  // compactionLevels returns the levels compaction takes: n + 1 for n samples, and one more when
  // inOrder is false (the indicators are reordered).
  int compactionLevels(bool inOrder) const;
  // uidOrder returns the sample indices in ascending UID order.
  std::vector<int> uidOrder() const;
  // reorderIndicators returns v ([n, 1], interleaved) with entry k taken from entry order[k]: one
  // plaintext mask and one rotation per group of entries that move alike.
  CTileTensor reorderIndicators(const CTileTensor& v, const std::vector<int>& order) const;
  // checkIndicatorVector refuses a tensor that is not an indicator vector over this party's
  // samples under the FL context.
  void checkIndicatorVector(const CTileTensor& v, const char* who) const;
  // checkMessage refuses a message that is not of the kind, source and target given or not of
  // this party's run, naming what it is and what was expected (a source of -1: rearranged answers
  // of any party).
  void checkMessage(const PsiMessage& message, PsiMessageKind kind, int source, int target, const char* who) const;
  // printing helpers, at this party's verbosity.
  bool printsAbove(Verbosity level) const { return verbosity > level; }
};

} // namespace orvane
