#pragma once

#include "math/tensor/DoubleTensor.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::bindings {

namespace py = pybind11;

/// A float64 numpy parameter: anything numpy can force-cast is converted to a row-major
/// contiguous float64 array first; such an array is taken as it is.
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

/// Array parameters of the other element types, with the same acceptance rule.
using IntArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using ComplexArray = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;

/// Returns a new one-dimensional array holding a copy of vals.
template <typename T>
py::array_t<T> vectorToNumpy(const std::vector<T>& vals)
{
  return py::array_t<T>(static_cast<py::ssize_t>(vals.size()), vals.data());
}

/// Returns the array's values flattened in row-major order.
template <typename T, int Flags>
std::vector<T> numpyToVector(const py::array_t<T, Flags>& arr)
{
  return std::vector<T>(arr.data(), arr.data() + arr.size());
}

/// Returns a tensor of the array's shape holding its values (element (i0,...,ik) of the
/// array is element (i0,...,ik) of the tensor). A zero-dimensional array gives order 0.
/// @throws std::invalid_argument for a dimension of 2^31 or more.
/// @throws std::invalid_argument for a zero-size dimension in two or more dimensions, naming the call
///         (who) and the argument (what) when they are given: "<who>: <what> has shape (0, 2), which
///         holds no sample: give at least one" (or "... (8, 0), which holds 8 samples but no value
///         in them: ..."); without who, "the array of shape (0, 2) holds no elements: ...".
DoubleTensor numpyToDoubleTensor(const DoubleArray& arr, const std::string& who = {}, const std::string& what = {});

/// numpyToDoubleTensor into a newly allocated shared tensor.
std::shared_ptr<DoubleTensor> numpyToDoubleTensorPtr(const DoubleArray& arr, const std::string& who = {},
                                                     const std::string& what = {});

/// Returns a new row-major float64 array of the tensor's shape holding a copy of its values.
py::array_t<double> doubleTensorToNumpy(const DoubleTensor& tensor);

/// Returns a new shared tensor for each array, in order (model inputs).
std::vector<std::shared_ptr<const DoubleTensor>> numpyListToDoubleTensors(const std::vector<DoubleArray>& arrays);

/// numpyListToDoubleTensors for the inputs of a model call, refusing first an array with no element
/// (a tensor has no dimension of size 0).
/// @throws std::invalid_argument "<who>: input <i> has shape (0, 3), which holds no sample: give at
///         least one", or for samples with no value "<who>: input <i> has shape (8, 0), which holds 8
///         samples but no value in them: ...".
std::vector<std::shared_ptr<const DoubleTensor>> modelInputsToDoubleTensors(const std::vector<DoubleArray>& inputs,
                                                                            const std::string& who);

/// Returns a new Python list holding a new array for each tensor, in order (model outputs).
py::list doubleTensorsToNumpyList(const std::vector<std::shared_ptr<const DoubleTensor>>& tensors);

} // namespace orvane::bindings

namespace orvane::bindings {

/// Refuses values that numpy's conversion to float64 would misread with no error, before the
/// conversion: a masked array with masked entries (numpy drops the mask and reads the hidden
/// values), an array of dates or durations (read as counts of their unit), in every pass; and, in
/// the pass that converts (converting), text where numbers are expected (numpy would force-cast
/// the string "0.5", alone, in a list or in an array of strings, to the number 0.5, and a typing
/// slip would go unnoticed), a complex array (whose cast would drop the imaginary parts), and any
/// of these in a nest of lists and tuples or an object array, where Python's dates and durations
/// are refused too (numpy keeps them as objects that no cast reads).
/// @throws std::invalid_argument naming the value, where it lies and the fix.
void refuseMisreadNumbers(py::handle obj, bool converting);

/// refuseMisreadNumbers for a numpy array alone (or another object of a numpy dtype, such as a
/// pandas Series): its masked entries, dates or durations, for parameters that take a sequence of
/// numbers in their own way. Anything else passes.
void refuseMisreadArray(py::handle obj);

/// Returns true when obj is a complex number or a nest of lists and tuples that holds one.
bool holdsComplexNumbers(py::handle obj);

/// Notes, when obj is a complex array, a complex number or a nest of lists holding one, that its
/// imaginary parts would be dropped, for the refusal of the call (takeArgumentValueRefusal) when
/// no form of it takes complex values.
void noteComplexForReals(py::handle obj);

/// The text of refuseMisreadArray's refusal that follows the argument's name (" is a masked
/// array with 2 of its 8 entries masked, ..."), empty when it passes; for conversions that name
/// the argument themselves.
std::string misreadArrayPredicate(py::handle obj);

/// The text that follows an argument's name when obj is a sparse matrix or array (scipy.sparse's,
/// told by its toarray method): " is a sparse matrix of shape (20, 3) (csr), ...: give it as a dense
/// array, x.toarray()"; empty for anything else. misreadArrayPredicate refuses it too.
std::string sparseMatrixPredicate(py::handle obj);

/// The text that follows an argument's name when obj, a numpy array of no dimension, reaches a form
/// that takes a list of numbers (numpy has no length for it: "len() of unsized object"); empty for
/// anything else.
std::string singleValueArrayPredicate(py::handle obj);

/// Notes, when obj is a nest of lists and tuples whose rows differ in length (numpy refuses to
/// convert it), where it is ragged, for the refusal of the call (takeArgumentValueRefusal).
void noteRaggedNumbers(py::handle obj);

/// A refusal of an argument's values noted by the conversion of an array parameter on this thread:
/// the value refused, the text it was raised with (empty where the conversion only failed) and the
/// text that follows the argument's name ("holds the text '0.5' at ...").
struct ArgumentValueRefusal
{
  PyObject* value = nullptr; // borrowed: compared, never dereferenced after the call
  std::string raised;
  std::string predicate;
};

/// Returns the refusal noted since the last call, if any, and forgets it.
std::optional<ArgumentValueRefusal> takeArgumentValueRefusal();

/// Notes refusal again (none for nothing): a call made while the arguments of another are
/// converted (the repr of its object, for pybind11's text) hands that call's refusal back.
void restoreArgumentValueRefusal(std::optional<ArgumentValueRefusal> refusal);

} // namespace orvane::bindings

namespace pybind11::detail {

/// DoubleArray parameters refuse what numpy's forced cast would misread (refuseMisreadNumbers)
/// before it, and note a ragged nest of lists they fail to convert (noteRaggedNumbers);
/// otherwise they convert as pybind11 converts every array parameter.
template <>
struct type_caster<orvane::bindings::DoubleArray> : pyobject_caster<orvane::bindings::DoubleArray>
{
  bool load(handle src, bool convert)
  {
    orvane::bindings::refuseMisreadNumbers(src, convert);
    if (pyobject_caster<orvane::bindings::DoubleArray>::load(src, convert))
      return true;
    if (convert)
      orvane::bindings::noteRaggedNumbers(src);
    return false;
  }
};

} // namespace pybind11::detail
