#pragma once

#include "ai/profile/HeProfile.h"
#include "ai/profile/HeRunRequirements.h"
#include "ai/profile/ModelMode.h"
#include "ai/profile/RunMemory.h"
#include "hebase/HeConfigRequirement.h"
#include "math/tile/TTShape.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class CTileTensor;
class EmptyContext;
class EncryptedData;
class HeContext;
class HeModel;
struct ModelTileCounts;
class ModelIoEncoder;
class PlainModel;
class RunStats;

/// HeProfileOptimizer chooses the HE profile of a plain model under the user's run requirements.
/// For every mode the model offers it proposes tile layouts, judges each by simulating the whole
/// encrypted run (encrypt the model, encrypt random inputs, predict or fit, decrypt) on a fresh
/// EmptyContext that only counts, prices the counts with the context type's per-operation
/// estimates (getEstimatedMeasures: for "SEAL_CKKS" the measured resources/optimizer/seal.json),
/// and keeps the profile that is cheapest per sample within the limits. When nothing fits, the
/// result is empty and the collected reasons say why.
///
/// Each layout is simulated twice: with bootstrapping (only for a context type whose traits
/// support CKKS bootstrapping and that reports a feasible bootstrappable depth, slot bounds and
/// costs; "SEAL_CKKS" does not, so its bootstrappable variant is always refused with its reason,
/// and AES-input and transformer profiles, which need bootstrapping, never use it) and without.
///
/// Threads: the search of one mode runs with one OpenMP thread unless the run requirements ask for
/// a parallel search; candidate layouts are then simulated in parallel, each simulation on one
/// thread of its own. Every change of the thread count is undone on return, also when the search
/// throws. Ties between equally good layouts are broken by the layouts' generation order, so a
/// parallel search returns what a serial one returns. A model whose initialisation fails on a
/// layout (or in a mode) refuses that candidate: the reason is stored and the search goes on. Any
/// other error inside a simulation than the context's abort (a model bug, a refused finalisation)
/// ends the search and reaches the caller. A measure left unpriced never meets a limit: a profile
/// whose limited measure could not be priced is refused with that reason.
///
/// Built on the stack for one compilation (HeModel::compile) and never copied; the plain model
/// must outlive it. Every operation but the constructor is const; the search state (visited
/// layouts, reasons, best profile, counter) is mutable and guarded for the parallel loop.
class HeProfileOptimizer
{
public:
  /// The tile dimensions that are neither degenerate nor the inputs' batch dimension.
  struct UnrestrictedDimsLocations
  {
    /// Smallest index of an unrestricted dimension.
    int firstDim;
    /// Largest index of an unrestricted dimension.
    int lastDim;
    /// Number of unrestricted dimensions above the inputs' batch dimension.
    int numDimsAfterBatchDim;

    UnrestrictedDimsLocations(int firstDim, int lastDim, int numDimsAfterBatchDim)
        : firstDim(firstDim), lastDim(lastDim), numDimsAfterBatchDim(numDimsAfterBatchDim)
    {}
  };

  /// The reason text's details and the multiplication depth of its example (-1: none).
  using ReasonEntry = std::pair<std::string, int>;

  /// Prepares a search for the plain model under the run requirements: derives the batch size
  /// the model fixes, validates the requirements, takes the single context option and its cost
  /// estimates, and checks an explicit configuration requirement.
  /// @throws std::runtime_error the plain model's not-initialised error; std::invalid_argument
  ///         from HeRunRequirements::validate (e.g. two context options); assert_error
  ///         "heRunReq.getHeContextOptions().size() == 1" or "he->getActualConfigRequirement(
  ///         *heRunReq.explicitHeConfReq) == *heRunReq.explicitHeConfReq"; the errors of
  ///         validateExplicitHeConfReqPublicFunctions; the context's getEstimatedMeasures errors;
  ///         std::invalid_argument "The HE context option <name> cannot be compiled for (<cause>):
  ///         compile with the context option "SEAL_CKKS" ..." for a context type without slot
  ///         bounds (the mockup).
  HeProfileOptimizer(const PlainModel& plain, const HeRunRequirements& heRunReq);
  ~HeProfileOptimizer();
  HeProfileOptimizer(const HeProfileOptimizer&) = delete;
  HeProfileOptimizer& operator=(const HeProfileOptimizer&) = delete;

