/*
 * Applies linear transforms to an encrypted tile, either as a product with a diagonalized matrix
 * or through the layers of fftUtils. The matrix product multiplies rotations of the tile by
 * plaintext diagonals and returns the sum without rescaling; its callers add what belongs together
 * and then rescale. coef2slot and slot2coef choose the path from config and throw std::logic_error
 * if the matrices or layers for that path are not built. Without complex support just the first
 * tile of the coef2slot pair carries data.
 */
#include "math/bootstrap/SealBootstrapUtils.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/bootstrap/FFTUtils.h"
#include "math/bootstrap/RotationJobs.h"

#include <omp.h>

#include <iostream>
#include <stdexcept>
#include <string>

namespace orvane {

// The rotations are collected in local vectors and reach out at the end, so an exception while
// they are computed leaves out as it was.
void SealBootstrapUtils::getAllRotationsOf(const CTile& c, std::vector<CTile>& out) const
{
  TimerSection timer("getAllRotationsOf");
  if (config.verbose > 0) {
    std::cout << "getAllRotationsOf:" << std::endl;
    std::cout << "max number of threads = " << omp_get_max_threads() << std::endl;
  }
  std::vector<std::shared_ptr<CTile>> rotations;
  bootstrap_detail::computeRotationTree(c, rotationParent, rotationStep, rotations, config.verbose);
  std::vector<CTile> result;
  result.reserve(rotations.size());
  for (auto& r : rotations)
    result.push_back(std::move(*r));
  out = std::move(result);
  if (config.verbose > 0)
    std::cout << std::endl << "done creating rotations" << std::endl;
}

// Computes the sum of V[t] times rotation t of c over all diagonals. The result still has the
// scale of the raw products, so the caller must rescale it.
CTile SealBootstrapUtils::getMulCipherWithDiagonalizedMatrix(const CTile& c, const std::vector<PTile>& V) const
{
  TimerSection timer("getMulCipherWithDiagonalizedMatrix");
  const int m = static_cast<int>(V.size());
  // The lower bound also protects the reads of V[0] below.
  if (m < 1 || m > n)
    throw std::invalid_argument("" + std::to_string(m) + " diagonals, expected 1 to " + std::to_string(n));
  {
    TimerSection check("setChainIndex");
    const int ci = c.getChainIndex();
    if (config.verbose > 0)
      std::cout << "chainIndex = " << ci << std::endl;
    // The comparison reads V[0] alone, so the method relies on all diagonals sharing one chain
    // index.
    if (ci != V[0].getChainIndex()) {
      std::cout << "Expecting chain-index = " << V[0].getChainIndex() << " and got " << ci << "." << std::endl;
      std::cout << "May need to fix default enc/decodingChainIndex indices in setEncodingMatrices()." << std::endl;
      throw std::runtime_error("Unexpected chain-index");
    }
  }
  std::vector<CTile> out;
  getAllRotationsOf(c, out);

  // At most 32 jobs of m / 32 diagonals; the last one also takes the remainder.
  const int jobs = m <= 32 ? 1 : 32;
  // With m = 100, 32 jobs get 3 diagonals: jobs 0 to 30 cover 0 to 92 and job 31 takes the 7 from
  // 93 to 99. With m = 63 the size is 1 and the last job takes 32.
  const int jobSize = m / jobs;
  if (config.verbose > 0)
    std::cout << m << ": jobs=" << jobs << ", jobSize=" << jobSize << " : ";
  std::vector<CTile> partial(static_cast<std::size_t>(jobs), CTile(he));
  // An exception must not leave an OpenMP region, so it is held here and thrown again after the
  // loop.
  OmpExceptionCapture capture;
  MemoryUtils::requireRunThreads();
  parallelFor(jobs, [&](int i) {
    capture.run([&] {
      const int from = i * jobSize;
      const int to = i == jobs - 1 ? m : from + jobSize;
      if (i == 0 && config.verbose > 0)
        std::cout << " " << 0;
      CTile acc(he);
      for (int t = from; t < to; ++t) {
        // After a failure in one job the others stop early. Their entries in partial stay empty,
        // which is harmless because rethrow comes before partial is read.
        if (capture.hasException())
          return;
        CTile term(out[static_cast<std::size_t>(t)]);
        term.multiplyPlainRaw(V[static_cast<std::size_t>(t)]);
        // The first product becomes the accumulator, so no encrypted zero is needed to start the
        // sum.
        if (t == from)
          acc = std::move(term);
        else
          acc.add(term);
        if (i == 0 && config.verbose > 0 && t % 25 == 0)
          std::cout << " " << t;
      }
      if (i == 0 && config.verbose > 0)
        std::cout << std::endl;
      // Jobs write to different elements of a vector that already has its full size, so no lock is
      // needed.
      partial[static_cast<std::size_t>(i)] = std::move(acc);
    });
  });
  capture.rethrow();
  CTile result = std::move(partial[0]);
  for (int i = 1; i < jobs; ++i)
    result.add(partial[static_cast<std::size_t>(i)]);
  return result;
}

// Splits the product z into real and imaginary parts by adding conjugates: z + conj(z) = 2 Re(z),
// and -iz + conj(-iz) = 2 Im(z). For z = 3 + 4i the sums are 6 and 8. Nothing here divides by 2,
// so a caller that wants the plain parts must account for that factor in V.
std::pair<CTile, CTile>
SealBootstrapUtils::getMulCipherWithDiagonalizedEncodingMatrix(const CTile& c, const std::vector<PTile>& V) const
{
  TimerSection timer("getMulCipherWithDiagonalizedEncodingMatrix");
  CTile a = getMulCipherWithDiagonalizedMatrix(c, V);
  const CTile ac = a.getConjugate();
  if (config.supportComplexData) {
    // An encoding at scale 1 leaves the scale of the product unchanged, so t can go through the
    // same two rescales as a.
    PTile p = getScale1Encoding({0, -1}, -1);
    p.setChainIndex(a.getChainIndex());
    // This copy must be taken before ac is added to a, because that addition cancels the imaginary
    // part.
    CTile t(a);
    t.multiplyPlainRaw(p);
    const CTile tc = t.getConjugate();
    a.add(ac);
    t.add(tc);
    a.rescaleRaw();
    a.rescaleRaw();
    t.rescaleRaw();
    t.rescaleRaw();
    // The two divisions land on the accurate scale up to rounding; later sums need it exactly.
    if (!he.getTraits().getIsMockup()) {
      a.assertCorrectScale("coef2slot out", 1e-10, 1e-10, true, -1);
      t.assertCorrectScale("coef2slot out", 1e-10, 1e-10, true, -1);
    }
    return {std::move(a), std::move(t)};
  }
  a.add(ac);
  a.rescaleRaw();
  a.rescaleRaw();
  if (!he.getTraits().getIsMockup())
    a.assertCorrectScale("coef2slot out", 1e-10, 1e-10, true, -1);
  // The second tile is an empty placeholder; slot2coef does not read it when complex support is
  // off.
  return {std::move(a), CTile(he)};
}

// Leaves the product unrescaled so that slot2coef can add two of them first and pay for one
// rescale.
CTile SealBootstrapUtils::getMulCipherWithDiagonalizedDecodingMatrix(const CTile& c, const std::vector<PTile>& V) const
{
  TimerSection timer("getMulCipherWithDiagonalizedDecodingMatrix");
  return getMulCipherWithDiagonalizedMatrix(c, V);
}

std::pair<CTile, CTile> SealBootstrapUtils::coef2slot(const CTile& c) const
{
  TimerSection timer("coef2slot");
  // The FFT path is chosen before the matrix is looked at, so encodingVectors may be unset there.
  if (config.coef2slotViaFFT)
    return coef2slotFFT(c);
  if (!encodingVectors)
    throw std::logic_error("coef2slot: the encoding matrix is not built");
  return getMulCipherWithDiagonalizedEncodingMatrix(c, *encodingVectors);
}

std::pair<CTile, CTile> SealBootstrapUtils::coef2slotFFT(const CTile& c) const
{
  if (config.verbose > 0)
    std::cout << "coef2slotFFT" << std::endl;
  if (!fftUtils)
    throw std::logic_error("coef2slotFFT: no FFT layers");
  CTile t(c);
  fftUtils->processCiphertextByLayers(fftUtils->getCoef2slotLayers(), t);
  // Adding the conjugate keeps twice the real part. It is done before the three rescales, so they
  // run once on the sum.
  t.add(t.getConjugate());
  t.rescaleRaw();
  t.rescaleRaw();
  t.rescaleRaw();
  if (!he.getTraits().getIsMockup())
    t.assertCorrectScale("coef2slot out", scaleWarnEpsilon, 1e-10, true, -1);
  return {std::move(t), CTile(he)};
}

// With complex support the result is low * a + high * b, where both products must agree in chain
// index and scale to be added. Otherwise b is ignored.
CTile SealBootstrapUtils::slot2coef(const CTile& a, const CTile& b) const
{
  TimerSection timer("slot2coef");
  if (config.supportComplexData) {
    if (!decodingVectorsLow || !decodingVectorsHigh)
      throw std::logic_error("slot2coef: the decoding matrices are not built");
    CTile r = getMulCipherWithDiagonalizedDecodingMatrix(a, *decodingVectorsLow);
    r.add(getMulCipherWithDiagonalizedDecodingMatrix(b, *decodingVectorsHigh));
    r.rescaleRaw();
    return r;
  }
  if (config.slot2coefViaFFT)
    return slot2coefFFT(a);
  if (!decodingRealsVectors)
    throw std::logic_error("slot2coef: the decoding matrix is not built");
  CTile r = getMulCipherWithDiagonalizedDecodingMatrix(a, *decodingRealsVectors);
  r.rescaleRaw();
  return r;
}

CTile SealBootstrapUtils::slot2coefFFT(const CTile& c) const
{
  if (config.verbose > 0)
    std::cout << "slot2coefFFT" << std::endl;
  if (!fftUtils)
    throw std::logic_error("slot2coefFFT: no FFT layers");
  CTile r(c);
  fftUtils->processCiphertextByLayers(fftUtils->getSlot2coefLayers(), r);
  // The mirror layers start again from c, not from r: the result is the sum of two independent
  // passes over the same input.
  CTile m(c);
  fftUtils->processCiphertextByLayers(fftUtils->getSlot2coefMirrorLayers(), m);
  if (config.verbose > 0) {
    r.debugPrint("FFT1", static_cast<Verbosity>(config.verbose), std::cout);
    m.debugPrint("FFT2", static_cast<Verbosity>(config.verbose), std::cout);
  }
  r.add(m);
  if (config.verbose > 0)
    std::cout << "FFT1+FFT2" << std::endl;
  r.rescaleRaw();
  r.rescaleRaw();
  r.assertCorrectScale("bootstrap out", scaleWarnEpsilon, 1e-10, true, -1);
  return r;
}

} // namespace orvane
