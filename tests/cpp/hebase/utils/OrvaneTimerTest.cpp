/*
 * Checks a timer that writes into a bound variable, and a tree of named sections that collects
 * counts, wall time and CPU time. Pushes and pops on the main thread move the current section
 * through the tree, while scoped timers measure into a child of the current section from any
 * thread without moving it. Tests on the process-wide tree compare counts with a baseline taken
 * first and must pop whatever they push. Tests of the printed text and of merging build private
 * trees and record fixed microsecond values, so their output does not depend on the clock.
 */
#include "hebase/utils/OrvaneTimer.h"
#include "hebase/utils/Timer.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

using orvane::OrvaneTimer;
using orvane::Timer;
using SectionInfo = OrvaneTimer::SectionInfo;

namespace {

// The tree is process-wide: each test uses its own section names and returns to the root.
class OrvaneTimerTest : public ::testing::Test
{
protected:
  // A fatal failure here skips the test body, so a section left open by an earlier test is
  // reported instead of shifting the paths of this one.
  void SetUp() override { ASSERT_EQ(OrvaneTimer::current.load(), &OrvaneTimer::top); }
  void TearDown() override { EXPECT_EQ(OrvaneTimer::current.load(), &OrvaneTimer::top); }
};

// Path parts are separated by dots and start below the root; an empty path gives the root itself,
// and a missing part throws std::invalid_argument.
const SectionInfo& sectionAt(const std::string& path) { return OrvaneTimer::top.find(path, ""); }

// countAt is the count of a section, 0 when it does not exist yet (tests may run repeatedly).
int64_t countAt(const std::string& path)
{
  try {
    return sectionAt(path).count.load();
  } catch (const std::invalid_argument&) {
    return 0;
  }
}

std::string lineOf(const SectionInfo& s, int depth)
{
  std::ostringstream out;
  s.printTopMeasureSummary(depth, out);
  return out.str();
}

} // namespace

