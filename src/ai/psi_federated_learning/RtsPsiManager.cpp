// The client party's construction, the placement of its UIDs and its masked hash table.
#include "ai/psi_federated_learning/RtsPsiManager.h"

#include "hebase/BitwiseEvaluator.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTShape.h"

#include <climits>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvane {

// Builds one party's side of an encrypted set intersection and the messages it sends first.
// Construction checks the arguments, then settles where the UIDs lie in a hash table; that
// placement is the state later calls read. insertToHash turns it into a bit table, XORs it with a
// pad derived from the shared secret and encrypts it, while getUidsMappingMessage hands out the
// bin of each sample. For incoming data, checkMessage guards the parties and the run, and
// xorWithOtp regenerates a pad to mask or unmask a ciphertext through xorWithPad.
RtsPsiManager::RtsPsiManager(const HeContext& psiHe, const HeContext& flHe, uint8_t siteId,
                             const std::vector<uint64_t>& uids, const DoubleTensor& data,
                             const std::vector<uint64_t>& clientsSecret, uint8_t uidBits, int tableSizeFactor)
    : psiHe(psiHe), flHe(flHe), siteId(siteId), psiEncoder(psiHe), uids(uids), data(data), clientsSecret(clientsSecret),
      uidBits(uidBits), tableSizeFactor(tableSizeFactor), psiOwner(psiHe.getSharedOwner()),
      flOwner(flHe.getSharedOwner())
{
  const TimerSection timer("RtsPsiManager::RtsPsiManager");
  // No UIDs come with data of no rows, of whatever shape: that refusal first.
  if (this->uids.empty())
    checkUidCount(0);
  // The extents are copied into a plain vector because checkDataShape is static and takes sizes
  // rather than a tensor, so a caller can run the same check before it builds one.
  std::vector<std::size_t> shape;
  for (int d = 0; d < this->data.order(); ++d)
    shape.push_back(static_cast<std::size_t>(this->data.getDimSize(d)));
  // The shape check must precede checkDataValues, which reads dimensions 0 and 1 and indexes the
  // data as a matrix.
  checkDataShape(shape, this->uids.size());
  checkDataValues(this->data);
  if (uidBits == 0 || uidBits > 64)
    throw std::invalid_argument("Invalid uid_bits: uid_bits is " + std::to_string(uidBits) +
                                ", where it must lie in [1, 64]; give the width of the UIDs in bits");
  // The party's own settings come before what they ask of the context.
  if (tableSizeFactor < 2 || tableSizeFactor > MAX_TABLE_SIZE_FACTOR)
    throw std::invalid_argument("RtsPsiManager: table_size_factor must lie in [2, " +
                                std::to_string(MAX_TABLE_SIZE_FACTOR) + "]: it is " + std::to_string(tableSizeFactor) +
                                "; give a number of bins per UID from 2 to " + std::to_string(MAX_TABLE_SIZE_FACTOR) +
                                " (the default is " + std::to_string(DEFAULT_TABLE_SIZE_FACTOR) + ")");
  // This has to be set before checkPsiDepth, which skips the level check when an evaluator exists.
  // Its presence also selects the ciphertext XOR in xorWithPad.
  if (psiHe.getTraits().getSupportsBitwiseOperations())
    bitwiseEvaluator = std::make_shared<BitwiseEvaluator>(psiHe);
  checkPsiDepth();
  // Deriving the tag also refuses a secret that is not two words, so the placement below starts
  // with a usable key.
  runTag = runTagOf(this->clientsSecret);
  // An empty list was refused at the top, so here the call can only fail on the upper limit,
  // before any table is sized.
  checkUidCount(this->uids.size());
  checkUids();
  // Placement relies on checkUids having refused zero, overly wide and repeated UIDs. The dummies
  // come last because the bins left empty are known only once every UID has its place.
  insertUids();
  fillEmptyBins();
}

RtsPsiManager::~RtsPsiManager() = default;

