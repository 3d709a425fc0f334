#pragma once

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/RunStats.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One circuit of ciphertext-tile operations, run unchanged on every backend: the real
// "SEAL_CKKS" context, the mockup, the empty simulation and a debug pair. Each step
// carries its plain reference, the chain index the tile must reach and what a tracking
// context must count for it, so that every backend is checked against the same table.
namespace orvane::test {

using C = std::complex<double>;
using CVec = std::vector<C>;

/// Slot count of every context of these tests (degree 1024 for SEAL).
constexpr int SLOTS = 512;
/// Multiplicative depth, hence the top chain index, of every context of these tests.
constexpr int DEPTH = 8;

/// Returns the insecure requirement shared by all backends: 512 slots, depth 8,
/// 40 fractional and 20 integer bits, power-of-two rotation keys and a conjugation key.
inline HeConfigRequirement circuitReq()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 20);
  req.publicFunctions.rotate = DEFAULT_ROTATIONS;
  req.publicFunctions.conjugate = ConjugationSupport::DEFAULT;
  return req;
}

/// The shared SEAL context of the circuit, built once.
inline const std::shared_ptr<HeContext>& sealContext()
{
  static const std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", circuitReq());
  return he;
}

/// The plain slot values the circuit starts from (magnitudes below 1).
struct Inputs
{
  CVec x, y, p, q;
};

/// Returns the circuit's inputs.
inline Inputs circuitInputs()
{
  Inputs in;
  for (int i = 0; i < SLOTS; ++i) {
    in.x.emplace_back(0.5 * std::sin(i) + 0.25, 0.3 * std::cos(0.5 * i));
    in.y.emplace_back(0.4 * std::cos(0.7 * i) - 0.1, 0.2 * std::sin(1.3 * i));
    in.p.emplace_back(0.3 + 0.2 * std::sin(2.1 * i), -0.1 * std::cos(i));
    in.q.emplace_back(0.05 * std::cos(0.3 * i), 0.02 * i / SLOTS);
  }
  return in;
}

/// Chain indexes at which the circuit's inputs are encrypted or encoded.
constexpr int X_CI = DEPTH;     // the working tile
constexpr int Y_CI = DEPTH - 1; // the ciphertext operand, below x at first
constexpr int P_CI = DEPTH;     // a plaintext above x
constexpr int Q_CI = 1;         // a plaintext below x (re-encoded when used)

/// The tiles of one context: x is operated on, y, p and q are operands that must stay unchanged.
struct Tiles
{
  CTile x, y;
  PTile p, q;

  explicit Tiles(const HeContext& he) : x(he), y(he), p(he), q(he)
  {
    const Inputs in = circuitInputs();
    const Encoder enc(he);
    enc.encodeEncrypt(x, in.x, X_CI);
    enc.encodeEncrypt(y, in.y, Y_CI);
    enc.encode(p, in.p, P_CI);
    enc.encode(q, in.q, Q_CI);
  }
};

/// The plain counterpart of Tiles.
struct Plain
{
  CVec x, y, p, q;

  Plain()
  {
    const Inputs in = circuitInputs();
    x = in.x;
    y = in.y;
    p = in.p;
    q = in.q;
  }
};

/// Slot i of the result holds slot i + k of v (cyclically): a left rotation by k.
inline CVec rotatedRef(const CVec& v, int k)
{
  const int n = static_cast<int>(v.size());
  CVec r(n);
  for (int i = 0; i < n; ++i)
    r[i] = v[((i + k) % n + n) % n];
  return r;
}

/// Plain rotate-and-sum by rot1, 2 rot1, ... below rot2 (negated offsets when reverse).
inline void innerSumRef(CVec& v, int rot1, int rot2, bool reverse)
{
  for (int r = rot1; r < rot2; r *= 2) {
    const CVec rot = rotatedRef(v, reverse ? -r : r);
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] += rot[i];
  }
}

template <class F>
void forEachSlot(CVec& v, F f)
{
  for (C& z : v)
    z = f(z);
}

