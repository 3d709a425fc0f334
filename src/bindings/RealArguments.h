#pragma once

#include "bindings/NumpyConversions.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

// Real-valued parameters that refuse complex input. A plain float parameter converts a
// numpy complex value (numpy.complex64, a complex array) by dropping its imaginary part;
// these refuse it instead, so that an overload of complex type further on receives it.
namespace orvane::bindings {

/// A float parameter.
struct Real
{
  double value = 0;
};

/// A list-of-float parameter: any sequence other than str and bytes; a masked array with masked
/// entries, or dates or durations (an array, or values of the list), are refused
/// (refuseMisreadArray).
struct RealList
{
  std::vector<double> values;
};

/// A float64 array parameter (the DoubleArray acceptance rule).
struct RealArray
{
  DoubleArray array;
};

/// Returns true when obj is a Python complex or a numpy object of complex element type.
bool isComplexValued(py::handle obj);

} // namespace orvane::bindings

namespace pybind11::detail {

template <>
struct type_caster<orvane::bindings::Real>
{
  PYBIND11_TYPE_CASTER(orvane::bindings::Real, const_name("float"));

  bool load(handle src, bool convert)
  {
    make_caster<double> inner;
    if (orvane::bindings::isComplexValued(src) || !inner.load(src, convert))
      return false;
    value.value = cast_op<double>(inner);
    return true;
  }
};

template <>
struct type_caster<orvane::bindings::RealList>
{
  PYBIND11_TYPE_CASTER(orvane::bindings::RealList, const_name("List[float]"));

  bool load(handle src, bool convert)
  {
    // Each element of a masked array, or of an array of dates or durations, converts to a number of
    // its own, which is not the one meant.
    orvane::bindings::refuseMisreadArray(src);
    if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src) ||
        orvane::bindings::isComplexValued(src))
      return false;
    const auto seq = reinterpret_borrow<sequence>(src);
    value.values.clear();
    value.values.reserve(seq.size());
    for (const auto& item : seq) {
      if (!PyFloat_Check(item.ptr()) && !PyLong_Check(item.ptr()))
        orvane::bindings::refuseMisreadArray(item);
      make_caster<double> inner;
      if (orvane::bindings::isComplexValued(item) || !inner.load(item, convert))
        return false;
      value.values.push_back(cast_op<double>(inner));
    }
    return true;
  }
};

template <>
struct type_caster<orvane::bindings::RealArray>
{
  PYBIND11_TYPE_CASTER(orvane::bindings::RealArray, make_caster<orvane::bindings::DoubleArray>::name);

  bool load(handle src, bool convert)
  {
    // Complex values, also in a list, are left to a complex form; with none, they are the refusal.
    if (orvane::bindings::isComplexValued(src) || (convert && orvane::bindings::holdsComplexNumbers(src))) {
      if (convert)
        orvane::bindings::noteComplexForReals(src);
      return false;
    }
    make_caster<orvane::bindings::DoubleArray> inner;
    if (!inner.load(src, convert))
      return false;
    value.array = cast_op<orvane::bindings::DoubleArray&&>(std::move(inner));
    return true;
  }
};

} // namespace pybind11::detail
