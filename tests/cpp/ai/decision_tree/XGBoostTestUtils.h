#pragma once

// Shared by the boosted-trees tests: the fixtures of tests/fixtures/classical/xgboost (written by
// generate.py), plain models read from them or from small hand-made documents, and the encrypted
// model flow.

#include "DTreeTestUtils.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/utils/Buffer.h"
#include "hebase/utils/Storage.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {

/// The path of a boosted-trees fixture file.
inline std::string xgbFixture(const std::string& name)
{
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  if (root == nullptr)
    throw std::runtime_error("ORVANE_SOURCE_DIR is not set: run the tests through ctest");
  return std::string(root) + "/tests/fixtures/classical/xgboost/" + name;
}

/// Returns a fixture file's text.
inline std::string xgbFixtureText(const std::string& name)
{
  std::ifstream in(xgbFixture(name));
  if (!in)
    throw std::runtime_error("missing fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Returns a fixture CSV of numbers as a [rows, columns] tensor.
inline DoubleTensor xgbFixtureMatrix(const std::string& name)
{
  std::ifstream in(xgbFixture(name));
  if (!in)
    throw std::runtime_error("missing fixture " + name);
  return TextIoUtils::readMatrixFromCsvStream(in, false);
}

/// Returns a plain ensemble read from the JSON text.
inline std::shared_ptr<XGBoostPlain> xgbPlainFromJson(const std::string& json,
                                                      const PlainModelHyperParams& hp = PlainModelHyperParams())
{
  auto plain = std::make_shared<XGBoostPlain>();
  plain->init(hp, {std::make_shared<std::istringstream>(json)}, {"model.json"});
  return plain;
}

/// Returns the plain model's [samples, classes] scores.
inline DoubleTensor xgbPlainPredict(const PlainModel& plain, const DoubleTensor& samples)
{
  return *plain.predict({std::make_shared<DoubleTensor>(samples)}).at(0);
}

/// Returns an encrypted ensemble of the plain one on the context (encrypted weights by default).
inline std::shared_ptr<XGBoost> xgbEncrypt(const XGBoostPlain& plain, const HeContext& he, bool encrypted = true)
{
  auto model = std::dynamic_pointer_cast<XGBoost>(plain.getEmptyHeModel(he));
  if (encrypted)
    model->encodeEncrypt(plain, treeProfile(he, true));
  else
    model->encode(plain, treeProfile(he, false));
  return model;
}

/// Runs the client and server flow and returns the decrypted [samples, classes] scores.
inline DoubleTensor xgbEncryptedPredict(const HeModel& model, const ModelIoEncoder& encoder,
                                        const DoubleTensor& samples)
{
  EncryptedData inputs(model.getHeContext());
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(samples)});
  EncryptedData outputs(model.getHeContext());
  model.predict(outputs, inputs);
  return *encoder.decryptDecodeOutput(outputs);
}

/// One tree of a hand-made document: arrays written as given, "num_feature" as the text given
/// (quoted or not), and extra members appended verbatim.
inline std::string xgbTreeJson(const std::string& left, const std::string& right, const std::string& split,
                               const std::string& cond, const std::string& numFeature = "\"2\"",
                               const std::string& extra = "")
{
  return R"({"left_children": )" + left + R"(, "right_children": )" + right + R"(, "split_indices": )" + split +
         R"(, "split_conditions": )" + cond + R"(, "tree_param": {"num_feature": )" + numFeature + "}" + extra + "}";
}

/// A one-split tree over two features: feature f against t, leaves a (left) and b (right).
inline std::string xgbStumpJson(int f, double t, double a, double b, const std::string& numFeature = "\"2\"",
                                const std::string& extra = "")
{
  std::ostringstream cond;
  cond.precision(17);
  cond << "[" << t << ", " << a << ", " << b << "]";
  return xgbTreeJson("[1, -1, -1]", "[2, -1, -1]", "[" + std::to_string(f) + ", 0, 0]", cond.str(), numFeature, extra);
}

/// A document of the trees with the "tree_info" text, other members of the tool's output included.
inline std::string xgbDocJson(const std::vector<std::string>& trees, const std::string& treeInfo,
                              const std::string& baseScore = "5E-1", const std::string& objective = "binary:logistic")
{
  std::string list;
  for (const std::string& t : trees)
    list += (list.empty() ? "" : ", ") + t;
  return R"({"learner": {"learner_model_param": {"base_score": ")" + baseScore +
         R"(", "num_class": "0"}, "objective": {"name": ")" + objective +
         R"("}, "gradient_booster": {"name": "gbtree", "model": {"trees": [)" + list + R"(], "tree_info": )" +
         treeInfo + "}}}}";
}

/// Returns a [rows, columns] tensor of the values.
inline DoubleTensor xgbRows(const std::vector<std::vector<double>>& values)
{
  DoubleTensor t({static_cast<int>(values.size()), static_cast<int>(values.at(0).size())});
  for (std::size_t r = 0; r < values.size(); ++r)
    for (std::size_t c = 0; c < values[r].size(); ++c)
      t.at(static_cast<int>(r), static_cast<int>(c)) = values[r][c];
  return t;
}

/// XgbMemStorage keeps its buffers in memory, where tests can read and edit them; it counts the
/// reads of every buffer and the largest number of buffers open at once.
class XgbMemStorage : public Storage
{
public:
  std::map<std::string, std::string> buffers;
  std::map<std::string, int> reads;
  int open = 0;
  int mostOpen = 0;

  std::unique_ptr<Buffer> openForRead(const std::string& name) override
  {
    const auto it = buffers.find(name);
    if (it == buffers.end())
      throw std::runtime_error("XgbMemStorage: no buffer " + name);
    ++reads[name];
    opened();
    auto in = std::make_shared<std::istringstream>(it->second);
    in->exceptions(std::ios_base::badbit | std::ios_base::failbit);
    return std::make_unique<Buffer>(*this, name, std::shared_ptr<std::istream>(std::move(in)));
  }
  std::unique_ptr<Buffer> openForWrite(const std::string& name) override
  {
    opened();
    return std::make_unique<Buffer>(*this, name, std::shared_ptr<std::ostream>(new std::ostringstream()));
  }
  void onBufferClose(Buffer& buffer) override
  {
    --open;
    if (buffer.getMode() == Buffer::OPEN_OUT)
      buffers[buffer.getName()] = static_cast<std::ostringstream&>(*buffer.getOutputStream()).str();
  }

private:
  void opened() { mostOpen = std::max(mostOpen, ++open); }
};

/// XgbTempDir is a fresh directory removed with its contents at scope exit.
class XgbTempDir
{
public:
  XgbTempDir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane_xgb_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~XgbTempDir() { std::filesystem::remove_all(path); }
  XgbTempDir(const XgbTempDir&) = delete;
  XgbTempDir& operator=(const XgbTempDir&) = delete;

  std::string operator/(const std::string& name) const { return (path / name).string(); }

private:
  std::filesystem::path path;
};

/// Returns the index of the largest entry of a row.
inline int xgbArgmax(const DoubleTensor& scores, int row)
{
  int best = 0;
  for (int c = 1; c < scores.getDimSize(1); ++c)
    if (scores.at(row, c) > scores.at(row, best))
      best = c;
  return best;
}

} // namespace orvane::test
