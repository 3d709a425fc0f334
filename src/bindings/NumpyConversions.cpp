#include "bindings/NumpyConversions.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::bindings {

DoubleTensor numpyToDoubleTensor(const DoubleArray& arr)
{
  std::vector<int> shape;
  shape.reserve(arr.ndim());
  for (py::ssize_t i = 0; i < arr.ndim(); ++i) {
    const py::ssize_t dim = arr.shape(i);
    if (dim > INT_MAX)
      throw std::invalid_argument("array dimension " + std::to_string(i) + " too large: " + std::to_string(dim));
    shape.push_back(static_cast<int>(dim));
  }
  DoubleTensor res(shape);
  // The accepted array is row-major and contiguous, so its memory order is row-major order.
  const double* data = arr.data();
  res.init(std::vector<double>(data, data + arr.size()), false);
  return res;
}

std::shared_ptr<DoubleTensor> numpyToDoubleTensorPtr(const DoubleArray& arr)
{
  return std::make_shared<DoubleTensor>(numpyToDoubleTensor(arr));
}

py::array_t<double> doubleTensorToNumpy(const DoubleTensor& tensor)
{
  const std::vector<int> shape = tensor.getShape();
  const std::vector<double> vals = tensor.getFlattened(false);
  py::array_t<double> res(std::vector<py::ssize_t>(shape.begin(), shape.end()));
  std::copy(vals.begin(), vals.end(), res.mutable_data());
  return res;
}

std::vector<std::shared_ptr<const DoubleTensor>> numpyListToDoubleTensors(const std::vector<DoubleArray>& arrays)
{
  std::vector<std::shared_ptr<const DoubleTensor>> res;
  res.reserve(arrays.size());
  for (const DoubleArray& arr : arrays)
    res.push_back(numpyToDoubleTensorPtr(arr));
  return res;
}

py::list doubleTensorsToNumpyList(const std::vector<std::shared_ptr<const DoubleTensor>>& tensors)
{
  py::list res;
  for (const auto& tensor : tensors)
    res.append(doubleTensorToNumpy(*tensor));
  return res;
}

} // namespace orvane::bindings