  // ---------------------------------------------------------------- the driver

  /// Searches every mode of the model and returns the best profile that meets the limits, with
  /// the run requirements' circuit settings; otherwise prints why to out and returns empty (also
  /// when the search itself runs out of memory: "Couldn't search the HE profiles: this process ran
  /// out of memory while compile simulated the run ...").
  /// @param verbose Print the search's progress and the recommended profile.
  /// @throws std::runtime_error for a mode of degenerate tile dimensions only; whatever a
  ///         simulation throws other than the context's abort.
  std::optional<HeProfile> getOptimizedProfile(bool verbose, std::ostream& out) const;
  /// Has getOptimizedProfile price what compile's search leaves mapped in this process (RunMemory's
  /// searchLeftMapped): the growth of what the process maps from mappedBytes, what it mapped when
  /// compile read the room (MemoryUtils::getMappedBytes), to the end of the search, rounded up to
  /// SEARCH_LEFT_STEP, of which the growth of what it holds free for reuse from reusableBytes
  /// (MemoryUtils::getReusableMappedBytes, read with mappedBytes) is taken again by the run; -1, as
  /// before it is set, prices none. Where the profile found no longer fits with it, the search runs
  /// again with it priced for every candidate, which finds one that fits or refuses with its
  /// reasons. The room compile reads before the search counts none of it.
  void setMappedAtRoomReading(int64_t mappedBytes, int64_t reusableBytes)
  {
    mappedAtRoomReading = mappedBytes;
    reusableAtRoomReading = reusableBytes;
  }
  /// The step what the search left mapped is rounded up to: two searches of one model in two
  /// processes leave a few KiB more or less, and the estimate stays the same.
  static constexpr int64_t SEARCH_LEFT_STEP = int64_t{1} << 18;
  /// Prints compile's refusal when this process ran out of memory while compiling: "Couldn't
  /// search the HE profiles: this process ran out of memory ...", naming what it may use (heRunReq's
  /// usable address space, else its usable memory) and the fix.
  static void printOutOfMemory(const HeRunRequirements& heRunReq, std::ostream& out);
  /// For a refused fixed number of slots: the multiplication depth of the profile compile finds
  /// with the slots left to the search, so that the refusal names the slot counts that hold the
  /// model (the best profile, within the limits or not; when it finds none, the least depth its
  /// refused candidates consumed); empty when no candidate consumed a known depth or the search
  /// refuses the other settings.
  std::optional<int> getModelDepthWithFreeSlots() const;

  /// Searches the layouts of one mode and returns its best profile (possibly above the limits),
  /// or empty with a stored reason.
  /// @throws as getOptimizedProfile; the OpenMP thread count is restored first.
  std::optional<HeProfile> searchProfilesForMode(const ModelMode& modelMode, bool verbose, std::ostream& out) const;

  // ---------------------------------------------------------------- layouts

