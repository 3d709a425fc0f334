// Python bindings of the decision tree: the plaintext twin DTreePlain, then the encrypted DTree,
// registered in this order. Both are reached mostly through their bases (PlainModel.create,
// get_empty_he_model, compile, encode_encrypt, predict, load_he_model); these classes let Python
// see which kind of model it holds and give the tree's own reports. DTree keeps its Python context
// alive.
#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreePlain.h"
#include "bindings/Bindings.h"
#include "hebase/HeContext.h"

#include <pybind11/iostream.h>
#include <pybind11/stl.h>

#include <memory>

namespace orvane::bindings {

void bindDecisionTree(py::module_& m)
{
  py::class_<DTreePlain, PlainModel, std::shared_ptr<DTreePlain>>(m, "DTreePlain", R"doc(
        The plaintext twin of the encrypted decision tree: a two-class classification tree read from
        a tree JSON file ("n_features_" and "tree_"; a tree of one class, of more classes or a
        regression tree is refused), predicting in the clear. A sample goes left at a node iff the
        threshold is greater than its feature value (equal values and NaN go right); its output is
        the reached leaf's w1 / (w0 + w1). Created by PlainModel.create, or empty and then
        initialised with init_from_files.
        )doc")
      .def(py::init<>(), R"doc(
        Constructs an empty plain tree, to be initialised.
        )doc")
      .def("get_used_features", &DTreePlain::getUsedFeatures, R"doc(
        Returns the features that the tree's internal nodes compare: the columns that the encrypted
        tree takes, in ascending order.

        :rtype: Set[int]
        )doc");

  py::class_<DTree, HeModel, std::shared_ptr<DTree>>(m, "DTree", R"doc(
        The encrypted two-class decision tree. Every internal node compares its feature with its
        threshold under encryption (a polynomial sign approximation) and a polynomial turns the sum
        of the comparisons on each leaf's path into that leaf's value, so no branch depends on the
        encrypted data. Its inputs are the used features of the plain tree, mapped by the input/output
        encoder, which keeps the features manager (and so possibly the thresholds in the clear) on
        the client side.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"doc(
        Constructs an empty encrypted tree on a context, to be initialised by encode_encrypt or
        encode, or loaded. It keeps the context alive.

        :param he: The context.
        :type he: HeContext
        )doc")
      .def("get_max_depth", &DTree::getMaxDepth, R"doc(
        Returns the largest depth of a leaf (0 for a tree that is a single leaf).

        :rtype: int
        )doc")
      .def("print_predict_stats", &DTree::printPredictStats, py::call_guard<py::scoped_ostream_redirect>(), R"doc(
        Prints the numbers of leaves, internal nodes, nodes sharing a cached comparison and of those
        that computed it in the last prediction, and the time of the last prediction of one batch
        tile.
        )doc");
}

} // namespace orvane::bindings
