/*
 * Exercises the counters that record how often each operation ran, by chain index and device, and
 * the pricing of those counts with measured times. Increments feed the counters; getOperationCount
 * sums over devices and, when no chain index is given, over chain indexes too. Pricing builds a
 * text key from operation, slot count, chain index and device, looks it up in a map of measures
 * and multiplies by the count. The range of chain indexes is separate state, fed by addChainIndex
 * and not by the counters. Refused calls must leave the state as it was, and updates must stay
 * exact when threads run in parallel.
 */
#include "common/ErrorText.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/HeUtils.h"
#include "hebase/utils/OmpExceptionCapture.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <sstream>

namespace orvane {
namespace {

using test::errorOf;

// The power-of-two steps decide how a rotation is composed, and so how many rotate operations it
// counts as.
RunStats makeStats(int slots = 16) { return RunStats(slots, HeUtils::getPowerOf2Rotations(slots)); }

TEST(RunStatsTest, CountsByOperationChainIndexAndDevice)
{
  RunStats rs = makeStats();
  for (int i = 0; i < 3; ++i)
    rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 3, DEVICE_CPU, 1);
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 3, DEVICE_GPU, 1);
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 7, DEVICE_CPU, 5);
  rs.increaseOpCounter(RunStats::ADD_RAW, 3, DEVICE_CPU, 2);
  // Three on the CPU and one on the GPU make 4 at chain index 3; with the 5 at index 7 the total
  // is 9.
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW, 3), 4);
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW, 7), 5);
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW), 9);
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), 2);
  EXPECT_EQ(rs.getOperationCount(RunStats::SUB_RAW), 0);

  // A reset clears counts, chain index range and rotations together.
  rs.resetAll();
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW), 0);
  EXPECT_EQ(rs.getMinChainIndex(), -1);
  EXPECT_TRUE(rs.getRotations().empty());
}

TEST(RunStatsTest, OutOfRangeArgumentsChangeNothing)
{
  // Chain indexes run from 0 to 100 and operation types from 0 to 24, so 101 and 25 are the first
  // values past the end.
  RunStats rs = makeStats();
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ADD_RAW, -1, DEVICE_CPU, 1), std::out_of_range);
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ADD_RAW, 101, DEVICE_CPU, 1), std::out_of_range);
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ADD_RAW, 0, static_cast<DeviceType>(2), 1), std::out_of_range);
  EXPECT_THROW(rs.increaseOpCounter(static_cast<RunStats::OperationType>(25), 0, DEVICE_CPU, 1), std::out_of_range);
  EXPECT_THROW(rs.increaseRotationCounter(1, -1, DEVICE_CPU), std::out_of_range);
  EXPECT_THROW(rs.getOperationCount(RunStats::ADD_RAW, 101), std::out_of_range);
  rs.increaseOpCounter(RunStats::ADD_RAW, 100, DEVICE_GPU, 1);
  // The total of 1 comes from the single accepted call at chain index 100; a refused call that
  // still counted would raise it.
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), 1);
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE), 0);
  EXPECT_TRUE(rs.getRotations().empty());
}

TEST(RunStatsTest, RotationsCountComposedSteps)
{
  RunStats rs = makeStats(16);
  rs.increaseRotationCounter(3, 2, DEVICE_CPU); // 2 + 1
  // The count rises by the number of composed steps, 2 here, while the list of rotations keeps the
  // requested amount, 3.
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE, 2), 2);
  EXPECT_EQ(rs.getRotations(), std::vector<int>({3}));
  // A rotation by 0 needs no step and adds no count, yet it is still listed among the rotations.
  rs.increaseRotationCounter(0, 2, DEVICE_CPU);
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE, 2), 2);
  rs.increaseRotationCounter(-5, 2, DEVICE_GPU); // -4 - 1
  rs.increaseRotationCounter(3, 1, DEVICE_CPU);
  // The steps add up to 2 + 0 + 2 + 2 = 6. The amount 3 was requested twice but is listed once,
  // and the list is sorted.
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE), 6);
  EXPECT_EQ(rs.getRotations(), std::vector<int>({-5, 0, 3}));
}

