#pragma once

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Saveable.h"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {
class HeContext;
class Tile;
class TensorRepository;
} // namespace orvane

namespace orvane::circuit {

/// NodeState is the run state of a node (value 3 is not used).
enum NodeState : int32_t
{
  /// Created, loaded, copied, prepared or cleared; not all inputs of this run are ready.
  NODE_STATE_WAITING = 1,
  /// Every input is ready; the node may be executed.
  NODE_STATE_RIPE = 2,
  /// The node has executed; its outputs are available to its consumers.
  NODE_STATE_READY = 4,
  /// The last consumer has taken the output; the outputs were released.
  NODE_STATE_RETIRED = 5,
};

/// RunResources is what a node keeps of a run at prepareForCircuitRun: the context the run
/// computes on and the tensor repository of the circuit that runs. The runner passes its own;
/// a test passes a context and a repository directly.
struct RunResources
{
  const HeContext* he = nullptr;
  const TensorRepository* tensorRepository = nullptr;
};

/// Node is one operation of a recorded circuit: the ids of the nodes whose tiles it takes (in
/// operand order), what the recording knew of the tile it produces (chain index, device, groups,
/// era), the edges of the circuit's graph, and the run-time machinery through which worker
/// threads execute it.
///
/// Run protocol. A tile passes from producer to consumer without a copy when the consumer is the
/// producer's last one in this run, and, for an operand that is only read, when both execute on
/// the same device; otherwise the consumer works on a copy. A producer releases its outputs when
/// its last consumer has taken them. Workers coordinate only through three atomic integers per
/// node (state, pending inputs, remaining consumers), all sequentially consistent; nodes take no
/// locks. A producer whose outputs stay across runs (reuseParams) never hands its own tile to a
/// consumer that modifies it, and is not announced again once ready.
///
/// Edges own in both directions: a graph with edges must be released with clearEdges.
/// Everything but the run-time operations runs on one thread at a time.
class Node : public Saveable
{
public:
  /// Timestamps holds five steady-clock times of the last run, in nanoseconds since the clock's
  /// epoch; 0 means not set.
  struct Timestamps
  {
    /// The last pending input became ready.
    int64_t ripened = 0;
    /// The operands were brought.
    int64_t finishedFetchingPhase = 0;
    /// Set by the worker around execute.
    int64_t startedExecuting = 0;
    int64_t finishedExecuting = 0;
    /// The outputs were released.
    int64_t retired = 0;

    /// The origin of the profiling CSV: the time the library was loaded, reset by the runner at
    /// the start of every run.
    static int64_t startTime;

    /// Returns the steady clock's current time in nanoseconds.
    static int64_t now();
  };

  /// Largest number of input ids that loading accepts.
  static constexpr int MAX_LOADED_INPUT_IDS = 100000;

  /// A node for a loader to fill.
  Node();
  /// A node of that id with the initial values of every field; executionIndex is the low 32
  /// bits of the id.
  explicit Node(uint64_t id);
  /// Copies the metadata (id, execution index, reuseParams, chain index, devices, input ids,
  /// execution window, groups, era); no edges and no run-time information.
  Node(const Node& src);
  /// Takes the metadata of src (moving input ids and groups) and clears src's edges.
  Node(Node&& src) noexcept;
  Node& operator=(const Node&) = delete;
  Node& operator=(Node&&) = delete;
  ~Node() override;

  // ---- Saveable ----

  /// Writes the gate-list line (title and a tab first when given), then a line end up to
  /// VERBOSITY_REGULAR; above it the timestamps of at least 1000 ns in microseconds, no line end.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Returns -1: nodes belong to no context.
  int getContextId() const override { return -1; }
  /// Writes the node body; classes with members append them.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the node body into a temporary and takes it.
  /// @throws std::runtime_error "Node::validateNoRuntimeInformation failed" between
  ///         prepareForCircuitRun and clearAfterCircuitRun; the readers' errors for more than
  ///         MAX_LOADED_INPUT_IDS input ids or a stream that ends early (nothing changes then).
  void loadImpl(std::istream& stream) override;