TEST(TimerTest, BoundVariableReceivesLastMeasureNotSum)
{
  // The nonzero start value tells overwriting from adding.
  int64_t res = 500;
  const auto before = std::chrono::steady_clock::now();
  {
    Timer t(res);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto outer =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();
  EXPECT_GE(res, 1000);
  EXPECT_LE(res, outer); // 500 plus the duration would exceed the outer measure
}

// Both stop() and the destructor write the bound variable, and the destructor measures from the
// original start. The sleep of 1 ms after the stop must therefore show up as at least 1000 more
// microseconds.
TEST(TimerTest, StopEarlyThenDestroyKeepsDurationUpToDestruction)
{
  int64_t res = 0;
  int64_t atStop = 0;
  {
    Timer t(res);
    t.stop();
    atStop = res;
    EXPECT_EQ(t.getDuration(), atStop);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(res, atStop + 1000);
}

TEST_F(OrvaneTimerTest, PushPopBuildsTreeAndRootPopFails)
{
  const int64_t aBefore = countAt("tree-a");
  const int64_t bBefore = countAt("tree-a.tree-b");
  OrvaneTimer::push("tree-a");
  OrvaneTimer::push("tree-b");
  EXPECT_EQ(OrvaneTimer::current.load()->name, "tree-b");
  OrvaneTimer::pop();
  OrvaneTimer::pop();
  const SectionInfo& a = sectionAt("tree-a");
  const SectionInfo& b = sectionAt("tree-a.tree-b");
  EXPECT_EQ(a.count.load(), aBefore + 1);
  EXPECT_EQ(b.count.load(), bBefore + 1);
  EXPECT_EQ(b.parent, &a);
  EXPECT_EQ(a.parent, &OrvaneTimer::top);
  EXPECT_FALSE(a.multiThreaded.load());
  // Holds because each measure of tree-b lies inside one of tree-a, also when the test is repeated
  // and the totals grow.
  EXPECT_GE(a.total.load(), b.total.load());

  // The failing pop must leave the current section at the root, or the tests that follow would
  // start in the wrong place.
  try {
    OrvaneTimer::pop();
    FAIL() << "pop at the root must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "already at top. current name=all");
  }
  EXPECT_EQ(OrvaneTimer::current.load(), &OrvaneTimer::top);
}

TEST_F(OrvaneTimerTest, SameNameTwiceGivesOneSectionWithCountTwo)
{
  const int64_t before = countAt("twice");
  OrvaneTimer::push("twice");
  OrvaneTimer::pop();
  OrvaneTimer::push("twice");
  OrvaneTimer::pop();
  EXPECT_EQ(sectionAt("twice").count.load(), before + 2);
  EXPECT_EQ(sectionAt("").children.count("twice"), 1u);
}

TEST_F(OrvaneTimerTest, PopNPopsNTimesAndNothingForNonPositive)
{
  const int64_t before = countAt("popn-a");
  OrvaneTimer::push("popn-a");
  OrvaneTimer::push("popn-b");
  // Zero and negative counts leave popn-b current, so the pop(2) below still has exactly two
  // sections to close.
  OrvaneTimer::pop(0);
  OrvaneTimer::pop(-3);
  EXPECT_EQ(OrvaneTimer::current.load()->name, "popn-b");
  OrvaneTimer::pop(2);
  EXPECT_EQ(sectionAt("popn-a").count.load(), before + 1);
}

TEST_F(OrvaneTimerTest, ScopedTimerMeasuresIntoChildOfCurrent)
{
  const int64_t before = countAt("scoped-a.x");
  OrvaneTimer::push("scoped-a");
  {
    OrvaneTimer t("x");
    EXPECT_TRUE(t.isRunning());
    // The scoped timer hangs its section under scoped-a but does not become current, so a push
    // made now would create a sibling of x, not a child.
    EXPECT_EQ(OrvaneTimer::current.load()->name, "scoped-a");
  }
  OrvaneTimer::pop();
  const SectionInfo& x = sectionAt("scoped-a.x");
  EXPECT_EQ(x.count.load(), before + 1);
  // A section keeps the multi-threaded mark unless it is pushed, even when just one thread has
  // measured into it; the mark shows as [MT] in the printed line.
  EXPECT_TRUE(x.multiThreaded.load());
  EXPECT_NE(lineOf(x, 1).find("[MT] x="), std::string::npos);
}

TEST_F(OrvaneTimerTest, ScopedTimerRestartAndStop)
{
  const int64_t r1 = countAt("restart.r1");
  const int64_t r2 = countAt("restart.r2");
  OrvaneTimer::push("restart");
  {
    OrvaneTimer t("r1");
    // The restart records r1 and starts r2 under the same parent, hence the path restart.r2 and
    // not restart.r1.r2.
    t.restart("r2");
    t.stop();
    EXPECT_FALSE(t.isRunning());
    t.stop(); // a second stop records nothing
    // A timer built without a name is not running, and destroying it must not record anything.
    OrvaneTimer idle;
    EXPECT_FALSE(idle.isRunning());
  }
  OrvaneTimer::pop();
  EXPECT_EQ(sectionAt("restart.r1").count.load(), r1 + 1);
  EXPECT_EQ(sectionAt("restart.r2").count.load(), r2 + 1);
}

TEST_F(OrvaneTimerTest, PushAndPopOffMainThreadAreIgnored)
{
  const int64_t before = countAt("main-sec");
  OrvaneTimer::push("main-sec");
  std::thread worker([] {
    OrvaneTimer::push("worker-sec");
    OrvaneTimer::pop();
    OrvaneTimer::pop(); // would leave main-sec if not ignored
  });
  worker.join();
  EXPECT_EQ(OrvaneTimer::current.load()->name, "main-sec");
  OrvaneTimer::pop();
  // The ignored push must not even create the section, so the lookup has to throw.
  EXPECT_THROW(sectionAt("main-sec.worker-sec"), std::invalid_argument);
  EXPECT_EQ(sectionAt("main-sec").count.load(), before + 1);
}

// Thread 0 of the team is the main thread itself, so being on the main thread is not enough: its
// push and its second pop must be ignored too, or omp-inner would exist and omp-outer would be
// closed early.
TEST_F(OrvaneTimerTest, PushAndPopInsideParallelRegionAreIgnored)
{
  OrvaneTimer::push("omp-outer");
#pragma omp parallel num_threads(4)
  {
    OrvaneTimer::push("omp-inner");
    OrvaneTimer::pop();
    OrvaneTimer::pop();
  }
  EXPECT_EQ(OrvaneTimer::current.load()->name, "omp-outer");
  OrvaneTimer::pop();
  EXPECT_THROW(sectionAt("omp-outer.omp-inner"), std::invalid_argument);
}

TEST_F(OrvaneTimerTest, ScopedTimersFromWorkerThreadsAddUp)
{
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 250;
  const int64_t evenBefore = countAt("mt-threads.even");
  const int64_t oddBefore = countAt("mt-threads.odd-a") + countAt("mt-threads.odd-b");
  OrvaneTimer::push("mt-threads");
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t)
    workers.emplace_back([t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // Each thread runs 125 even and 125 odd iterations, so "even" gains 4 * 125 = 500. The odd
        // ones split by thread number, 250 to odd-a and 250 to odd-b, which makes threads create
        // different children of one parent at the same time.
        OrvaneTimer timer(i % 2 == 0 ? "even" : (t % 2 == 0 ? "odd-a" : "odd-b"));
      }
    });
  // The workers must finish before the pop, because their timers attach to whatever section is
  // current.
  for (auto& w : workers)
    w.join();
  OrvaneTimer::pop();
  EXPECT_EQ(countAt("mt-threads.even"), evenBefore + THREADS * PER_THREAD / 2);
  EXPECT_EQ(countAt("mt-threads.odd-a") + countAt("mt-threads.odd-b"), oddBefore + THREADS * PER_THREAD / 2);
  EXPECT_TRUE(sectionAt("mt-threads.even").multiThreaded.load());
}

