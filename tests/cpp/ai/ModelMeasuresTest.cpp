/*
 * Pins how a set of model measures is written as bytes, converted to and from JSON, and printed.
 * The binary form carries the rotations, the JSON form leaves them out. A measure of -1 counts as
 * not set and is left out of the printout, except for the bootstrap count. Loading is all or
 * nothing: the tests flatten the fields to text before and after a refused load and expect no
 * difference.
 */
#include "ai/AiTestUtils.h"
#include "ai/profile/ModelMeasures.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using orvane::test::errorOf;
using orvane::test::hexOf;
using orvane::test::linesOf;

namespace {

// Measures with a distinct value in every field.
ModelMeasures distinctMeasures()
{
  ModelMeasures m;
  // Each field gets its own value, so swapped fields show up. The first is 2111 * 1000003 =
  // 2111006333, and from the third on the values no longer fit in 32 bits, so a narrowed field
  // shows up too.
  int64_t v = 1000;
  for (int64_t* f :
       {&m.predictCpuTime, &m.fitCpuTime, &m.initModelCpuTime, &m.decryptModelCpuTime, &m.encryptInputCpuTime,
        &m.decryptAesInputCpuTime, &m.packAesInputCpuTime, &m.adjustGenericInputCpuTime, &m.decryptOutputCpuTime,
        &m.modelMemory, &m.inputMemory, &m.outputMemory, &m.contextMemory, &m.clientLatency, &m.serverLatency,
        &m.clientUploadTime, &m.serverUploadTime, &m.latency})
    *f = (v += 1111) * 1000003;
  m.throughput = 12.625;
  m.chainIndexConsumedByModel = 7;
  m.chainIndexConsumedTotal = 9;
  m.bootstraps = 3;
  m.rotations = {-4, 1, 2, 64};
  return m;
}

// Every scalar and the rotations, for comparisons.
std::string measuresFields(const ModelMeasures& m)
{
  // The fields are listed by hand here and in distinctMeasures. A new field has to be added to
  // both, or the tests will not notice its loss.
  std::ostringstream out;
  for (int64_t f : {m.predictCpuTime, m.fitCpuTime, m.initModelCpuTime, m.decryptModelCpuTime, m.encryptInputCpuTime,
                    m.decryptAesInputCpuTime, m.packAesInputCpuTime, m.adjustGenericInputCpuTime,
                    m.decryptOutputCpuTime, m.modelMemory, m.inputMemory, m.outputMemory, m.contextMemory,
                    m.clientLatency, m.serverLatency, m.clientUploadTime, m.serverUploadTime, m.latency})
    out << f << ",";
  // Seventeen significant digits are enough to tell any two different doubles apart.
  out << std::setprecision(17) << m.throughput << "," << m.chainIndexConsumedByModel << "," << m.chainIndexConsumedTotal
      << "," << m.bootstraps << ",[";
  for (int r : m.rotations)
    out << r << ",";
  out << "]";
  return out.str();
}

std::string printedMeasures(const ModelMeasures& m)
{
  std::ostringstream out;
  m.debugPrint("", VERBOSITY_REGULAR, out);
  return out.str();
}

} // namespace

TEST(ModelMeasuresTest, GoldenBytesOfTheDefaultBody)
{
  std::ostringstream out;
  ModelMeasures().saveImpl(out);
  std::string expected;
  // Eighteen 64-bit fields of -1, each 8 bytes or 16 hex digits. With the rest below, the body is
  // 144 + 8 + 12 + 4 = 168 bytes.
  for (int i = 0; i < 18; ++i)
    expected += "ffffffffffffffff";
  expected += "000000000000f0bf";         // throughput -1.0
  expected += "ffffffffffffffffffffffff"; // three int32 -1
  expected += "00000000";                 // no rotations
  EXPECT_EQ(hexOf(out.str()), expected);
}

TEST(ModelMeasuresTest, BinaryRoundTripKeepsRotationsAndLoadsWithoutContext)
{
  const ModelMeasures m = distinctMeasures();
  std::stringstream stream;
  const auto written = m.save(stream);
  ModelMeasures loaded;
  EXPECT_EQ(loaded.load(stream), written);
  EXPECT_EQ(measuresFields(loaded), measuresFields(m));

  // The first load may have left the end-of-file flag set, so the state is cleared before going
  // back to read the same bytes again.
  stream.clear();
  stream.seekg(0);
  // The caller does not name the class here; the stream has to identify it, which the cast below
  // confirms.
  const auto any = Saveable::loadWithoutContext(stream);
  const auto* typed = dynamic_cast<const ModelMeasures*>(any.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->getContextId(), -1);
  EXPECT_EQ(measuresFields(*typed), measuresFields(m));
}

TEST(ModelMeasuresTest, BinaryLoadRefusesTooManyRotationsAndTruncationAndChangesNothing)
{
  std::ostringstream out;
  ModelMeasures().saveImpl(out);
  std::string tooMany = out.str();
  const int32_t count = ModelMeasures::MAX_ROTATIONS + 1;
  // With no rotations the body ends in their 4-byte count, so replacing the last four bytes
  // changes only that. No elements follow, so the message checked below shows that the count
  // itself was refused, not a short read.
  tooMany.replace(tooMany.size() - 4, 4, std::string(reinterpret_cast<const char*>(&count), 4));

  const ModelMeasures original = distinctMeasures();
  ModelMeasures target = original;
  std::istringstream in(tooMany);
  EXPECT_NE(errorOf<std::runtime_error>([&] { target.loadImpl(in); }).find("The loaded value ("), std::string::npos);
  EXPECT_EQ(measuresFields(target), measuresFields(original));

  // Byte 100 falls in the middle of the thirteenth 64-bit field, so twelve complete fields can be
  // read before the failure and must not reach the target.
  std::istringstream cut(out.str().substr(0, 100));
  EXPECT_THROW(target.loadImpl(cut), std::runtime_error);
  EXPECT_EQ(measuresFields(target), measuresFields(original));
}

