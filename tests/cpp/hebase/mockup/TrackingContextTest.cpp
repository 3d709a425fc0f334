/*
 * Drives the mockup and empty contexts through operation tracking and checks the counts, the
 * printed text and the refusals. Homomorphic calls on ciphertexts add to the context's current
 * RunStats while tracking is on; start replaces that object, stop pauses it, resume continues it,
 * and printing empties its counts. Rotations are split into the steps the requirement's public
 * functions allow, so a rotation may count several times or be refused. The last tests cover the
 * saved layout of a ciphertext, the copying of traits from another backend, and estimated
 * measures.
 */
#include "MockupTestUtils.h"
#include "common/ErrorText.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane {
namespace {

using test::encrypt;
using test::errorOf;
using test::insecureReq;
using test::makeMockup;

// The text must match to the byte, final newline included, because the tests compare complete
// output strings.
const std::string DISABLED_TEXT = "Performance tracking is disabled.\n"
                                  "Call startOperationCountTrack() (Python: start_operation_count_track()) to "
                                  "enable tracking.\n";

TEST(TrackingContextTest, PrintBeforeStartExplainsHowToEnable)
{
  auto he = makeMockup(8, 3);
  std::ostringstream out;
  he->printStatsAndClear(out);
  EXPECT_EQ(out.str(), DISABLED_TEXT);
  EXPECT_EQ(he->getRunStats(), nullptr);
  EXPECT_FALSE(he->isOperationCountTrackEnabled());
}

// Three additions run but two are counted, since the third comes after the stop. Printing still
// works while stopped.
TEST(TrackingContextTest, StartStopPrintAndClear)
{
  auto he = makeMockup(8, 3);
  auto a = encrypt(*he, std::vector<double>{1, 2}, 3);
  auto b = encrypt(*he, std::vector<double>{3, 4}, 3);
  he->startOperationCountTrack();
  a->add(*b);
  a->add(*b);
  he->stopOperationCountTrack();
  a->add(*b);
  std::ostringstream first;
  he->printStatsAndClear(first);
  EXPECT_EQ(first.str(), "Run stats\nadd            :    2\n");
  std::ostringstream second;
  he->printStatsAndClear(second);
  // The header alone shows that printing cleared the counts but kept the statistics object;
  // without that object the disabled text would appear instead.
  EXPECT_EQ(second.str(), "Run stats\n");
}

TEST(TrackingContextTest, ResumeContinuesAndStartRestarts)
{
  auto he = makeMockup(8, 3);
  auto a = encrypt(*he, std::vector<double>{1}, 3);
  he->startOperationCountTrack();
  a->negate();
  he->stopOperationCountTrack();
  a->negate();
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::NEGATE), 1);
  he->resumeOperationCountTrack();
  a->negate();
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::NEGATE), 2);
  // Holding a shared pointer keeps the first statistics alive after the restart. The final
  // negation must then raise the new count from 0 to 1 and leave the old one at 2.
  std::shared_ptr<RunStats> old = he->getRunStats();
  he->startOperationCountTrack();
  EXPECT_NE(he->getRunStats(), old);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::NEGATE), 0);
  a->negate();
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::NEGATE), 1);
  EXPECT_EQ(old->getOperationCount(RunStats::NEGATE), 2);
}

TEST(TrackingContextTest, ResumeWithoutStartStartsFreshStatistics)
{
  auto he = makeMockup(8, 3);
  auto a = encrypt(*he, std::vector<double>{1}, 3);
  he->resumeOperationCountTrack();
  ASSERT_NE(he->getRunStats(), nullptr);
  EXPECT_TRUE(he->isOperationCountTrackEnabled());
  a->negate();
  // The second argument narrows the count to operations done at chain index 3, the index the
  // ciphertext was encrypted at.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::NEGATE, 3), 1);

  // Resume falls back to a start when there are no statistics, so it has the same precondition: an
  // uninitialised context throws and stays without statistics.
  MockupContext uninit;
  EXPECT_THROW(uninit.resumeOperationCountTrack(), std::runtime_error);
  EXPECT_EQ(uninit.getRunStats(), nullptr);
}

TEST(TrackingContextTest, StartRequiresInitialisedContext)
{
  MockupContext he;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he.startOperationCountTrack(); }),
            "HE context has not been initialized yet");
}

// Rotation steps come from the requirement and are enforced while counting, so the same rotate(1)
// passes before the start and throws after it.
TEST(TrackingContextTest, RotationStepsFollowThePublicFunctions)
{
  auto none = makeMockup(insecureReq(8, 3, NO_ROTATIONS));
  auto c = encrypt(*none, std::vector<double>{1, 2, 3}, 3);
  c->rotate(1); // counting off: no check
  none->startOperationCountTrack();
  EXPECT_THROW(c->rotate(1), std::runtime_error);

  HeConfigRequirement custom = insecureReq(8, 3, CUSTOM_ROTATIONS);
  custom.publicFunctions.rotationSteps = {2};
  auto he = makeMockup(custom);
  he->startOperationCountTrack();
  auto d = encrypt(*he, std::vector<double>{1, 2, 3}, 3);
  d->rotate(4); // 2 + 2
  // One call by 4 counts as two rotations, because the backend it stands for would perform the two
  // steps of 2.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE, 3), 2);
  EXPECT_THROW(d->rotate(1), std::runtime_error); // odd offsets cannot be composed of 2
}