  /// Returns the slot counts to try, ascending: the fixed one, or the supported powers of two from
  /// getMinSupportedNumSlots, skipping those below a fixed batch tile size.
  std::vector<int> getNumSlotsOptions(const ModelMode& modelMode) const;
  /// Returns the batch tile size fixed by the model or by the requirements' batch size.
  /// @throws assert_error "modelMode.hasNonDegenerateInputsBatchDim()", "!noFixedTileBatchSize".
  int getBatchTileSize(const ModelMode& modelMode) const;
  /// Returns the context's smallest slot count, raised to the mode's minimum (a power of two).
  int getMinSupportedNumSlots(const ModelMode& modelMode) const;
  /// Returns the context's largest slot count.
  int getMaxSupportedNumSlots() const;
  /// Returns the product of the sizes times the batch tile size (-1 counts as 1).
  static int getNumSlotsInTile(const std::vector<int>& sizes, int batchTileSize);
  /// Returns the layout of the mode: degenerate dimensions 1, the batch dimension the batch tile
  /// size (unless -1), the other dimensions the sizes in order.
  /// @throws assert_error for a number of sizes that does not fit the mode.
  static TTShape buildShape(const ModelMode& modelMode, const std::vector<int>& unrestrictedDimSizes, int batchSize);
  /// Spreads numSlotsToPopulate slots over the last numDimsToPopulate of numDims sizes by
  /// doubling in turn; (3, 3, 16) gives 2, 2, 4.
  /// @throws assert_error "numDims >= 1", "numDims >= numDimsToPopulate", "numDimsToPopulate >= 1",
  ///         "numSlotsToPopulate >= 1".
  static std::vector<int> getDimsSizes(int numDims, int numDimsToPopulate, int numSlotsToPopulate);
  /// Returns every split of numSlots into numDims power-of-two sizes, the last size growing in the
  /// outer loop: (2, 4) gives (4, 1), (2, 2), (1, 4).
  std::vector<std::vector<int>> getDimSizesOptionsRecursive(int numDims, int numSlots) const;
  /// Returns every layout of the mode with numSlots slots.
  /// @throws assert_error "numUnrestrictedDims >= 1", "numSlotsToPopulate >= 1".
  std::vector<TTShape> getAllLayouts(const ModelMode& modelMode, int numSlots) const;
  /// @throws assert_error "modelMode.hasInputsBatchDim()".
  static UnrestrictedDimsLocations getUnrestrictedDimsLocations(const ModelMode& modelMode);
  /// Returns the layout's tile sizes of the unrestricted dimensions.
  /// @throws std::invalid_argument (reported) for a dimension the layout lacks.
  static std::vector<int> getUnrestrictedDimSizes(const ModelMode& modelMode, const TTShape& layout);
  /// Returns the balanced start layout (slots spread over every unrestricted dimension) or the
  /// unbalanced one (slots in the last one, or behind the batch dimension, or in the one next to it
  /// alone when the batch dimension comes first); empty when the unbalanced one does not exist.
  /// @throws assert_error "numUnrestrictedDims >= 1", "numSlotsToPopulate >= 1".
  std::optional<TTShape> getStartState(const ModelMode& modelMode, int numSlots, bool balanced) const;
  /// Returns the best balanced start layout's profile, else (unless an earlier mode already meets
  /// the limits) the best unbalanced one's.
  std::optional<HeProfile> getStartProfile(const ModelMode& modelMode) const;
  /// Returns the layouts one move away: a factor moved between two dimensions, the slot count
  /// doubled or halved (without fixed slots), and factors moved from or to the batch dimension
  /// when its tile size is searched.
  std::vector<TTShape> getNeighbourStates(const ModelMode& modelMode, const TTShape& layout) const;

  /// The transformer search: one layout (the fixed one; with the flag transformerUseSplitDims on
  /// the layout of the plain neural network's attention heads, getTransformerSplitDimsLayout;
  /// with it off 64 x 64 x 8), bootstrappable only, on one thread. Verbose, it prints "Found <h>
  /// attention heads" after counting them.
  /// @throws std::bad_cast with the flag on and no fixed layout, when the plain model is not a
  ///         plain neural network; the head count's and getTransformerSplitDimsLayout's errors.
  std::optional<HeProfile> runTransformerSearch(const ModelMode& modelMode, bool verbose, std::ostream& out) const;
  /// Returns the transformer layout for numHeads attention heads in 32768 slots: rt x rt x
  /// numHeads, rt the square root of 32768 / numHeads rounded to the nearest integer.
  /// @throws assert_error "slots % heads == 0" (12 heads), "rt * rt * heads == slots" (4 heads).
  static TTShape getTransformerSplitDimsLayout(int numHeads);
  /// The search of a mode with one free dimension: one layout per slot count.
  std::optional<HeProfile> run1DModeSearch(const ModelMode& modelMode, bool verbose, std::ostream& out) const;
  /// Every layout of every slot count.
  std::optional<HeProfile> runExhaustiveSearch(const ModelMode& modelMode, bool verbose, std::ostream& out) const;
  /// Hill climbing from the start profile over neighbour layouts until no neighbour is better: first
  /// by the optimisation target alone; when that ends above the limits, again by isBetter, and the
  /// best profile of both climbs. A climb that must stay within the limits stops short of a faster
  /// and cheaper layout that lies past one above them.
  std::optional<HeProfile> runLocalSearch(const ModelMode& modelMode, bool verbose, std::ostream& out) const;
  /// One climb of runLocalSearch; best gets the best profile it passed (isBetter with the limits).
  std::optional<HeProfile> climb(const ModelMode& modelMode, bool verbose, std::ostream& out,
                                 std::optional<HeProfile>& best) const;

  // ---------------------------------------------------------------- evaluation