TEST(ModelMeasuresTest, JsonRoundTripKeepsScalarsAndLeavesRotations)
{
  const ModelMeasures m = distinctMeasures();
  JsonWrapper jw;
  jw.init();
  m.toJson(jw, "measures.");
  // Eighteen 64-bit fields, the throughput, two chain index counts and the bootstraps make 22
  // keys.
  EXPECT_EQ(jw.getRoot().getChild("measures").getAllKeys().size(), 22u);
  EXPECT_FALSE(jw.doesKeyExist("measures.rotations"));
  EXPECT_EQ(jw.getInt64("measures.server_upload_time"), m.serverUploadTime);

  ModelMeasures loaded;
  // Set beforehand to show that fromJson keeps the rotations already in the object instead of
  // clearing them.
  loaded.rotations = {5};
  loaded.fromJson(jw, "measures.");
  ModelMeasures expected = m;
  expected.rotations = {5};
  EXPECT_EQ(measuresFields(loaded), measuresFields(expected));
}

TEST(ModelMeasuresTest, JsonWithAMissingKeyChangesNothing)
{
  JsonWrapper jw;
  jw.init();
  distinctMeasures().toJson(jw, "");
  std::string text = jw.toString();
  const std::size_t at = text.find(",\"bootstraps\"");
  ASSERT_NE(at, std::string::npos);
  // Cuts from the comma before the key up to the closing brace, so the text stays valid JSON and
  // lacks just this one key.
  text.erase(at, text.find('}', at) - at);
  JsonWrapper missing;
  missing.load(text);

  // Once the 21 fields before "bootstraps" kept their new values.
  ModelMeasures target;
  EXPECT_THROW(target.fromJson(missing, ""), std::runtime_error);
  EXPECT_EQ(measuresFields(target), measuresFields(ModelMeasures()));

  // Neither init nor load has been called on this wrapper, and both directions refuse it.
  JsonWrapper empty;
  EXPECT_EQ(orvane::test::assertConditionOf([&] { target.fromJson(empty, ""); }), "jw.isInitialized()");
  EXPECT_EQ(orvane::test::assertConditionOf([&] { target.toJson(empty, ""); }), "jw.isInitialized()");
}

TEST(ModelMeasuresTest, PrintoutInSecondsAndMebibytes)
{
  // Unset measures print no line, but the bootstrap line appears even at -1.
  EXPECT_EQ(printedMeasures(ModelMeasures()), "Model measures\nRequired bootstrap operations: -1\n");
  std::ostringstream none;
  ModelMeasures().debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  ModelMeasures m;
  // Times are in microseconds and memory in bytes: 2500000 prints as 2.50 s and 1048576 as 1 MiB.
  m.predictCpuTime = 2500000;
  m.modelMemory = 1048576;
  // Does not appear in the five lines below: the client latency is printed only once the
  // end-to-end latency is set too.
  m.clientLatency = 3000000;
  m.throughput = 10.5;
  m.bootstraps = 2;
  EXPECT_EQ(linesOf(printedMeasures(m)),
            (std::vector<std::string>{"Model measures", "Required bootstrap operations: 2",
                                      "Estimated predict CPU time (s): 2.50", "Estimated throughput (samples/s): 10.50",
                                      "Estimated model memory: 1 MiB"}));

  m.latency = 4000000;
  const std::vector<std::string> lines = linesOf(printedMeasures(m));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "Estimated client-side latency (s): 3.00");
  EXPECT_EQ(lines[6], "Estimated end-to-end inference latency (s): 4.00");
  // The last line still shows the stored latency; it is not summed from the parts.
  m.serverLatency = m.clientUploadTime = m.serverUploadTime = 1;
  EXPECT_EQ(linesOf(printedMeasures(m)).back(), "Estimated end-to-end inference latency (s): 4.00");

  std::ostringstream titled;
  ModelMeasures().debugPrint("best", VERBOSITY_LOW, titled);
  EXPECT_EQ(linesOf(titled.str())[0], "Model measures best:");
}

TEST(ModelMeasuresTest, PrintoutRestoresTheStreamFormat)
{
  ModelMeasures m;
  m.predictCpuTime = 2500000;
  std::ostringstream out;
  // A format unlike the two fixed decimals of the printout, so a setting that is not restored
  // becomes visible.
  out << std::scientific << std::setprecision(5);
  m.debugPrint("", VERBOSITY_REGULAR, out);
  const auto flags = out.flags();
  EXPECT_EQ(out.precision(), 5);
  EXPECT_TRUE((flags & std::ios_base::floatfield) == std::ios_base::scientific);
  out.str("");
  // printMeasure called directly uses the stream's own format, hence 1.50000e+00 for 1.5 s. The -1
  // on the next line prints nothing.
  ModelMeasures::printMeasure(out, "x", 1500000);
  ModelMeasures::printMeasure(out, "y", -1);
  EXPECT_EQ(out.str(), "x: 1.50000e+00\n");
}