/// One count a tracking context must record: n operations of type op at a chain index.
struct Count
{
  RunStats::OperationType op;
  int chainIndex;
  int n;
};

/// One step of the circuit.
struct Step
{
  const char* name;
  std::function<void(Tiles&)> run;
  std::function<void(Plain&)> ref;
  /// The chain index of x after the step.
  int chainIndex;
  /// What a tracking context counts for the step (complete: nothing else may change).
  std::vector<Count> counts;
};

using Op = RunStats::OperationType;

/// Returns the circuit. Each step's chainIndex is x's chain index after it; y stays at 7,
/// p at 8 and q at 1 throughout, whatever the equalising of operands did.
inline const std::vector<Step>& circuit()
{
  static const std::vector<Step> steps = {
      // x at 8 is lowered in place to y's 7 before the product.
      {"multiplyLowersThisTile",
       [](Tiles& t) { t.x.multiply(t.y); },
       [](Plain& r) {
         for (int i = 0; i < SLOTS; ++i)
           r.x[i] *= r.y[i];
       },
       6,
       {{Op::MULTIPLY_RAW, 7, 1}, {Op::RELINEARIZE, 7, 1}, {Op::RESCALE_RAW, 7, 1}}},
      // x at 6 is below y: a lowered copy of y is added.
      {"addUsesLoweredCopy",
       [](Tiles& t) { t.x.add(t.y); },
       [](Plain& r) {
         for (int i = 0; i < SLOTS; ++i)
           r.x[i] += r.y[i];
       },
       6,
       {{Op::C_COPY, 7, 1}, {Op::ADD_RAW, 6, 1}}},
      {"multiplyScalarIntFastPath",
       [](Tiles& t) { t.x.multiplyScalar(3); },
       [](Plain& r) { forEachSlot(r.x, [](C z) { return 3.0 * z; }); },
       6,
       {{Op::MULTIPLY_PLAIN_RAW, 6, 1}}},
      {"multiplyScalarIntPlainPath",
       [](Tiles& t) { t.x.multiplyScalar(-7); },
       [](Plain& r) { forEachSlot(r.x, [](C z) { return -7.0 * z; }); },
       6,
       {{Op::MULTIPLY_PLAIN_RAW, 6, 1}}},
      {"subUsesLoweredCopy",
       [](Tiles& t) { t.x.sub(t.y); },
       [](Plain& r) {
         for (int i = 0; i < SLOTS; ++i)
           r.x[i] -= r.y[i];
       },
       6,
       {{Op::C_COPY, 7, 1}, {Op::SUB_RAW, 6, 1}}},
      {"multiplyScalarDouble",
       [](Tiles& t) { t.x.multiplyScalar(0.125); },
       [](Plain& r) { forEachSlot(r.x, [](C z) { return 0.125 * z; }); },
       5,
       {{Op::ENCODE, 6, 1}, {Op::MULTIPLY_PLAIN_RAW, 6, 1}, {Op::RESCALE_RAW, 6, 1}}},
      // An integral double is applied as an int: no level consumed.
      {"multiplyScalarIntegralDouble",
       [](Tiles& t) { t.x.multiplyScalar(2.0); },
       [](Plain& r) { forEachSlot(r.x, [](C z) { return 2.0 * z; }); },
       5,
       {{Op::MULTIPLY_PLAIN_RAW, 5, 1}}},
      // p at 8 is above x: a lowered copy of p is used.
      {"multiplyPlainUsesLoweredCopy",
       [](Tiles& t) { t.x.multiplyPlain(t.p); },
       [](Plain& r) {
         for (int i = 0; i < SLOTS; ++i)
           r.x[i] *= r.p[i];
       },
       4,
       {{Op::MULTIPLY_PLAIN_RAW, 5, 1}, {Op::RESCALE_RAW, 5, 1}}},
      {"negate",
       [](Tiles& t) { t.x.negate(); },
       [](Plain& r) { forEachSlot(r.x, [](C z) { return -z; }); },
       4,
       {{Op::NEGATE, 4, 1}}},
      {"addScalarDouble",
       [](Tiles& t) { t.x.addScalar(0.5); },
       [](Plain& r) { forEachSlot(r.x, [](C z) { return z + 0.5; }); },
       4,
       {{Op::ENCODE, 4, 1}, {Op::ADD_PLAIN_RAW, 4, 1}}},
      {"rotateLeft3",
       [](Tiles& t) { t.x.rotate(3); },
       [](Plain& r) { r.x = rotatedRef(r.x, 3); },
       4,
       {{Op::ROTATE, 4, 2}}},
      {"rotateRight5",
       [](Tiles& t) { t.x.rotate(-5); },
       [](Plain& r) { r.x = rotatedRef(r.x, -5); },
       4,
       {{Op::ROTATE, 4, 2}}},
      // 517 is reduced to 5 before the backend sees it.
      {"rotateBeyondSlotCount",
       [](Tiles& t) { t.x.rotate(SLOTS + 5); },
       [](Plain& r) { r.x = rotatedRef(r.x, 5); },
       4,
       {{Op::ROTATE, 4, 2}}},
      {"rotateByMinusSlotCountIsNoOp", [](Tiles& t) { t.x.rotate(-SLOTS); }, [](Plain&) {}, 4, {}},
      {"square",
       [](Tiles& t) { t.x.square(); },
       [](Plain& r) { forEachSlot(r.x, [](C z) { return z * z; }); },
       3,
       {{Op::SQUARE_RAW, 4, 1}, {Op::RELINEARIZE, 4, 1}, {Op::RESCALE_RAW, 4, 1}}},
      {"conjugate",
       [](Tiles& t) { t.x.conjugate(); },
       [](Plain& r) { forEachSlot(r.x, [](C z) { return std::conj(z); }); },
       3,
       {{Op::CONJUGATE, 3, 1}}},
      {"multiplyScalarComplex",
       [](Tiles& t) { t.x.multiplyScalar(C(0.5, -1)); },
       [](Plain& r) { forEachSlot(r.x, [](C z) { return z * C(0.5, -1); }); },
       2,
       {{Op::ENCODE, 3, 1}, {Op::MULTIPLY_PLAIN_RAW, 3, 1}, {Op::RESCALE_RAW, 3, 1}}},
      {"addScalarComplex",
       [](Tiles& t) { t.x.addScalar(C(0.25, 0.5)); },
       [](Plain& r) { forEachSlot(r.x, [](C z) { return z + C(0.25, 0.5); }); },
       2,
       {{Op::ENCODE, 2, 1}, {Op::ADD_PLAIN_RAW, 2, 1}}},
      // q at 1 is below x: it is re-encoded at x's chain index (decoded, then encoded).
      {"addPlainReencodesLowerPlaintext",
       [](Tiles& t) { t.x.addPlain(t.q); },
       [](Plain& r) {
         for (int i = 0; i < SLOTS; ++i)
           r.x[i] += r.q[i];
       },
       2,
       {{Op::DECODE_DOUBLE, 1, 1}, {Op::ENCODE, 2, 1}, {Op::ADD_PLAIN_RAW, 2, 1}}},
      {"innerSumWindow8",
       [](Tiles& t) { t.x.innerSum(1, 8, false); },
       [](Plain& r) { innerSumRef(r.x, 1, 8, false); },
       2,
       {{Op::C_COPY, 2, 3}, {Op::ROTATE, 2, 3}, {Op::ADD_RAW, 2, 3}}},
      {"innerSumReverse",
       [](Tiles& t) { t.x.innerSum(1, 4, true); },
       [](Plain& r) { innerSumRef(r.x, 1, 4, true); },
       2,
       {{Op::C_COPY, 2, 2}, {Op::ROTATE, 2, 2}, {Op::ADD_RAW, 2, 2}}},
      {"subPlainSameChainIndex",
       [](Tiles& t) {
         PTile pl(t.x.getHeContext());
         Encoder(t.x.getHeContext()).encode(pl, circuitInputs().p, 2);
         t.x.subPlain(pl);
       },
       [](Plain& r) {
         for (int i = 0; i < SLOTS; ++i)
           r.x[i] -= r.p[i];
       },
       2,
       {{Op::ENCODE, 2, 1}, {Op::SUB_PLAIN_RAW, 2, 1}}},
      // Every slot ends with the sum of all slots: 9 doublings for 512 slots.
      {"innerSumAll",
       [](Tiles& t) { t.x.innerSum(); },
       [](Plain& r) { innerSumRef(r.x, 1, SLOTS, false); },
       2,
       {{Op::C_COPY, 2, 9}, {Op::ROTATE, 2, 9}, {Op::ADD_RAW, 2, 9}}},
      // The sum is large; scale it back before the last product.
      {"multiplyScalarSmall",
       [](Tiles& t) { t.x.multiplyScalar(1.0 / 64); },
       [](Plain& r) { forEachSlot(r.x, [](C z) { return z / 64.0; }); },
       1,
       {{Op::ENCODE, 2, 1}, {Op::MULTIPLY_PLAIN_RAW, 2, 1}, {Op::RESCALE_RAW, 2, 1}}},
      // x at 1 is far below y at 7: a copy of y lowered to 1 is used.
      {"multiplyUsesLoweredCopy",
       [](Tiles& t) { t.x.multiply(t.y); },
       [](Plain& r) {
         for (int i = 0; i < SLOTS; ++i)
           r.x[i] *= r.y[i];
       },
       0,
       {{Op::C_COPY, 7, 1}, {Op::MULTIPLY_RAW, 1, 1}, {Op::RELINEARIZE, 1, 1}, {Op::RESCALE_RAW, 1, 1}}},
  };
  return steps;
}