  // ---- The node's own operations ----

  /// Performs the operation on inputs and outputs.
  virtual void executeOp() = 0;
  /// Writes a blank and the id for every input id; classes with a parameter append it.
  virtual void printGateListParameters(std::ostream& out) const;
  /// Makes the node ready for runs: state waiting, one empty operand entry per input id, one
  /// empty output, fresh counters. Classes that need the run's context or repository keep them.
  virtual void prepareForCircuitRun(const RunResources& run);
  /// Resets the node after a run (a reuseParams node is left as the run left it); inputs that
  /// keep their outputs across runs and are ready no longer count as pending (one that has not
  /// run yet, after a failed run, still does).
  virtual void clearAfterCircuitRun();
  /// Executes the node in a run: brings the operands (operand 0 for exclusive use, the others
  /// to read), runs executeOp on operand 0 in place, makes it the output, releases the read
  /// operands and announces readiness. A reuseParams node that is already ready does nothing.
  virtual void execute();
  /// Returns the gate name, such as "ADD".
  virtual const char* getGateListName() const = 0;
  /// Returns true only for the commutative ciphertext-ciphertext operations.
  virtual bool isCommutative() const { return false; }
  /// Returns 1 for a ciphertext-ciphertext operation, 2 ciphertext-plaintext, 3 one-ciphertext
  /// (and encode, selector), 4 input, 5 bootstrap-real, 6 barrier.
  virtual int getNodeCategory() const = 0;
  /// Returns a copy without edges as a new shared node.
  virtual std::shared_ptr<Node> clone() const = 0;

  // ---- Edges and metadata (one thread at a time) ----

  /// Appends an input id.
  /// @throws std::runtime_error "Node::validateNoEdgesInformation failed" once edges exist.
  void addInputId(const uint64_t& inputId);
  /// Appends the edge to the input node of the next input id (how the graph builds edges; the
  /// caller also adds this node to the input's consumers).
  /// @throws std::logic_error when every input id has its node, or input's id is not the next
  ///         input id.
  void addInputNode(const std::shared_ptr<Node>& input);
  /// Appends a consumer; duplicates are allowed (one entry per operand position).
  void addConsumer(const std::shared_ptr<Node>& consumer);
  /// Removes the first consumer of that id, keeping the order of the others; nothing when none.
  void removeConsumer(uint64_t consumerId);
  /// Empties the input nodes and the consumers.
  void clearEdges();
  /// Rewires the last operand of consumer that takes oldInput to newInput: input id and input
  /// node, one consumer entry removed from oldInput and added to newInput.
  /// @throws std::runtime_error from validateEdgesInformation, or "Given
  ///         oldInputId is not an input of this node."; assert_error
  ///         "consumer->inputNodes[i] == oldInput" for an input node that does not match its id.
  static void replaceInputs(const std::shared_ptr<Node>& consumer, const std::shared_ptr<Node>& oldInput,
                            const std::shared_ptr<Node>& newInput);
  /// Copies the execution index, the groups (unless other is this node), the recorded device
  /// and the chain index of other.
  void copyMetadata(const std::shared_ptr<Node>& other);

  const std::vector<std::shared_ptr<Node>>& getInputs() const { return inputNodes; }
  const std::vector<std::shared_ptr<Node>>& getConsumers() const { return consumers; }
  int32_t getNumRemainingConsumers() const { return numRemainingConsumers.load(); }
  int32_t getNumPendingInputs() const { return numPendingInputs.load(); }
  NodeState getState() const { return static_cast<NodeState>(state.load()); }

