/*
 * Checks that bootstrap material read back from disk is either what was stored or is refused with
 * the file's name and the failed check. Layer bodies are written by hand, framed through
 * CheckedFile and loaded through FFTUtils, so a bad body under a matching check value reaches the
 * parser, while bytes changed after framing must fail the check value. The last two tests damage a
 * file that one SealBootstrapUtils set-up stored, then construct a second with the same config and
 * expect it to report the refusal and restore the original bytes.
 */
#include "BootstrapTestUtils.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedFile.h"
#include "math/bootstrap/FFTUtils.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::BootstrapTest;
using test::bsConfig;
using test::bsMockup;

// One diagonal entry of a hand-made layer body: its amount and the plaintext's chain index and
// scale (0: the default scale).
struct BodyEntry
{
  int amount;
  int chainIndex = 12;
  double scale = 0;
};

// Returns the raw bytes, whitespace included, because istreambuf_iterator skips nothing; a file
// that cannot be opened gives an empty string.
std::string fileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MaterialFilesTest : public BootstrapTest
{
protected:
  static constexpr int n = 8;
  std::shared_ptr<MockupContext> he = bsMockup(n, 20);
  // The last flag turns files off, so the output directory holds just what a test writes itself;
  // RoundTrip's listing depends on that.
  SealBootstrapUtils utils{*he, bsConfig(true, true, true, false), 0};
  FFTUtils fft{utils};

  std::string path(const std::string& name) const { return outputDir.getPath() + "/" + name; }

  void writeBody(std::ostream& out, int count, const std::vector<BodyEntry>& entries) const
  {
    // The count is written as given, not taken from entries, so a body can claim 9 diagonals and
    // hold none.
    BinIoUtils::writeInt32(out, count);
    Encoder enc(*he);
    for (const BodyEntry& e : entries) {
      BinIoUtils::writeInt32(out, e.amount);
      // Set for each entry, since the encoder would otherwise keep the scale of the entry before.
      enc.setDefaultScale(e.scale == 0 ? he->getDefaultScale() : e.scale);
      PTile p(*he);
      enc.encode(p, std::vector<double>(n, e.amount + 0.5), e.chainIndex);
      p.save(out);
    }
  }

  std::string validBytes() const
  {
    // Two bodies, because with 8 slots the 3 butterfly layers join into 2 and the file holds one
    // body per joined layer. Both lists start at 0 and ascend within [0, 8).
    test::ContentStream os;
    writeBody(os, 3, {{0}, {1}, {7}});
    writeBody(os, 2, {{0}, {4}});
    return os.str();
  }

  // Writes a material file of the body, with its check value, as the library does.
  void writeFile(const std::string& name, const std::string& body) const
  {
    CheckedFile::writeFile(path(name), 0600, 0, [&](std::ostream& out) { out << body; });
  }

  // Expects loading name (at chain index 12, all scales the default) to be refused naming the
  // file and the check, leaving the list unchanged.
  void expectRefused(const std::string& name, const std::string& check)
  {
    // Filled with the 3 unjoined layers beforehand: a successful load would leave 2, so a size of
    // 3 at the end shows the list was not replaced.
    std::vector<FFTLayer> layers;
    fft.calculateLayersCoef2Slot(layers, 1.0);
    try {
      fft.loadEncodedLayersFromFile(layers, path(name), 12, false);
      ADD_FAILURE() << name << " was accepted";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path(name)), std::string::npos) << what;
      // Matched as a substring, so check may be a bare fragment such as "has scale", with the
      // numbers left out.
      EXPECT_NE(what.find(check), std::string::npos) << what;
    }
    EXPECT_EQ(layers.size(), 3U);
  }
};