TEST(RunStatsTest, UncomposableRotationRecordsNothing)
{
  // With no steps available, a rotation by 1 cannot be composed, and this must be found out before
  // a count or rotation is recorded.
  RunStats rs(16, {});
  EXPECT_THROW(rs.increaseRotationCounter(1, 0, DEVICE_CPU), std::runtime_error);
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE), 0);
  EXPECT_TRUE(rs.getRotations().empty());
  EXPECT_THROW(RunStats(0, {}), std::invalid_argument);
}

TEST(RunStatsTest, ChainIndexRange)
{
  RunStats rs = makeStats();
  // -1 means that no chain index was added. If it were compared like a real index, the minimum
  // would stay at -1 after the first call.
  EXPECT_EQ(rs.getMinChainIndex(), -1);
  EXPECT_EQ(rs.getMaxChainIndex(), -1);
  rs.addChainIndex(5);
  rs.addChainIndex(2);
  EXPECT_EQ(rs.getMinChainIndex(), 2);
  EXPECT_EQ(rs.getMaxChainIndex(), 5);
}

TEST(RunStatsTest, Keys)
{
  // In the key the slot count comes before the chain index, the reverse of the argument order: (3,
  // 8192) gives 8192.3. The device shows in the prefix, time or time_gpu.
  EXPECT_EQ(RunStats::getTimeKey(RunStats::MULTIPLY_RAW, 3, 8192, DEVICE_CPU), "time.multiplyRaw.8192.3");
  EXPECT_EQ(RunStats::getTimeKey(RunStats::ROTATE, 0, 16384, DEVICE_GPU), "time_gpu.rotate.16384.0");
  EXPECT_EQ(RunStats::getSizeKey(RunStats::CTILE, 5, 8192), "size.ctile.8192.5");
  EXPECT_EQ(RunStats::getSizeKey(RunStats::CONTEXT_BS_DEFAULT_ROT, 1, 4), "size.contextBsDefaultRot.4.1");
  const std::vector<std::string> names = {"encode",       "encrypt",
                                          "decodeDouble", "decrypt",
                                          "cCopy",        "addRaw",
                                          "subRaw",       "addPlainRaw",
                                          "subPlainRaw",  "negate",
                                          "relinearize",  "rotate",
                                          "multiplyRaw",  "multiplyPlainRaw",
                                          "squareRaw",    "rescaleRaw",
                                          "bootstrap",    "bootstrapReal",
                                          "conjugate",    "multiplyImaginaryUnit",
                                          "cSave",        "cLoad",
                                          "pSave",        "pLoad",
                                          "toDevice"};
  // The names must follow the order of the enum, with one entry per type; a new operation needs
  // its name at the same position.
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    EXPECT_EQ(RunStats::getOperationTypeName(static_cast<RunStats::OperationType>(op)), names[op]);

  const RunStats::Measures m = {{"time.negate.8.2", 7}, {"size.ptile.8.2", 1000}};
  EXPECT_EQ(RunStats::getOperationTime(m, RunStats::NEGATE, 2, 8), 7);
  EXPECT_EQ(RunStats::getObjectSize(m, RunStats::PTILE, 2, 8), 1000);
  // A missing time is a runtime_error that names the key, while a missing size is out_of_range, so
  // callers cannot treat the two lookups alike.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { RunStats::getOperationTime(m, RunStats::NEGATE, 3, 8); }),
            "Key doesn't exists. Key: time.negate.8.3");
  EXPECT_THROW(RunStats::getObjectSize(m, RunStats::CTILE, 2, 8), std::out_of_range);
}