  uint64_t getId() const { return id; }
  const std::vector<uint64_t>& getInputIds() const { return inputIds; }
  int32_t getExecutionIndex() const { return executionIndex; }
  void setExecutionIndex(int32_t val) { executionIndex = val; }
  bool getReuseParams() const { return reuseParams; }
  void setReuseParams(bool val) { reuseParams = val; }
  int32_t getChainIndex() const { return chainIndex; }
  void setChainIndex(int32_t val) { chainIndex = val; }
  const Device& getRecordedDevice() const { return recordedDevice; }
  void setRecordedDevice(const Device& val) { recordedDevice = val; }
  const std::optional<Device>& getExecutingDevice() const { return executingDevice; }
  void setExecutingDevice(const std::optional<Device>& val) { executingDevice = val; }
  /// Returns the scheduler's estimate (start, end); a negative start means none.
  const std::pair<int64_t, int64_t>& getExpectedExecutionWindow() const { return expectedExecutionWindow; }
  void setExpectedExecutionWindow(const std::pair<int64_t, int64_t>& val) { expectedExecutionWindow = val; }
  const std::vector<std::string>& getGroups() const { return groups; }
  void setGroups(const std::vector<std::string>& val) { groups = val; }
  int32_t getEra() const { return era; }
  void setEra(int32_t val) { era = val; }
  /// The run's timestamps; the worker sets startedExecuting and finishedExecuting through the
  /// non-const form (field by field: producers set ripened at the same time).
  const Timestamps& getTimestamps() const { return timestamps; }
  Timestamps& getTimestamps() { return timestamps; }
  void setTimestamps(const Timestamps& val) { timestamps = val; }

  /// @throws std::runtime_error "Node::validateNoEdgesInformation failed" when edges exist.
  void validateNoEdgesInformation() const;
  /// @throws std::runtime_error "This node has no edges information. Edges information is
  ///         expected at this step." for input ids without input nodes; "Inconsistent edge
  ///         information" for counts that differ.
  void validateEdgesInformation() const;
  /// @throws std::runtime_error "Node::validateNoRuntimeInformation failed" when the node is not
  ///         waiting or holds operand or output entries.
  void validateNoRuntimeInformation() const;

  // ---- Run-time operations (worker threads) ----

  /// Brings the read operands (1 to n-1) with bringInputShareOrCopy, then operand 0 with
  /// bringExclusiveInputCopy, into inputs.
  /// @throws std::out_of_range when inputs was not prepared; the bring operations' errors.
  void bringInputs();
  /// Returns input i's output to modify: the producer's own tile when this node is its last
  /// consumer (and the producer does not keep its outputs across runs), else a copy; on this
  /// node's executing device. Reduces the producer's remaining consumers.
  /// @throws std::out_of_range for i outside the input nodes; std::runtime_error
  ///         "Input node is not ready.", "Node
  ///         has more than a single output.", or for an input without tile; std::bad_optional_access
  ///         without executing device.
  std::shared_ptr<Tile> bringExclusiveInputCopy(int i) const;
  /// Returns input i's output to read: shared when both nodes execute on the same device or
  /// this node is the last consumer, else a copy; on this node's executing device. Does not
  /// reduce the producer's remaining consumers (execute does, after the operation).
  /// @throws as bringExclusiveInputCopy, with "Input node is not
  ///         ready."; std::bad_optional_access when either node has no executing device.
  std::shared_ptr<Tile> bringInputShareOrCopy(int i) const;
  /// Returns output i of the one input node, shared, on this node's executing device, and
  /// reduces the input's remaining consumers.
  /// @throws std::runtime_error "The node has multiple input
  ///         nodes.", "Input node is not ready.", or
  ///         getOutputs' error; std::out_of_range for i outside the outputs.
  std::shared_ptr<Tile> bringInputFromOutputsVector(int i) const;
  /// Sets the state to ready, then updateConsumers.
  void setReady();
  /// Decrements every consumer's pending inputs (once per entry); a consumer that reaches zero
  /// becomes ripe.
  void updateConsumers() const;
  /// Decrements this node's pending inputs; at zero a waiting node becomes ripe (a worker may
  /// already have executed it by then: a later state is kept).
  void reduceInputs();
  /// Decrements the remaining consumers; at zero, unless reuseParams, releases the outputs and
  /// retires the node.
  void reduceConsumer();
  /// Returns the single output, shared.
  /// @throws std::runtime_error "Node has more than a single output." unless
  ///         there is exactly one output entry.
  std::shared_ptr<Tile> getOutput() const;
  /// Returns a copy of the outputs.
  /// @throws std::runtime_error "Node has <n> output." for fewer than two.
  std::vector<std::shared_ptr<Tile>> getOutputs() const;