TEST_F(OrvaneTimerTest, ScopedTimersInsideOmpParallelForAddUp)
{
  constexpr int N = 1000;
  const int64_t before = countAt("mt-omp.SEAL::multiply");
  OrvaneTimer::push("mt-omp");
#pragma omp parallel for num_threads(4)
  // The colons in the name do not split it, since only dots separate path parts. The loop ends
  // with an implicit barrier, so all 1000 measures are recorded before the pop.
  for (int i = 0; i < N; ++i) {
    OrvaneTimer timer("SEAL::multiply");
  }
  OrvaneTimer::pop();
  EXPECT_EQ(sectionAt("mt-omp.SEAL::multiply").count.load(), before + N);
}

TEST_F(OrvaneTimerTest, GetSumMissingPartNamesPathSoFar)
{
  OrvaneTimer::push("sum-a");
  OrvaneTimer::pop();
  EXPECT_EQ(OrvaneTimer::getSum("sum-a"), sectionAt("sum-a").total.load());
  EXPECT_EQ(OrvaneTimer::getSum(""), OrvaneTimer::top.total.load());
  try {
    OrvaneTimer::getSum("sum-a.c");
    FAIL() << "missing section must fail";
  } catch (const std::invalid_argument& e) {
    // The message gives the missing part and then the path already matched with its trailing dot;
    // for a missing first part that path is empty.
    EXPECT_STREQ(e.what(), "missing c in sum-a.");
  }
  try {
    OrvaneTimer::getSum("no-such");
    FAIL() << "missing section must fail";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "missing no-such in ");
  }
}

TEST_F(OrvaneTimerTest, ProcessCpuTimeIsMonotonic)
{
  const int64_t a = OrvaneTimer::getProcessCPUTime();
  // The volatile variable keeps the compiler from removing the loop, which has to burn enough CPU
  // time for the clock to advance.
  volatile double sink = 0;
  for (int i = 0; i < 1000000; ++i)
    sink = sink + i * 0.5;
  EXPECT_GT(OrvaneTimer::getProcessCPUTime(), a);
}

