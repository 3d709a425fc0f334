#include "RecordingTestUtils.h"
#include "circuit/nodes/OperationNodes.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

TEST(RecordingContextTest, SmokeMultiplyRecordsANode)
{
  auto he = recordingMockup(8, 6);
  CTile a = recordedInput(*he, {1, 2, 3}, 3);
  CTile b = recordedInput(*he, {4, 5}, 3);
  const uint64_t idA = placeholderOf(a).id;
  const uint64_t idB = placeholderOf(b).id;
  a.multiply(b);
  const auto& ct = placeholderOf(a);
  EXPECT_EQ(ct.chainIndex, 2);
  auto node = he->getCircuit().getNodeById(ct.id);
  EXPECT_STREQ(node->getGateListName(), "MUL");
  EXPECT_EQ(node->getInputIds(), (std::vector<uint64_t>{idA, idB}));
  he->flush();
  EXPECT_EQ(he->getCircuit().getNumNodes(), 3);
}

} // namespace
} // namespace orvane::test