  // ---- Text ----

  /// Writes the gate name, " (", the id, ")" and printGateListParameters; no line end.
  void writeGateListString(std::ostream& out) const;
  /// Returns the header line of the profiling CSV.
  static std::string getProfilingCsvHeader();
  /// Returns this node's CSV row: id, gate name, the five times in microseconds since startTime
  /// ("0" when not set), the executing device ("CPU0") and the window ("-" when none).
  /// @throws std::bad_optional_access without executing device; std::runtime_error "unknown
  ///         device type" for a device type other than CPU and GPU.
  std::string getProfilingCsvData() const;

protected:
  /// NodeBody is the saved part of the base, read by readBody before anything is taken.
  struct NodeBody
  {
    uint64_t id = 0;
    int32_t executionIndex = 0;
    bool reuseParams = false;
    int32_t chainIndex = 0;
    Device recordedDevice{DEVICE_CPU, 0};
    std::vector<uint64_t> inputIds;
    std::optional<Device> executingDevice;
    std::pair<int64_t, int64_t> expectedExecutionWindow{-1, -1};
    int32_t era = 0;
  };
  /// Checks that the node holds no run-time information and reads the node body.
  NodeBody readBody(std::istream& stream) const;
  /// Takes a body read by readBody.
  void commitBody(NodeBody&& body);

  /// Returns true for a reuseParams node that is already ready: executing it again would
  /// announce readiness to consumers that no longer count it.
  bool isReadyForReuse() const { return reuseParams && state.load() == NODE_STATE_READY; }

  /// Releases operand i (1 to n-1) and reduces its producer, in order, after the operation.
  void releaseReadOperands();

  /// Returns operand tile i.
  /// @throws std::out_of_range for i outside inputs; std::logic_error when it was not brought.
  Tile& getOperand(size_t i) const;

  /// Operand tiles of the current execution, entry i for input id i.
  std::vector<std::shared_ptr<Tile>> inputs;
  /// Result tiles: one for every class but the bootstrap-real node (two).
  std::vector<std::shared_ptr<Tile>> outputs;

private:
  uint64_t id = 0;
  int32_t executionIndex = 0;
  bool reuseParams = false;
  int32_t chainIndex = 0;
  Device recordedDevice{DEVICE_CPU, 0};
  std::vector<uint64_t> inputIds;
  std::optional<Device> executingDevice;
  std::pair<int64_t, int64_t> expectedExecutionWindow{-1, -1};
  std::vector<std::shared_ptr<Node>> inputNodes;
  std::vector<std::shared_ptr<Node>> consumers;
  std::vector<std::string> groups;
  int32_t era = 0;
  std::atomic<int32_t> state{NODE_STATE_WAITING};
  Timestamps timestamps;
  std::atomic<int32_t> numPendingInputs{0};
  std::atomic<int32_t> numRemainingConsumers{0};

  // Returns the one output tile of a ready input, refusing another count or an empty entry.
  static const std::shared_ptr<Tile>& singleOutputTile(const Node& input);
  // Moves a tile to this node's executing device unless it is already there.
  void moveToExecutingDevice(Tile& tile) const;
};

} // namespace orvane::circuit