TEST(TrackingContextTest, SuccessiveStartsComposeRotationsAlike)
{
  // Each start begins fresh statistics; they share the context's rotation mapper.
  HeConfigRequirement custom = insecureReq(8, 3, CUSTOM_ROTATIONS);
  custom.publicFunctions.rotationSteps = {2};
  auto he = makeMockup(custom);
  auto d = encrypt(*he, std::vector<double>{1, 2, 3}, 3);
  // A count left over from an earlier round would show here: the second round would read 6 instead
  // of 3.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    he->startOperationCountTrack();
    d->rotate(6); // 2 + 2 + 2
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE, 3), 3);
    EXPECT_THROW(d->rotate(1), std::runtime_error);
  }
  // The braces matter: with parentheses this would declare a function and construct nothing. A
  // null mapper and a default-constructed one are refused with the same text.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { RunStats stats{std::shared_ptr<const RotateDependencyMapper>()}; }),
            "RunStats needs an initialised rotation mapper");
  EXPECT_EQ(errorOf<std::invalid_argument>([] { RunStats stats(std::make_shared<const RotateDependencyMapper>()); }),
            "RunStats needs an initialised rotation mapper");
}

TEST(TrackingContextTest, UnknownRotationPolicy)
{
  HeConfigRequirement req = insecureReq(8, 3);
  // The value lies outside the named policies. Creating the context accepts it; the start, which
  // has to turn the policy into steps, refuses it.
  req.publicFunctions.rotate = static_cast<RotationSetType>(7);
  auto he = makeMockup(req);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he->startOperationCountTrack(); }), "Unknown rotation policy 7");
}

TEST(TrackingContextTest, SavedCiphertextBeginsWithItsChainIndex)
{
  auto he = makeMockup(4, 6);
  auto c = encrypt(*he, std::vector<double>{1, 2}, 4);
  std::stringstream ss;
  he->startOperationCountTrack();
  const std::streamoff written = c->save(ss);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::C_SAVE, 4), 1);
  EXPECT_EQ(written, static_cast<std::streamoff>(ss.str().size()));
  // Peeking at the leading chain index consumes it, so the stream is rewound again before the
  // load, which expects to begin at that index.
  ss.seekg(0);
  EXPECT_EQ(BinIoUtils::readInt32(ss), 4);
  ss.seekg(0);
  auto loaded = he->createAbstractCipher();
  EXPECT_EQ(loaded->load(ss), written);
  // The load is counted at index 4, which the empty target can know only from the stream.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::C_LOAD, 4), 1);
  EXPECT_EQ(loaded->getChainIndex(), 4);
}

TEST(TrackingContextTest, ImitateTraits)
{
  HeTraits circuit;
  circuit.setRecordsCircuit(true);
  circuit.setSupportsScaledEncoding(true);
  circuit.setArithmeticModulus(17);
  circuit.setSupportsCKKSBootstrapping(false);

  MockupContext mockup;
  mockup.imitateTraits(circuit);
  // Circuit recording is not taken over, while scaled encoding, the modulus 17 and the missing
  // bootstrapping are. Each context also keeps its own identity flag.
  EXPECT_FALSE(mockup.getTraits().getRecordsCircuit());
  EXPECT_TRUE(mockup.getTraits().getSupportsScaledEncoding());
  EXPECT_EQ(mockup.getTraits().getArithmeticModulus(), 17u);
  EXPECT_FALSE(mockup.getTraits().getSupportsCKKSBootstrapping());
  EXPECT_TRUE(mockup.getTraits().getIsMockup());

  EmptyContext empty;
  empty.imitateTraits(circuit);
  EXPECT_FALSE(empty.getTraits().getRecordsCircuit());
  EXPECT_TRUE(empty.getTraits().getSupportsScaledEncoding());
  EXPECT_TRUE(empty.getTraits().getIsDebugEmpty());
  EXPECT_FALSE(empty.getTraits().getIsMockup());
}

TEST(TrackingContextTest, MeasuresAndDevices)
{
  EmptyContext he;
  EXPECT_TRUE(he.getEstimatedMeasures().empty());
  std::map<std::string, long long> m = {{"time.negate.8.1", 3}};
  he.setEstimatedMeasures(m);
  // Clearing the caller's map shows that the context holds a copy.
  m.clear();
  EXPECT_EQ(he.getEstimatedMeasures().at("time.negate.8.1"), 3);
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_CPU), 1);
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_GPU), 1);
}

} // namespace
} // namespace orvane
