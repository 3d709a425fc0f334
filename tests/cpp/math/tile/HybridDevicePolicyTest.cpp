/*
 * Checks a scope guard that moves a tensor to a GPU for the length of a block and brings it back
 * afterwards. Constructing the policy may move the source tensor, change the context's default
 * device and turn hybrid utilization off; switchBackFromGpu or the destructor undoes this. The
 * tests therefore look at the state inside the inner braces and again after them. A fake context
 * supplies the GPU count and counts default device changes, so no real GPU is needed.
 */
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/HybridDevicePolicy.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace orvane::hybrid_device_policy_test {

using test::countingTensor;

// GpuContext is an empty context that reports a chosen number of GPUs and counts the changes of
// its default device.
class GpuContext : public EmptyContext
{
public:
  explicit GpuContext(int numGpus) : numGpus(numGpus) {}

  int getNumDevicesOfType(DeviceType type) const override { return type == DEVICE_GPU ? numGpus : 1; }
  void setDefaultDevice(DeviceType type, int deviceId, bool hybrid = false) override
  {
    // Counting in the override catches calls made by the code under test through the base class,
    // not just those made directly by a test.
    ++defaultDeviceChanges;
    EmptyContext::setDefaultDevice(type, deviceId, hybrid);
  }

  int defaultDeviceChanges = 0;

private:
  int numGpus;
};

// A context with the given GPUs, hybrid or not, whose change count starts at 0.
std::shared_ptr<GpuContext> gpuContext(int numGpus, bool hybrid)
{
  auto he = std::make_shared<GpuContext>(numGpus);
  he->init(HeConfigRequirement::insecure(16, 4, 40, 10));
  // The third argument is what switches hybrid mode on or off. This call goes through the counting
  // override, so the counter must be reset after it, or the tests' expected counts would be one
  // too high.
  he->setDefaultDevice(DEVICE_CPU, 0, hybrid);
  he->defaultDeviceChanges = 0;
  return he;
}

// A packed tensor of two tiles on the given device.
CTileTensor tensorOn(const HeContext& he, Device device)
{
  CTileTensor res(he);
  // Eight rows in tiles of four give 2 x 1 tiles. The second tile lets a test notice a move that
  // handles only the first.
  TTEncoder(he).encodeEncrypt(res, TTShape({4, 4}), countingTensor({8, 4}));
  res.toDevice(device.first, device.second);
  return res;
}

const Device CPU{DEVICE_CPU, 0};
const Device GPU1{DEVICE_GPU, 1};

TEST(HybridDevicePolicyTest, WithoutHybridModeNothingMoves)
{
  auto he = gpuContext(3, false);
  CTileTensor t = tensorOn(*he, CPU);
  {
    HybridDevicePolicy policy(*he, t);
    EXPECT_EQ(t.getCurrentDevice(), CPU);
    EXPECT_EQ(he->getDefaultDevice(), CPU);
  }
  EXPECT_EQ(t.getCurrentDevice(), CPU);
  EXPECT_EQ(he->getDefaultDevice(), CPU);
  EXPECT_FALSE(he->getHybridDeviceUtilization());
  // Checking the count as well as the device rules out a change that was made and then undone.
  EXPECT_EQ(he->defaultDeviceChanges, 0);
}

TEST(HybridDevicePolicyTest, TensorAlreadyOnAGpuStaysThere)
{
  auto he = gpuContext(3, true);
  CTileTensor t = tensorOn(*he, GPU1);
  {
    HybridDevicePolicy policy(*he, t);
    EXPECT_EQ(t.getCurrentDevice(), GPU1);
    // The tensor does not move, but the default device follows it to GPU 1 while the policy lives,
    // so that work inside the block runs where the data is.
    EXPECT_EQ(he->getDefaultDevice(), GPU1);
    EXPECT_FALSE(he->getHybridDeviceUtilization());
  }
  EXPECT_EQ(t.getCurrentDevice(), GPU1);
  EXPECT_EQ(he->getDefaultDevice(), CPU);
  EXPECT_TRUE(he->getHybridDeviceUtilization());
}

TEST(HybridDevicePolicyTest, CpuTensorGoesToARandomGpuAndBack)
{
  auto he = gpuContext(3, true);
  std::set<int> chosen;
  CTileTensor t = tensorOn(*he, CPU);
  // The same tensor is reused, so each round also proves that the previous one left it on the CPU
  // with hybrid mode on again; otherwise the next policy would not draw a GPU.
  for (int run = 0; run < 60; ++run) {
    {
      HybridDevicePolicy policy(*he, t);
      const Device d = t.getCurrentDevice();
      ASSERT_EQ(d.first, DEVICE_GPU);
      ASSERT_TRUE(d.second >= 0 && d.second < 3) << d.second;
      EXPECT_EQ(t.getTileByFlatIndex(1).getCurrentDevice(), d); // every tile moved
      EXPECT_EQ(he->getDefaultDevice(), d);
      EXPECT_FALSE(he->getHybridDeviceUtilization());
      chosen.insert(d.second);
    }
    EXPECT_EQ(t.getCurrentDevice(), CPU);
    EXPECT_EQ(t.getTileByFlatIndex(1).getCurrentDevice(), CPU);
    EXPECT_EQ(he->getDefaultDevice(), CPU);
    EXPECT_TRUE(he->getHybridDeviceUtilization());
  }
  // Uniform over three GPUs: missing one in 60 draws has a probability of about 1e-10.
  EXPECT_EQ(chosen, (std::set<int>{0, 1, 2}));
}

TEST(HybridDevicePolicyTest, TwoTensorFormBringsTheResultToTheSourceDevice)
{
  // With one GPU the random draw can only give 0. Placing dst on GPU 1 makes its device differ
  // both from the source's and from the policy's choice, so the checks can tell which tensor was
  // moved and where.
  auto he = gpuContext(1, true);
  CTileTensor src = tensorOn(*he, CPU);
  CTileTensor dst = tensorOn(*he, GPU1); // computed elsewhere
  {
    HybridDevicePolicy policy(*he, src, dst);
    EXPECT_EQ(src.getCurrentDevice(), (Device{DEVICE_GPU, 0}));
    EXPECT_EQ(dst.getCurrentDevice(), GPU1);
  }
  EXPECT_EQ(dst.getCurrentDevice(), CPU);
  EXPECT_EQ(src.getCurrentDevice(), (Device{DEVICE_GPU, 0})); // only dst comes back
  EXPECT_EQ(he->getDefaultDevice(), CPU);
}

TEST(HybridDevicePolicyTest, SwitchBackThenDestructionRestoresOnce)
{
  auto he = gpuContext(2, true);
  CTileTensor t = tensorOn(*he, CPU);
  {
    HybridDevicePolicy policy(*he, t);
    EXPECT_EQ(he->defaultDeviceChanges, 1);
    // An early switch back restores everything at once and leaves the destructor nothing to do:
    // the count goes 0, 1, 2 and stays at 2 after the block.
    policy.switchBackFromGpu();
    EXPECT_EQ(he->defaultDeviceChanges, 2);
    EXPECT_EQ(t.getCurrentDevice(), CPU);
    EXPECT_EQ(he->getDefaultDevice(), CPU);
  }
  EXPECT_EQ(he->defaultDeviceChanges, 2);
  EXPECT_TRUE(he->getHybridDeviceUtilization());
}

// The mended fault: hybrid mode without a GPU drew from the empty range [0, -1].
TEST(HybridDevicePolicyTest, HybridModeWithoutGpusStaysOnTheCpu)
{
  auto he = gpuContext(0, true);
  CTileTensor t = tensorOn(*he, CPU);
  {
    HybridDevicePolicy policy(*he, t);
    EXPECT_EQ(t.getCurrentDevice(), CPU);
    EXPECT_EQ(he->getDefaultDevice(), CPU);
    EXPECT_TRUE(he->getHybridDeviceUtilization());
  }
  EXPECT_EQ(t.getCurrentDevice(), CPU);
  EXPECT_EQ(he->defaultDeviceChanges, 0);
  EXPECT_TRUE(he->getHybridDeviceUtilization());
}

TEST(HybridDevicePolicyTest, UnpackedSourceIsRefusedBeforeAnythingMoves)
{
  auto he = gpuContext(2, true);
  CTileTensor empty(*he);
  // The exception leaves the constructor, so no destructor runs to undo a partial change. The
  // source must be checked before the default device is touched, which the zero count confirms.
  EXPECT_THROW(HybridDevicePolicy(*he, empty), std::runtime_error);
  EXPECT_EQ(he->defaultDeviceChanges, 0);
}

// The mended fault: the destructor's restore steps could throw out of a destructor.
TEST(HybridDevicePolicyTest, DestructorReportsAFailureInsteadOfThrowing)
{
  auto he = gpuContext(2, true);
  CTileTensor src = tensorOn(*he, CPU);
  CTileTensor dst(*he); // never packed: its device cannot be read back
  testing::internal::CaptureStderr();
  // Construction succeeds because only the source is examined there; the failure comes when the
  // block ends and dst must be brought back. An exception escaping a destructor would normally end
  // the process, so the message goes to stderr, which is why the capture starts before this block.
  EXPECT_NO_THROW({ HybridDevicePolicy policy(*he, src, dst); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("This tile tensor has not been packed"), std::string::npos) << err;
}

} // namespace orvane::hybrid_device_policy_test