struct DurationCase
{
  int64_t micros;
  bool units;
  const char* expected;
};

class DurationTextTest : public ::testing::TestWithParam<DurationCase>
{};

TEST_P(DurationTextTest, Formats)
{
  EXPECT_EQ(OrvaneTimer::getDurationAsString(GetParam().micros, GetParam().units), GetParam().expected);
}

// Digits are cut, not rounded: 60999999 gives 60.999 and 999 gives 0.000. The minute form is in
// use from 61 seconds on and keeps one decimal, so 75123456 becomes 1:15.1. Minutes run past 59
// without an hour field: 3723 seconds are 62 * 60 + 3, hence 62:03.0.
INSTANTIATE_TEST_SUITE_P(OrvaneTimer, DurationTextTest,
                         ::testing::Values(DurationCase{5123456, false, "5.123"},
                                           DurationCase{60999999, false, "60.999"},
                                           DurationCase{61000000, false, "1:01.0"},
                                           DurationCase{75123456, false, "1:15.1"}, DurationCase{999, false, "0.000"},
                                           DurationCase{0, false, "0.000"}, DurationCase{5123456, true, "5.123 secs"},
                                           DurationCase{75123456, true, "1:15.1 mm:ss ( 75 secs)"},
                                           DurationCase{3723000000, false, "62:03.0"}));

TEST(SectionInfoTest, LineFormats)
{
  SectionInfo once("sec");
  once.multiThreaded = false;
  // The wall time of 1500 is cut to 0.001, and the CPU share is 750 / 1500 = 50%.
  once.record(1500, 750);
  EXPECT_EQ(lineOf(once, 0), "sec=0.001 (secs) ( 0.001 X 1)   [CPU: 0.000, 50.00%]\n");

  SectionInfo twice("sec");
  twice.multiThreaded = false;
  twice.record(1000, 0);
  // The total is 4000 and the mean 2000, with each measure 1000 away from it, so the deviation
  // prints as 0.001. CPU time can exceed wall time: 8000 / 4000 gives 200%.
  twice.record(3000, 8000);
  EXPECT_EQ(lineOf(twice, 2), "------ sec=0.004 (secs) ( 0.002+-0.001 X 2)   [CPU: 0.008, 200.00%]\n");

  // Without a measure there is no mean to print and the CPU share is 0.00%, not the result of a
  // division by zero.
  SectionInfo never("idle");
  EXPECT_EQ(lineOf(never, 1), "--- [MT] idle=0.000 (secs) (0)   [CPU: 0.000, 0.00%]\n");
}

TEST(SectionInfoTest, LineOfHourLongMeasuresHasFiniteDeviation)
{
  // The squares of hour-long measures exceed 64-bit integers.
  SectionInfo s("long");
  // One square is 3600000000 * 3600000000 = 1.296e19, above the signed 64-bit limit of about
  // 9.22e18. Two equal measures must still give a deviation of exactly 0.000.
  s.multiThreaded = false;
  s.record(3600000000LL, 0);
  s.record(3600000000LL, 0);
  EXPECT_EQ(lineOf(s, 0), "long=120:00.0 (secs) ( 60:00.0+-0.000 X 2)   [CPU: 0.000, 0.00%]\n");
}

TEST(SectionInfoTest, FindDescendentSearchesDepthFirstInNameOrder)
{
  SectionInfo root("all");
  SectionInfo& a = root.getSubSection("a");
  SectionInfo& b = root.getSubSection("b");
  SectionInfo& ax = a.getSubSection("x");
  b.getSubSection("x");
  EXPECT_EQ(&root.getSubSection("a"), &a);
  EXPECT_EQ(root.findDescendent("b"), &b);
  // Both a and b have a child x; the one under a is met first. A name that is nowhere in the tree
  // gives a null pointer here, whereas find throws.
  EXPECT_EQ(root.findDescendent("x"), &ax);
  EXPECT_EQ(root.findDescendent("zzz"), nullptr);
  EXPECT_EQ(&root.find("a.x", ""), &ax);
}

