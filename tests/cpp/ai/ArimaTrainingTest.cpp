#include "ArimaTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

using namespace orvane;
using namespace orvane::test;

TEST(ArimaTrainingTest, Probe)
{
  const auto he = arimaBootstrappableMockup(4096);
  for (const ArimaFixtureSeries& s : arimaFixture()) {
    const auto trained = arimaTrain(*he, s.p, s.d, s.values);
    trained->debugPrint("trained", VERBOSITY_REGULAR, std::cout);
    std::cout << "expected mu " << s.whole.mu << " theta " << s.whole.theta1 << " varw " << s.whole.varw << " phi";
    for (double v : s.whole.phi)
      std::cout << " " << v;
    std::cout << std::endl;
  }
}
