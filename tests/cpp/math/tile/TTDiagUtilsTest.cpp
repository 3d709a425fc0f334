#include "common/ErrorText.h"
#include "math/tile/TTDiagUtils.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

using namespace orvane;
using orvane::test::errorOf;

namespace {

TTShape diagShapeOf(int t0, int t1, int rows, int cols)
{
  TTShape s({t0, t1});
  s.setOriginalSizes({rows, cols});
  s.setDiagonalized(true);
  return s;
}

struct LogicalCase
{
  int t0, t1, e0, e1, s0, s1;
  int row, col;
};

TEST(TTDiagUtils, ComputeLogicalInTile)
{
  const LogicalCase cases[] = {
      {2, 4, 0, 0, 0, 0, 0, 0},
      {2, 4, 3, 0, 0, 0, 1, 2},  // block 0, diagonal 3: baby part 1, giant part 1
      {2, 4, 3, 1, 1, 3, 0, 5},  // row (1*4 + 3 + 1) mod 8, column 4 + (3 - 2) mod 4
      {2, 4, 5, 0, 0, 1, 10, 1}, // block 1, diagonal 1 (j 1, g 0): row 8 + 2, column 1
      {8, 8, 0, 0, 7, 7, 63, 7},
      {8, 8, 13, 2, 1, 0, 74, 21}, // block 1, diagonal 5 (j 2, g 1): row 64 + 10, column 16 + (0 - 3) mod 8
      {1, 1, 4, 3, 0, 0, 4, 3},
  };
  for (const LogicalCase& c : cases) {
    const TTDiagUtils utils(diagShapeOf(c.t0, c.t1, 64, 64));
    EXPECT_EQ(utils.computeLogicalInTile(c.e0, c.e1, c.s0, c.s1), std::make_pair(c.row, c.col))
        << c.t0 << "x" << c.t1 << " e=" << c.e0 << "," << c.e1 << " s=" << c.s0 << "," << c.s1;
  }
}

TEST(TTDiagUtils, ValidateShapeRefusals)
{
  TTShape plain({4, 4});
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { TTDiagUtils::validateShape(plain); }),
            "Internal error: TTDiagUtils::validate called on shape without diag");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_THROW(TTDiagUtils{plain}, std::invalid_argument);

  // Shapes that only a corrupt save could hold: the shape's flag is set by load, the
  // dimensions carry what the file says.
  TTShape inter = diagShapeOf(4, 4, 16, 4);
  std::stringstream buf;
  inter.save(buf);
  std::string bytes = buf.str();
  bytes[5 + 14] = 1; // dimension 0 interleaved
  std::istringstream in(bytes);
  testing::internal::CaptureStderr();
  EXPECT_ANY_THROW(inter.load(in));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(inter.toString(), "[ (d)16/4, 4/4]");
}

TEST(TTDiagUtils, Print)
{
  const TTDiagUtils utils(diagShapeOf(2, 4, 12, 6));
  std::ostringstream out;
  utils.debugPrint("M", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "TTDiagUtils M:\nDiagonalized matrix shape: [ (d)12/2, 6/4]\n"
                       "On dims 0,1: tile sizes [2,4],  block size [8,4],  tiles in block: 4\n");
  std::ostringstream none;
  utils.debugPrint("M", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(utils.getShape().toString(), "[ (d)12/2, 6/4]");
}

} // namespace
