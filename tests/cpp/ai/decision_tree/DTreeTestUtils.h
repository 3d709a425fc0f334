#pragma once

// Shared by the decision-tree tests: the fixtures of tests/fixtures/classical/trees (written by generate.py),
// the contexts the trees run on, profiles of the tree layout and the model flow from a plain tree
// to decrypted outputs.

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/model/PlainModelHyperParams.h"
#include "ai/profile/HeProfile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TextIoUtils.h"
#include "math/tile/EncryptedData.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

/// The fixture directory (tests/fixtures/classical/trees).
inline std::string treeFixtureDir()
{
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  if (root == nullptr)
    throw std::runtime_error("ORVANE_SOURCE_DIR is not set: run the tests through ctest");
  return std::string(root) + "/tests/fixtures/classical/trees";
}

/// The path of a fixture file.
inline std::string treeFixture(const std::string& name) { return treeFixtureDir() + "/" + name; }

/// Returns a fixture file's text.
inline std::string treeFixtureText(const std::string& name)
{
  std::ifstream in(treeFixture(name));
  if (!in)
    throw std::runtime_error("missing fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Returns a fixture CSV of numbers as a [rows, columns] tensor.
inline DoubleTensor treeFixtureMatrix(const std::string& name)
{
  std::ifstream in(treeFixture(name));
  if (!in)
    throw std::runtime_error("missing fixture " + name);
  return TextIoUtils::readMatrixFromCsvStream(in, false);
}

/// Returns a plain tree read from the JSON text.
inline std::shared_ptr<DTreePlain> plainTreeFromJson(const std::string& json,
                                                     const PlainModelHyperParams& hp = PlainModelHyperParams())
{
  auto plain = std::make_shared<DTreePlain>();
  plain->init(hp, {std::make_shared<std::istringstream>(json)}, {"tree.json"});
  return plain;
}

/// Returns the plain tree's outputs for the samples.
inline std::vector<double> plainTreePredict(const DTreePlain& plain, const DoubleTensor& samples)
{
  return plain.predict({std::make_shared<DoubleTensor>(samples)}).at(0)->getFlattened();
}

/// An initialised "Mockup_Mockup" context (exact values).
inline std::shared_ptr<HeContext> treeMockup(int slots = 32, int depth = 20)
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, depth, 40, 10));
}

/// A small insecure "SEAL_CKKS" context.
inline std::shared_ptr<HeContext> treeSeal(int slots, int depth)
{
  return HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, depth, 40, 20));
}

/// An initialised EmptyContext that counts operations and chain indexes.
inline std::shared_ptr<EmptyContext> treeEmpty(int slots = 32, int depth = 30)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

/// Returns a profile of the tree layout [slots, 1] for the context, mode "DEFAULT".
inline HeProfile treeProfile(const HeContext& he, bool encrypted = true)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({he.slotCount(), 1}), "DEFAULT", 0, encrypted,
                                  false, NONE, he.getContextFileHeaderCode());
}

/// Returns hyper-parameters of the stored-thresholds mode with the given repetitions.
inline PlainModelHyperParams storedThresholdsParams(int gRep, int fRep)
{
  PlainModelHyperParams hp;
  hp.storeThresholds = true;
  hp.gRep = gRep;
  hp.fRep = fRep;
  return hp;
}

/// Returns an encrypted tree of the plain tree on the context (encrypted weights by default).
inline std::shared_ptr<DTree> encryptTree(const DTreePlain& plain, const HeContext& he, bool encrypted = true)
{
  auto model = std::dynamic_pointer_cast<DTree>(plain.getEmptyHeModel(he));
  if (encrypted)
    model->encodeEncrypt(plain, treeProfile(he, true));
  else
    model->encode(plain, treeProfile(he, false));
  return model;
}

/// Runs the client and server flow: the encoder encrypts the samples, the model predicts, the
/// encoder decrypts; returns the outputs in sample order.
inline std::vector<double> encryptedTreePredict(const HeModel& model, const ModelIoEncoder& encoder,
                                                const DoubleTensor& samples)
{
  EncryptedData inputs(model.getHeContext());
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(samples)});
  EncryptedData outputs(model.getHeContext());
  model.predict(outputs, inputs);
  return encoder.decryptDecodeOutput(outputs)->getFlattened();
}

/// As above with the model's own encoder.
inline std::vector<double> encryptedTreePredict(const HeModel& model, const DoubleTensor& samples)
{
  return encryptedTreePredict(model, ModelIoEncoder(model), samples);
}

/// The hand-made depth-two tree over two features used by several tests: the root compares
/// feature 0 with 0.5, its left child feature 1 with 0.25 and its right child feature 1 with 0.75;
/// leaves (left to right) 0.1, 0.2, 0.3, 0.4 (weights [w0, w1] = [9, 1], [8, 2], [7, 3], [6, 4]).
inline std::string depthTwoTreeJson()
{
  return R"({"n_features_": 2, "tree_": {"node_count": 7, "max_depth": 2,
    "nodes": [[1, 4, 0, 0.5], [2, 3, 1, 0.25], [-1, -1, -2, -2], [-1, -1, -2, -2], [5, 6, 1, 0.75],
              [-1, -1, -2, -2], [-1, -1, -2, -2]],
    "values": [[[5, 5]], [[5, 5]], [[9, 1]], [[8, 2]], [[5, 5]], [[7, 3]], [[6, 4]]]}})";
}

} // namespace orvane::test
