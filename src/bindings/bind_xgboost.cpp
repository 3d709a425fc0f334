// Python bindings of the gradient-boosted trees: XGBoostPlain (a PlainModel), then XGBoost (an
// HeModel), registered in this order at their place in bindAi. Both add only constructors: creating
// from a model file, compiling, encrypting, predicting, saving and loading are inherited from
// PlainModel and HeModel.
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "bindings/Bindings.h"
#include "hebase/HeContext.h"

#include <memory>

namespace orvane::bindings {

// PlainModel and HeModel must already be registered when this runs, because pybind11 throws for a
// class whose listed base it does not know. Naming the base is also what gives the Python class
// its inherited methods. The shared_ptr holder has to agree with the holder of the base class, so
// a change of holder must be made along the whole hierarchy.
void bindXGBoost(py::module_& m)
{
  // The margins differ from XGBoost's own as soon as base_score counts. For leaves that sum to 1.2
  // this model returns 1.2, while with base_score 0.2 XGBoost's margin is 1.4 for reg:squarederror
  // and 1.2 + log(0.2 / 0.8), about -0.19, for binary:logistic. The node test is strict, so a
  // feature equal to the threshold goes right.
  py::class_<XGBoostPlain, PlainModel, std::shared_ptr<XGBoostPlain>>(m, "XGBoostPlain", R"doc(
        A plaintext gradient-boosted trees model, read from the common JSON model format of
        gradient-boosted trees (one file, created with PlainModel.create). It predicts, per class,
        the raw sum of the leaf values its trees reach (margins), for every objective: no base
        score is added and no sigmoid or softmax is applied. XGBoost's predict(output_margin=True)
        is that sum plus base_score (learner_model_param of the saved model) for reg:squarederror
        and multi:softprob or multi:softmax (every class), plus log(base_score / (1 - base_score))
        for binary:logistic (0 for the default 0.5). A sample goes left at a node iff its feature is below the
        threshold; a NaN feature (a missing value) goes the node's default direction
        ("default_left"), as the tool sends it. Categorical splits and boosters other than
        "gbtree" ("dart", "gblinear") are refused.
        )doc")
      .def(py::init<>(), R"doc(
        Constructs an empty model, to be initialised with init or create.
        )doc");

  // The two constructors take different numbers of arguments, so pybind11's choice between them
  // does not depend on their order here.
  py::class_<XGBoost, HeModel, std::shared_ptr<XGBoost>>(m, "XGBoost", R"doc(
        An encrypted gradient-boosted trees model (beta). It holds one encrypted decision tree per
        tree of its XGBoostPlain twin, grouped by class, sharing one node evaluator and one cache of
        the comparisons that recur across trees, and returns the encrypted raw per-class sums
        (margins) of shape [samples, classes], without base score, as its plain twin's. Attached to a storage, it keeps one tree per buffer
        and reads them one at a time while predicting. A model that was loaded cannot create an
        input/output encoder: the client keeps the encoder saved separately. With stored thresholds
        the comparisons take at least the plain model's grep and frep, more when the thresholds of
        a feature lie too close for them; its encoder sends a NaN the way every node of its feature
        sends it, and refuses (ValueError) a NaN of a feature whose nodes disagree: impute it.
        )doc")
      .def(py::init<>(), R"doc(
        Constructs an empty model bound to no context and without node evaluator. The encode and
        encode_encrypt forms that take model files and HE run requirements give it a context of its
        own; every other operation that needs a context raises RuntimeError before changing anything.
        )doc")
      .def(py::init([](const HeContext& he) {
             // The cast yields a pointer to the const base that shares ownership with the local
             // one, so no second evaluator is made. With the limit 10.0, a feature of 3 against a
             // threshold of 12 differs by 9 and is in range; against 15 it differs by 12 and is
             // not.
             auto evaluator = std::make_shared<DTreeDefaultEvaluator>(he, 10.0, 4, 1);
             return std::make_shared<XGBoost>(he, std::static_pointer_cast<const DTreeNodeEvaluator>(evaluator));
           }),
           py::arg("he"), R"doc(
        Constructs an empty model on a context, to be initialised by encode or encode_encrypt,
        with a node evaluator that compares with a maximal absolute difference of 10.0, g
        repetitions 4 and f repetitions 1 (initialisation replaces it with the plain model's).

        :param he: The context.
        :type he: HeContext
        )doc");
}

} // namespace orvane::bindings
