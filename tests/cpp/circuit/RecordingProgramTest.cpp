// A tile-tensor program recorded from the tile-tensor layer's parallel loops: the recording's
// structure does not depend on the number of threads (ids do: they are never compared).

#include "RecordingTestUtils.h"
#include "circuit/values/TensorRepository.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

struct RecordedProgram
{
  std::map<std::string, int> gates;
  std::map<std::string, int> edges;
  std::set<uint64_t> plaintextIds; // the ids of the plaintexts the products read
  int setNodes = 0;
  int repositoryEntries = 0;
  std::vector<std::string> inputLabels;
};

// Tensors of sizes 8x8 laid in 4x4 tiles: four tiles each.
DoubleTensor recordingProgramTensor(double first)
{
  std::vector<double> vals(64);
  for (int i = 0; i < 64; ++i)
    vals[i] = first + 0.01 * i;
  DoubleTensor t;
  t.init(std::vector<int>{8, 8}, vals);
  return t;
}

// Records encode-encrypt, a product with a lazily encoded plaintext, an addition, a sum over
// dimension 0 and a bootstrap, on threads OpenMP threads.
RecordedProgram recordProgram(int threads)
{
  const int savedThreads = omp_get_max_threads();
  omp_set_num_threads(threads);
  auto real = circuitBootstrappableMockup(16);
  auto he = recordingOf(*real);
  const TTShape shape({4, 4});
  CTileTensor x(*he);
  TTEncoder(*he).encodeEncrypt(x, shape, recordingProgramTensor(1.0));
  he->labelCtxt(x, "input");
  PTileTensor w(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(w, shape, recordingProgramTensor(-0.5));
  x.multiplyPlain(w);
  CTileTensor y(x);
  y.add(x);
  y.sumOverDim(0);
  y.bootstrap();
  he->labelCtxt(y, "output");
  he->flush();
  omp_set_num_threads(savedThreads);

  RecordedProgram res;
  const circuit::Circuit& c = he->getCircuit();
  res.gates = gateCounts(c);
  res.edges = edgeSignature(c);
  for (const auto& node : c.getNodes()) {
    const std::string gate = node->getGateListName();
    if (gate == "PMUL")
      res.plaintextIds.insert(node->getInputIds().at(1));
    if (gate == "SET")
      ++res.setNodes;
  }
  res.repositoryEntries = static_cast<int>(c.getTensorRepository()->getTensors().size());
  for (int i = 1; i <= 4; ++i) {
    const std::string label = circuit::Circuit::getTileTensorTileLabel("input", i - 1);
    if (c.getNodeById(c.getNodeIdByLabel(label))->getGateListName() == std::string("READ"))
      res.inputLabels.push_back(label);
  }
  return res;
}

TEST(RecordingProgramTest, StructureDoesNotDependOnThreads)
{
  for (bool cuts : {false, true}) {
    SCOPED_TRACE(cuts ? "tiles as cuts of their tensor" : "tiles by their values");
    FlagScope flag(orvaneInternalFlags().circuitEncodeWithMTile, cuts);
    const RecordedProgram one = recordProgram(1);
    const RecordedProgram four = recordProgram(4);
    EXPECT_EQ(one.gates, four.gates);
    EXPECT_EQ(one.edges, four.edges);
    EXPECT_EQ(one.setNodes, four.setNodes);
    EXPECT_EQ(one.repositoryEntries, four.repositoryEntries);

    // Four inputs, labelled input-tensor-1 to input-tensor-4; four products, each with its own
    // plaintext.
    EXPECT_EQ(four.inputLabels,
              (std::vector<std::string>{"input-tensor-1", "input-tensor-2", "input-tensor-3", "input-tensor-4"}));
    EXPECT_EQ(four.gates.at("READ"), 4);
    EXPECT_EQ(four.gates.at("PMUL"), 4);
    EXPECT_EQ(four.plaintextIds.size(), 4U);
    EXPECT_EQ(four.gates.at("BOOTSTRAPREAL"), 1); // the two tiles left after the sum, as a pair
    EXPECT_EQ(four.gates.at("SELECTOR"), 2);
    EXPECT_EQ(four.gates.at("OUTPUT"), 2);
    EXPECT_GT(four.gates.at("ROTATE"), 0);
    if (cuts) {
      // One stored tensor; every product reads an encode node of its own cut.
      EXPECT_EQ(four.setNodes, 0);
      EXPECT_EQ(four.gates.at("EXTRACT_MTILE"), 4);
      EXPECT_EQ(four.gates.at("ENCODE"), 4);
      EXPECT_EQ(four.repositoryEntries, 1);
      EXPECT_EQ(four.edges.at("ENCODE <- EXTRACT_MTILE"), 4);
      EXPECT_EQ(four.edges.at("PMUL <- READ ENCODE"), 4);
    } else {
      // One input node per plaintext, read by its product.
      EXPECT_EQ(four.setNodes, 4);
      EXPECT_EQ(four.gates.count("EXTRACT_MTILE"), 0U);
      EXPECT_EQ(four.repositoryEntries, 0);
      EXPECT_EQ(four.edges.at("PMUL <- READ SET"), 4);
    }
  }
}

TEST(RecordingProgramTest, FailuresInsideParallelLoopsAreRethrown)
{
  const int savedThreads = omp_get_max_threads();
  omp_set_num_threads(4);
  auto he = recordingOf(*circuitBootstrappableMockup(16));
  const TTShape shape({4, 4});
  CTileTensor x(*he);
  TTEncoder(*he).encodeEncrypt(x, shape, recordingProgramTensor(1.0));
  // A packed tensor whose tiles were never encrypted: every tile's addition is refused inside
  // the loop, and one failure comes out after it.
  CTileTensor blank(*he);
  TTEncoder(*he).encodeEncrypt(blank, shape, recordingProgramTensor(0.0));
  for (int i = 0; i < 4; ++i)
    blank.getTileByFlatIndexImpl(i) = CTile(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { x.add(blank); }),
            "CircuitCiphertext: operation on a ciphertext that was never encrypted, loaded or bootstrapped");
  EXPECT_EQ(gateCounts(he->getCircuit()).count("ADD"), 0U);
  omp_set_num_threads(savedThreads);
}

} // namespace
} // namespace orvane::test
