// Hints that recorded code leaves for schedulers: numbered blocks, block names, eras.

#include "RecordingTestUtils.h"
#include "circuit/graph/EraInfo.h"
#include "circuit/schedule/SchedulerHints.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::test {
namespace {

using circuit::SchedulerHints;

// Opens and closes blocks on a recording context and reads the effect back from its circuit as
// groups and eras. The same calls on a context that does not record must pass silently, so hinted
// code can run on either. isBlock then recognises a group by the start of its name, which is what
// makes numbered names usable.
TEST(SchedulerHintsTest, BlocksBecomeGroupsOfTheRecordedCircuit)
{
  auto rec = recordingMockup(8);
  const std::string& block = SchedulerHints::EMBARRASSINGLY_PARALLEL;
  EXPECT_EQ(block, "embarrassingly parallel");
  CTile x = recordedInput(*rec, {1, 2});
  SchedulerHints::startBlock(*rec, block, true);
  ASSERT_EQ(rec->getCircuit().getOpenGroups().size(), 1u);
  const std::string group = *rec->getCircuit().getOpenGroups().begin();
  EXPECT_EQ(group.rfind(block + " #", 0), 0u) << group;
  x.square();
  // The block is closed by its bare name, although the open group carries a number after " #".
  SchedulerHints::endBlock(*rec, block);
  EXPECT_TRUE(rec->getCircuit().getOpenGroups().empty());
  SchedulerHints::startBlock(*rec, "plain block", false);
  EXPECT_EQ(rec->getCircuit().getOpenGroups(), (std::set<std::string>{"plain block"}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { SchedulerHints::startBlock(*rec, "plain block", false); }),
            "Trying to start group plain block but it is already open");
  SchedulerHints::endBlock(*rec, "plain block");
  rec->flush();
  // The input was recorded before the block opened, so the square is the group's only node; the
  // lookup comes after flush.
  EXPECT_EQ(rec->getCircuit().getNodeIdsByGroup().at(group).size(), 1u) << "the square";

  SchedulerHints::startEra(*rec, circuit::EraInfo("layer 1"));
  // One era exists before the first startEra, hence two.
  ASSERT_EQ(rec->getCircuit().getEras().size(), 2u);
  EXPECT_EQ(rec->getCircuit().getEras().back()->name, "layer 1");
}

TEST(SchedulerHintsTest, HintsOnAContextThatDoesNotRecordDoNothing)
{
  auto he = circuitMockup(8);
  EXPECT_NO_THROW(SchedulerHints::startBlock(*he, "b", true));
  EXPECT_NO_THROW(SchedulerHints::endBlock(*he, "never opened"));
  EXPECT_NO_THROW(SchedulerHints::startEra(*he, circuit::EraInfo("e")));
}

TEST(SchedulerHintsTest, IsBlockComparesTheBeginning)
{
  const std::string block = SchedulerHints::EMBARRASSINGLY_PARALLEL;
  struct Case
  {
    std::string group;
    bool expected;
  };
  const Case cases[] = {
      {block, true}, {block + " #1", true}, {block + " #12345", true}, {"embarrassingly", false}, {"parallel", false},
      {"", false}};
  for (const Case& c : cases)
    EXPECT_EQ(SchedulerHints::isBlock(c.group, block), c.expected) << c.group;
  // An empty block name is a prefix of any group name.
  EXPECT_TRUE(SchedulerHints::isBlock("anything", ""));
}

} // namespace
} // namespace orvane::test
