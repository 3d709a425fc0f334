/*
 * Checks the binary form in which DoubleTensor and ComplexTensor are saved to and loaded from
 * streams. Expected bytes are built by hand with putInt32 and putDouble: the number of dimensions,
 * the sizes, then the values with the first index running fastest. The same helpers build
 * truncated or oversized input, which load must refuse with an exception while its target keeps
 * shape and values. The byte counts that save and load return are compared with the real lengths.
 */
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;

namespace {

// Copies the value's memory as it stands, so the wanted bytes are in the host's byte order and
// match a save that writes integers the same way.
void putInt32(std::string& bytes, int32_t v)
{
  char b[4];
  std::memcpy(b, &v, 4);
  bytes.append(b, 4);
}

void putDouble(std::string& bytes, double v)
{
  char b[8];
  std::memcpy(b, &v, 8);
  bytes.append(b, 8);
}

// The stream starts empty, so the count returned by save must equal the whole length; callers get
// that check along with the bytes.
std::string saved(const DoubleTensor& t)
{
  std::ostringstream out;
  const int64_t n = t.save(out);
  EXPECT_EQ(n, static_cast<int64_t>(out.str().size()));
  return out.str();
}

// expectLoadFails loads bytes into a tensor holding {2} (7, 8) and checks the error and that
// the tensor is unchanged.
template <typename E>
void expectLoadFails(const std::string& bytes, const std::string& msgPart, long long maxElements = INT_MAX)
{
  DoubleTensor t({2});
  t.init({7, 8}, true);
  std::istringstream in(bytes);
  try {
    t.load(in, maxElements);
    // FAIL returns from the function, which must therefore be void. An exception that is neither E
    // nor derived from it is not caught here and fails the calling test.
    FAIL() << "expected a failure containing " << msgPart;
  } catch (const E& e) {
    EXPECT_NE(std::string(e.what()).find(msgPart), std::string::npos) << "message: " << e.what();
  }
  EXPECT_EQ(t.getShape(), std::vector<int>{2});
  EXPECT_EQ(t.getFlattened(true), (std::vector<double>{7, 8}));
}

} // namespace

TEST(DoubleTensorIoTest, SavedBytes)
{
  DoubleTensor t({2, 3});
  t.init({1, 2, 3, 4, 5, 6}, false);
  std::string want;
  putInt32(want, 2);
  putInt32(want, 2);
  putInt32(want, 3);
  // The tensor is filled by rows, (1, 2, 3) and (4, 5, 6), but stored by columns: 1, 4, then 2, 5,
  // then 3, 6.
  for (double v : {1, 4, 2, 5, 3, 6})
    putDouble(want, v);
  EXPECT_EQ(saved(t), want);

  DoubleTensor scalar;
  scalar.init({}, -1.5);
  std::string scalarBytes;
  // Order 0 is followed by no sizes but still by one value, which makes 4 + 8 = 12 bytes.
  putInt32(scalarBytes, 0);
  putDouble(scalarBytes, -1.5);
  EXPECT_EQ(saved(scalar), scalarBytes);

  std::string emptyBytes;
  // An empty tensor is order 1 with size 0 and no values, which keeps it distinct from a scalar of
  // order 0.
  putInt32(emptyBytes, 1);
  putInt32(emptyBytes, 0);
  EXPECT_EQ(saved(DoubleTensor()), emptyBytes);
}

