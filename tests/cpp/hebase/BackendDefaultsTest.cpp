/*
 * Pins down what the HE layer does when a backend adds nothing of its own, and how its objects
 * print. MinimalEncoder reaches the base encoder's default answers, while the fake context
 * supplies ciphertexts, plaintexts and messages for the printing tests. Those tests change traits
 * and the key flag on the live context between building an object and printing it, so the expected
 * text depends on the context's state at print time.
 */
#include "FakeBackend.h"
#include "common/ErrorText.h"
#include "hebase/Encoder.h"
#include "hebase/HeTraits.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/VectorMessage.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace orvane;
using namespace orvane::test;

namespace {

/// An encoder implementing only the pure operations, to reach the base defaults.
class MinimalEncoder : public AbstractEncoder
{
public:
  explicit MinimalEncoder(const HeContext& he) : AbstractEncoder(he) {}
  using AbstractEncoder::encode;
  // Declaring these overrides would hide the other encode overloads of the base class. The
  // using-declaration keeps them callable, and BaseDefaults needs the one that takes an
  // AbstractMessage.
  void encode(AbstractPlaintext&, const std::vector<double>&, int) const override {}
  void encode(AbstractPlaintext&, const std::vector<std::complex<double>>&, int) const override {}
  std::vector<double> decodeDouble(const AbstractPlaintext&) const override { return {}; }
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext&) const override { return {}; }
  void encrypt(AbstractCiphertext&, const AbstractPlaintext&) const override {}
  void decrypt(AbstractPlaintext&, const AbstractCiphertext&) const override {}
};

} // namespace

TEST(HeTraits, DefaultsOfANewContext)
{
  const HeTraits t;
  EXPECT_TRUE(t.getSupportsParallelOperations()); // the one flag that defaults to true
  EXPECT_FALSE(t.getSupportsCKKSBootstrapping());
  EXPECT_FALSE(t.getUsesChainIndices());
  EXPECT_FALSE(t.getSupportsExplicitChainIndices());
  EXPECT_FALSE(t.getSupportsComplexNumbers());
  EXPECT_FALSE(t.getIsMockup());
  EXPECT_FALSE(t.getIsDebugEmpty());
  EXPECT_FALSE(t.getRecordsCircuit());
  EXPECT_FALSE(t.getSupportsSecKeySeed());
  EXPECT_FALSE(t.getSupportsBootstrapReal());
  EXPECT_EQ(t.getArithmeticModulus(), 0u);
  // The setters and getters differ in name: setIsCircuit is read back through getRecordsCircuit,
  // and setSupportsChainIndices through getUsesChainIndices.
  HeTraits copy = t;
  copy.setIsCircuit(true);
  copy.setSupportsChainIndices(true);
  copy.setArithmeticModulus(65537);
  EXPECT_TRUE(copy.getRecordsCircuit());
  EXPECT_TRUE(copy.getUsesChainIndices());
  EXPECT_EQ(copy.getArithmeticModulus(), 65537u);
}

// A backend without an engine pool keeps no freed blocks, and every block it takes is the C
// library allocator's.
TEST(HeContext, ABackendWithoutAPoolReportsNone)
{
  auto he = makeFake();
  EXPECT_EQ(he->getMemoryPoolCapBytes(), 0);
  EXPECT_EQ(he->getMemoryPoolMinBlockBytes(), 0);
}

TEST(AbstractEncoder, BaseDefaults)
{
  auto he = makeFake();
  MinimalEncoder enc(*he);
  EXPECT_EQ(enc.getDefaultDevice(), Device(DEVICE_CPU, 0));
  EXPECT_EQ(errorOf([&] { enc.setDefaultScale(2); }), "Encoder.set_default_scale is not supported by this encoder");
  EXPECT_EQ(errorOf([&] { enc.getDefaultScale(0); }), "Encoder.get_default_scale is not supported by this encoder");
  EXPECT_EQ(errorOf([&] { enc.restoreDefaultScale(); }),
            "Encoder.restore_default_scale is not supported by this encoder");
  // Comparing addresses shows that the encoder refers to the very context it was built with, not
  // to a copy.
  EXPECT_EQ(&enc.getHeContext(), he.get());
  // Only VectorMessage can be encoded.
  class OtherMessage : public AbstractMessage
  {
  public:
    void debugPrint(const std::string&, Verbosity, std::ostream&) const override {}
    void set(const std::vector<std::complex<double>>&) override {}
    int slotCount() const override { return 0; }
    void toDevice(DeviceType, int) override {}
  } other;
  // std::bad_cast is what a failed dynamic_cast to a reference throws. MinimalEncoder's own encode
  // bodies are empty, so the exception has to come from the base overload that receives the
  // message.
  PTile p(*he);
  EXPECT_THROW(enc.encode(p.getImpl(), other, 0), std::bad_cast);
}

