// The main example: real CKKS encryption with the "SEAL_CKKS" backend at 128-bit security.
//
// It encrypts a vector x of 8192 values, computes on the ciphertext
//     z[i] = 2 x[i]^3 - 3 x[i]^2 + x[i] + 1 + x[i+1]     (a polynomial plus a rotation)
// and the sum of all z[i], decrypts, and prints the largest error against the same
// computation in the clear together with the time of each step.

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <random>
#include <string>
#include <vector>

using namespace orvane;

namespace {

// StepTimer prints the wall time of each step of the example.
class StepTimer
{
public:
  void start() { begin = std::chrono::steady_clock::now(); }
  void stop(const std::string& step)
  {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    std::cout << "  " << std::left << std::setw(40) << step << std::right << std::setw(10) << std::fixed
              << std::setprecision(1) << ms << " ms" << std::endl;
  }

private:
  std::chrono::steady_clock::time_point begin;
};

double polynomial(double x) { return 2 * x * x * x - 3 * x * x + x + 1; }

} // namespace

int main()
{
  const int slots = 8192;
  // 8192 slots, 3 multiplications, 40 fractional and 20 integer bits, 128-bit security.
  const HeConfigRequirement req(slots, 3, 40, 20, 128);

  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> x(slots);
  for (double& v : x)
    v = dist(rng);

  std::cout << "Orvane main example: CKKS on encrypted data (SEAL_CKKS backend)" << std::endl;
  std::cout << "  computing z[i] = 2x^3 - 3x^2 + x + 1 + x[i+1] and sum(z) on " << slots << " encrypted values"
            << std::endl
            << std::endl
            << "  " << std::left << std::setw(40) << "step" << std::right << std::setw(13) << "time" << std::endl;
  StepTimer timer;

  timer.start();
  std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", req);
  Encoder encoder(*he);
  timer.stop("create context and keys");

  timer.start();
  CTile c(*he);
  encoder.encodeEncrypt(c, x);
  timer.stop("encode and encrypt");

  timer.start();
  CTile x2(c);
  x2.square();
  CTile x3(x2);
  x3.multiply(c);
  x3.multiplyScalar(2);
  x2.multiplyScalar(-3);
  CTile z(x3);
  z.add(x2);
  z.add(c);
  z.addScalar(1);
  timer.stop("polynomial 2x^3 - 3x^2 + x + 1");

  timer.start();
  CTile shifted(c);
  shifted.rotate(1);
  z.add(shifted);
  timer.stop("rotate by 1 and add");

  timer.start();
  CTile total(z);
  total.innerSum();
  timer.stop("sum of all slots");

  timer.start();
  const std::vector<double> zDecrypted = encoder.decryptDecodeDouble(z);
  const std::vector<double> totalDecrypted = encoder.decryptDecodeDouble(total);
  timer.stop("decrypt and decode");

  // The same computation in the clear.
  double maxError = 0;
  double expectedTotal = 0;
  for (int i = 0; i < slots; ++i) {
    const double expected = polynomial(x[i]) + x[(i + 1) % slots];
    expectedTotal += expected;
    maxError = std::max(maxError, std::abs(zDecrypted[i] - expected));
  }
  std::cout << std::endl << std::scientific << std::setprecision(2);
  std::cout << "  security level " << he->getSecurityLevel() << " bits, " << he->slotCount() << " slots, chain index "
            << z.getChainIndex() << " of " << he->getTopChainIndex() << " left" << std::endl;
  std::cout << "  max error of z against the plain computation: " << maxError << std::endl;
  std::cout << "  sum of z: " << std::fixed << std::setprecision(6) << totalDecrypted[0] << " (plain: " << expectedTotal
            << ", error " << std::scientific << std::setprecision(2) << std::abs(totalDecrypted[0] - expectedTotal)
            << ")" << std::endl;
  return 0;
}
