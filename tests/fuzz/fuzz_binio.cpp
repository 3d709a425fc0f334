// libFuzzer target over the saved-object header, the binary primitive readers and the
// loaders built on them (graph, JSON, configuration requirement).
// Every input must end in a value or a std::exception: no crash, no leak, no
// allocation beyond the readers' limits (run with -rss_limit_mb / -malloc_limit_mb).
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Graph.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/SaveableHeader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

using orvane::BinIoUtils;

namespace {

// Reads values from the stream in an order chosen by the selector bytes.
void readSequence(std::istream& in, const std::string& ops)
{
  for (unsigned char op : ops) {
    switch (op % 16) {
    case 0: BinIoUtils::readString(in, 10240); break;
    case 1: BinIoUtils::readString(in); break;
    case 2: BinIoUtils::readDoubleVector(in, 100000); break;
    case 3: BinIoUtils::readComplexVector(in, 1 << 30); break;
    case 4: BinIoUtils::readInt32Vector(in, 100000); break;
    case 5: BinIoUtils::readDimIntVector(in, 100000); break;
    case 6: BinIoUtils::readUint64Vector(in, 1 << 28); break;
    case 7: BinIoUtils::readStringVector(in, 100000, 1024); break;
    case 8: BinIoUtils::readOptionalDimInt(in); break;
    case 9: BinIoUtils::readInt32Checked(in, -100, 100); break;
    case 10: BinIoUtils::readSizeTChecked(in, 1u << 20); break;
    case 11: BinIoUtils::readLongDouble(in); break;
    case 12: {
      orvane::Graph g;
      g.load(in);
      g.getTopologicalOrder();
      break;
    }
    case 13: {
      orvane::JsonWrapper jw;
      jw.loadFromBinary(in);
      jw.getAsIntMap();
      jw.toString();
      break;
    }
    case 14: {
      orvane::HeConfigRequirement req;
      req.load(in);
      break;
    }
    case 15: {
      orvane::JsonWrapper jw;
      jw.loadFromBinary(in);
      orvane::HeConfigRequirement req;
      req.fromJson(jw, "");
      break;
    }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 2)
    return 0;
  // Byte 0: stream exceptions on/off and how many selector bytes follow.
  const bool exceptions = data[0] & 1;
  const size_t numOps = std::min<size_t>((data[0] >> 1) % 16, size - 1);
  const std::string ops(reinterpret_cast<const char*>(data + 1), numOps);
  const std::string body(reinterpret_cast<const char*>(data + 1 + numOps), size - 1 - numOps);

  std::istringstream in(body);
  if (exceptions)
    in.exceptions(std::ios_base::badbit | std::ios_base::failbit);
  try {
    if (!ops.empty() && ops[0] & 0x80) {
      // A real header is rarely guessed; let the fuzzer explore the rest too.
      std::ostringstream sink;
      std::streambuf* old = std::cerr.rdbuf(sink.rdbuf());
      try {
        orvane::SaveableHeader header(in);
      } catch (...) {
        std::cerr.rdbuf(old);
        throw;
      }
      std::cerr.rdbuf(old);
    }
    readSequence(in, ops);
  } catch (const std::exception&) {
    // Expected: a clear error for a corrupt or truncated input.
  }
  return 0;
}
