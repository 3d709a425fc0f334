// Python binding of TTRemapOps: the class (no constructor) with its one static method, the reorder
// of the dimensions of an encrypted tile tensor into a new tile layout.
//
// The class is created right after TTShape, before the tile-tensor classes exist; its method is
// added once CTileTensor is registered, so that the generated signature names the Python classes
// CTileTensor and TTShape.
#include "bindings/Bindings.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"

#include <pybind11/stl.h>

#include <memory>
#include <vector>

namespace orvane::bindings {

namespace {

using TTRemapOpsClass = py::class_<TTRemapOps, std::shared_ptr<TTRemapOps>>;

} // namespace

// Makes the dimension-reordering operation callable from Python in two steps that must run in this
// order: bindTTRemapOpsClass creates an empty class in the module, and bindTTRemapOps later finds
// that class by name and adds the method to it. The module attribute is the only link between the
// two steps, so the name has to be the same string in both.
void bindTTRemapOpsClass(py::module_& m)
{
  // The temporary class_ object is dropped at once, but the Python type lives on, because the
  // module holds a reference to it. With no init defined, calling TTRemapOps() from Python raises
  // TypeError.
  TTRemapOpsClass(m, "TTRemapOps", R"doc(
        Advanced tile-tensor operations performed with the permutator. Every operation may consume
        one chain index and may clear unknown values as a side effect.
        )doc");
}

// Runs after bindTTRemapOpsClass and after CTileTensor is registered. pybind11 writes the
// signature text while the method is being defined, and a type still unknown at that moment would
// appear there under its C++ name.
void bindTTRemapOps(py::module_& m)
{
  // Looks up the existing type instead of declaring it again, which pybind11 would reject as a
  // duplicate registration. If the first step has not run, m.attr raises AttributeError.
  // reinterpret_borrow takes a new reference and does not check the type, so the alias shared by
  // both functions is what keeps the class and holder types in agreement.
  auto cls = py::reinterpret_borrow<TTRemapOpsClass>(m.attr("TTRemapOps"));
  // Being static, the method is called on the class itself. The entries of dim_order are input
  // positions listed in result order: [1, 0] on an input with original sizes 5 and 7 gives a
  // result with original sizes 7 and 5. The default factor of 1 leaves the values as they are.
  cls.def_static("get_reorder_dims_and_modify_tile_layout", &TTRemapOps::getReorderDimsAndModifyTileLayout,
                 py::arg("ctt"), py::arg("dim_order"), py::arg("new_tile_layout"), py::arg("factor") = 1,
                 py::arg("always_use_permutator") = false, R"doc(
        Returns ctt with its dimensions reordered by dim_order and laid out by new_tile_layout,
        multiplied by factor; ctt is unchanged.

        The result takes from new_tile_layout its tile sizes, its interleaved flags and its
        interleaved external sizes where given (otherwise the smallest external size that the
        original and tile sizes allow). dim_order has as many entries as new_tile_layout has
        dimensions: entry i names the input dimension whose original size (and content) dimension
        i of the result takes, or is -1 for a dimension of original size 1 without content. Every
        input dimension that dim_order does not name must have original size 1. All dimensions of
        new_tile_layout must be incomplete. Duplicated values may be removed or created, and unknown
        values cleared or introduced. Shapes with diagonalization or complex-packed dimensions are
        not supported.

        For example, the order [3, -1, 1] on a four-dimensional input whose dimensions 0 and 2 have
        original size 1 gives a three-dimensional result: dimension 0 with the original size of
        input dimension 3, dimension 1 of original size 1, and dimension 2 with the original size of
        input dimension 1.

        :param ctt: The encrypted tile tensor.
        :type ctt: CTileTensor
        :param dim_order: The input dimension of each result dimension, or -1.
        :type dim_order: list of int
        :param new_tile_layout: The tile layout of the result (incomplete dimensions).
        :type new_tile_layout: TTShape
        :param factor: A factor the result is multiplied by, applied without consuming an extra
                       chain index where possible.
        :type factor: float
        :param always_use_permutator: Use the permutator even where it could be avoided.
        :type always_use_permutator: bool
        :rtype: CTileTensor
        :raises RuntimeError: for an illegal order or layout (a failed precondition), or a tensor
                              that has not been packed.
        :raises ValueError: for a diagonalized or complex-packed input; for an input at chain index
                            0 when the reorder consumes a level ("... needs 1 level, but its input
                            is at chain index 0: ..."), before any work.
        )doc");
}

} // namespace orvane::bindings