TEST(SectionInfoTest, ManyChildrenEachFoundUnderItsOwnName)
{
  // More children than the lock-free lookup keeps, looked up in turn.
  SectionInfo root("all");
  // The stored addresses must stay valid while further children are added, as the later rounds
  // compare against them.
  std::vector<SectionInfo*> made;
  for (int i = 0; i < 10; ++i)
    made.push_back(&root.getSubSection("c" + std::to_string(i)));
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(&root.getSubSection("c" + std::to_string(i)), made[i]);
  EXPECT_EQ(root.children.size(), 10u);
}

namespace {

// Builds all -> p (pushed, total parentTotal) -> c (pushed, total 1000).
void buildAccountedTree(SectionInfo& root, int64_t parentTotal)
{
  SectionInfo& p = root.getSubSection("p");
  // Clearing the flag by hand gives the section the state a push would give it, which the
  // unaccounted lines depend on.
  p.multiThreaded = false;
  p.record(parentTotal, 0);
  SectionInfo& c = p.getSubSection("c");
  c.multiThreaded = false;
  c.record(1000, 0);
}

} // namespace

TEST(SectionInfoTest, UnaccountedLineAboveHundredMicroseconds)
{
  // The parent has 1101 - 1000 = 101 microseconds not covered by its child, just enough for a line
  // of its own, though the printed value is cut to 0.000.
  SectionInfo root101("all");
  buildAccountedTree(root101, 1101);
  std::ostringstream out101;
  root101.printMeasureSummary("p", out101, true, 0);
  // A leaf's whole time is unaccounted by children, so c prints its own line too.
  EXPECT_EQ(out101.str(), "p=0.001 (secs) ( 0.001 X 1)   [CPU: 0.000, 0.00%]\n"
                          "--- c=0.001 (secs) ( 0.001 X 1)   [CPU: 0.000, 0.00%]\n"
                          "--- Unaccounted=0.001 (secs)\n"
                          "Unaccounted=0.000 (secs)\n");

  // Here exactly 100 microseconds are uncovered, which is not above the limit, so the last line
  // disappears while the one for c stays.
  SectionInfo root100("all");
  buildAccountedTree(root100, 1100);
  std::ostringstream out100;
  root100.printMeasureSummary("p", out100, true, 0);
  EXPECT_EQ(out100.str(), "p=0.001 (secs) ( 0.001 X 1)   [CPU: 0.000, 0.00%]\n"
                          "--- c=0.001 (secs) ( 0.001 X 1)   [CPU: 0.000, 0.00%]\n"
                          "--- Unaccounted=0.001 (secs)\n");
}

TEST(SectionInfoTest, FilteredSummaryWithoutSubtreePrintsOnlyMatches)
{
  SectionInfo root("all");
  buildAccountedTree(root, 5000);
  root.getSubSection("q").getSubSection("c").record(7000, 0);
  std::ostringstream out;
  // Matches print without indentation although c lies two levels down, and p is left out because
  // its name does not match.
  root.printMeasureSummary("c", out, false, 0);
  // q was never pushed, so its c is multi-threaded and gets no unaccounted line.
  EXPECT_EQ(out.str(), "c=0.001 (secs) ( 0.001 X 1)   [CPU: 0.000, 0.00%]\n"
                       "Unaccounted=0.001 (secs)\n"
                       "[MT] c=0.007 (secs) ( 0.007 X 1)   [CPU: 0.000, 0.00%]\n");
}

TEST(SectionInfoTest, TreeSummaryIndentsByDepthWithoutRoot)
{
  SectionInfo root("all");
  buildAccountedTree(root, 2000);
  std::ostringstream out;
  // Starting at depth -1 puts the children of the root at depth 0, so they print without dashes.
  root.printMeasuresSummary(-1, out);
  EXPECT_EQ(out.str(), "p=0.002 (secs) ( 0.002 X 1)   [CPU: 0.000, 0.00%]\n"
                       "--- c=0.001 (secs) ( 0.001 X 1)   [CPU: 0.000, 0.00%]\n");
}