// In memory a plaintext tile holds one of a ciphertext tile's two polynomials, whatever its saved
// (compressed) size; every other object holds its measured size.
TEST(RunStatsTest, ObjectMemoryOfAPlaintextTileIsHalfACiphertextTile)
{
  const RunStats::Measures m = {
      {"size.ptile.8.2", 1000}, {"size.ctile.8.2", 5000}, {"size.ptile.8.3", 1200}, {"size.context.8.2", 70000}};
  // Half of the ciphertext tile's 5000 is 2500; the plaintext tile's own 1000 is ignored when both
  // are measured.
  EXPECT_EQ(RunStats::getObjectMemory(m, RunStats::PTILE, 2, 8), 2500);
  EXPECT_EQ(RunStats::getObjectMemory(m, RunStats::CTILE, 2, 8), 5000);
  EXPECT_EQ(RunStats::getObjectMemory(m, RunStats::CONTEXT, 2, 8), 70000);
  // Without a measured ciphertext tile, the plaintext tile's own size.
  EXPECT_EQ(RunStats::getObjectMemory(m, RunStats::PTILE, 3, 8), 1200);
  // At chain index 4 neither tile has a measure, so there is nothing to fall back on.
  EXPECT_THROW(RunStats::getObjectMemory(m, RunStats::PTILE, 4, 8), std::out_of_range);
}

TEST(RunStatsTest, PricesCountsWithMeasures)
{
  RunStats rs = makeStats(16);
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 3, DEVICE_CPU, 2);
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 4, DEVICE_CPU, 1);
  rs.increaseOpCounter(RunStats::ADD_RAW, 4, DEVICE_CPU, 10);
  rs.increaseOpCounter(RunStats::ADD_RAW, 4, DEVICE_GPU, 3);
  const RunStats::Measures m = {{"time.multiplyRaw.16.1", 100}, {"time.multiplyRaw.16.2", 200},
                                {"time.multiplyRaw.16.3", 300}, {"time.multiplyRaw.16.4", 400},
                                {"time.addRaw.16.2", 5},        {"time.addRaw.16.4", 9},
                                {"time_gpu.addRaw.16.4", 1},    {"time_gpu.addRaw.16.2", 2}};
  EXPECT_EQ(rs.getOperationTotalCpuTime(m, RunStats::MULTIPLY_RAW, 0), 2 * 300 + 400);
  // GPU counts are part of the total and are priced with their own key: 10 * 9 on the CPU plus 3 *
  // 1 on the GPU is 93.
  EXPECT_EQ(rs.getOperationTotalCpuTime(m, RunStats::ADD_RAW, 0), 10 * 9 + 3 * 1);
  EXPECT_EQ(rs.getTotalCpuTime(m, 0), 1000 + 93);
  // With offset 2 each count is priced two chain indexes lower.
  EXPECT_EQ(rs.getOperationTotalCpuTime(m, RunStats::MULTIPLY_RAW, 2), 2 * 100 + 200);
  // The additions at chain index 4 are priced at index 2, giving 10 * 5 + 3 * 2 = 56 on top of 400
  // for the multiplications.
  EXPECT_EQ(rs.getTotalCpuTime(m, 2), 400 + 10 * 5 + 3 * 2);
}

TEST(RunStatsTest, PricingFailures)
{
  RunStats rs = makeStats(16);
  // With nothing counted, no measure is looked up, so even an empty map gives 0.
  EXPECT_EQ(rs.getTotalCpuTime({}, 0), 0);
  rs.increaseOpCounter(RunStats::NEGATE, 7, DEVICE_CPU, 1);
  // The operation has a measure at chain index 1 but none at 7, so the result is -1, for a price
  // that is not known. With no measure at index 1 either, the call below throws and names that
  // key.
  EXPECT_EQ(rs.getTotalCpuTime({{"time.negate.16.1", 4}}, 0), -1);
  EXPECT_EQ(rs.getOperationTotalCpuTime({{"time.negate.16.1", 4}}, RunStats::NEGATE, 0), -1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { rs.getTotalCpuTime({}, 0); }),
            "Error retrieving CPU time for key time.negate.16.1");
  RunStats low = makeStats(16);
  // Chain index 1 minus offset 2 would be negative, so no key can exist and the call fails with
  // its own message.
  low.increaseOpCounter(RunStats::NEGATE, 1, DEVICE_CPU, 1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              low.getTotalCpuTime({{"time.negate.16.1", 4}}, 2);
            }),
            "The given chain index offset 2 is too large. Some operations have been executed with a chain index "
            "1 which is smaller than this chain index offset.");
}

