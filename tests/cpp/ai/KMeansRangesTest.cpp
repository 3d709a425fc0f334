// What the encrypted k-means computation forms against what the context holds where it forms it:
// on contexts of one level (the squared distances land at chain index 0, where 10 integer bits hold
// 2^8), labels that match the reference or a refusal naming the sample (or the centroid) and the
// factor to scale by, which then gives the right labels; the ranges the encoder keeps, saved and
// loaded, and those a loaded model gives back.
#include "KMeansTestUtils.h"
#include "ai/kmeans/KMeansIoEncoderImpl.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/kmeans/KMeansRanges.h"
#include "ai/model/ModelLoaders.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/InputValueCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {
namespace {

template <class T>
std::string rangesBytes(const T& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

// rangesContext is a context of one level (10 integer bits, 40 fractional) of the backend.
std::shared_ptr<HeContext> rangesContext(const std::string& backend, int integerBits = 10)
{
  return HeContext::create(backend, HeConfigRequirement::insecure(512, 1, 40, integerBits));
}

// rangesOfFeature returns the smallest and largest coordinate of feature f over the centroids.
std::pair<double, double> rangesOfFeature(const std::vector<std::vector<double>>& centroids, std::size_t f)
{
  double lo = centroids[0][f];
  double hi = lo;
  for (const auto& c : centroids) {
    lo = std::min(lo, c[f]);
    hi = std::max(hi, c[f]);
  }
  return {lo, hi};
}

std::vector<std::vector<double>> rangesScaled(std::vector<std::vector<double>> rows, double factor)
{
  for (auto& row : rows)
    for (double& v : row)
      v *= factor;
  return rows;
}

std::string rangesCsv(const std::vector<std::vector<double>>& rows)
{
  std::ostringstream out;
  out.precision(17);
  for (const auto& row : rows) {
    for (std::size_t f = 0; f < row.size(); ++f)
      out << (f ? "," : "") << row[f];
    out << "\n";
  }
  return out.str();
}

// rangesNearest is the independent reference: per sample the first centroid of smallest squared
// distance.
std::vector<double> rangesNearest(const std::vector<std::vector<double>>& centroids,
                                  const std::vector<std::vector<double>>& samples)
{
  const auto distances = kmeansReferenceDistances(centroids, samples);
  std::vector<double> res;
  for (std::size_t b = 0; b < samples.size(); ++b) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < centroids.size(); ++k)
      if (distances[k][b] < distances[best][b])
        best = k;
    res.push_back(static_cast<double>(best));
  }
  return res;
}

// rangesFactorOf reads the factor a refusal names.
double rangesFactorOf(const std::string& message)
{
  std::smatch m;
  if (!std::regex_search(message, m, std::regex("multiply the samples and the centroids by ([0-9.e+-]+) or less")))
    return 0;
  return std::stod(m[1]);
}

int rangesPrecisionOf(const std::string& message)
{
  std::smatch m;
  if (!std::regex_search(message, m, std::regex("raise integer_part_precision to ([0-9]+)$")))
    return 0;
  return std::stoi(m[1]);
}

// rangesLabels runs the model on the samples; the labels, or the refusal of the encoder.
std::vector<double> rangesLabels(const HeContext& he, const std::vector<std::vector<double>>& centroids,
                                 const std::vector<std::vector<double>>& samples)
{
  const auto model = kmeansModel(he, *kmeansPlainFromCsv(rangesCsv(centroids)), kmeansProfile(he, {4, 4, 32}));
  const KMeansRun run = kmeansRun(*model, samples);
  // Where the labels are given, the distances are the reference's.
  const auto reference = kmeansReferenceDistances(centroids, samples);
  for (std::size_t k = 0; k < centroids.size(); ++k)
    for (std::size_t b = 0; b < samples.size(); ++b)
      EXPECT_NEAR(run.distances.at(0, static_cast<int>(k), static_cast<int>(b)), reference[k][b],
                  1e-3 * std::max(1.0, reference[k][b]));
  return run.labels.getFlattened();
}

} // namespace

