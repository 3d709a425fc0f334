#pragma once

// Shared by the k-means tests: the committed fixture of tests/fixtures/classical/kmeans (written by
// its generate.py), the small example of three centroids, an independent reference of the squared
// distances, and the encrypted model built on a context with a profile of a given tile layout.

#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/io/ModelIoEncoderImpl.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/metadata/BatchUtils.h"
#include "ai/profile/HeProfile.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTShape.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

/// The example's centroids (0, 0), (10, 10), (0, 10) as CSV.
inline const std::string kmeansExampleCsv = "0,0\n10,10\n0,10\n";

/// Returns the rows of a CSV text of numbers (the test's own reader).
inline std::vector<std::vector<double>> kmeansCsvRows(std::istream& in)
{
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line) && !line.empty()) {
    std::vector<double> row;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ','))
      row.push_back(std::stod(cell));
    rows.push_back(row);
  }
  return rows;
}

/// Returns a [rows, columns] tensor of the rows.
inline DoubleTensor kmeansMatrix(const std::vector<std::vector<double>>& rows)
{
  DoubleTensor t({static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size())});
  t.init(rows);
  return t;
}

/// The committed fixture: centroids [4, 3], samples [30, 3] and the labels scikit-learn gave them.
struct KMeansFixture
{
  std::string centroidsFile;
  std::string centroidsCsv;
  std::vector<std::vector<double>> centroids;
  std::vector<std::vector<double>> samples;
  std::vector<int> labels;
};

inline KMeansFixture kmeansFixture()
{
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  if (root == nullptr)
    throw std::runtime_error("ORVANE_SOURCE_DIR is not set: run the tests through ctest");
  const std::string dir = std::string(root) + "/tests/fixtures/classical/kmeans/";
  KMeansFixture f;
  f.centroidsFile = dir + "centroids.csv";
  std::ifstream centroids(f.centroidsFile);
  std::ostringstream text;
  text << centroids.rdbuf();
  f.centroidsCsv = text.str();
  std::istringstream centroidsIn(f.centroidsCsv);
  f.centroids = kmeansCsvRows(centroidsIn);
  std::ifstream samples(dir + "samples.csv");
  f.samples = kmeansCsvRows(samples);
  std::ifstream labels(dir + "labels.csv");
  for (const auto& row : kmeansCsvRows(labels))
    f.labels.push_back(static_cast<int>(row.at(0)));
  if (f.centroids.size() != 4 || f.samples.size() != 30 || f.labels.size() != 30)
    throw std::runtime_error("the k-means fixture is incomplete in " + dir);
  return f;
}

/// Returns the squared distance of every sample to every centroid, [centroid][sample].
inline std::vector<std::vector<double>> kmeansReferenceDistances(const std::vector<std::vector<double>>& centroids,
                                                                 const std::vector<std::vector<double>>& samples)
{
  std::vector<std::vector<double>> res(centroids.size(), std::vector<double>(samples.size(), 0.0));
  for (std::size_t k = 0; k < centroids.size(); ++k)
    for (std::size_t b = 0; b < samples.size(); ++b)
      for (std::size_t f = 0; f < samples[b].size(); ++f)
        res[k][b] += (samples[b][f] - centroids[k][f]) * (samples[b][f] - centroids[k][f]);
  return res;
}

/// Returns a plain model of the centroid rows, read from a ".csv" stream.
inline std::shared_ptr<KMeansPlain> kmeansPlainFromCsv(const std::string& csv,
                                                       const PlainModelHyperParams& hp = PlainModelHyperParams())
{
  auto plain = std::make_shared<KMeansPlain>();
  plain->init(hp, {std::make_shared<std::istringstream>(csv)}, {"centroids.csv"});
  return plain;
}

/// Returns a profile of the context with the tile layout (features, centroids, batch).
inline HeProfile kmeansProfile(const HeContext& he, const std::vector<int>& tiles, bool encrypted = true,
                               LazyMode lazyMode = NONE)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape(tiles), "DEFAULT", 2, encrypted, false, lazyMode,
                                  he.getContextFileHeaderCode());
}

/// Returns the encrypted model of the plain one under the profile.
inline std::shared_ptr<KMeans> kmeansModel(const HeContext& he, const KMeansPlain& plain, const HeProfile& profile)
{
  auto model = std::make_shared<KMeans>(he);
  if (profile.getIsModelEncrypted())
    model->encodeEncrypt(plain, profile);
  else
    model->encode(plain, profile);
  return model;
}

/// What a prediction gives the client: the decrypted squared distances [1, centroids, samples]
/// (batches joined) and the labels [1, samples] of the encoder's postprocess.
struct KMeansRun
{
  DoubleTensor distances;
  DoubleTensor labels;
};

inline KMeansRun kmeansRun(const KMeans& model, const std::vector<std::vector<double>>& samples)
{
  const HeContext& he = model.getHeContext();
  const ModelIoEncoder encoder(model);
  EncryptedData inputs(he);
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(kmeansMatrix(samples))});
  EncryptedData outputs(he);
  model.predict(outputs, inputs);
  std::vector<BatchUtils::Items> decrypted;
  for (std::size_t b = 0; b < outputs.getNumBatches(); ++b) {
    const auto plain = encoder.getImpl()->decryptDecodeBatch(outputs.getBatch(b));
    decrypted.emplace_back(plain.begin(), plain.end());
  }
  KMeansRun res;
  res.distances = *BatchUtils::joinBatches(decrypted, 2).at(0);
  res.labels = *encoder.decryptDecodeOutput(outputs);
  return res;
}

} // namespace orvane::test
