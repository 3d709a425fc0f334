// libFuzzer target over the HDF5 weight reader (H5Parser): the input is an HDF5 file, opened
// from a stream (read in memory, as the models do), whose data sets are read
// under the names that the weight files of the tests use. Seeds: the .h5 files of
// tests/fixtures (the HDF5 library is not instrumented, so coverage guides little inside it;
// mutations of genuine files are what reach its parsers).
// Every input must end in values or a std::exception: no crash, no hang, no allocation beyond
// the reader's bound (run with -rss_limit_mb / -malloc_limit_mb), and no file but the
// temporary one opened (an external link, external storage or virtual source is refused).
#include "ai/weights/H5Parser.h"
#include "math/tensor/DoubleTensor.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

using namespace orvane;

namespace {

// The data sets of the seed files, and a few paths through groups and links.
const char* const FUZZ_H5_PATHS[] = {"weights",
                                     "bias",
                                     "data",
                                     "chunk",
                                     "d234",
                                     "i34",
                                     "scalar",
                                     "ok",
                                     "zero",
                                     "null",
                                     "compact",
                                     "chunked",
                                     "unlimited",
                                     "cube",
                                     "f2_be",
                                     "i8_le",
                                     "u8_be",
                                     "dense/dense/kernel:0",
                                     "dense/dense/bias:0",
                                     "conv1/conv1/kernel:0",
                                     "conv1/conv1/bias:0",
                                     "conv2/conv2/kernel:0",
                                     "bn/bn/gamma:0",
                                     "out/out/kernel:0",
                                     "group/relative",
                                     "loop",
                                     "ext/data",
                                     "/",
                                     "dense"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size), std::ios::binary);
  double sum = 0;
  try {
    const H5Parser parser(in);
    for (const char* path : FUZZ_H5_PATHS) {
      try {
        if (!parser.objectExists(path))
          continue;
        DoubleTensor t;
        parser.readData(path, t);
        for (double v : t.getFlattened(false))
          sum += v;
      } catch (const std::exception&) {
        // A refused data set: the next one is read from the same file.
      }
    }
  } catch (const std::exception&) {
    // A file that cannot be opened.
  }
  static volatile double sink;
  sink = sum;
  return 0;
}