TEST(RunStatsTest, CpuCountsNeverLookUpGpuMeasures)
{
  RunStats rs = makeStats(16);
  // The map has no time_gpu entry, so looking one up for the zero GPU count would fail. The price
  // is 3 * 11 = 33.
  rs.increaseOpCounter(RunStats::ENCODE, 2, DEVICE_CPU, 3);
  EXPECT_EQ(rs.getTotalCpuTime({{"time.encode.16.2", 11}}, 0), 33);
}

TEST(RunStatsTest, DebugPrint)
{
  RunStats rs = makeStats(16);
  rs.increaseOpCounter(RunStats::ADD_RAW, 1, DEVICE_CPU, 2);
  rs.increaseOpCounter(RunStats::C_COPY, 1, DEVICE_CPU, 1);
  std::ostringstream out;
  rs.debugPrint("", VERBOSITY_LOW, out);
  // Lines follow the order of the operation types, not of the calls, so the copy comes before the
  // addition. Operations with a zero count are left out.
  EXPECT_EQ(out.str(), "Run stats\n"
                       "copy           :    1\n"
                       "add            :    2\n");
  std::ostringstream titled;
  rs.debugPrint("mine", VERBOSITY_REGULAR, titled);
  // The heading with its line break is 16 characters long, so the comparison leaves out what
  // follows it.
  EXPECT_EQ(titled.str().substr(0, 16), "Run stats mine:\n");
  std::ostringstream none;
  rs.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(RunStatsTest, CountsExactlyFromManyThreads)
{
  RunStats rs = makeStats(64);
  // A multiple of 10, so that i % 10 reaches each chain index equally often and perThread / 10 is
  // exact.
  const int perThread = 20000;
  OmpExceptionCapture cap;
  int threads = 0;
#pragma omp parallel num_threads(8)
  {
    const int t = omp_get_thread_num();
#pragma omp single
    // The runtime may grant fewer than 8 threads, so the expected totals use the real team size,
    // written by one thread and read after the region.
    threads = omp_get_num_threads();
    cap.run([&] {
      for (int i = 0; i < perThread; ++i) {
        // The threads share chain indexes and both devices, so an increment that was not atomic
        // could lose counts and miss the exact totals below.
        rs.increaseOpCounter(RunStats::ADD_RAW, i % 10, (i % 3 == 0) ? DEVICE_GPU : DEVICE_CPU, 1);
        rs.addChainIndex(10 + (i + t) % 20);
      }
      // Each thread records its own amount, so a lost insertion would show up as a gap in the
      // list.
      rs.increaseRotationCounter(t + 1, 0, DEVICE_CPU);
    });
  }
  cap.rethrow();
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), int64_t(threads) * perThread);
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW, 0), int64_t(threads) * (perThread / 10));
  // The counters used chain indexes 0 to 9, yet the minimum is 10: the range comes from
  // addChainIndex alone, where 10 + (i + t) % 20 spans 10 to 29.
  EXPECT_EQ(rs.getMinChainIndex(), 10);
  EXPECT_EQ(rs.getMaxChainIndex(), 29);
  std::vector<int> expectedRotations;
  for (int t = 1; t <= threads; ++t)
    expectedRotations.push_back(t);
  EXPECT_EQ(rs.getRotations(), expectedRotations);
}

} // namespace
} // namespace orvane