TEST(KMeansRangesTest, BoundAtChainIndex)
{
  struct Row
  {
    int integerBits;
    int fractionalBits;
    int chainIndex;
    double expected;
  };
  const std::vector<Row> rows = {{10, 40, 0, 256.0},
                                 {10, 40, 1, std::ldexp(1.0, 48)},
                                 {20, 30, 0, 262144.0},
                                 {20, 30, 2, std::ldexp(1.0, 78)},
                                 {3, 40, 0, 2.0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.integerBits) + " integer bits, chain index " + std::to_string(row.chainIndex));
    auto he =
        HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 2, row.fractionalBits, row.integerBits));
    EXPECT_EQ(InputValueCheck::getBoundAtChainIndex(*he, row.chainIndex), row.expected);
  }
}

TEST(KMeansRangesTest, LabelsRightOrRefused)
{
  // The fixture's samples (squared distances up to about 40) moved away from the centroids: on
  // "SEAL_CKKS" a distance beyond the last level's room decrypts to garbage, on the mockup it
  // would pass; both must give the reference's labels or refuse alike.
  const KMeansFixture fixture = kmeansFixture();
  for (const std::string backend : {"Mockup_Mockup", "SEAL_CKKS"}) {
    auto he = rangesContext(backend);
    int refused = 0;
    for (double factor : {1.0, 2.0, 3.0, 4.0, 8.0, 16.0}) {
      SCOPED_TRACE(backend + ", samples times " + std::to_string(factor));
      const auto samples = rangesScaled(fixture.samples, factor);
      const std::string error = errorOf<std::invalid_argument>(
          [&] { EXPECT_EQ(rangesLabels(*he, fixture.centroids, samples), rangesNearest(fixture.centroids, samples)); });
      if (error != "<no exception>") {
        ++refused;
        EXPECT_EQ(error.rfind("ModelIoEncoder.encode_encrypt: input 0, sample ", 0), 0u) << error;
      }
      // Inside the room everything passes; far outside it nothing does.
      if (factor == 1.0) {
        EXPECT_EQ(error, "<no exception>");
      }
      if (factor >= 4.0) {
        EXPECT_NE(error, "<no exception>");
      }
    }
    EXPECT_GE(refused, 3);
  }
}

TEST(KMeansRangesTest, RefusalNamesTheSampleAndTheScale)
{
  const KMeansFixture fixture = kmeansFixture();
  auto samples = fixture.samples;
  samples[7] = {20, 20, 20};
  // The farthest coordinate of each feature, from the centroids' ranges: the bound of sample 7.
  double reach = 0;
  for (std::size_t f = 0; f < 3; ++f) {
    const auto [lo, hi] = rangesOfFeature(fixture.centroids, f);
    reach += std::max((20 - lo) * (20 - lo), (20 - hi) * (20 - hi));
  }
  // The factor that just fits, rounded down to one significant digit; the precision whose room at
  // chain index 0, 2^(p - 2), exceeds the reach.
  const double fits = std::sqrt(256 / reach);
  const double unit = std::pow(10.0, std::floor(std::log10(fits)));
  std::ostringstream figure;
  figure.precision(6);
  figure << reach << "|" << std::floor(fits / unit) * unit;
  const std::string reachText = figure.str().substr(0, figure.str().find('|'));
  const std::string factorText = figure.str().substr(figure.str().find('|') + 1);
  const int precision = static_cast<int>(std::floor(std::log2(reach))) + 3;

  for (const std::string backend : {"Mockup_Mockup", "SEAL_CKKS"}) {
    SCOPED_TRACE(backend);
    auto he = rangesContext(backend);
    const std::string error = errorOf<std::invalid_argument>([&] { rangesLabels(*he, fixture.centroids, samples); });
    EXPECT_EQ(error, "ModelIoEncoder.encode_encrypt: input 0, sample 7: its squared distances under encryption (to "
                     "the centroids, and to the origin in the slots no centroid fills) can reach " +
                         reachText +
                         ", beyond 256, the largest value the context holds at chain index 0 "
                         "(integer_part_precision 10 sets it; each 1 added to integer_part_precision doubles it): "
                         "encrypted, the labels would be garbage. To fit every sample given, multiply the samples "
                         "and the centroids by " +
                         factorText +
                         " or less (fit the k-means on samples scaled so), or raise integer_part_precision to " +
                         std::to_string(precision));
    // Either fix gives the reference's labels.
    const double named = rangesFactorOf(error);
    ASSERT_GT(named, 0);
    const auto centroids = rangesScaled(fixture.centroids, named);
    const auto scaled = rangesScaled(samples, named);
    EXPECT_EQ(rangesLabels(*he, centroids, scaled), rangesNearest(centroids, scaled));
    auto wider = rangesContext(backend, rangesPrecisionOf(error));
    EXPECT_EQ(rangesLabels(*wider, fixture.centroids, samples), rangesNearest(fixture.centroids, samples));
  }
}

