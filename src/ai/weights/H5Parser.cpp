// The only file of the project that includes HDF5: the object-oriented interface of the
// library's own release (checked against the headers it was built with).

#include "ai/weights/H5Parser.h"

#include "hebase/utils/FileUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <H5Cpp.h>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

struct H5Parser::Impl
{
  H5::H5File file;
};

namespace {

// h5OpenReadOnly checks the library against the headers and opens the file read-only.
void h5OpenReadOnly(H5::H5File& file, const std::string& path)
{
  H5check_version(H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE);
  H5open();
  file.openFile(path, H5F_ACC_RDONLY, H5::FileAccPropList::DEFAULT);
}

// H5TempDir removes its directory with everything in it when it goes out of scope.
class H5TempDir
{
public:
  explicit H5TempDir(std::string dir) : dir(std::move(dir)) {}
  ~H5TempDir()
  {
    try {
      FileUtils::removeDir(dir);
    } catch (...) {
      // Nothing to report from a destructor: the directory is owner-only and uniquely named.
    }
  }
  H5TempDir(const H5TempDir&) = delete;
  H5TempDir& operator=(const H5TempDir&) = delete;
  const std::string& path() const { return dir; }

private:
  std::string dir;
};

// h5CopyStream writes what remains of in to the file at path. An empty stream gives an empty
// file (which the HDF5 library then refuses like any other content it cannot read).
void h5CopyStream(std::istream& in, const std::string& path)
{
  std::ofstream out = FileUtils::openOfstream(path, std::ios::binary, std::ios::failbit | std::ios::badbit);
  std::streambuf* source = in.rdbuf();
  if (source == nullptr)
    throw std::invalid_argument("H5Parser - the input stream has no buffer");
  std::vector<char> chunk(1 << 20);
  for (std::streamsize n; (n = source->sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()))) > 0;)
    out.write(chunk.data(), n);
  out.close();
}

// h5Shape returns the extents of the data space as a shape of 32-bit sizes (one dimension gets a
// second of size 1) and their element count; refuses, before anything is allocated, an extent
// above INT32_MAX or a count above H5Parser::MAX_ELEMENTS.
std::vector<int> h5Shape(const H5::DataSpace& space, const std::string& path, int64_t& count)
{
  const int rank = space.getSimpleExtentNdims();
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0)
    space.getSimpleExtentDims(dims.data());
  const auto tooLarge = [&](const std::string& what) {
    throw std::runtime_error("Reading HDF5 data failed, data set too large under path: " + path + " (" + what + ")");
  };
  std::vector<int> shape;
  count = 1;
  for (std::size_t d = 0; d < dims.size(); ++d) {
    if (dims[d] > static_cast<hsize_t>(INT32_MAX))
      tooLarge("extent " + std::to_string(dims[d]) + " in dimension " + std::to_string(d) + " is above " +
               std::to_string(INT32_MAX));
    if (__builtin_mul_overflow(count, static_cast<int64_t>(dims[d]), &count) || count > H5Parser::MAX_ELEMENTS)
      tooLarge("more than " + std::to_string(H5Parser::MAX_ELEMENTS) + " elements");
    shape.push_back(static_cast<int>(dims[d]));
  }
  if (shape.size() == 1)
    shape.push_back(1);
  return shape;
}

// h5ReadMatrix reads a data set of one or two dimensions into out (shape rows × cols) by blocks
// of rows through one reused buffer: the values never exist twice in full.
void h5ReadMatrix(const H5::DataSet& dataSet, const std::vector<hsize_t>& dims, DoubleTensor& out)
{
  const hsize_t rows = dims[0];
  const hsize_t cols = dims.size() == 2 ? dims[1] : 1;
  // Blocks of about 2 MB stay in cache while they are spread over the tensor's columns.
  const hsize_t blockRows = std::max<hsize_t>(1, (hsize_t(1) << 18) / std::max<hsize_t>(cols, 1));
  std::vector<double> block(static_cast<std::size_t>(std::min(blockRows, rows) * cols));
  H5::DataSpace fileSpace = dataSet.getSpace();
  for (hsize_t r0 = 0; r0 < rows; r0 += blockRows) {
    const hsize_t height = std::min(blockRows, rows - r0);
    const hsize_t start[2] = {r0, 0};
    const hsize_t count[2] = {height, cols};
    fileSpace.selectHyperslab(H5S_SELECT_SET, count, start);
    const hsize_t n = height * cols;
    const H5::DataSpace memSpace(1, &n);
    dataSet.read(block.data(), H5::PredType::NATIVE_DOUBLE, memSpace, fileSpace, H5::DSetMemXferPropList::DEFAULT);
    // The tensor holds each column contiguously: fill it column by column.
    for (hsize_t j = 0; j < cols; ++j)
      for (hsize_t i = 0; i < height; ++i)
        out.at(static_cast<int>(r0 + i), static_cast<int>(j)) = block[i * cols + j];
  }
}

} // namespace

