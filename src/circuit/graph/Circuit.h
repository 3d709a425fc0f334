#pragma once

#include "circuit/graph/EraInfo.h"
#include "circuit/values/LeveledRawValues.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Saveable.h"
#include "math/tile/TTShape.h"

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvane {
class CTile;
class CTileTensor;
class TensorRepository;
} // namespace orvane

namespace orvane::circuit {

class Node;

/// Circuit is a recorded computation: every node by its id, the edges between them, the
/// parameters (recorded input ciphertexts whose plain values are known), the labels of inputs
/// and outputs, the shapes of labelled tile tensors, the recording's groups and eras, the
/// configuration requirement it was recorded for and the shared tensor repository.
///
/// Two phases. While recording, nodes arrive from many threads into 100 maps, each under its
/// own mutex; there are no edges. A map holds whole blocks of ID_BLOCK consecutive ids (block
/// index mod 100), and a thread recording inside a parallel region takes its ids a block at a
/// time, so that it mostly writes to one map that no other thread is writing to. After the recording context's flush
/// (uniteNodeMaps, populateNodesToGroups, populateGroupsToNodes, buildEdges) every node is in
/// one map and linked to its inputs and consumers; passes then edit the graph, schedulers order
/// it and the runner executes it, one thread at a time.
///
/// Lock order: the circuit mutex before any shard mutex, shard mutexes in ascending order. No
/// operation takes the circuit mutex while it holds a shard mutex.
///
/// Edges own in both directions (a web of reference cycles): the circuit clears every edge
/// before it releases its nodes.
///
/// Saved form ("Circuit", context id -1): the nodes, parameters, labels, shapes, requirement,
/// repository, groups and eras. Parameters and plaintext values are saved in clear: a saved
/// circuit discloses the model's constants and must be protected like the model itself.
class Circuit : public Saveable
{
public:
  /// Number of recording maps and of their mutexes.
  static constexpr int NUM_SHARDS = 100;
  /// Number of consecutive ids, from 1 on, that go into one recording map; also the largest
  /// number of ids that takeNodeId reserves at once for a thread of a parallel region.
  static constexpr int ID_BLOCK = 64;
  /// Largest node id that loading accepts: ids come from a 32-bit signed counter, which must
  /// still hold the id after the largest.
  static constexpr uint64_t MAX_LOADED_ID = 0x7ffffffe;
  /// Largest count of nodes, parameters, labels and shapes that loading accepts.
  static constexpr std::size_t MAX_LOADED_COUNT = 0x7fffffff;
  /// Largest number of groups, of members of one group, and of eras that loading accepts.
  static constexpr std::size_t MAX_LOADED_GROUPS = 10000;
  static constexpr std::size_t MAX_LOADED_GROUP_MEMBERS = 1000000;
  static constexpr std::size_t MAX_LOADED_ERAS = 10000;
  /// Longest stored label or group name (characters plus one) that loading accepts.
  static constexpr int64_t MAX_LOADED_STRING_LENGTH = 10240;

  /// The next node id to hand out: an id is nextNodeId.fetch_add(1) (or one of a block that
  /// takeNodeId reserved); ids start at 1. Ids are unique, not dense: reserved ids that are never
  /// used leave gaps.
  std::atomic<int32_t> nextNodeId{1};

  /// An empty circuit: no nodes, one era "prehistoric", a new empty tensor repository.
  Circuit();
  /// Clones every node (no edges shared), copies the maps, shares the tensor repository and the
  /// eras; open groups are not copied. A copy of a circuit with edges has edges of its own.
  Circuit(const Circuit& src);
  /// Takes the nodes (the same objects, with their edges), maps, repository and eras; the source
  /// is left without them and may only be assigned to or destroyed.
  Circuit(Circuit&& src) noexcept;
  /// Replaces every node by clones of the source's (nodes of other ids are released) and
  /// assigns the maps as the copy constructor copies them; keeps this circuit's open groups and
  /// attached storage. Nothing changes when a clone throws.
  Circuit& operator=(const Circuit& src);
  /// Releases this circuit's nodes and takes the source's, as the move constructor does.
  Circuit& operator=(Circuit&& src) noexcept;
  /// Clears every edge, then releases the nodes.
  ~Circuit() override;

