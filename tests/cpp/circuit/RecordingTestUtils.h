#pragma once

// Fixtures of the recording tests: a recording context imitating a small real context, tiles
// encrypted on it, and structural views of a recorded circuit (gates and edges by gate names,
// never by raw ids, which depend on thread interleaving).

#include "CircuitTestUtils.h"
#include "circuit/graph/Circuit.h"
#include "circuit/nodes/Node.h"
#include "circuit/recording/CircuitCiphertext.h"
#include "circuit/recording/CircuitContext.h"
#include "circuit/recording/CircuitPlaintext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

/// Returns a recording context that imitates real.
inline std::shared_ptr<CircuitContext> recordingOf(const HeContext& real)
{
  auto he = std::make_shared<CircuitContext>();
  he->imitate(real);
  return he;
}

/// Returns a recording context that imitates a mockup of that many slots and depth.
inline std::shared_ptr<CircuitContext> recordingMockup(int slots = 8, int depth = 6)
{
  return recordingOf(*circuitMockup(slots, depth));
}

/// Returns the recording ciphertext of a tile.
inline const CircuitCiphertext& placeholderOf(const CTile& c)
{
  return dynamic_cast<const CircuitCiphertext&>(c.getImpl());
}
inline const CircuitPlaintext& placeholderOf(const PTile& p)
{
  return dynamic_cast<const CircuitPlaintext&>(p.getImpl());
}

/// Returns the recording ciphertext or plaintext of a tile, to operate on.
inline CircuitCiphertext& backendOf(CTile& c) { return dynamic_cast<CircuitCiphertext&>(c.getImpl()); }
inline CircuitPlaintext& backendOf(PTile& p) { return dynamic_cast<CircuitPlaintext&>(p.getImpl()); }

/// Returns a tile encrypting vals at chain index ci on the recording context.
inline CTile recordedInput(const CircuitContext& he, const std::vector<double>& vals, int ci = -1)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, vals, ci);
  return c;
}

/// Returns the condition text of the assertion that f fails (the part after "Assertion failed: "),
/// or the message of another assert_error, or "<no exception>".
template <class F>
std::string assertConditionOf(F&& f)
{
  const std::string msg = errorOf<assert_error>(std::forward<F>(f));
  const std::string marker = "Assertion failed: ";
  const std::size_t pos = msg.find(marker);
  return pos == std::string::npos ? msg : msg.substr(pos + marker.size());
}

/// Returns the gate names of the recorded nodes (recording maps or united map) with their counts.
inline std::map<std::string, int> gateCounts(const circuit::Circuit& c, uint64_t firstId = 1)
{
  std::map<std::string, int> res;
  const uint64_t end = static_cast<uint64_t>(c.nextNodeId.load());
  for (uint64_t id = firstId; id < end; ++id) {
    try {
      ++res[c.getNodeById(id)->getGateListName()];
    } catch (const std::runtime_error&) {
      // An id taken by a placeholder that no node carries.
    }
  }
  return res;
}

/// Returns a structural signature of a flushed circuit: for every node, its gate name followed
/// by the gate names of its inputs in order, counted. Two recordings of one program that differ
/// only in ids give the same signature.
inline std::map<std::string, int> edgeSignature(const circuit::Circuit& c)
{
  std::map<std::string, int> res;
  for (const auto& node : c.getNodes()) {
    std::string key = node->getGateListName();
    key += " <-";
    for (const auto& in : node->getInputs())
      key += std::string(" ") + in->getGateListName();
    ++res[key];
  }
  return res;
}

} // namespace orvane::test