H5Parser::H5Parser(const std::string& fileName) : impl(std::make_unique<Impl>())
{
  // HDF5 opens the file by name: the regular-file reader first refuses a FIFO, a device or a
  // directory, which HDF5 would wait on or read without end.
  FileUtils::openIfstream(fileName, std::ios::binary, std::ios::failbit | std::ios::badbit);
  const std::string failed = "Reading HDF5 from input file failed";
  try {
    h5OpenReadOnly(impl->file, fileName);
  } catch (const std::exception& e) {
    throw std::runtime_error(failed + ": " + e.what());
  } catch (...) {
    throw std::runtime_error(failed + ": unknown exception");
  }
}

H5Parser::H5Parser(std::istream& stream) : impl(std::make_unique<Impl>())
{
  const H5TempDir dir(FileUtils::createUniqueTempDir());
  const std::string path = dir.path() + "/tmp.h5";
  h5CopyStream(stream, path);
  // The directory goes when the constructor returns: the open file stays readable.
  try {
    h5OpenReadOnly(impl->file, path);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Reading HDF5 from input stream failed: ") + e.what() +
                             " (loaded from temporary file " + path + ")");
  } catch (...) {
    throw std::runtime_error("Reading HDF5 from input stream failed (loaded from temporary file " + path + ")");
  }
}

H5Parser::~H5Parser()
{
  try {
    impl->file.close();
  } catch (...) {
    // The file object releases its handle on destruction anyway.
  }
}

bool H5Parser::objectExists(const std::string& path) const
{
  H5::Exception::dontPrint();
  try {
    H5G_stat_t info;
    impl->file.getObjinfo(path, info);
    return true;
  } catch (const H5::Exception&) {
    return false;
  }
}

void H5Parser::readData(const std::string& path, DoubleTensor& out) const
{
  if (!objectExists(path))
    throw std::invalid_argument("Reading HDF5 data failed, missing object under path: " + path);
  // The library's own exceptions are no standard exceptions: callers (and Python) could not
  // tell them from any other failure, so they leave as std::runtime_error with their text.
  try {
    const H5::DataSet dataSet = impl->file.openDataSet(path, H5::DSetAccPropList::DEFAULT);
    const H5T_class_t typeClass = dataSet.getDataType().getClass();
    if (typeClass != H5T_INTEGER && typeClass != H5T_FLOAT)
      throw std::runtime_error("Reading HDF5 data failed, unsupported data type: " + std::to_string(typeClass) +
                               ". Expecting H5T_INTEGER (" + std::to_string(H5T_INTEGER) + ") or H5T_FLOAT (" +
                               std::to_string(H5T_FLOAT) + ")");
    const H5::DataSpace space = dataSet.getSpace();
    int64_t count = 0;
    const std::vector<int> shape = h5Shape(space, path, count);
    std::vector<hsize_t> dims(static_cast<std::size_t>(space.getSimpleExtentNdims()));
    if (!dims.empty())
      space.getSimpleExtentDims(dims.data());
    DoubleTensor read(shape);
    if (dims.size() == 1 || dims.size() == 2) {
      h5ReadMatrix(dataSet, dims, read);
    } else {
      std::vector<double> values(static_cast<std::size_t>(count));
      dataSet.read(values.data(), H5::PredType::NATIVE_DOUBLE, H5::DataSpace::ALL, H5::DataSpace::ALL,
                   H5::DSetMemXferPropList::DEFAULT);
      read.init(values, false);
    }
    out = std::move(read);
  } catch (const H5::Exception& e) {
    throw std::runtime_error("Reading HDF5 data failed under path: " + path + ": " + e.getDetailMsg());
  }
}

void H5Parser::parseFC(const std::string& name, DoubleTensor& out) const { readData(name + "/kernel:0", out); }

void H5Parser::parseFilters(const std::string& name, DoubleTensor& out) const { readData(name + "/kernel:0", out); }

void H5Parser::parseBias(const std::string& name, DoubleTensor& out) const { readData(name + "/bias:0", out); }

} // namespace orvane