TEST(KMeansRangesTest, CentroidsFarFromTheOrigin)
{
  // The slots no sample fills compute the centroids' squared norms: the model refuses centroids
  // whose norms the last level cannot hold, before anything is encrypted.
  const KMeansFixture fixture = kmeansFixture();
  const auto centroids = rangesScaled(fixture.centroids, 10);
  const auto samples = rangesScaled(fixture.samples, 10);
  int first = -1;
  for (std::size_t k = 0; k < centroids.size() && first < 0; ++k) {
    double norm = 0;
    for (double v : centroids[k])
      norm += v * v;
    if (norm >= 256)
      first = static_cast<int>(k);
  }
  ASSERT_GE(first, 0);
  for (const std::string backend : {"Mockup_Mockup", "SEAL_CKKS"}) {
    SCOPED_TRACE(backend);
    auto he = rangesContext(backend);
    KMeans model(*he);
    const std::string error = errorOf<std::invalid_argument>([&] {
      model.encodeEncrypt(*kmeansPlainFromCsv(rangesCsv(centroids)), kmeansProfile(*he, {4, 4, 32}));
    });
    EXPECT_EQ(
        error.rfind("HeModel.encode_encrypt: Centroid " + std::to_string(first) + " lies at squared distance ", 0), 0u)
        << error;
    EXPECT_NE(error.find(" from the origin, which the slots no sample fills compute: it reaches 256, the largest "
                         "value the context holds at chain index 0 "),
              std::string::npos)
        << error;
    EXPECT_FALSE(model.isInitialized());
    const double named = rangesFactorOf(error);
    ASSERT_GT(named, 0);
    // The factor named for the centroids; the samples may still need a smaller one.
    const auto fitted = rangesScaled(centroids, named);
    const auto scaled = rangesScaled(samples, named);
    const std::string next = errorOf<std::invalid_argument>(
        [&] { EXPECT_EQ(rangesLabels(*he, fitted, scaled), rangesNearest(fitted, scaled)); });
    if (next != "<no exception>") {
      const double more = rangesFactorOf(next);
      ASSERT_GT(more, 0) << next;
      const auto c2 = rangesScaled(fitted, more);
      const auto s2 = rangesScaled(scaled, more);
      EXPECT_EQ(rangesLabels(*he, c2, s2), rangesNearest(c2, s2));
    }
  }
}

TEST(KMeansRangesTest, DataTooSmallForTheNoise)
{
  // The fixture (centroids' squared span 54.3) times 1e-4 on a ring of 512 slots and 40 fractional
  // bits, whose squared distances decrypt within 67.9 times 0.34 slots 2^-40 (four feature slots):
  // below 400 times that, refused alike on both backends, naming the factor and the
  // fractional precision, each of which then gives the reference's labels. Centroids a hair apart
  // far from the origin: no factor both fits and resolves, and the refusal says so.
  const KMeansFixture fixture = kmeansFixture();
  const auto centroids = rangesScaled(fixture.centroids, 1e-4);
  const auto samples = rangesScaled(fixture.samples, 1e-4);
  std::vector<std::string> errors;
  for (const std::string backend : {"Mockup_Mockup", "SEAL_CKKS"}) {
    SCOPED_TRACE(backend);
    auto he = rangesContext(backend);
    EXPECT_EQ(rangesLabels(*he, fixture.centroids, fixture.samples), rangesNearest(fixture.centroids, fixture.samples));
    errors.push_back(errorOf<std::invalid_argument>([&] { rangesLabels(*he, centroids, samples); }));
    const std::string& error = errors.back();
    EXPECT_NE(error.find("input 0: the centroids span 5.43"), std::string::npos) << error;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(error, m,
                                  std::regex("multiply the samples and the centroids by ([0-9.e+-]+) or more \\(fit "
                                             "the k-means on samples scaled so\\), or raise "
                                             "fractional_part_precision to ([0-9]+)$")))
        << error;
    const double factor = std::stod(m[1]);
    EXPECT_EQ(factor, 3);
    const auto c2 = rangesScaled(centroids, factor);
    const auto s2 = rangesScaled(samples, factor);
    EXPECT_EQ(rangesLabels(*he, c2, s2), rangesNearest(c2, s2));
    auto finer = HeContext::create(backend, HeConfigRequirement::insecure(512, 1, std::stoi(m[2]), 10));
    EXPECT_EQ(rangesLabels(*finer, centroids, samples), rangesNearest(centroids, samples));

    const std::vector<std::vector<double>> close = {{8, 8, 8}, {8, 8, 8 + 1e-7}};
    const std::vector<std::vector<double>> near = {{8, 8, 8}, {8, 8, 8.1}, {8.1, 8, 8}};
    const std::string none = errorOf<std::invalid_argument>([&] { rangesLabels(*he, close, near); });
    EXPECT_NE(none.find(": the centroids span 1e-14 "), std::string::npos) << none;
    EXPECT_NE(none.find("To resolve them, no one factor does: the squared distances ask for a factor of at most "),
              std::string::npos)
        << none;
    EXPECT_NE(none.find("Centering the features"), std::string::npos) << none;

    // A sample exactly between two centroids is a tie at any scale, not a refusal.
    std::vector<std::vector<double>> tie = fixture.samples;
    tie.push_back({});
    for (std::size_t f = 0; f < 3; ++f)
      tie.back().push_back((fixture.centroids[0][f] + fixture.centroids[1][f]) / 2);
    const auto model =
        kmeansModel(*he, *kmeansPlainFromCsv(rangesCsv(fixture.centroids)), kmeansProfile(*he, {4, 4, 32}));
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { kmeansRun(*model, tie); }), "<no exception>");
  }
  EXPECT_EQ(errors[0], errors[1]);
}