TEST(SectionInfoTest, FlatMergeAddsLeavesByName)
{
  SectionInfo root("all");
  root.getSubSection("a").getSubSection("x").record(1000, 0);
  root.getSubSection("b").getSubSection("x").record(3000, 0);
  root.getSubSection("b").getSubSection("y").record(2000, 0);
  std::map<std::string, std::unique_ptr<SectionInfo>> flat;
  // Only leaves are merged, so a and b get no entry. The sums of squares are added as well, 1e6 +
  // 9e6 for x, which keeps the deviation of the merged section computable.
  root.addToFlat(flat);
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat.at("x")->count.load(), 2);
  EXPECT_EQ(flat.at("x")->total.load(), 4000);
  EXPECT_DOUBLE_EQ(flat.at("x")->sumSquares.load(), 1e6 + 9e6);
  EXPECT_EQ(flat.at("y")->total.load(), 2000);
  // The source tree is unchanged.
  EXPECT_EQ(root.find("a.x", "").count.load(), 1);
}

TEST(SectionInfoTest, AddRecursiveMergesAndCopiesSubtrees)
{
  SectionInfo dst("all");
  dst.getSubSection("a").record(1000, 0);
  SectionInfo src("all");
  src.getSubSection("a").record(2000, 0);
  src.getSubSection("a").getSubSection("deep").record(500, 0);
  src.getSubSection("b").record(300, 0);
  // Section a exists on both sides, so its measures add up to 1000 + 2000; deep and b exist only
  // in the source and are copied. Each copy must point to its parent in the destination, while the
  // source sections keep theirs.
  dst.addRecursive(src);
  EXPECT_EQ(dst.find("a", "").count.load(), 2);
  EXPECT_EQ(dst.find("a", "").total.load(), 3000);
  const SectionInfo& deep = dst.find("a.deep", "");
  EXPECT_EQ(deep.total.load(), 500);
  EXPECT_EQ(deep.parent, &dst.find("a", ""));
  EXPECT_EQ(dst.find("b", "").parent, &dst);
  EXPECT_EQ(src.find("b", "").parent, &src);
}

TEST_F(OrvaneTimerTest, OverviewPrintsOnlyPhasesThatRan)
{
  OrvaneTimer::push("context-init");
  OrvaneTimer::pop();
  std::ostringstream out;
  OrvaneTimer::printOverview(out);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("Timing statistics overview:\n", 0), 0u);
  // The leading newline ties the match to the start of a line, so a longer name ending the same
  // way would not count.
  EXPECT_NE(text.find("\ncontext-init="), std::string::npos);
  EXPECT_EQ(text.find("data-decrypt"), std::string::npos);
}

TEST_F(OrvaneTimerTest, FlatSummaryAndStateReports)
{
  // This section stays open until the end, because printState is expected to list the path from
  // the current section up to the root.
  OrvaneTimer::push("report-sec");
  OrvaneTimer::push("report-leaf");
  OrvaneTimer::pop();

  std::ostringstream flat;
  OrvaneTimer::printMeasuresSummaryFlat(flat);
  EXPECT_EQ(flat.str().rfind("Flat summary:\n", 0), 0u);
  EXPECT_NE(flat.str().find("\nreport-leaf="), std::string::npos);

  std::ostringstream whole;
  OrvaneTimer::printMeasuresSummary(whole);
  EXPECT_NE(whole.str().find("\n--- report-leaf="), std::string::npos);

  std::ostringstream captured;
  // The old buffer has to be put back before the captured stream is destroyed, or std::cout would
  // go on writing to a dead buffer.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  OrvaneTimer::printState("here");
  std::cout.rdbuf(old);
  EXPECT_EQ(captured.str(), "OrvaneTimer state: here\nreport-sec\nall\n");
  OrvaneTimer::pop();
}
