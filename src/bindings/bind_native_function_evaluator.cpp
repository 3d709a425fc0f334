// Python binding of the evaluator of the functions that a scheme supplies natively.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/NativeFunctionEvaluator.h"

#include <stdexcept>
#include <vector>

namespace orvane::bindings {

// Gives Python the slot-wise power and the slot-wise product that a scheme may supply itself,
// through an evaluator built on a context. The power is bound directly and changes the ciphertext
// the caller passes. The product goes through a lambda that checks the list, creates a result tile
// and returns it, because the C++ method writes into an output argument instead of returning a
// value.
void bindNativeFunctionEvaluator(py::module_& m)
{
  py::class_<NativeFunctionEvaluator>(m, "NativeFunctionEvaluator", R"doc(
        A class holding the functions supplied directly by the underlying schemes.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        A constructor from HeContext.

        :param he: The heContext.
        :type he: HeContext
        )doc")
      .def("power_in_place", &NativeFunctionEvaluator::powerInPlace, py::arg("c"), intArg("p"), R"doc(
        Raises every slot of a ciphertext to a power, in place.

        :param c: The ciphertext.
        :type c: CTile
        :param p: The power.
        :type p: int
        :raises RuntimeError: naming the function and the backend when the backend does not
            supply it (no backend of this library does).
        )doc")
      .def(
          "total_product",
          [](const NativeFunctionEvaluator& eval, const std::vector<CTile>& v, const HeContext& he) {
            // The check comes before the result tile is built, so an empty list costs no
            // ciphertext work. pybind11 translates std::invalid_argument into a Python ValueError,
            // which is the type the docstring promises.
            if (v.empty())
              throw std::invalid_argument("Empty multiplicands vector");
            // The result needs a context of its own at construction, and it comes from the he
            // argument, not from the evaluator or from the elements of v. totalProduct then fills
            // this tile, and v is only read.
            CTile res(he);
            eval.totalProduct(res, v);
            return res;
          },
          py::arg("v"), py::arg("he"), R"doc(
        Returns the slot-wise product of all ciphertexts of a list, computed in a
        depth-efficient manner.

        :param v: The ciphertexts to multiply.
        :type v: CTileVector
        :param he: The heContext of the result.
        :type he: HeContext
        :rtype: CTile
        :raises ValueError: if v is empty.
        :raises RuntimeError: naming the function and the backend when the backend does not
            supply it (no backend of this library does).
        )doc");
}

} // namespace orvane::bindings
