/*
 * Pins the exact bytes that the network and circuit configurations save, and checks that loading
 * them restores an equal object. The tests serialise through bytesOf, compare the result as hex or
 * by size, and feed it, whole, altered or cut short, to load through a string stream. A refused
 * load has to throw and leave its target as it was. Two further tests cover lookups for unmapped
 * dimensions and for the tile order of a matrix product.
 */
#include "ai/tc/BinaryBroadcastingUtils.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/NeuralNetUtils.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// nncHex returns the bytes as lower-case hexadecimal pairs.
std::string nncHex(const std::string& bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string res;
  // The loop variable has to be unsigned: a byte from 0x80 up in a signed char would give a
  // negative index after the shift. Byte 0xe0 gives index 14, then 0, and prints as e0.
  for (unsigned char c : bytes) {
    res += digits[c >> 4];
    res += digits[c & 15];
  }
  return res;
}

const std::string NNC_HALF = "000000000000e03f"; // 0.5 as a little-endian double

// The body is two flag bytes, an 8-byte margin, a presence byte for each optional followed by its
// value if set, and three flag bytes. With both optionals absent that is 2 + 8 + 2 + 3 = 15; a set
// bool adds 1 byte and a set type adds 4, which gives 20.
TEST(NeuralNetConfigTest, SavedBodiesOf15And20Bytes)
{
  struct Row
  {
    std::string name;
    NeuralNetConfig config;
    std::string hex;
  };
  NeuralNetConfig both;
  both.setNormalizePolyActivation(false);
  both.setPolyActivationEvalType(NUMERICAL_STABILITY);
  NeuralNetConfig switches;
  switches.setChannelsLast(false);
  switches.setOverflowMargin(1.0);
  switches.setUseConvInternalStride(true);
  switches.setExtraLowMemory(true);
  switches.setFitMode(true);
  switches.setNormalizePolyActivation(true);
  const std::vector<Row> rows = {
      {"default", NeuralNetConfig(), "0101" + NNC_HALF + "0000000000"},
      {"both optionals", both, "0101" + NNC_HALF + "01000103000000000000"},
      {"switches", switches, "0001000000000000f03f010100010101"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string bytes = bytesOf(r.config);
    EXPECT_EQ(nncHex(bytes), r.hex);
    NeuralNetConfig loaded;
    std::istringstream in(bytes);
    // load returns the number of bytes it consumed, so this also catches a body that is read in
    // part.
    EXPECT_EQ(loaded.load(in), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(loaded, r.config);
  }
  EXPECT_EQ(bytesOf(NeuralNetConfig()).size(), 15u);
  EXPECT_EQ(bytesOf(both).size(), 20u);
}

// An absent optional is saved as a lone zero byte, and load then leaves the target's earlier value
// in place. Loading into a used object can therefore give a result that differs from the saved
// one.
TEST(NeuralNetConfigTest, AbsentOptionalsKeepTheirValueOnLoad)
{
  NeuralNetConfig target;
  target.setNormalizePolyActivation(true);
  target.setPolyActivationEvalType(MIN_DEPTH);
  std::istringstream in(bytesOf(NeuralNetConfig()));
  target.load(in);
  EXPECT_EQ(target.getNormalizePolyActivation(), std::optional<bool>(true));
  EXPECT_EQ(target.getPolyActivationEvalType(), std::optional<EvalType>(MIN_DEPTH));
}

TEST(NeuralNetConfigTest, LoadRefusesAnUnknownEvalTypeAndTruncationLeavingTheConfigUnchanged)
{
  NeuralNetConfig typed;
  typed.setPolyActivationEvalType(NUMERICAL_STABILITY);
  std::string body = bytesOf(typed);
  // The type's value sits after the flags (2), the margin (8) and the two presence bytes (the
  // first optional is absent): bytes 12 to 15.
  body[12] = 7;
  NeuralNetConfig target;
  target.setChannelsLast(false);
  // channelsLast differs here from the saved body, so a load that wrote some fields before failing
  // would show up.
  const NeuralNetConfig before = target;
  std::istringstream bad(body);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(bad); }),
            "Invalid polynomial activation evaluation type 7 in a saved network configuration");
  EXPECT_EQ(target, before);
  // Four bytes of 0xff cover a negative type, as the 7 above covers one that is too large.
  for (int i = 12; i < 16; ++i)
    body[i] = static_cast<char>(0xff); // -1
  std::istringstream negative(body);
  EXPECT_THROW(target.load(negative), std::runtime_error);
  EXPECT_EQ(target, before);
  const std::string full = bytesOf(typed);
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::istringstream in(full.substr(0, cut));
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(target, before);
  }
}