  // ---- Saveable ----

  /// Returns -1: a circuit belongs to no context.
  int getContextId() const override { return -1; }
  /// Returns "Circuit".
  std::string getClassNameImpl() const override { return "Circuit"; }
  /// Writes the body: nodes, parameters, labels, shapes, requirement, repository, groups, eras.
  /// @throws std::runtime_error "Can't save a circuit before calling
  ///         CircuitContext::flush()." while a recording map holds a node (nothing is written).
  void saveImpl(std::ostream& stream) const override;
  /// Reads a body into a new circuit, builds its edges and groups, then takes its content (the
  /// loaded circuit replaces this one's content; nothing changes when it throws). The loaded
  /// circuit shares neither repository nor eras, and nextNodeId follows its largest node id.
  /// @throws std::runtime_error for a count above its maximum (the checked reader's message),
  ///         a node id above MAX_LOADED_ID ("Node id ... is out of range"),
  ///         an object that is not a node ("<Buffer|File> holds <the saved kind> where <the Node kind> belongs inside a
  ///         saved object: ..." (SaveableHeader::describeUnexpectedPart)), an input or group member id without a node
  ///         ("Could not find node with id <id>"), and the readers' and loaders' errors.
  void loadImpl(std::istream& stream) override;

  // ---- Recording ----

  /// Returns a new node id above the given one (the largest id of the new node's inputs),
  /// sign-extended from the counter. Outside a parallel region (or in a team of one thread) it is
  /// nextNodeId.fetch_add(1), above every id handed out. A thread of a larger team reserves up to
  /// ID_BLOCK ids at once (up to the end of the counter's block of ID_BLOCK) and hands them out
  /// in turn on later calls for this circuit, while they stay above the given id; otherwise it
  /// reserves a new block. Assigning, moving or loading into the circuit, or lowering nextNodeId
  /// below a reserved id, drops the reservations.
  uint64_t takeNodeId(uint64_t above = 0);
  /// Adds the node and returns it. While recording, the node goes into its id's recording map
  /// (the first node of an id stays) with the open groups appended to its groups and the newest
  /// era as its era. With edges built, it goes into the united map (the first node of an id
  /// stays), is linked to its inputs and registered in the groups it names; a node whose id is
  /// already present is returned unlinked.
  /// @throws std::runtime_error "Edges are not built but a node already has groups set." while
  ///         recording; with edges built, getNodeById's error for an unknown input (nothing
  ///         changes then).
  std::shared_ptr<Node> addNode(const std::shared_ptr<Node>& node);
  /// Adds the input node ("READ") of a recorded input ciphertext of that id, chain index and
  /// device, and registers its raw values as a parameter; returns the node.
  /// @throws std::runtime_error "Inserting unlabeled ciphertext twice. Id = <id>" when the id
  ///         already is a parameter; addNode's errors.
  std::shared_ptr<Node> addInputNode(uint64_t id, int32_t chainIndex, const Device& device,
                                     const std::vector<std::complex<double>>& rawValues);
  /// Moves every node of the recording maps into the united map. Runs while nothing records.
  /// @throws assert_error "nodeByIdWhenBuilding[i].size() == 0" when an id is already united
  ///         (that node stays in its recording map).
  void uniteNodeMaps();

  // ---- Edges ----

  /// Links every node of the united map to its inputs, in input-id order, and registers it as
  /// a consumer of each (once per operand position). Building again gives the same edges.
  /// @throws std::runtime_error "Could not find node with id <id>" for an unknown input; the
  ///         edges linked so far are cleared and edges stay not built.
  void buildEdges() const;
  /// Empties the edges of every node, united or recording, and marks edges not built.
  void clearEdges() const;
  /// Returns whether the nodes of the united map are linked by edges.
  bool isEdgesBuilt() const { return edgesBuilt.load(); }

  // ---- Lookup ----