TEST_F(MaterialFilesTest, RoundTrip)
{
  std::vector<FFTLayer> layers, loaded;
  fft.calculateLayersSlot2Coef(layers, 1.0);
  fft.joinLayers(layers);
  fft.encodeLayers(layers, 12, false);
  fft.storeEncodedLayersToFile(layers, path("layers.bin"));
  EXPECT_EQ(outputDir.listFiles(), std::vector<std::string>{"layers.bin"});
  // A missing file gives false and leaves the list empty, unlike a file that exists and fails a
  // check, which throws.
  EXPECT_FALSE(fft.loadEncodedLayersFromFile(loaded, path("missing.bin"), 12, false));
  EXPECT_TRUE(loaded.empty());
  ASSERT_TRUE(fft.loadEncodedLayersFromFile(loaded, path("layers.bin"), 12, false));
  ASSERT_EQ(loaded.size(), 2U);
  Encoder enc(*he);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(loaded[i].getEncoded().size(), layers[i].getEncoded().size());
    for (const auto& [r, p] : layers[i].getEncoded())
      EXPECT_EQ(enc.decodeComplex(loaded[i].getEncoded().at(r)), enc.decodeComplex(p));
  }
  // The hand-made valid body loads too.
  writeFile("valid.bin", validBytes());
  EXPECT_TRUE(fft.loadEncodedLayersFromFile(loaded, path("valid.bin"), 12, false));
}

TEST_F(MaterialFilesTest, BadLayerFilesAreRefused)
{
  const double delta = he->getDefaultScale();
  struct Case
  {
    std::string name;
    int count;
    std::vector<BodyEntry> entries;
    std::string check;
  };
  // With n = 8, the count 9 and the amount 8 are the first values past their ranges, and the pair
  // 0, 0 shows that ascending means strictly ascending.
  const std::vector<Case> cases = {
      {"count", n + 1, {}, "diagonal count 9 outside [1, 8]"},
      {"zero", 0, {}, "diagonal count 0"},
      {"negative", -5, {}, "diagonal count -5"},
      {"amount", 2, {{0}, {n}}, "rotation amount 8 not ascending in [0, 8)"},
      {"unsorted", 3, {{0}, {3}, {1}}, "rotation amount 1 not ascending"},
      {"repeated", 2, {{0}, {0}}, "rotation amount 0 not ascending"},
      {"nozero", 2, {{1}, {2}}, "first rotation amount 1 is not 0"},
      {"chain", 2, {{0}, {1, 11}}, "has chain index 11, not 12"},
      {"scale", 2, {{0}, {1, 12, delta * 2}}, "has scale"},
  };
  for (const Case& c : cases) {
    test::ContentStream os;
    writeBody(os, c.count, c.entries);
    // The bad body first, then a valid one.
    writeBody(os, 2, {{0}, {4}});
    writeFile(c.name, os.str());
    expectRefused(c.name, c.check);
  }
  // The bad body second.
  test::ContentStream os;
  // The first body parses before amount 9 is met, so the loader must not touch the caller's list
  // until both bodies have passed.
  writeBody(os, 2, {{0}, {4}});
  writeBody(os, 2, {{0}, {9}});
  writeFile("second", os.str());
  expectRefused("second", "rotation amount 9");

  const std::string valid = validBytes();
  // The extra byte lies inside the frame and is covered by the check value, so the parser itself
  // has to notice that data is left over.
  writeFile("trailing", valid + std::string(1, '\0'));
  expectRefused("trailing", "bytes after the end of the data");
  // writeFile frames each shortened body correctly, so these fail while parsing: 2 bytes end
  // inside the count, 6 inside the first amount, and size - 1 loses the last byte of the last
  // plaintext.
  for (std::size_t cut : {std::size_t{2}, std::size_t{6}, valid.size() / 2, valid.size() - 1}) {
    writeFile("truncated", valid.substr(0, cut));
    expectRefused("truncated", "refused");
  }
  // The file as a whole: its body without the frame, a changed byte, a shortened file.
  std::ofstream(path("unframed"), std::ios::binary) << valid;
  expectRefused("unframed", "not a file the library wrote");
  writeFile("altered", valid);
  std::string bytes = fileBytes(path("altered"));
  // Each pass flips one bit of a fresh copy: near the start, in the middle, and in the last byte,
  // which belongs to the trailer.
  for (const std::size_t at : {std::size_t{20}, bytes.size() / 2, bytes.size() - 1}) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x10);
    std::ofstream(path("altered"), std::ios::binary | std::ios::trunc) << changed;
    expectRefused("altered", "the file is damaged (check value mismatch)");
  }
  std::ofstream(path("altered"), std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 1);
  expectRefused("altered", "the file is damaged (check value mismatch)");
}

