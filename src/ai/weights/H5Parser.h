#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace orvane {

class DoubleTensor;

/// H5Parser reads numeric data sets of an HDF5 file into plain tensors: the weights of models
/// saved as ".h5" files. The file comes by name or as a stream; the bytes of a stream are read in
/// memory, so no file is written anywhere (a model given as bytes leaves nothing behind).
///
/// Constructed means open: a parser holds one HDF5 file opened read-only until it is destroyed.
/// Reads leave it unchanged. One thread at a time.
///
/// Reads accept integer and floating-point data sets, converted to double by the HDF5 library;
/// a data set of one dimension of n values reads as an n × 1 matrix, a scalar as a tensor of
/// empty shape; values fill the tensor in row-major order. Extents and element counts are
/// bounded before anything is allocated. Every value must be finite: the data sets are model
/// weights, and a NaN or infinite weight would turn every prediction into NaN.
///
/// The file is read through the reader's own file driver (plain reads of a regular file opened
/// read-only, or of the bytes in memory, without the library's metadata accumulator, which crashed on some damaged
/// files). The reader stays inside its file: paths are resolved through hard links and soft links within the file only
/// (at most 16 soft links), each group's links checked to be readable before a name is looked up in it; an external or
/// user-defined link, external raw storage and a virtual data set are refused, naming the data set's path, and the HDF5
/// library is told to traverse no external link and to find no external or virtual source file. Before any value is
/// read, the data set's type (1, 2, 4 or 8-byte integers, IEEE 2, 4 or 8-byte floats, little or big
/// endian), data space (simple or scalar, no zero extent) and storage (compact and contiguous
/// sizes, chunk rank and extents) are checked against each other, and so is every stored chunk of
/// a filtered data set against what its filters give (shuffle, deflate and Fletcher-32 only):
/// damaged files of which the HDF5 library would read past its buffers are refused instead. HDF5's
/// own error printing is off.
class H5Parser
{
public:
  /// Largest element count of a data set that readData accepts (2^26 doubles, 512 MB).
  static constexpr int64_t MAX_ELEMENTS = int64_t(1) << 26;

  /// Opens the named file read-only.
  /// @throws std::runtime_error "Failed to open file <path>" for a file that cannot be read;
  ///         "Reading HDF5 from input file failed: <path>: <reason>" for a file that the HDF5
  ///         library cannot open, with the innermost reason of its error stack ("file signature
  ///         not found" for a file that is no HDF5 file or is empty, "truncated file: eof = ..."
  ///         for a cut one).
  explicit H5Parser(const std::string& fileName);

  /// Reads what remains of the stream into memory and opens those bytes read-only; no file is
  /// written. The messages of a FileInputStream name its file, those of another stream "the
  /// stream".
  /// @throws std::runtime_error "Reading HDF5 from input stream failed: <file>: <reason>" for
  ///         content that the HDF5 library cannot open (garbage, an empty stream), the reason as
  ///         above; the stream's errors.
  explicit H5Parser(std::istream& stream);

  virtual ~H5Parser();
  H5Parser(const H5Parser&) = delete;
  H5Parser& operator=(const H5Parser&) = delete;

  /// Returns whether an object exists under the path, following hard and soft links within the
  /// file. Switches the HDF5 library's error printing off (for the rest of the process).
  /// @throws std::runtime_error "Reading HDF5 data failed, external link refused under path:
  ///         <path> (link <link> names another file)" for a path through an external link, and the
  ///         other link refusals of readData.
  bool objectExists(const std::string& path) const;

  /// Reads the data set under the path into out (replaced only when the read succeeded). Every
  /// message names the data set as "<path> in file <file>" (the path alone for a stream that is no
  /// file), written <path> below.
  /// @throws std::invalid_argument "Reading HDF5 data failed, missing object under path: <path>";
  ///         std::invalid_argument "Reading HDF5 data failed, non-finite value under path: <path>
  ///         (element [<i>, <j>, ...] is nan)" (or inf, -inf) for the first such value, its
  ///         coordinates in the data set's own extents;
  ///         std::runtime_error "Reading HDF5 data failed, unsupported data type: <class>.
  ///         Expecting H5T_INTEGER (0) or H5T_FLOAT (1), under path: <path>"; std::runtime_error "Reading HDF5 data
  ///         failed, <reason> under path: <path> (<detail>)" with the reasons "external link
  ///         refused", "user-defined link refused", "too many soft links", "damaged group", "external raw storage
  ///         refused", "virtual data set refused", "unsupported integer type", "unsupported float
  ///         type", "data set without data space", "empty data set", "data set too large" (an
  ///         extent above INT32_MAX or more than MAX_ELEMENTS elements), "damaged compact storage",
  ///         "damaged contiguous storage", "damaged chunk layout", "damaged chunk", "unsupported
  ///         filter", each "damaged ..." one ending ": the file is damaged (...): give an undamaged
  ///         copy of it, or save the weights again"; std::runtime_error "Reading HDF5
  ///         data failed under path: <path>: <what>: <the HDF5 library's reason>" for an object
  ///         that is no data set and for the library's own failures.
  void readData(const std::string& path, DoubleTensor& out) const;

  /// readData of name + "/kernel:0" (a fully connected layer's kernel).
  void parseFC(const std::string& name, DoubleTensor& out) const;
  /// readData of name + "/kernel:0" (a convolution's filters).
  void parseFilters(const std::string& name, DoubleTensor& out) const;
  /// readData of name + "/bias:0".
  void parseBias(const std::string& name, DoubleTensor& out) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

} // namespace orvane