  /// Returns the node of that id from the united map, else from its recording map.
  /// @throws std::runtime_error "Could not find node with id <id>".
  std::shared_ptr<Node> getNodeById(uint64_t id) const;
  /// Returns whether the united map holds the id.
  bool hasNodeWithOutputId(uint64_t id) const;
  /// Returns the number of nodes of the united map.
  int getNumNodes() const;
  /// Returns the nodes of the united map in ascending id order.
  std::vector<std::shared_ptr<Node>> getNodes() const;
  /// Returns every node of the united map after all its inputs: of the nodes whose inputs are
  /// all placed, the one of smallest execution index comes first, equal indexes in the order
  /// they became ready. Leaves the nodes' run counters and states untouched.
  /// @throws std::runtime_error "Expecting edges to be built when calling
  ///         getNodesInTopologicalOrder"; "Not all nodes were
  ///         ordered. Most probably the circuit contains a circle." for a cycle.
  std::vector<std::shared_ptr<Node>> getNodesInTopologicalOrder() const;

  // ---- Editing (edges built, one thread) ----

  /// Removes a node that nothing consumes: from its inputs' consumers, its groups and the map.
  /// @throws std::runtime_error, in this order of checks: "Can't remove a node before edges are
  ///         built", "Removing an unlabeled parameter leaks information", "Cannot remove an
  ///         output node", "Can't remove a node with consumers"; nothing changes then.
  void removeNode(const std::shared_ptr<Node>& node);
  /// Removes a node of one input and gives its consumers that input instead.
  /// @throws std::runtime_error "Expecting unary node"; removeNode's errors.
  void deleteUnaryNodeAndReconnectInputToOutputs(std::shared_ptr<Node>& node);
  /// Removes a "BOOTSTRAPREAL" node and its two selectors; whatever read its first output reads
  /// its first input instead, whatever read its second output its second input.
  /// @throws std::runtime_error "Expecting BootstrapReal Node", "Expecting two inputs and two
  ///         consumers for BOOTSTRAPREAL node", "Expecting selector consumers for BOOTSTRAPREAL
  ///         node"; removeNode's errors.
  void deleteBootstrapRealNodeAndReconnectInputsToOutputs(std::shared_ptr<Node>& node);

  // ---- Parameters ----

  /// Stores the values and chain index as the parameter of that id. Takes no lock.
  /// @throws std::runtime_error "Inserting unlabeled ciphertext twice. Id = <id>".
  void setUnlabeledInput(uint64_t id, const std::vector<std::complex<double>>& values, int chainIndex);
  /// Forgets the parameter of that id, if any. Takes no lock.
  void unsetUnlabeledInput(uint64_t id);
  /// Returns whether the node's id is a parameter.
  bool isUnlabeledParameters(const std::shared_ptr<Node>& node) const;
  /// Returns the parameters by id (not guarded: read after recording).
  const std::map<uint64_t, LeveledRawValues>& getUnlabeledInputs() const { return unlabeledInputs; }
  /// Returns the slot values of the "SET" node of that id as complex numbers (real and packed
  /// values with imaginary parts 0, packed values unpacked).
  /// @throws std::runtime_error "Cannot find plaintext with id <id>" when the united map holds
  ///         no input-plaintext node of that id.
  std::vector<std::complex<double>> getRawValues(uint64_t id) const;
  /// Writes every parameter, in ascending id order, into a ciphertext cache with its setById
  /// (id, complex values, chain index); with clear, forgets the parameters afterwards. Cache is
  /// a pointer to a CtxtCache (or any class with that setById).
  /// @throws std::invalid_argument "Given cache is nullptr."
  ///         before anything is written; the cache's errors.
  template <class Cache>
  void saveUnlabeledInputs(Cache* cache, bool clear)
  {
    ParameterSink sink;
    if (cache != nullptr)
      sink = [cache](uint64_t id, const std::vector<std::complex<double>>& vals, int ci) {
        cache->setById(id, vals, ci);
      };
    writeUnlabeledInputs(sink, clear);
  }
  /// Sets reuseParams to flag on the node of every parameter, in ascending id order.
  /// @throws std::out_of_range for a parameter without a node in the united map (the nodes
  ///         before it keep the new flag).
  void reuseParams(bool flag);

  // ---- Labels ----

