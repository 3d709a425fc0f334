#pragma once

// Shared by the anti-money-laundering tests: the fixture of tests/fixtures/classical/aml (written
// by its generate.py), plain models built from CSV text, and an encrypted training run.

#include "TestModels.h"
#include "ai/aml/Aml.h"
#include "ai/aml/AmlPlain.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/profile/HeProfile.h"
#include "hebase/HeContext.h"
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

/// The delta of the fixture's reference risks (DELTA in generate.py).
constexpr double AML_FIXTURE_DELTA = 0.35;

/// Returns the fixture directory.
inline std::string amlFixtureDir()
{
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  if (root == nullptr)
    throw std::runtime_error("ORVANE_SOURCE_DIR is not set: run the tests through ctest");
  return std::string(root) + "/tests/fixtures/classical/aml";
}

/// Returns the text of a fixture file.
inline std::string amlFixtureText(const std::string& fileName)
{
  std::ifstream in(amlFixtureDir() + "/" + fileName);
  if (!in)
    throw std::runtime_error("missing fixture " + fileName);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Returns the reference table of a graph: one row per account, the input risks and then the
/// risks after 0 to 3 iterations.
inline DoubleTensor amlReference(const std::string& graph)
{
  return TextIoUtils::readMatrixFromCsvFile(amlFixtureDir() + "/" + graph + "_risks.csv", false);
}

/// Returns column col of the reference table as a row [1, n, 1].
inline DoubleTensor amlReferenceRow(const DoubleTensor& table, int col)
{
  const int n = table.getDimSize(0);
  DoubleTensor row({1, n, 1});
  for (int i = 0; i < n; ++i)
    row.at(0, i, 0) = table.at(i, col);
  return row;
}

/// Returns trainable hyper-parameters of the model.
inline PlainModelHyperParams amlHyperParams(double delta, double iterations, int numAccounts)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.amlDelta = delta;
  hp.amlIterations = iterations;
  hp.numAccounts = numAccounts;
  return hp;
}

/// Returns a plain model initialised with the record and, when csv is not empty, that CSV text
/// under fileName.
inline std::shared_ptr<AmlPlain> makeAmlPlain(const PlainModelHyperParams& hp, const std::string& csv,
                                              const std::string& fileName = "transfers.csv")
{
  auto plain = std::make_shared<AmlPlain>();
  if (csv.empty())
    plain->init(hp, {}, {});
  else
    plain->init(hp, {std::make_shared<std::istringstream>(csv)}, {fileName});
  return plain;
}

/// Returns the plain model's risks after fitting the inputs.
inline DoubleTensor amlPlainFit(const AmlPlain& model, const DoubleTensor& input)
{
  AmlPlain copy(model);
  copy.fit({std::make_shared<const DoubleTensor>(input)});
  return copy.getRisks();
}

/// Returns an encrypted profile for the Aml model on the context (its requirement and slot
/// count), at the base chain index of its depth.
inline HeProfile amlProfile(const HeContext& he)
{
  const int slots = he.slotCount();
  const int f = Aml::squareRootNumSlotsFloor(slots);
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({slots / f, f, 1}), "Default", 2, true, false,
                                  NONE, he.getContextFileHeaderCode());
}

/// Returns a model of the plain model's settings, initialised on the context.
inline std::shared_ptr<Aml> makeAml(const HeContext& he, const AmlPlain& plain)
{
  auto model = std::dynamic_pointer_cast<Aml>(plain.getEmptyHeModel(he));
  model->encodeEncrypt(plain, amlProfile(he));
  return model;
}

/// Returns the inputs encrypted by the model's encoder (batches along dimension 2).
inline EncryptedData amlEncrypt(const Aml& model, const DoubleTensor& input)
{
  EncryptedData data(model.getHeContext());
  ModelIoEncoder(model).encodeEncrypt(data, {std::make_shared<const DoubleTensor>(input)});
  return data;
}

/// Returns the decrypted risks of a trained model.
inline DoubleTensor amlDecryptedRisks(const Aml& model)
{
  return std::dynamic_pointer_cast<AmlPlain>(model.decryptDecode())->getRisks();
}

/// Returns the largest absolute difference of two tensors of one shape.
inline double amlMaxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  if (a.getShape() != b.getShape())
    throw std::invalid_argument("shapes differ: " + a.getShapeAsString() + " and " + b.getShapeAsString());
  double res = 0;
  const std::vector<double> x = a.getFlattened();
  const std::vector<double> y = b.getFlattened();
  for (std::size_t i = 0; i < x.size(); ++i)
    res = std::max(res, std::abs(x[i] - y[i]));
  return res;
}

} // namespace orvane::test