void RtsPsiManager::checkDataShape(const std::vector<std::size_t>& shape, std::size_t count)
{
  // The count is compared first, so a mismatch is reported as such even when the data also have no
  // columns or the wrong number of dimensions. An empty shape counts as 0 samples.
  if (shape.empty() || shape[0] != count)
    throw std::runtime_error("Number of UIDs doesn't match number of samples. " + std::to_string(count) + " UIDs for " +
                             std::to_string(shape.empty() ? 0 : shape[0]) +
                             " samples (the data's first dimension): give one UID per sample");
  // Starts at 1 because dimension 0 was matched against the UIDs above. A shape of [5] skips this
  // loop and is refused below with the one-column hint, while [5, 0, 3] stops here.
  for (std::size_t d = 1; d < shape.size(); ++d)
    if (shape[d] == 0)
      throw std::invalid_argument("RtsPsiManager: the data have no column: give every sample at least one feature");
  // Compaction moves rows of features: anything else would pass until the protocol's last step.
  if (shape.size() != 2) {
    std::string text;
    for (std::size_t extent : shape) {
      if (!text.empty())
        text += ',';
      text += std::to_string(extent);
    }
    throw std::invalid_argument(
        "RtsPsiManager: the data must be a matrix of one row per UID and one column per feature, not of shape [" +
        text + "]" + (shape.size() == 1 ? "; give a single feature as a matrix of one column" : ""));
  }
}