TEST(KMeansRangesTest, AdvisedFactorsTellWhetherOneFactorDoes)
{
  // A 4096-slot profile (50 fractional bits, 10 integer bits, 4 feature slots): whether one factor
  // both fits the squared norms and resolves the labels, against a sweep of factors that each asks
  // the profile directly. Far from the origin the offset dominates the norms: the factor that fits
  // them shrinks the span below the noise, and only centering helps (the refusal said 0.007 there).
  const KMeansFixture fixture = kmeansFixture();
  const HeConfigRequirement req = HeConfigRequirement::insecure(4096, 1, 50, 10);
  const struct
  {
    double scale;
    double offset;
    bool empty;
  } cases[] = {{1, 0, false}, {50, 0, false}, {1, 300, false}, {1e-3, 1000, true}, {1e-2, 1e4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("scale " + std::to_string(c.scale) + ", offset " + std::to_string(c.offset));
    auto rows = rangesScaled(fixture.centroids, c.scale);
    for (auto& row : rows)
      for (double& v : row)
        v += c.offset;
    const auto centroids = [&](double factor) {
      return kmeansPlainFromCsv(rangesCsv(rangesScaled(rows, factor)))->getCentroids();
    };
    const KMeansRanges::Factors factors = KMeansRanges::getAdvisedFactors(req, centroids(1), 1, 4);
    EXPECT_EQ(factors.isEmpty(), c.empty) << factors.most << " " << factors.least;
    bool anyHolds = false;
    for (int e = -24; e <= 24; ++e)
      anyHolds = anyHolds || KMeansRanges::holdsAdvised(req, centroids(std::pow(10.0, e / 4.0)), 1, 4);
    EXPECT_EQ(anyHolds, !c.empty);
    if (!c.empty)
      EXPECT_TRUE(KMeansRanges::holdsAdvised(req, centroids(factors.most), 1, 4)) << factors.most;
  }
}

TEST(KMeansRangesTest, ProfileRefusalOnlyWhereNoSampleResolves)
{
  // Compile's check of a profile (512 slots, 40 fractional bits, 10 integer bits, 4 feature slots):
  // the fixture resolves. Times 1e-4 not even a sample amid the centroids does (the encoder refuses
  // its samples alike): the refusal names the factor, applied once the profile resolves them and the
  // labels are the reference's; and a fractional precision the context option offers at the
  // profile's slots and depth, which resolves them too.
  const KMeansFixture fixture = kmeansFixture();
  const std::shared_ptr<HeContext> option = HeContext::getRegisteredHeContext("SEAL_CKKS");
  const HeConfigRequirement req = HeConfigRequirement::insecure(512, 1, 40, 10);
  const auto refusal = [&](double scale, const HeConfigRequirement& r) {
    const auto plain = kmeansPlainFromCsv(rangesCsv(rangesScaled(fixture.centroids, scale)));
    return KMeansRanges::getProfileRefusal(*option, r, 4, plain->getCentroids());
  };
  EXPECT_EQ(refusal(1, req), "");
  const std::string refused = refusal(1e-4, req);
  EXPECT_NE(refused.find("KMeans: the centroids span 5.43121e-07 (the sum over the features of their range squared), "
                         "and on a profile of 512 slots with fractional_part_precision 40 a difference of two "
                         "squared distances decrypts within "),
            std::string::npos)
      << refused;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(refused, m,
                                std::regex("multiply the samples and the centroids by ([0-9.e+-]+) or more \\(fit "
                                           "the k-means on samples scaled so\\) and compile again, or call "
                                           "HeRunRequirements.set_fractional_part_precision\\(([0-9]+)\\)$")))
      << refused;
  const double factor = std::stod(m[1]);
  EXPECT_EQ(factor, 3);
  EXPECT_EQ(refusal(1e-4 * factor, req), "");
  HeConfigRequirement finer = req;
  finer.fractionalPartPrecision = std::stoi(m[2]);
  EXPECT_EQ(refusal(1e-4, finer), "");
  auto he = HeContext::create("SEAL_CKKS", req);
  const auto c2 = rangesScaled(fixture.centroids, 1e-4 * factor);
  const auto s2 = rangesScaled(fixture.samples, 1e-4 * factor);
  EXPECT_EQ(rangesLabels(*he, c2, s2), rangesNearest(c2, s2));
  // The encoder refuses the unscaled data as well.
  EXPECT_NE(errorOf<std::invalid_argument>([&] {
              rangesLabels(*he, rangesScaled(fixture.centroids, 1e-4), rangesScaled(fixture.samples, 1e-4));
            }).find("the centroids span"),
            std::string::npos);
}