  /// A layout of the current mode: whether the current climb (or list) has taken it, and, once
  /// simulated, its profiles with and without bootstrapping, between which each climb chooses by
  /// its own ranking (the second climb of runLocalSearch simulates no layout again).
  struct VisitedLayout
  {
    bool taken = false;
    bool simulated = false;
    std::optional<HeProfile> withBootstrapping;
    std::optional<HeProfile> without;
  };
  /// Evaluates the layouts not yet taken in this mode (since runLocalSearch's second climb began),
  /// in parallel, and returns the best; on equal profiles the earlier layout of the list. A layout
  /// simulated before is not simulated again.
  /// @throws the first error of an evaluation (the rest are skipped), after the loop.
  std::optional<HeProfile> evaluateLayouts(const std::vector<TTShape>& layouts, const ModelMode& modelMode) const;
  /// Evaluates one layout with and without bootstrapping on one thread; returns the better.
  std::optional<HeProfile> evaluateLayout(const TTShape& layout, const ModelMode& modelMode) const;
  /// Simulates one layout with and without bootstrapping on one thread into visited's profiles.
  void simulateLayout(const TTShape& layout, const ModelMode& modelMode, VisitedLayout& visited) const;
  /// Builds the requirement and the profile of the layout, simulates, and returns the finalised
  /// profile; empty (mostly with a stored reason) when the layout cannot work, among others when
  /// the model's initialisation fails on it ("Initializing the HE model in mode <m> failed: <cause>").
  /// @throws assert_error "!bootstrappable" for an abort in a bootstrappable run; every simulation
  ///         error other than the abort.
  std::optional<HeProfile> evaluateLayoutHelper(const TTShape& layout, const ModelMode& modelMode,
                                                bool bootstrappable) const;
  /// Runs the whole simulated run on the empty context and prices it into the profile.
  /// @return whether the profile is usable.
  /// @throws std::runtime_error "... This is a bug in the HE model." (validateMaxChainIndex);
  ///         assert_error for an inconsistent run; the model's and encoder's errors.
  bool runSimulation(const std::shared_ptr<EmptyContext>& emptyHe, HeProfile& profile,
                     const ModelMode& modelMode) const;
  /// Returns whether the requirement works at depth (with an explicit requirement: its depth is at
  /// least depth).
  bool isConfigRequirementFeasibleWithDepth(const HeConfigRequirement& heConfReq, int depth) const;
  /// Raises the requirement's fractional part precision to the least value above it that works at
  /// depth 0 (at most MAX_RAISED_FRACTIONAL_BITS), for a run that takes the most fractional bits
  /// anyway. Returns false, leaving it unchanged, when none does.
  bool raiseToUsableFractionalPrecision(HeConfigRequirement& heConfReq) const;
  /// The most fractional bits raiseToUsableFractionalPrecision tries: no context's prime is larger.
  static constexpr int MAX_RAISED_FRACTIONAL_BITS = 64;
  /// Checks the profile's total consumed depth; stores the too-deep reason when it fails, with the
  /// levels of heModel's layers (initialised on the simulated context).
  /// @throws assert_error "!profile.heConfReq.bootstrappable".
  bool isModelDepthFeasible(const HeProfile& profile, const HeModel& heModel) const;
  /// When no ring of the context holds the consumed depth at heConfReq's precisions and security
  /// level: ". No ring of ... holds the N levels ...: call ..." naming the change of the run
  /// requirements at which the largest ring holds it; "" otherwise.
  std::string depthHoldingChangeText(const HeConfigRequirement& heConfReq, int consumed) const;
  /// Stores the reason of a model too deep for a non-bootstrappable run; abortedAt, for a run the
  /// simulation stopped before its end, is the least depth it used (-1 for a run measured to its end);
  /// heModel, where it was initialised, names the layers that fit (HeModel::getLayerDepthAdvice).
  void storeTooDeepModelReason(const HeProfile& profile, int abortedAt = -1, const HeModel* heModel = nullptr) const;
  /// @throws std::runtime_error "The maximal chain index used by the HE model is <m> while the base
  ///         chain index is <b>. This is a bug in the HE model." when they differ.
  static void validateMaxChainIndex(int maxChainIndex, int baseChainIndex);

  // ---------------------------------------------------------------- client inputs