TEST(DoubleTensorIoTest, RoundTrips)
{
  for (const std::vector<int>& shape : {std::vector<int>{}, std::vector<int>{0}, std::vector<int>{5},
                                        std::vector<int>{2, 3, 4}, std::vector<int>{1, 1, 7}}) {
    DoubleTensor t(shape);
    t.initRandom(-3, 3, 0.2);
    const std::string bytes = saved(t);
    // The target starts with a shape that none of the cases has, so load must replace the shape
    // and not just the values.
    DoubleTensor back({9, 9});
    std::istringstream in(bytes);
    EXPECT_EQ(back.load(in), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(back.getShape(), shape);
    EXPECT_EQ(back.getFlattened(true), t.getFlattened(true));
  }
}

TEST(DoubleTensorIoTest, BoundedValidatedLoads)
{
  std::string orderTooLarge;
  // No sizes follow, so this message, rather than one about the end of the stream, shows that the
  // order is checked as soon as it is read.
  putInt32(orderTooLarge, 100001);
  expectLoadFails<std::runtime_error>(orderTooLarge, "The loaded value (");

  std::string negativeOrder;
  putInt32(negativeOrder, -1);
  expectLoadFails<std::runtime_error>(negativeOrder, "The loaded value (");

  std::string zeroSize;
  putInt32(zeroSize, 2);
  putInt32(zeroSize, 3);
  // Size 0 is accepted as the sole dimension in RoundTrips, but a shape such as {3, 0} is refused.
  putInt32(zeroSize, 0);
  expectLoadFails<std::length_error>(zeroSize, "shape tuple is not a valid permutation");

  std::string negativeSize;
  putInt32(negativeSize, 2);
  // The product -3 * -5 = 15 looks like a valid count, so the sizes have to be checked one by one.
  putInt32(negativeSize, -3);
  putInt32(negativeSize, -5);
  expectLoadFails<std::runtime_error>(negativeSize, "DoubleTensor.load: negative dimension size -3");

  // 2^31-1 * 2^31-1 * 2^31-1 elements: refused by the count check before any allocation.
  std::string huge;
  putInt32(huge, 3);
  for (int i = 0; i < 3; ++i)
    putInt32(huge, INT32_MAX);
  expectLoadFails<std::runtime_error>(huge, "more elements than the maximum of 2147483647");

  std::string overCallerMax;
  putInt32(overCallerMax, 1);
  // One element above the caller's limit of 999. No values follow, so the expected message can
  // only come from the count check.
  putInt32(overCallerMax, 1000);
  expectLoadFails<std::runtime_error>(overCallerMax, "more elements than the maximum of 999", 999);

  std::string truncatedValues;
  putInt32(truncatedValues, 1);
  putInt32(truncatedValues, 3);
  putDouble(truncatedValues, 1);
  putDouble(truncatedValues, 2);
  expectLoadFails<std::runtime_error>(truncatedValues, "DoubleTensor.load: unexpected end of stream");

  // A large claimed size with little data behind it fails on truncation.
  std::string bigClaim;
  putInt32(bigClaim, 1);
  // This count is below the default maximum, so it passes the count check and the missing data
  // must be noticed while reading.
  putInt32(bigClaim, 100000000);
  putDouble(bigClaim, 1);
  expectLoadFails<std::runtime_error>(bigClaim, "unexpected end of stream");

  std::string truncatedShape;
  putInt32(truncatedShape, 3);
  putInt32(truncatedShape, 2);
  // The shape reader may report the truncation itself ("Unexpected ...").
  expectLoadFails<std::runtime_error>(truncatedShape, "nexpected end of stream");
  expectLoadFails<std::runtime_error>("", "nexpected end of stream");
}

TEST(DoubleTensorIoTest, LoadsFromAnOffset)
{
  DoubleTensor a({3});
  a.init({1, 2, 3}, true);
  std::ostringstream out;
  out << "xyz";
  const int64_t n = a.save(out);
  // The count covers this save alone, 32 bytes, and not the three already in the stream. The load
  // below also counts from its starting position.
  EXPECT_EQ(n, 4 + 4 + 24);
  std::istringstream in(out.str());
  in.ignore(3);
  DoubleTensor b;
  EXPECT_EQ(b.load(in), n);
  EXPECT_EQ(b.getFlattened(true), (std::vector<double>{1, 2, 3}));
}

TEST(ComplexTensorIoTest, SavedBytesAndRoundTrip)
{
  ComplexTensor t({2});
  t.init({{1, 2}, {3, -4}}, true);
  std::ostringstream out;
  // An element takes two doubles, real part before imaginary part, so two elements fill 32 bytes
  // after the order and the size.
  EXPECT_EQ(t.save(out), 4 + 4 + 32);
  std::string want;
  putInt32(want, 1);
  putInt32(want, 2);
  for (double v : {1, 2, 3, -4})
    putDouble(want, v);
  EXPECT_EQ(out.str(), want);

  std::istringstream in(want);
  ComplexTensor back({3, 3});
  EXPECT_EQ(back.load(in), 40);
  EXPECT_EQ(back.getShape(), std::vector<int>{2});
  EXPECT_EQ(back.getFlattened(true), t.getFlattened(true));

  std::ostringstream emptyOut;
  EXPECT_EQ(ComplexTensor().save(emptyOut), 8);
  std::string emptyWant;
  putInt32(emptyWant, 1);
  putInt32(emptyWant, 0);
  EXPECT_EQ(emptyOut.str(), emptyWant);
}

TEST(ComplexTensorIoTest, BoundedValidatedLoads)
{
  ComplexTensor t({1});
  t.init({{5, 5}}, true);
  std::string truncated;
  putInt32(truncated, 1);
  // Two elements need four doubles but three follow, so the stream ends in the middle of the
  // second element.
  putInt32(truncated, 2);
  putDouble(truncated, 1);
  putDouble(truncated, 2);
  putDouble(truncated, 3);
  std::istringstream in(truncated);
  EXPECT_THROW(t.load(in), std::runtime_error);
  std::string tooMany;
  putInt32(tooMany, 1);
  putInt32(tooMany, 10);
  std::istringstream in2(tooMany);
  EXPECT_THROW(t.load(in2, 5), std::runtime_error);
  std::string orderTooLarge;
  putInt32(orderTooLarge, 100001);
  std::istringstream in3(orderTooLarge);
  EXPECT_THROW(t.load(in3), std::runtime_error);
  // The same tensor was the target of all three failed loads, so this shows that none of them
  // changed it.
  EXPECT_EQ(t.getShape(), std::vector<int>{1});
  EXPECT_EQ(t.at(0), std::complex<double>(5, 5));
}