  /// Returns the label of tile flatIndex of a tile tensor labelled label: label, "-tensor-" and
  /// flatIndex + 1.
  static std::string getTileTensorTileLabel(const std::string& label, int flatIndex);
  /// Labels the recorded ciphertext whose node has that id. An input node is labelled itself and
  /// stops being a parameter; a computed one gets a new "OUTPUT" node (id from nextNodeId) that
  /// the label names. The first label stays: labelling a label again still adds the output node.
  /// @throws std::runtime_error "Could not find node with id <id>"; addNode's errors.
  void setLabelCtxt(const std::string& label, uint64_t id);
  /// Returns the node id of the label.
  /// @throws std::invalid_argument "Unknown label <label>".
  uint64_t getNodeIdByLabel(const std::string& label) const;
  /// Places a copy of tile, moved to the labelled node's executing device, as its input.
  /// @throws std::invalid_argument for an unknown label, a node without executing device or one
  ///         that is not an input ciphertext node.
  void setByLabelCopy(const std::string& label, const CTile& tile);
  /// setByLabelCopy of every tile of tensor under its tile label, in flat order.
  /// @throws as the tile form (tiles before a failing one stay placed).
  void setByLabelCopy(const std::string& label, const CTileTensor& tensor);
  /// Places tile itself (shared) as the labelled input node's output.
  /// @throws std::invalid_argument for an unknown label or a node that is not an input ciphertext
  ///         node.
  void setByLabelShare(const std::string& label, const std::shared_ptr<CTile>& tile);
  /// Returns the labelled node's output as a ciphertext tile, or an empty pointer when it holds
  /// none.
  /// @throws std::invalid_argument for an unknown label; the node's getOutput errors.
  std::shared_ptr<CTile> getCTileByLabel(const std::string& label) const;
  /// Replaces out by a packed tile tensor (on out's context) of the shape recorded for label,
  /// whose tiles are copies of the outputs of the nodes labelled with the tile labels.
  /// @throws std::runtime_error "No tensor-shape registered wit label <label>"; std::runtime_error
  ///         "No ciphertext output for label <tile label>" when a
  ///         labelled node holds none; out is unchanged when it throws.
  void getCTileTensorByLabel(const std::string& label, CTileTensor& out) const;

  // ---- Tensor shapes ----

  /// Stores the shape of the tile tensor labelled label; the first shape of a label stays.
  void setTensorMetadata(const std::string& label, const TTShape& shape);
  /// Returns the shape stored for label.
  /// @throws std::runtime_error "No tensor-shape registered wit label <label>".
  TTShape getTensorMetadataShape(const std::string& label) const;

  // ---- Groups and eras ----

  /// Opens a recording group; a unique group is named name, " #" and the next value of a
  /// process-wide counter (from 1). Nodes recorded while it is open list it in their groups.
  /// @throws std::runtime_error "Trying to start group <name> but it is already open" when the
  ///         name is open; "Trying to start group <name> but it already open" when a unique
  ///         instance of the name is open.
  void startGroup(const std::string& name, bool unique);
  /// Closes the first open group that is name or a unique instance of name.
  /// @throws std::runtime_error "Ending group <name> but it is not open".
  void endGroup(const std::string& name);
  /// Adds every node of the united map to the member sets of the groups it lists.
  void populateNodesToGroups();
  /// Gives every member node the name of each of its groups (once), in group name order.
  /// @throws std::runtime_error "Could not find node with id <id>" for a member without node.
  void populateGroupsToNodes();
  /// Returns the open groups (not guarded: for the recording thread and tests).
  const std::set<std::string>& getOpenGroups() const { return openGroups; }
  /// Returns the member ids of every group, by group name (not guarded: read after recording).
  const std::map<std::string, std::set<uint64_t>>& getNodeIdsByGroup() const { return nodeIdsByGroup; }
  /// Returns the eras, oldest first.
  const std::vector<std::shared_ptr<EraInfo>>& getEras() const { return eras; }
  /// Appends an era; nodes recorded from now on take its index. Called by the recording thread
  /// outside parallel regions.
  void appendEra(const std::shared_ptr<EraInfo>& era) { eras.push_back(era); }

  // ---- Requirement and repository ----