// An altered layer file is refused and built again by the set-up, which then works from it.
TEST_F(MaterialFilesTest, SetUpRebuildsAnAlteredFile)
{
  BootstrapConfig config;
  config.verbose = 1;
  testing::internal::CaptureStdout();
  const SealBootstrapUtils stored(*he, config, 0);
  testing::internal::GetCapturedStdout();
  const std::string dir = stored.getMaterialDir();
  std::string encFile;
  for (const auto& f : std::filesystem::directory_iterator(dir))
    if (f.path().filename().string().rfind("ENC_FFT_CI20", 0) == 0)
      encFile = f.path().string();
  ASSERT_FALSE(encFile.empty());
  const std::string intact = fileBytes(encFile);
  std::string altered = intact;
  altered[intact.size() / 2] = static_cast<char>(altered[intact.size() / 2] ^ 1);
  std::ofstream(encFile, std::ios::binary | std::ios::trunc) << altered;

  testing::internal::CaptureStdout();
  const SealBootstrapUtils again(*he, config, 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("FFT layer file " + encFile +
                         " refused: the file is damaged (check value mismatch); "
                         "building it again"),
            std::string::npos)
      << printed;
  // The rebuilt file must equal the first one byte for byte, so building and saving the layers has
  // to stay deterministic.
  EXPECT_EQ(fileBytes(encFile), intact);
  ASSERT_EQ(again.getFftUtils()->getCoef2slotLayers().size(), 2U);
}

// Matrix files: exactly n tiles of the expected chain index, then the end of the file; a refused
// file is built again by the set-up.
TEST_F(MaterialFilesTest, BadMatrixFilesAreRefusedAndBuiltAgain)
{
  BootstrapConfig config = bsConfig(false, false, true, true);
  config.verbose = 1;
  testing::internal::CaptureStdout();
  const SealBootstrapUtils stored(*he, config, 0);
  testing::internal::GetCapturedStdout();
  const std::string dir = stored.getMaterialDir();
  std::string encFile;
  for (const auto& f : std::filesystem::directory_iterator(dir))
    if (f.path().filename().string().rfind("ENC_CI", 0) == 0)
      encFile = f.path().string();
  ASSERT_FALSE(encFile.empty());
  const std::string intact = fileBytes(encFile);
  // Strips the frame and keeps the tiles, so that altered bodies can be framed again with a
  // matching check value.
  const std::string bytes =
      intact.substr(CheckedFile::HEADER_BYTES, intact.size() - CheckedFile::HEADER_BYTES - CheckedFile::TRAILER_BYTES);
  test::ContentStream tile;
  (*stored.getEncodingVectors())[0].save(tile);
  test::ContentStream otherChain;
  {
    PTile p((*stored.getEncodingVectors())[0]);
    p.setChainIndex(17);
    p.save(otherChain);
  }
  const std::string tileSize = tile.str();
  struct Case
  {
    std::string body;
    std::string check;
  };
  // In turn: one tile too many, the last tile gone, the last tile cut 3 bytes short, and the first
  // tile replaced by one of chain index 17.
  const Case cases[] = {
      {bytes + tile.str(), "bytes after the end of the data"},
      {bytes.substr(0, bytes.size() - tileSize.size()), "refused"},
      {bytes.substr(0, bytes.size() - 3), "refused"},
      {otherChain.str() + bytes.substr(tileSize.size()), "diagonal 0 has chain index 17, not 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    // Overwrites the file that the previous pass rebuilt; the set-up below has to restore it
    // again.
    CheckedFile::writeFile(encFile, 0600, 0, [&](std::ostream& out) { out << c.body; });
    testing::internal::CaptureStdout();
    const SealBootstrapUtils again(*he, config, 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::size_t at = printed.find("matrix file " + encFile + " refused: ");
    ASSERT_NE(at, std::string::npos) << printed;
    EXPECT_NE(printed.find(c.check, at), std::string::npos) << printed;
    EXPECT_EQ(fileBytes(encFile), intact);
    EXPECT_EQ(again.getEncodingVectors()->size(), stored.getEncodingVectors()->size());
  }
}

} // namespace
} // namespace orvane