TEST(KMeansRangesTest, CoincidentCentroidsNameTheirFirstPair)
{
  // Equal centroids, all or some, exactly: the pair of lowest indices; centroids apart by any amount,
  // or one alone, none.
  struct Row
  {
    std::string name;
    std::vector<std::vector<double>> rows; // one centroid per row
    std::string pair;                      // empty: none
  };
  const std::vector<Row> rows = {
      {"all three", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, "centroids 0 and 1 coincide (both at [1, 1, 1])"},
      {"first and last", {{0, 0}, {3, 3}, {0, 0}}, "centroids 0 and 2 coincide (both at [0, 0])"},
      {"two pairs", {{5, 1}, {2, 2}, {2, 2}, {5, 1}}, "centroids 0 and 3 coincide (both at [5, 1])"},
      {"seven features",
       {{1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
       "centroids 0 and 1 coincide (both at [1, 2, 3, 4, 5, 6, ...])"},
      {"apart by 1e-12", {{0, 0}, {1e-12, 0}}, ""},
      {"one centroid", {{0.5, 0.5}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KMeansPlain plain;
    plain.setCentroids(kmeansMatrix(row.rows));
    const std::string text = KMeansRanges::getCoincidence(plain.getCentroids());
    if (row.pair.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_EQ(text, row.pair + ": encrypted, a sample nearest to them would get either label, as the noise falls (in "
                               "the clear, the first). Give distinct centroids: drop the repeated rows of the "
                               "centroid file");
    // The model refuses them on any context, before their range is judged.
    const auto he = rangesContext("SEAL_CKKS");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { KMeansRanges::validateCentroids(*he, plain.getCentroids(), 1); }),
              "the k-means " + text);
  }
}

TEST(KMeansRangesTest, EncoderKeepsTheRangesWhenSaved)
{
  const KMeansFixture fixture = kmeansFixture();
  auto he = rangesContext("Mockup_Mockup");
  const auto model = kmeansModel(*he, *kmeansPlainFromCsv(fixture.centroidsCsv), kmeansProfile(*he, {4, 4, 32}));
  const auto impl = std::dynamic_pointer_cast<KMeansIoEncoderImpl>(model->getIoEncoderImpl());
  ASSERT_NE(impl, nullptr);
  ASSERT_TRUE(impl->getCentroidRanges().has_value());
  const auto& ranges = *impl->getCentroidRanges();
  ASSERT_EQ(ranges.size(), 3u);
  for (std::size_t f = 0; f < 3; ++f)
    EXPECT_EQ(ranges[f], rangesOfFeature(fixture.centroids, f));

  const std::string bytes = rangesBytes(*impl);
  std::istringstream in(bytes);
  const auto loaded = std::dynamic_pointer_cast<KMeansIoEncoderImpl>(Saveable::load(*he, in));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getCentroidRanges(), impl->getCentroidRanges());
  EXPECT_EQ(rangesBytes(*loaded), bytes);
  // The data it encrypts names the model's centroids, as the model's own encoder's does.
  EXPECT_EQ(loaded->getValuesRecord({}), KMeansIoEncoderImpl::packingRecord(3, model->getCentroidsCrc()));
  EXPECT_EQ(impl->getValuesRecord({}), loaded->getValuesRecord({}));

  // The form of earlier builds (the base's body alone) loads, knows no ranges and refuses to
  // encrypt.
  // (The forms below are edited contents, sealed with their check value to load.) The body ends
  // with the ranges (tag, count, three pairs) and the centroids' CRC (tag, length, digits, zero).
  const std::string content = test::savedContent(bytes);
  const std::string crc = model->getCentroidsCrc();
  const std::size_t crcBytes = 4 + 4 + crc.size() + 1;
  const std::size_t ownBytes = 4 + 4 + 3 * 16 + crcBytes;
  ASSERT_EQ(content.substr(content.size() - crc.size() - 1, crc.size()), crc);
  const std::string earlier = content.substr(0, content.size() - ownBytes);
  std::istringstream earlierIn(test::sealedForm(earlier));
  const auto old = std::dynamic_pointer_cast<KMeansIoEncoderImpl>(Saveable::load(*he, earlierIn));
  ASSERT_NE(old, nullptr);
  EXPECT_FALSE(old->getCentroidRanges().has_value());
  const auto x = std::make_shared<DoubleTensor>(kmeansMatrix(fixture.samples));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { old->validateInputValues({x}); }),
            "ModelIoEncoder.encode_encrypt: this encoder knows no range of the centroids (it was saved by an earlier "
            "build, or "
            "built from a loaded model whose context holds no secret key), so it cannot tell whether the squared "
            "distances fit the context: build the encoder again from the model on the client that encrypted it");

  // Hostile endings: another tag, counts other than the input's, ranges that are no ranges, CRCs
  // that are none, the parts in another order, and every truncation inside the parts.
  const std::string base = earlier;
  const auto ending = [&](int32_t tag, int32_t count, const std::vector<double>& values) {
    std::ostringstream out;
    out << base;
    BinIoUtils::writeInt32(out, tag);
    BinIoUtils::writeInt32(out, count);
    for (double v : values)
      BinIoUtils::writeDouble(out, v);
    return out.str();
  };
  const int32_t tag = 0x31524d4b;
  const int32_t crcTag = 0x31434d4b;
  const std::vector<double> good = {0, 1, 0, 1, 0, 1};
  const std::string withRanges = ending(tag, 3, good);
  const auto withCrc = [&](const std::string& before, const std::string& digits) {
    std::ostringstream out;
    out << before;
    BinIoUtils::writeInt32(out, crcTag);
    BinIoUtils::writeString(out, digits);
    return out.str();
  };
  const auto then = [](const std::string& before, int32_t next) {
    std::ostringstream out;
    out << before;
    BinIoUtils::writeInt32(out, next);
    return out.str();
  };
  struct Row
  {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::string who = "The saved model encoder cannot be loaded: ";
  const std::vector<Row> rows = {
      {"another tag", ending(tag + 1, 3, good), who + "unknown data after the encoder's metadata"},
      {"fewer features", ending(tag, 2, good), who + "the ranges of 2 features do not match the input's features"},
      {"negative count", ending(tag, -1, good), who + "the ranges of -1 features do not match the input's features"},
      {"huge count", ending(tag, 1 << 30, good),
       who + "the ranges of 1073741824 features do not match the input's features"},
      {"not finite", ending(tag, 3, {0, 1, 0, std::nan(""), 0, 1}),
       who + "the range of feature 1 is not two ordered finite numbers"},
      {"reversed", ending(tag, 3, {0, 1, 0, 1, 2, 1}),
       who + "the range of feature 2 is not two ordered finite numbers"},
      {"a CRC of upper-case digits", withCrc(withRanges, "ABC"),
       who + "the check value of the centroids is not 1 to 16 hexadecimal digits"},
      {"an empty CRC", withCrc(withRanges, ""),
       who + "the check value of the centroids is not 1 to 16 hexadecimal digits"},
      {"a CRC of 17 digits", withCrc(withRanges, "0123456789abcdef0"),
       who + "the check value of the centroids is not 1 to 16 hexadecimal digits"},
      {"the ranges after the CRC", then(withCrc(base, crc), tag), who + "unknown data after the encoder's metadata"},
      {"another part after the CRC", then(withCrc(withRanges, crc), crcTag + 1),
       who + "unknown data after the encoder's metadata"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KMeansIoEncoderImpl target(*model, KMeansRanges::Ranges{{5, 6}});
    std::istringstream rowIn(test::sealedForm(row.bytes));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(rowIn); }), row.expected);
    // Nothing changed.
    EXPECT_EQ(target.getCentroidRanges(), KMeansRanges::Ranges({{5, 6}}));
    EXPECT_EQ(target.getValuesRecord({}), KMeansIoEncoderImpl::packingRecord(3, crc));
  }
  // The form of the builds before the CRC was saved (the ranges alone) loads with its ranges; its
  // data names no centroids.
  const std::size_t rangesEnd = content.size() - crcBytes;
  std::istringstream rangesIn(test::sealedForm(content.substr(0, rangesEnd)));
  const auto rangesOnly = std::dynamic_pointer_cast<KMeansIoEncoderImpl>(Saveable::load(*he, rangesIn));
  ASSERT_NE(rangesOnly, nullptr);
  EXPECT_EQ(rangesOnly->getCentroidRanges(), impl->getCentroidRanges());
  EXPECT_EQ(rangesOnly->getValuesRecord({}), KMeansIoEncoderImpl::packingRecord(3));
  // Every cut but where the ranges end.
  for (std::size_t n = base.size() + 1; n < content.size(); ++n) {
    if (n == rangesEnd)
      continue;
    KMeansIoEncoderImpl target(*he);
    std::istringstream cut(test::sealedForm(content.substr(0, n)));
    EXPECT_ANY_THROW(target.load(cut)) << n;
    EXPECT_FALSE(target.getCentroidRanges().has_value()) << n;
  }
}