  /// Returns the requirement of the context the circuit was recorded on.
  const HeConfigRequirement& getConfigRequirement() const { return configRequirement; }
  void setConfigRequirement(const HeConfigRequirement& val) { configRequirement = val; }
  /// Returns the tensor repository that extract-MTile nodes read (shared by copies).
  const std::shared_ptr<TensorRepository>& getTensorRepository() const { return tensorRepository; }

  // ---- Reports ----

  /// Writes the gate list: "PARAM" lines, "LABEL" lines, "META_SHAPE" lines, one line per node
  /// in topological order, "GROUP" lines; each line flushed.
  /// @throws the topological order's errors (after the first three kinds of lines).
  void writeGateList(std::ostream& out) const;
  /// Writes six lines: the number of nodes and of input plaintexts (complex, real, real
  /// 8dup64) and MTile inputs.
  void printStats(std::ostream& out) const;

private:
  using NodeMap = std::map<uint64_t, std::shared_ptr<Node>>;
  /// ShardMap and ShardMutex keep each recording map and each mutex on cache lines of their own,
  /// so that threads recording into neighbouring shards do not contend for one line.
  struct alignas(64) ShardMap : NodeMap
  {
    using NodeMap::NodeMap;
    using NodeMap::operator=;
  };
  struct alignas(64) ShardMutex : std::mutex
  {};
  using Shards = std::array<ShardMap, NUM_SHARDS>;
  using ParameterSink = std::function<void(uint64_t, const std::vector<std::complex<double>>&, int)>;

  Shards nodeByIdWhenBuilding;
  mutable std::array<ShardMutex, NUM_SHARDS> nodeByIdWhenBuildingMutexes;
  NodeMap nodeById;
  std::map<uint64_t, LeveledRawValues> unlabeledInputs;
  std::map<std::string, uint64_t> nodeIdByLabel;
  std::map<std::string, TTShape> tensorMetadata;
  mutable std::mutex circuitMutex;
  mutable std::atomic<bool> edgesBuilt{false};
  std::set<std::string> openGroups;
  std::map<std::string, std::set<uint64_t>> nodeIdsByGroup;
  HeConfigRequirement configRequirement;
  std::shared_ptr<TensorRepository> tensorRepository;
  std::vector<std::shared_ptr<EraInfo>> eras;
  /// Names the circuit's id counter for the ids that threads reserved: a new value whenever the
  /// counter is replaced (construction, assignment, move, load), which drops the reservations.
  uint64_t idReservationKey = newIdReservationKey();

  /// Returns a process-wide new value for idReservationKey (never 0).
  static uint64_t newIdReservationKey();
  /// Returns the recording map of an id: the index of its block of ID_BLOCK ids (ids from 1),
  /// modulo NUM_SHARDS.
  static int shardOf(uint64_t id);
  /// Returns clones of every node of a map.
  static NodeMap cloneNodes(const NodeMap& src);
  /// Fewest recorded nodes for which copying and clearing the recording maps use threads.
  static constexpr std::size_t MIN_PARALLEL_NODES = 4096;
  /// Returns the number of nodes of the recording maps (read without their mutexes).
  static std::size_t countRecordedNodes(const Shards& shards);
  /// Replaces dst by clones of the recording maps src, one map per iteration of a parallel loop.
  static void cloneShards(Shards& dst, const Shards& src);
  /// Copies the maps, requirement, repository pointer and eras of src.
  void assignShared(const Circuit& src);
  /// Takes the content of src, edges and flag included, after clearing this circuit's edges.
  void takeContent(Circuit& src) noexcept;
  /// Links node to inputs (in input-id order), each input listing it as consumer.
  static void linkInputs(const std::shared_ptr<Node>& node, const std::vector<std::shared_ptr<Node>>& inputs);
  /// The body of saveUnlabeledInputs; an empty sink is a null cache.
  void writeUnlabeledInputs(const ParameterSink& sink, bool clear);
  /// Returns the node that holds the label's output, as getCTileByLabel reads it.
  std::shared_ptr<Node> getNodeByLabel(const std::string& label) const;
  /// Locks the circuit mutex, then every shard mutex in ascending order, for group changes.
  class AllLocks;
};

} // namespace orvane::circuit