  /// Fills inputs as the server-side decryption of AES-encrypted inputs would: one placeholder
  /// block decrypted in CTR mode on the empty context under a placeholder key of the required size
  /// (placed at the add-round-key chain index when the key travels compressed), its statistics
  /// charged once per block batch the model's inputs need (aesDecryptStats holds that many
  /// pointers to them), its number tiles copied into that many batches and packed as the model's
  /// data packing says (aesPackStats). Both steps fold their smallest chain index.
  /// @throws the guarded getters' errors of the run requirements; assert_error "res.size() == 1";
  ///         the errors of AesKey, AesConverter and AesTtPacker.
  void prepareAesInputs(const std::shared_ptr<EmptyContext>& emptyHe, const ModelIoEncoder& ioEncoder,
                        std::optional<int> numElements, EncryptedData& inputs,
                        std::vector<std::shared_ptr<const RunStats>>& aesDecryptStats,
                        std::shared_ptr<const RunStats>& aesPackStats, int& minChainIndex) const;
  /// Encrypts random inputs by generic packing and re-packs them into the model's layout,
  /// counting both steps; records the level the re-packing consumed in a non-bootstrappable run.
  /// @throws assert_error "metadata.getBatchDim().has_value()"; the encoders' errors.
  void prepareGenericPackingInputs(const std::shared_ptr<EmptyContext>& emptyHe, const ModelIoEncoder& ioEncoder,
                                   std::optional<int> numElements, EncryptedData& inputs,
                                   std::vector<std::shared_ptr<const CTileTensor>>& packedInputs,
                                   std::shared_ptr<const RunStats>& encryptStats,
                                   std::shared_ptr<const RunStats>& adjustStats, const ModelMode& modelMode,
                                   HeProfile& profile, int& minChainIndex) const;

  // ---------------------------------------------------------------- measures and limits
  // ThreadsThatFit: the most threads, fewer than the run's, with which a search of the same model
  // finds a profile within the limits (0 when not even one thread does), and the estimate of the
  // profile that search found (of the search with one thread when none fits; -1 when none found).
  struct ThreadsThatFit
  {
    int threads = 0;
    int64_t estimate = -1;
  };
  // getThreadsThatFit searches again with fewer threads, each with the room the others' stacks and
  // arenas leave free, for the most threads that fit; estimates of the run address space
  // (addressSpace) or of the run memory.
  ThreadsThatFit getThreadsThatFit(bool addressSpace) const;
  // searchWithThreads runs the same search for a run of the given threads, in the room it would have
  // (with moreRoom bytes more under the address-space or data limit), and sets fits when the profile
  // found is within the limits.
  std::optional<HeProfile> searchWithThreads(int threads, bool& fits, int64_t moreRoom = 0) const;
  // LimitThatFits: the least growth of the address-space or data limit, in MiB, with which a search
  // of the run's threads finds a profile within the limits, and that profile's estimate of the run
  // address space (bytes); empty when no growth up to 64 GiB does.
  struct LimitThatFits
  {
    int64_t moreMebibytes = 0;
    int64_t estimate = -1;
  };
  std::optional<LimitThatFits> getLimitThatFits() const;
  // printSearchOutOfMemory is compile's refusal when its search ran out of memory: what this process
  // may use, what it maps, what the OpenMP threads' stacks and arenas take and what the run needs,
  // then the fixes that were checked: the most threads that fit, a limit that fits.
  void printSearchOutOfMemory(std::ostream& out) const;
  // printThreadsLeaveNoRoom says, when the OpenMP threads' own stacks and arenas are what leaves
  // the profile's run no room under the address-space or data limit, the most threads that fit;
  // returns whether it said so.
  bool printThreadsLeaveNoRoom(const HeProfile& profile, int threadsThatFit, std::ostream& out) const;