// A ciphertext prints its summary at the low and regular verbosities (those of << and of
// Python's repr); its decrypted values only when a detailed print is asked for explicitly.
struct CipherPrintCase
{
  const char* name;
  Verbosity verbosity;
  bool mockup;
  bool secretKey;
  // Also selects the encoding trait: an empty title turns scaled encoding on in the test body,
  // which adds the logscale part to the expected text.
  std::string title;
  std::string expected;
};

class AbstractCiphertextPrint : public ::testing::TestWithParam<CipherPrintCase>
{};

TEST_P(AbstractCiphertextPrint, ValuesOnlyWhenAskedFor)
{
  const CipherPrintCase& c = GetParam();
  auto he = makeFake(fakeRequirement(4, 2));
  Encoder enc(*he);
  CTile x(*he);
  // Four values fill the four slots, and index 1 lies below the top index 2, so CI=1 in the output
  // proves that the requested index was kept.
  enc.encodeEncrypt(x, std::vector<double>{1, -2.5, 0, 3}, 1);
  // The mockup rows print as a mockup with scaled encoding, the rows without a title with it.
  he->mutableTraits().setSupportsScaledEncoding(c.title.empty());
  he->mutableTraits().setIsMockup(c.mockup);
  // FakeEncoder::decrypt works without looking at this flag, so the NO SECRET KEY text of the last
  // row cannot stem from a failed decryption.
  he->secretKey = c.secretKey;
  std::ostringstream out;
  x.debugPrint(c.title, c.verbosity, out);
  EXPECT_EQ(out.str(), c.expected);
  // << and toString print at the regular verbosity: never a value.
  std::ostringstream shifted;
  shifted << x;
  EXPECT_EQ(shifted.str(), x.toString());
  EXPECT_EQ(shifted.str().find("max value"), std::string::npos) << shifted.str();
}

// The maximum is taken over magnitudes: 3 beats |-2.5|. With scale 1, logscale is log2(1) = 0 and
// the bit usage is log2(1 * 3) = 1.58496. The lambda at the end turns the row name into the test
// name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AbstractCiphertextPrint,
    ::testing::Values(CipherPrintCase{"none", VERBOSITY_NONE, false, true, "x", ""},
                      CipherPrintCase{"low", VERBOSITY_LOW, false, true, "x", "CTile x: CI=1\n"},
                      CipherPrintCase{"regular", VERBOSITY_REGULAR, false, true, "x", "CTile x: CI=1\n"},
                      CipherPrintCase{"detailed", VERBOSITY_DETAILED, false, true, "x",
                                      "CTile x: CI=1, max value=3\n(1,0) (-2.5,0) (0,0) (3,0)\n"},
                      CipherPrintCase{"mockupRegular", VERBOSITY_REGULAR, true, true, "", "CTile CI=1, logscale=0\n"},
                      // The mockup mark ends the line; the bit usage (log2 of scale times max) starts the next.
                      CipherPrintCase{"mockupDetailed", VERBOSITY_DETAILED, true, true, "",
                                      "CTile CI=1, logscale=0 (MOCKUP)\n, bit usage=1.58496, max value=3\n"
                                      "(1,0) (-2.5,0) (0,0) (3,0)\n"},
                      CipherPrintCase{"noKeyRegular", VERBOSITY_REGULAR, false, false, "", "CTile CI=1, logscale=0\n"},
                      CipherPrintCase{"noKeyDetailed", VERBOSITY_DETAILED, false, false, "",
                                      "CTile CI=1, logscale=0 NO SECRET KEY\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AbstractPlaintext, DebugPrint)
{
  auto he = makeFake(fakeRequirement(4, 2));
  Encoder enc(*he);
  PTile p(*he);
  // Two values in four slots leave two zeros in the output. Unlike a ciphertext, a plaintext shows
  // its values at the regular verbosity already.
  enc.encode(p, std::vector<double>{0.5, 1}, 2);
  std::ostringstream out;
  p.debugPrint("p", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "PTile p: CI=2, max value=1\n(0.5,0) (1,0) (0,0) (0,0)\n");
}

TEST(VectorMessage, SetAndPrint)
{
  auto he = makeFake();
  VectorMessage msg(*he);
  EXPECT_EQ(msg.slotCount(), 0);
  msg.set({{1, 2}, {3, 4}});
  EXPECT_EQ(msg.getValues()[1], std::complex<double>(3, 4));
  // Setting an empty vector replaces the two earlier values instead of leaving them in place, so
  // the count returns to 0.
  msg.set({});
  EXPECT_EQ(msg.slotCount(), 0);
  std::ostringstream out;
  msg.debugPrint("msg", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "AbstractMessage msg:\n");
  std::ostringstream none;
  msg.debugPrint("msg", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  // The message was created before this change, yet its next print gains the device part: the
  // trait is read from the shared context when printing.
  he->mutableTraits().setSupportsGpu(true);
  std::ostringstream gpu;
  msg.debugPrint("", VERBOSITY_REGULAR, gpu);
  EXPECT_EQ(gpu.str(), "AbstractMessage, current device=CPU0\n");
}