TEST(KMeansRangesTest, LoadedModelGivesTheRangesBack)
{
  const KMeansFixture fixture = kmeansFixture();
  for (const std::string backend : {"Mockup_Mockup", "SEAL_CKKS"})
    for (bool encrypted : {true, false}) {
      SCOPED_TRACE(backend + (encrypted ? ", encrypted" : ", plain"));
      auto he = rangesContext(backend);
      const auto model =
          kmeansModel(*he, *kmeansPlainFromCsv(fixture.centroidsCsv), kmeansProfile(*he, {4, 4, 32}, encrypted));
      const auto exact = *model->getCentroidRanges();
      std::istringstream in(rangesBytes(*model));
      const auto loaded = std::dynamic_pointer_cast<KMeans>(loadHeModel(*he, in));
      ASSERT_NE(loaded, nullptr);
      const auto ranges = loaded->getCentroidRanges();
      ASSERT_TRUE(ranges.has_value());
      ASSERT_EQ(ranges->size(), exact.size());
      // Decrypted ranges are widened past the decryption's error, and only a little.
      for (std::size_t f = 0; f < exact.size(); ++f) {
        EXPECT_LE((*ranges)[f].first, exact[f].first);
        EXPECT_GE((*ranges)[f].second, exact[f].second);
        EXPECT_NEAR((*ranges)[f].first, exact[f].first, 1e-4);
        EXPECT_NEAR((*ranges)[f].second, exact[f].second, 1e-4);
      }
      EXPECT_EQ(kmeansRun(*loaded, fixture.samples).labels.getFlattened(),
                rangesNearest(fixture.centroids, fixture.samples));

      // On a copy of the context without the secret key an encrypted model cannot tell its ranges.
      // A context loaded from its saved form holds the public material only.
      const std::shared_ptr<HeContext> publicOnly = HeContext::getRegisteredHeContext(he->getContextFileHeaderCode());
      std::istringstream contextIn(rangesBytes(*he));
      publicOnly->load(contextIn);
      ASSERT_FALSE(publicOnly->hasSecretKey());
      std::istringstream again(rangesBytes(*model));
      const auto keyless = std::dynamic_pointer_cast<KMeans>(loadHeModel(*publicOnly, again));
      EXPECT_EQ(keyless->getCentroidRanges().has_value(), !encrypted);
    }
}

} // namespace orvane::test