// The body of a context is just its configuration; its links are not written. A link set before
// load therefore survives it.
TEST(NeuralNetConfigTest, ContextSavesItsConfigurationAndKeepsItsLinks)
{
  NeuralNetContext ctx;
  ctx.getConfig().setFitMode(true);
  EXPECT_EQ(bytesOf(ctx), bytesOf(ctx.getConfig()));
  EXPECT_EQ(assertConditionOf([&] { ctx.getTensorCircuit(); }), "tensorCircuit != NULL");
  EXPECT_EQ(assertConditionOf([&] { ctx.getNeuralNet(); }), "neuralNet != NULL");
  TensorCircuit tc;
  NeuralNetContext loaded;
  loaded.setTensorCircuit(&tc);
  std::istringstream in(bytesOf(ctx));
  loaded.load(in);
  EXPECT_EQ(&loaded.getTensorCircuit(), &tc);
  EXPECT_TRUE(loaded.getConfig().getFitMode());
  EXPECT_EQ(NeuralNetConfig::verbosity, 0);
}

TEST(NeuralNetConfigTest, FirstUnmappedLocation)
{
  using Opt = std::optional<int>;
  EXPECT_EQ(NeuralNetUtils::getFirstUnmappedLocation({Opt(5), std::nullopt, std::nullopt}), 1);
  EXPECT_EQ(NeuralNetUtils::getFirstUnmappedLocation({std::nullopt}), 0);
  // An empty list has no free place either, so it ends in the same error as a fully mapped one.
  for (const std::vector<Opt>& full : {std::vector<Opt>{}, std::vector<Opt>{Opt(1), Opt(2)}})
    EXPECT_EQ(errorOf<std::runtime_error>([&] { NeuralNetUtils::getFirstUnmappedLocation(full); }),
              "Internal: NeuralNetUtils: no unmapped dimensions left");
}

TEST(NeuralNetConfigTest, MatMulMinApplicableTileOrder)
{
  struct Row
  {
    std::vector<int> a, b;
    int expected;
  };
  // The matrix rows give 3 plus one for each leading dimension larger than 1: {2, 5, 4, 3} by {3,
  // 2} gives 3 + 2 = 5, while the 1 in {2, 1, 4, 3} adds nothing and leaves 4.
  const std::vector<Row> rows = {
      {{4, 3}, {3, 2}, 3},       {{1, 4, 3}, {3, 2}, 3},    {{2, 4, 3}, {3, 2}, 4}, {{2, 4, 3}, {1, 3, 2}, 4},
      {{2, 1, 4, 3}, {3, 2}, 4}, {{2, 5, 4, 3}, {3, 2}, 5}, {{3}, {3}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.a) + " x " + ::testing::PrintToString(r.b));
    EXPECT_EQ(BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(r.a, r.b), r.expected);
  }
}

TEST(TensorCircuitConfigTest, SavedBodyInItsOrder)
{
  TensorCircuitConfig c;
  // Four different bytes make the byte order visible: the lowest byte is stored first.
  c.verbosity = 0x01020304;
  c.channelsLast = true;
  c.reservedOptionalInt = 9;
  c.modelMode = "ab";
  c.plainBatchNormInEncryptedNn = true;
  // verbosity, channelsLast, three reserved flags, optional flag absent, optional int present,
  // reserved flag 4, mode ("ab": length 3, chars, 0), encrypted mode, reserved flag 5, the two
  // plain flags (poly, batch norm), reserved int -1.
  EXPECT_EQ(nncHex(bytesOf(c)), "04030201"
                                "01"
                                "000001"
                                "00"
                                "0109000000"
                                "00"
                                "03000000616200"
                                "01"
                                "00"
                                "0001"
                                "ffffffff");
  TensorCircuitConfig loaded;
  // Unlike NeuralNetConfig, this load clears an optional that the body marks absent. If it did
  // not, the preset value would survive and the comparison with c would fail.
  loaded.reservedOptionalFlag = true;
  std::istringstream in(bytesOf(c));
  loaded.load(in);
  EXPECT_EQ(loaded, c);
  const TensorCircuitConfig def;
  EXPECT_EQ(def.verbosity, 0);
  EXPECT_FALSE(def.channelsLast);
  EXPECT_TRUE(def.reservedFlag3);
  EXPECT_TRUE(def.isEncryptedMode);
  EXPECT_EQ(def.reservedInt, -1);
  const std::string full = bytesOf(c);
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    TensorCircuitConfig target;
    std::istringstream trunc(full.substr(0, cut));
    EXPECT_THROW(target.load(trunc), std::runtime_error) << cut;
    EXPECT_EQ(target, TensorCircuitConfig()) << cut;
  }
}

} // namespace
} // namespace orvane::test