void RtsPsiManager::checkDataValues(const DoubleTensor& data)
{
  // A value that is not finite would make a whole column of the compacted data NaN, or fail the
  // encoding at the protocol's last step.
  const int rows = data.getDimSize(0);
  const int cols = data.getDimSize(1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      if (!std::isfinite(data.at(r, c)))
        throw std::invalid_argument("RtsPsiManager: the data hold " + nonFiniteToString(data.at(r, c)) + " at row " +
                                    std::to_string(r) + ", column " + std::to_string(c) +
                                    ": every value must be finite");
}

// The product over the bits is a tree of pairwise multiplications, hence the logarithm, rounded up
// for widths that are not powers of two. For 20-bit UIDs ceil(log2 20) is 5, which gives 8 levels;
// 1-bit UIDs take 3.
int RtsPsiManager::psiLevels(int uidBits) { return 3 + MathUtils::ceilLog2(static_cast<uint64_t>(uidBits)); }

void RtsPsiManager::checkPsiDepth() const
{
  // The bitwise form spends no levels; an automatically bootstrapping context regains them.
  if (bitwiseEvaluator || psiHe.getAutomaticBootstrapping())
    return;
  // Since needed is at most 9, a depth that fails the test below is at most 8, which keeps the
  // shift in the error text at 5 or less. With depth 6 and 32-bit UIDs, 8 levels are needed and
  // the text offers 2^3 = 8 bits.
  const int depth = psiHe.getTopChainIndex();
  const int needed = psiLevels(uidBits);
  if (depth >= needed)
    return;
  // The widest UIDs the context's depth serves: 2^(depth - 3) bits.
  const std::string serves = depth < 3 ? "no UID width fits a depth below 3"
                                       : "a depth of " + std::to_string(depth) + " serves UIDs of up to " +
                                             std::to_string(1 << (depth - 3)) + " bits";
  throw std::invalid_argument("RtsPsiManager: the PSI context has " + std::to_string(depth) +
                              " levels (its top chain index), and the answers over a table of " +
                              std::to_string(uidBits) + "-bit UIDs take 3 + ceil(log2 " + std::to_string(uidBits) +
                              ") = " + std::to_string(needed) +
                              ": create the PSI context with a multiplication depth of " + std::to_string(needed) +
                              " or more, or set uid_bits to the width of the UIDs (" + serves + ")");
}

void RtsPsiManager::checkUids() const
{
  // A limit of 0 stands for no limit: shifting a 64-bit value by 64 is undefined, and every
  // uint64_t fits 64 bits anyway. For 8 bits the limit is 256, so UID 255 passes and 256 is
  // refused.
  const uint64_t limit = uidBits == 64 ? 0 : uint64_t(1) << uidBits;
  std::unordered_set<uint64_t> seen;
  seen.reserve(uids.size());
  for (std::size_t i = 0; i < uids.size(); ++i) {
    const uint64_t uid = uids[i];
    // An empty bin of another party's layer is a row of zeros: UID 0 would match it.
    if (uid == 0)
      throw std::invalid_argument("RtsPsiManager: UID 0 is reserved for empty bins (uids[" + std::to_string(i) +
                                  "]): number the UIDs from 1");
    if (limit != 0 && uid >= limit)
      throw std::invalid_argument("RtsPsiManager: UID " + std::to_string(uid) + " does not fit into uid_bits (" +
                                  std::to_string(uidBits) + ") bits; raise uid_bits");
    // Two samples of one UID would both be listed by compaction, against one row of every other
    // party.
    if (!seen.insert(uid).second)
      throw std::invalid_argument("RtsPsiManager: UID " + std::to_string(uid) +
                                  " is given twice; every sample needs a UID of its own");
  }
}

void RtsPsiManager::checkUidCount(std::size_t count)
{
  // No UIDs would make an empty table; the largest table must fit a tile-tensor dimension.
  if (count == 0)
    throw std::invalid_argument("RtsPsiManager: at least one UID is needed");
  // Ties the two limits together at compile time. INT_MAX / 16 is 134217727, and 16 times that is
  // 2147483632, which still fits an int. The bound uses the largest factor whatever factor the
  // party chose, so the int casts of the table size hold.
  static_assert(PsiMessage::MAX_MAPPING_ENTRIES == INT_MAX / MAX_TABLE_SIZE_FACTOR,
                "a loaded mapping may hold as many entries as a party may have UIDs");
  if (count > static_cast<std::size_t>(PsiMessage::MAX_MAPPING_ENTRIES))
    throw std::invalid_argument("RtsPsiManager: too many UIDs");
}

TTShape RtsPsiManager::tableShape(uint64_t size) const
{
  // Bins are packed along the slots of a tile, while the bit dimension below has tile size 1, so
  // every bit column has tiles of its own and can be handled apart. With 8192 slots, 10000 bins of
  // 32 bits take 2 x 32 = 64 tiles.
  TTDim bins(static_cast<int>(size), psiHe.slotCount(), 1, false, false, false);
  bins.setInterleaved(true, 1);
  TTShape shape;
  shape.addDim(bins);
  shape.addDim(TTDim(uidBits, 1, 1, false, false, false));
  return shape;
}

void RtsPsiManager::insertToHash(PsiMessage& res)
{
  const TimerSection timer("RtsPsiManager::insertToHash");
  if (printsAbove(VERBOSITY_NONE))
    std::cout << "Running RtsPsiManager::insertToHash..." << std::endl << std::endl;

  // The bit table: every bin holds its UID or, when empty, its dummy.
  DoubleTensor table({static_cast<int>(tableSize), static_cast<int>(uidBits)});
  // Empty bins need no special case, since fillEmptyBins has left a nonzero dummy in binUids for
  // them.
  for (uint64_t b = 0; b < tableSize; ++b)
    uidToBin(table, static_cast<int64_t>(b), binUids[b]);
  if (printsAbove(VERBOSITY_REGULAR))
    table.debugPrint("UIDs after binning", VERBOSITY_LOW, std::cout);

  // The pad must have exactly the table's shape: generateOtp fills it in storage order, so a
  // receiver gets the same bit at the same place only by asking for the same sizes.
  DoubleTensor pad(table.getShape());
  generateOtp(pad, siteId, OTP_PURPOSE_TABLE);
  // The pad is secret: only its shape is printed.
  if (printsAbove(VERBOSITY_REGULAR))
    std::cout << "Generated OTP " << pad.getShapeAsString() << std::endl;

  // XOR of two bits: (x - p)^2.
  std::vector<double> vals = table.getFlattened(true);
  // Both tensors are flattened with the same flag, and init below takes it too, so entry i means
  // the same bin and bit throughout.
  const std::vector<double> padVals = pad.getFlattened(true);
  // For bits 1 and 1 this gives 0, for 0 and 1 it gives (-1)^2 = 1; doubles hold these values
  // exactly.
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] = (vals[i] - padVals[i]) * (vals[i] - padVals[i]);
  table.init(vals, true);
  if (printsAbove(VERBOSITY_REGULAR))
    table.debugPrint("UIDs after XORing with OTP", VERBOSITY_LOW, std::cout);

  auto out = std::make_shared<CTileTensor>(psiHe);
  psiEncoder.encodeEncrypt(*out, tableShape(tableSize), table, -1);
  if (printsAbove(VERBOSITY_LOW))
    out->debugPrint("Output CTileTensor", verbosity, std::cout);
  // The result is assigned only here, so a failure in encoding or encryption leaves the caller's
  // message as it was. The tensor is moved in last because the debug print above still needs it.
  res = PsiMessage(PSI_HASH_TABLE, siteId, PsiMessage::EVERY_OTHER_PARTY, runTag, std::move(out));
}