/// Returns the largest modulus of a - b over the slots.
inline double maxDiff(const CVec& a, const CVec& b)
{
  double d = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    d = std::max(d, std::abs(a[i] - b[i]));
  return a.size() == b.size() ? d : INFINITY;
}

/// Returns the largest modulus over the slots.
inline double maxAbs(const CVec& a)
{
  double m = 0;
  for (const C& z : a)
    m = std::max(m, std::abs(z));
  return m;
}

/// Returns the decrypted complex values of a tile.
inline CVec decryptTile(const CTile& c) { return Encoder(c.getHeContext()).decryptDecodeComplex(c); }

/// Returns the decoded complex values of a plaintext tile.
inline CVec decodeTile(const PTile& p) { return Encoder(p.getHeContext()).decodeComplex(p); }

/// A snapshot of all nonzero counters of a RunStats: (operation, chain index) -> count.
using CountMap = std::map<std::pair<int, int>, int64_t>;

inline CountMap snapshot(const RunStats& stats)
{
  CountMap m;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= RunStats::MAX_CHAIN_INDEX; ++ci) {
      const int64_t n = stats.getOperationCount(static_cast<Op>(op), ci);
      if (n != 0)
        m[{op, ci}] = n;
    }
  return m;
}

/// Returns after - before, nonzero entries only.
inline CountMap delta(const CountMap& before, const CountMap& after)
{
  CountMap d = after;
  for (const auto& [k, v] : before)
    d[k] -= v;
  std::erase_if(d, [](const auto& e) { return e.second == 0; });
  return d;
}

inline CountMap toMap(const std::vector<Count>& counts)
{
  CountMap m;
  for (const Count& c : counts)
    m[{c.op, c.chainIndex}] += c.n;
  return m;
}

/// Prints a count map as "op@ci=n" items, for failure messages.
inline std::string describe(const CountMap& m)
{
  std::string s;
  for (const auto& [k, v] : m)
    s += std::to_string(k.first) + "@" + std::to_string(k.second) + "=" + std::to_string(v) + " ";
  return s.empty() ? "(nothing)" : s;
}

} // namespace orvane::test