  /// Prices the statistics of a simulation into the profile's measures (absent statistics leave
  /// their measure at -1), and the model as the encoder made it (encodedTiles; the model as it is
  /// now where they are absent, a lazy one). When a step's CPU time cannot be priced (a run deeper
  /// than the estimates reach), the memory and latency measures stay -1 too: validateMeasures turns
  /// such a profile down.
  /// @throws std::runtime_error from RunStats for an operation the estimates lack entirely or an
  ///         offset above a counted chain index; std::out_of_range for a missing object size.
  void populateMeasures(HeProfile& profile, int numSlots, int chainIndexOffset, const std::shared_ptr<HeModel>& heModel,
                        const std::optional<ModelTileCounts>& encodedTiles, const EncryptedData& inputs,
                        const std::vector<std::shared_ptr<const CTileTensor>>& packedInputs,
                        const EncryptedData& outputs, const std::shared_ptr<const RunStats>& initModelStats,
                        const std::shared_ptr<const RunStats>& encryptInputStats,
                        const std::shared_ptr<const RunStats>& predictOrFitStats,
                        const std::shared_ptr<const RunStats>& decryptModelStats,
                        const std::shared_ptr<const RunStats>& decryptOutputStats,
                        const std::vector<std::shared_ptr<const RunStats>>& aesDecryptStats,
                        const std::shared_ptr<const RunStats>& aesPackStats,
                        const std::shared_ptr<const RunStats>& adjustInputStats) const;
  /// Returns whether every measure the run needs was priced; otherwise stores the reason of a
  /// depth beyond the context's cost estimates.
  bool validateMeasures(const HeProfile& profile) const;
  /// Returns the largest ratio of a measure to its limit (about 0 when no limit is set).
  double getMaxMeasuredToRequiredRatio(const HeProfile& profile) const;
  /// Returns whether the ratio is at most 1.
  bool doesProfileSatisfiesLimitations(const HeProfile& profile) const;
  /// Prints one line per limit the profile exceeds, "The estimated <measure>, <value>, exceeds its
  /// limit of <limit>." (memory in MiB, MemoryUtils::formatMebibytes; times in seconds, six
  /// significant digits; for the run memory also what this process may use and the limit that
  /// says so); for the run or inference memory its parts (RunMemory::describeParts); then, for the
  /// run, inference or model memory, the changes that lower that estimate for this model
  /// (getMemoryAdvice), and when each of them was priced and none brings the profile within the
  /// limits, a line that says so.
  void printExceededLimits(const HeProfile& profile, std::ostream& out) const;
  /// Returns the changes that lower the profile's estimate of the model memory (modelMemory) or of
  /// the run memory: the plain model's own advice (getModelMemoryAdvice), then each candidate of
  /// RunMemory::getCandidateAdvice after which a search of the same model finds a profile of a
  /// lower estimate (its estimate, and ", within the limits" or ", still above the limits"), and, for the run
  /// memory, the most threads that fit (or one thread when its estimate is lower); empty when none
  /// lowers it.
  /// With addressSpace, of the run address space instead of the run memory.
  /// fewerThreads, when given, names the most threads that fit (getThreadsThatFit).
  std::vector<std::string> getMemoryAdvice(const HeProfile& profile, bool modelMemory, bool addressSpace = false,
                                           const std::optional<ThreadsThatFit>& fewerThreads = std::nullopt) const;
  /// Returns whether a is strictly better than b: present against empty, within the limits against
  /// above them, then the smaller optimisation target (within the limits, or above them by the same
  /// ratio) or the smaller ratio.
  bool isBetter(const std::optional<HeProfile>& a, const std::optional<HeProfile>& b) const;
  /// isBetter, or with byTargetOnly every present profile counted within the limits.
  bool isBetter(const std::optional<HeProfile>& a, const std::optional<HeProfile>& b, bool byTargetOnly) const;
  /// Turns a simulated profile into the configuration the user gets: the depth and base chain
  /// index the model needs, the rotation keys it uses, the best precision, the requirement as the
  /// context realises it and the context memory (-1 when the estimates lack its sizes). Empty,
  /// with the reason stored, when a limit of the run requirements bounds a measure left unpriced.
  /// @throws std::runtime_error "Requested config requirement has security level ..."; assert_error
  ///         for a requirement the context would not realise.
  std::optional<HeProfile> finalizeProfile(HeProfile& profile) const;
  /// Sets the run memory, address space and context part of the profile's measures as RunMemory
  /// prices them.
  void priceRunMemory(HeProfile& profile) const;
  /// Returns the reason why a limit of the run requirements cannot be checked on the profile: a
  /// measure that the limit bounds and the run has was not priced (-1, e.g. the context memory of
  /// a requirement deeper than the estimates cover); empty when every limit can be checked.
  std::optional<std::string> getUnpricedLimitReason(const HeProfile& profile) const;
  /// Returns the bytes of the context and its rotation and conjugation keys for the profile's
  /// requirement.
  /// @throws std::out_of_range for a size the estimates lack.
  int64_t getContextMemory(const HeProfile& profile) const;
  /// Returns the bytes the whole run of the finalised profile holds at once (ModelMeasures::
  /// runMemory), as RunMemory prices it.
  int64_t getRunMemory(const HeProfile& profile) const { return runMemory->getRunMemory(profile); }
  /// Returns the threads the run is expected to use: the OpenMP thread count when the optimiser
  /// was built.
  int getRunThreads() const { return runMemory->getRunThreads(); }
  /// Returns count ciphertext tiles' bytes at the chain index.
  int64_t getCTilesMemory(int count, int chainIndex, int numSlots) const;
  /// Returns count plaintext tiles' bytes in memory at the chain index (RunStats::getObjectMemory).
  int64_t getPTilesMemory(int count, int chainIndex, int numSlots) const;