// Carries bin numbers in sample order, not the UIDs themselves.
PsiMessage RtsPsiManager::getUidsMappingMessage() const { return PsiMessage(psiHe, siteId, runTag, uidsMapping); }

void RtsPsiManager::checkMessage(const PsiMessage& message, PsiMessageKind kind, int source, int target,
                                 const char* who) const
{
  if (message.getKind() != kind || message.getSourceSiteId() != source || message.getTargetSiteId() != target) {
    // A source of -1: answers of any party would do.
    const std::string expected = source >= 0 ? PsiMessage::describe(kind, source, target)
                                             : "rearranged answers for party " + std::to_string(target);
    throw std::invalid_argument(std::string(who) + ": the message is " + message.describe() + ", not " + expected);
  }
  // Kind and parties already match at this point, so describe() names the very message that was
  // expected and only the secret can differ.
  if (message.getRunTag() != runTag)
    throw std::invalid_argument(
        std::string(who) + ": " + message.describe() +
        (kind == PSI_HASH_TABLE ? " belongs to another run: it was made" : " belong to another run: they were made") +
        " with another clients' secret than this party's");
}

// XOR undoes itself, so one routine serves both directions: with the pad of the table's owner it
// unmasks a received table, and with this party's indicator pad it masks the answers.
void RtsPsiManager::xorWithOtp(CTileTensor& tensor, uint8_t site, uint64_t purpose,
                               std::optional<uint8_t> targetSiteId) const
{
  // Compares the objects' addresses, so a tensor of a second context object is refused even if
  // both were set up alike.
  if (&tensor.getHeContext() != &psiHe)
    throw std::invalid_argument("operand belongs to another context: make both with the same HeContext object (encrypt "
                                "or encode the one with the context of the other)");
  tensor.validatePacked();
  if (printsAbove(VERBOSITY_REGULAR))
    tensor.debugPrint(": xorWithOtp - source CTileTensor", VERBOSITY_REGULAR, std::cout);
  // Original sizes, without the padding of the tiles, reproduce the shape the pad had when the
  // bits were first masked.
  DoubleTensor pad(tensor.getShape().getOriginalSizes());
  generateOtp(pad, site, purpose, targetSiteId);
  if (printsAbove(VERBOSITY_REGULAR))
    std::cout << "Generated OTP " << pad.getShapeAsString() << std::endl;
  xorWithPad(tensor, pad);
}

// Expects tensor to hold bits and pad to hold 0.0 or 1.0; the arithmetic form gives the XOR for
// such values only.
void RtsPsiManager::xorWithPad(CTileTensor& tensor, const DoubleTensor& pad) const
{
  // Works on a copy, so clearing the unknown marks for the freshly encoded pad leaves the tensor's
  // own shape alone.
  TTShape shape = tensor.getShape();
  shape.clearUnknowns();
  PTileTensor plain(psiHe);
  // Encoding at the tensor's current chain index lets the two be combined without first bringing
  // them to one level.
  psiEncoder.encode(plain, shape, pad, tensor.getChainIndex());
  // The evaluator combines two ciphertexts, so the pad is encrypted first. This path returns early
  // and spends no level.
  if (bitwiseEvaluator) {
    CTileTensor encrypted(psiHe);
    psiEncoder.encrypt(encrypted, plain);
    tensor.applyBitwiseMethod(encrypted, *bitwiseEvaluator, &BitwiseEvaluator::bitwiseXor, ADDITIVE_ACTION_TYPE);
    return;
  }
  // The difference is -1, 0 or 1, and squaring drops the sign: x = 1, p = 0 gives 1, and x = 0, p
  // = 0 gives 0. The square costs the one level that psiLevels counts for each masking step.
  tensor.subPlain(plain);
  tensor.square();
}

} // namespace orvane