  // ---------------------------------------------------------------- construction checks, reasons, steps

  /// Checks the public functions of the explicit requirement.
  /// @throws assert_error "heRunReq.explicitHeConfReq.has_value()"; std::runtime_error "Explicit HE
  ///         config requirement in HE run requirements must contain encrypt key" (relinearize
  ///         key, conjugate key).
  void validateExplicitHeConfReqPublicFunctions() const;
  /// Refuses a single context option whose type gives no slot bounds to search (the mockup).
  /// @throws std::invalid_argument "The HE context option <name> cannot be compiled for (<cause>):
  ///         ...", naming the option that can.
  void validateSearchableContextOption() const;
  /// Records why layouts fail: each reason keeps its least deep example (the first without depth).
  void storeReason(const std::string& reason, const std::optional<TTShape>& layout,
                   const std::optional<HeConfigRequirement>& heConfReq, std::optional<int> depth) const;
  /// Returns what the search found to be the cause when no ring holds the model's depth: "The
  /// model uses <n> multiplication levels, while the deepest ring searched <ring> holds <m>...",
  /// with the fix; an empty text when no such shortfall was seen.
  std::string describeDepthShortfall() const;

  /// Prints the reasons in byte order of their texts, each with its example.
  void printReasons(std::ostream& out) const;
  /// Starts counting a simulation step into fresh statistics.
  static void startSimulationStep(const std::shared_ptr<EmptyContext>& emptyHe);
  /// Stops counting; folds the step's smallest and largest chain index into the given ones (a step
  /// that set no chain index leaves them as they are).
  static void stopSimulationStep(const std::shared_ptr<EmptyContext>& emptyHe, int& minChainIndex, int& maxChainIndex);
  /// Stops counting; folds the step's smallest chain index only.
  static void stopSimulationStep(const std::shared_ptr<EmptyContext>& emptyHe, int& minChainIndex);

  // ---------------------------------------------------------------- search state (read only)

  /// Returns the number of simulations that ran to their end in the current mode.
  int getNumEvaluatedProfiles() const { return numEvaluatedProfiles.load(); }
  /// Returns the layouts simulated in parallel so far, each on one of the run's threads.
  int64_t getLayoutsSimulated() const { return layoutsSimulated.load(); }
  /// Returns the reasons collected so far: text to (details, depth).
  const std::map<std::string, ReasonEntry>& getReasons() const { return reasons; }

private:
  const PlainModel& plain;
  std::shared_ptr<const HeContext> he;
  HeRunRequirements heRunReq;
  std::map<std::string, long long> estimatedMeasures;
  std::optional<int> modelFixedBatchSize;
  bool noFixedTileBatchSize = false;
  mutable std::atomic<int32_t> numEvaluatedProfiles{0};
  // The layouts simulated in parallel (evaluateLayouts), each on one of the run's threads, whose
  // allocator arena keeps the pages the simulation touched.
  mutable std::atomic<int64_t> layoutsSimulated{0};
  // The offset between the simulation's chain indexes and the run's that the last layout simulated
  // without bootstrapping found (its lowest chain index), -1 before the first; the next simulation
  // starts from it.
  mutable std::atomic<int> lastEngineChainIndexOffset{-1};
  mutable std::map<std::string, VisitedLayout> visitedLayouts;
  mutable std::map<std::string, ReasonEntry> reasons;
  // The depth shortfall of the search's rings without bootstrapping: the fewest levels a layout
  // of the model uses, the most that a ring searched holds, and that ring (requirementText).
  struct DepthShortfall
  {
    int needed = -1;
    // atLeast: needed is the least depth of a run the simulation stopped, not the depth it used.
    bool atLeast = false;
    int held = -1;
    std::string ring;
    // The model's own setting that fits the ring (PlainModel::getModelDepthAdvice), if it has one,
    // from the profile of the fewest levels on that ring (adviceNeeded): the advice then agrees
    // with the levels the summary names, and names the most the model can keep.
    std::string modelAdvice;
    // The levels of the model's layers on that profile and those that fit the ring
    // (HeModel::getLayerDepthAdvice), if the model says.
    std::string layerAdvice;
    int adviceNeeded = -1;
    // Where the user fixed the slot count (set_fixed_num_slots): the fewest slots whose ring holds
    // the levels of a layout searched (-1: none does), the depth it holds, and the integer precision
    // it holds them at where the model's values need more than the one asked (-1: that one).
    int moreSlots = -1;
    int moreSlotsDepth = -1;
    int moreSlotsIntegerBits = -1;
  };
  mutable std::optional<DepthShortfall> depthShortfall;
  // The profile of the most slots (then the first layout text) that the plain model refused
  // (PlainModel::getProfileRefusal), whose summary ends the opening of a failed search.
  mutable std::optional<HeProfile> modelRefused;
  mutable std::optional<HeProfile> bestProfile;
  int32_t longRunWarningThreshold = 60000000;
  std::unique_ptr<RunMemory> runMemory;
  int64_t mappedAtRoomReading = -1;
  int64_t reusableAtRoomReading = -1;
  // searchAndPrice runs the search of every mode into bestProfile and prices its run memory, with
  // what the search left mapped where mappedAtRoomReading is known. False, with the refusal printed,
  // when the search ran out of memory.
  bool searchAndPrice(bool verbose, std::ostream& out) const;
  // adviseMemory: whether a refusal searches again for the memory advice that works, or for the
  // depth of a model whose fixed slot count is refused (off in those searches themselves).
  bool adviseMemory = true;
  // climbByTarget: whether isBetter, during the first climb of runLocalSearch, ranks by the
  // optimisation target alone (set outside the parallel loops).
  mutable bool climbByTarget = false;

  // refuseMode stores a per-mode refusal ("Model defines mode <name>" + rest) without example.
  std::optional<HeProfile> refuseMode(const ModelMode& modelMode, const std::string& rest) const;
  // printSearchSummary is the verbose summary of one mode's search.
  void printSearchSummary(const ModelMode& modelMode, const std::optional<HeProfile>& res, std::ostream& out) const;
  // MeasuredTerm is one measure that a limit sums, and whether the run prices it (a measure that
  // does not apply to the run stays -1 and counts as 0).
  struct MeasuredTerm
  {
    const char* name;
    int64_t value;
    bool priced;
  };
  // MeasuredLimit is a limit of the run requirements, the measure it bounds (bytes for memory,
  // microseconds for CPU time) and that measure's terms, each of which must be priced for the
  // limit to be checked.
  struct MeasuredLimit
  {
    const char* name;
    int64_t measure;
    int64_t limit;
    bool memory;
    std::vector<MeasuredTerm> terms;
  };
  // getMeasuredLimits returns the fourteen limits of the run requirements and the bounds on the run
  // memory and the run address space (what the process may keep resident and may map) with the
  // profile's measures.
  std::vector<MeasuredLimit> getMeasuredLimits(const HeProfile& profile) const;
  // refuseUnpricedLimits returns the profile, or empty with the reason of getUnpricedLimitReason.
  std::optional<HeProfile> refuseUnpricedLimits(const HeProfile& profile) const;
  // refuseModelOrUnpricedLimits returns empty with the plain model's refusal of the profile
  // (PlainModel::getProfileRefusal) as the reason, else what refuseUnpricedLimits returns.
  std::optional<HeProfile> refuseModelOrUnpricedLimits(const HeProfile& profile) const;
  // getPricedContextMemory is getContextMemory, or -1 when the estimates lack the requirement's sizes.
  int64_t getPricedContextMemory(const HeProfile& profile) const;
  // requirementText is "(with <slots> slots, security level <s>, fractional precision <f> and
  // integer precision <i>)" of a requirement, as the refusals print it.
  static std::string requirementText(const HeConfigRequirement& heConfReq);
};

} // namespace orvane
