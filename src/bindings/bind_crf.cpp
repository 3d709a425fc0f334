// Python bindings of the completely random forest: the plaintext predictor CrfPlain, the module
// attribute CRF_NUM_CATEGORIES and the encrypted trainer Crf, registered in this order.
//
// Predictor sets (set_hyper_params) are sequences other than str and bytes of set or frozenset
// objects of ints that fit 32 bits; a list of lists, or a float in a set, is refused (TypeError).
// Array arguments are copied in as float64 (complex arrays are refused). Crf keeps its Python
// context alive.
#include "ai/completely_random_forest/Crf.h"
#include "ai/completely_random_forest/CrfPlain.h"
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "bindings/RealArguments.h"
#include "hebase/HeContext.h"
#include "math/tile/CTileTensor.h"

#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvane::bindings {
namespace {
// CrfPredictorSets is a List[Set[int]] argument: the column sets of some predictors.
struct CrfPredictorSets
{
  // Connects Python to a forest that is trained on encrypted data and used for prediction in the
  // clear. Column sets pass through a custom converter into predictor descriptions for
  // set_hyper_params; encode_encrypt_input then returns an encrypted pair, fit counts it into the
  // leaves, and decrypt_decode yields the plaintext forest on which the predict methods run.
  // Lambdas translate NumPy arrays to DoubleTensor and back, so the forest classes are called with
  // C++ values. The converter has to be defined before the bindings that use its type, which is
  // why the namespace is closed and opened again around it.
  std::vector<std::set<int>> sets;
};
} // namespace
} // namespace orvane::bindings

namespace pybind11::detail {
// The argument has its own struct because pybind11/stl.h already converts a plain vector of sets
// by its general rules. A distinct type selects this stricter caster instead. The specialisation
// must stay ahead of the first binding that names the type, or that binding would be compiled with
// the generic class caster.
template <>
struct type_caster<orvane::bindings::CrfPredictorSets>
{
  // The macro declares the member named value that load fills, and supplies the type text shown in
  // signatures and TypeError messages. There is no conversion back to Python, so the struct can
  // serve as an argument but not as a return type.
  PYBIND11_TYPE_CASTER(orvane::bindings::CrfPredictorSets, const_name("List[Set[int]]"));

  // load takes a sequence (not str or bytes) of sets or frozensets of ints; never a float.
  bool load(handle src, bool)
  {
    // Python counts str and bytes as sequences. A non-empty one would fail at its first item, but
    // an empty one has no item to refuse and would pass as an empty list, so both are excluded by
    // type. Returning false makes pybind11 raise TypeError, as no other overload takes the call.
    if (!src || !isinstance<sequence>(src) || isinstance<str>(src) || isinstance<bytes>(src))
      return false;
    // Built in a local so that value changes once, after every item has been accepted; a refusal
    // halfway leaves nothing partial behind.
    std::vector<std::set<int>> res;
    // An empty sequence skips the loop and loads as no predictors, which is how a caller says that
    // there are none of one kind. Tuples work as well as lists.
    for (const auto& item : reinterpret_borrow<sequence>(src)) {
      // Takes set and frozenset, including their subclasses. For [{0, 1}, {2, 3, 4}] the result
      // has two entries of 2 and 3 columns; for [[0, 1]] the inner list is refused here.
      if (!isinstance<anyset>(item))
        return false;
      // std::set keeps the columns in ascending order, whatever order Python iterates them in: {2,
      // 0, 1} is stored as 0, 1, 2.
      std::set<int> columns;
      for (const auto& member : reinterpret_borrow<anyset>(item)) {
        make_caster<int> column;
        // The false turns implicit conversion off, so a number is not forced through __int__. A
        // float such as 1.0 fails, and so does an int too large for 32 bits. One bad member
        // refuses the whole argument.
        if (!column.load(member, false))
          return false;
        columns.insert(cast_op<int>(column));
      }
      res.push_back(std::move(columns));
    }
    value.sets = std::move(res);
    return true;
  }
};
} // namespace pybind11::detail

namespace orvane::bindings {

namespace {

using CrfPair = std::array<double, CRF_NUM_CATEGORIES>;

// Binds the prediction side. The three predict methods share one pattern: convert the array, let
// the forest fill an empty tensor, and return that as a new array.
void bindCrfPlain(py::module_& m)
{
  // The weight and probability pairs are fixed-size arrays, converted by pybind11/stl.h. A
  // sequence of any length other than CRF_NUM_CATEGORIES is therefore a TypeError before the
  // forest is touched, and indexing the weights with 0 and 1 stays within bounds.
  py::class_<CrfPlain, Saveable, std::shared_ptr<CrfPlain>>(m, "CrfPlain", R"doc(
        The plaintext implementation of the completely random forest model: the decrypted leaf
        counters of every tree, which classify plain one-hot samples. It is obtained from
        Crf.decrypt_decode or by loading a saved forest. The probabilities given for samples whose
        counters are all 0 (see set_nan_handling_method) are not saved: a loaded forest gives
        (0.0, 0.0) until they are set again.
        )doc")
      .def(py::init<>(), R"doc(
        Constructs an empty forest (no trees), to be filled by loading.
        )doc")
      .def(
          "set_category_weights",
          [](CrfPlain& forest, const CrfPair& weights) { forest.setCategoryWeights(weights[0], weights[1]); },
          py::arg("category_weights"), R"doc(
        Sets the weights of category 0 and category 1, which multiply the leaf counters of these
        categories, and sets the probabilities of samples with zero counters to the weighted share
        of each category in the training data.

        :param category_weights: The weights of category 0 and of category 1.
        :type category_weights: Tuple[float, float]
        :raises RuntimeError: for a forest without trees (nothing changes).
        )doc")
      .def("set_prediction_method", &CrfPlain::setPredictionMethod, py::arg("pm") = "sum", R"doc(
        Sets how the counters of the leaves a sample reaches are combined: "sum" adds the weighted
        counters over the trees; "voting" normalises each reached leaf's weighted counters first.

        :param pm: "sum" or "voting".
        :type pm: str
        :raises ValueError: "Unsupported prediction method: ..." naming the two names, for any other
            name (nothing changes).
        )doc")
      .def(
          "set_nan_handling_method",
          [](CrfPlain& forest, const std::string& nanHandling, const CrfPair& nanProba) {
            // The pair is passed on whatever the method, but it matters for "value" alone.
            // Choosing "value" without giving a pair yields (0.0, 0.0), the default of the
            // argument.
            forest.setNanHandlingMethod(nanHandling, nanProba);
          },
          py::arg("nan_handling"), py::arg("nan_proba") = CrfPair{0.0, 0.0}, R"doc(
        Chooses what predict_proba returns (and predict compares) for a sample whose counters of
        both categories are 0 summed over the trees: "nan" two NaN values, "data_ratio" the weighted
        share of each category in the training data, "value" the pair nan_proba.

        :param nan_handling: "nan", "data_ratio" or "value".
        :type nan_handling: str
        :param nan_proba: The pair used by "value".
        :type nan_proba: Tuple[float, float]
        :raises ValueError: "Unsupported nan handling method: ..." naming the three names, for any
            other name (nothing changes).
        :raises RuntimeError: "data_ratio" on a forest without trees (nothing changes).
        )doc")
      .def(
          "predict_count_all_trees",
          [](const CrfPlain& forest, const RealArray& input) {
            DoubleTensor out;
            // The method and argument names are handed to the converter for its error messages;
            // keep them equal to the Python names. The array is converted before the forest is
            // called, so an array that cannot be converted is refused first.
            forest.predictCountAllTrees(out,
                                        numpyToDoubleTensor(input.array, "CrfPlain.predict_count_all_trees", "input"));
            // The result keeps the trees apart, before weighting or combining: 3 trees and 5
            // samples give an array of shape [3, 5, 2], with 30 counters.
            return doubleTensorToNumpy(out);
          },
          py::arg("input"), R"doc(
        Returns, for every tree t and sample s, the numbers of training samples of category 0 and 1
        that reached the leaf of tree t that sample s reaches (0 and 0 when it reaches none).

        :param input: The samples, one row per sample, one column per input column (one-hot).
        :type input: numpy.ndarray of float64
        :return: An array of shape [number of trees, number of samples, 2].
        :rtype: numpy.ndarray of float64
        :raises ValueError: for an input that is not two-dimensional, has another number of columns
                            than get_num_input_cols(), holds a non-finite value or is not one-hot:
                            a column holding a value other than 0 and 1, or a predictor with more
                            than one 1, naming the sample, the predictor and the column. A
                            predictor whose columns are all 0 (a missing value) is reported on
                            standard error instead.
        :raises RuntimeError: for a forest without trees.
        )doc")
      .def(
          "predict",
          [](const CrfPlain& forest, const RealArray& input) {
            // The chosen prediction method can change the answer. With unit weights and reached
            // leaves (10, 0), (0, 1) and (0, 1), "sum" compares 10 with 2 and gives category 0,
            // while "voting" normalises each leaf first, compares 1 with 2 and gives category 1.
            DoubleTensor out;
            // Under "nan" handling, a sample whose counters are all 0 comes out as 0.0, because a
            // comparison with NaN is never true.
            forest.predict(out, numpyToDoubleTensor(input.array, "CrfPlain.predict", "input"));
            return doubleTensorToNumpy(out);
          },
          py::arg("input"), R"doc(
        Returns the predicted category of each sample: 1.0 when the combined value of category 1
        exceeds that of category 0, otherwise 0.0 (a tie gives 0.0).

        :param input: The samples, one row per sample, one column per input column (one-hot).
        :type input: numpy.ndarray of float64
        :return: An array of shape [number of samples, 1].
        :rtype: numpy.ndarray of float64
        :raises ValueError: as predict_count_all_trees.
        :raises RuntimeError: for a forest without trees.
        )doc")
      .def(
          "predict_proba",
          [](const CrfPlain& forest, const RealArray& input) {
            DoubleTensor out;
            // This is the call that can tell a sample without evidence from a tie: under "nan"
            // handling the former returns two NaN values, whereas predict answers 0.0 for both.
            forest.predictProba(out, numpyToDoubleTensor(input.array, "CrfPlain.predict_proba", "input"));
            return doubleTensorToNumpy(out);
          },
          py::arg("input"), R"doc(
        Returns the predicted probability of each category for each sample.

        :param input: The samples, one row per sample, one column per input column (one-hot).
        :type input: numpy.ndarray of float64
        :return: An array of shape [number of samples, 2]; element [s, i] is the probability that
                 sample s has category i.
        :rtype: numpy.ndarray of float64
        :raises ValueError: as predict_count_all_trees.
        :raises RuntimeError: for a forest without trees.
        )doc")
      .def("get_num_input_cols", &CrfPlain::getNumInputCols, R"doc(
        Returns the number of columns that input samples must have.

        :rtype: int
        )doc");
}

// Binds the training side. The calls depend on each other: hyper-parameters first, then encryption
// of the data, one or more fits, and decryption at the end.
void bindCrf(py::module_& m)
{
  // In the constructor's keep_alive<1, 2>, 1 is the new object and 2 is the context argument.
  // Later calls still reach the context through getHeContext, so without it Python could free the
  // context while the trainer refers to it.
  py::class_<Crf, Saveable, std::shared_ptr<Crf>>(m, "Crf", R"doc(
        An FHE implementation of the completely random forest. The trees are drawn at random from
        the description of the predictors alone, so training on encrypted one-hot samples only
        counts, under encryption, the samples of each category that reach each leaf; no comparison
        is computed under encryption. decrypt_decode turns the trained forest into a CrfPlain.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"doc(
        Constructs an empty trainer on a context; its random seed comes from the system's random
        device. It keeps the context alive.

        :param he: The context.
        :type he: HeContext
        :raises RuntimeError: when the random device cannot be used.
        )doc")
      .def(
          "set_hyper_params",
          [](Crf& crf, const py::object& numTreesArg, const py::object& depthArg, const CrfPredictorSets& categorical,
             const CrfPredictorSets& ordinal, const CountArg& seedArg) {
            // Prefix of the refusals raised below, so that each message names the Python method as
            // the caller wrote it.
            const std::string who = "Crf.set_hyper_params";
            // The full range of int is given to intOf, not the limits of the parameters. A value
            // such as 20000 trees is inside these bounds and travels on to setHyperParams; the
            // text passed along describes the accepted range for a refusal made here.
            const auto intMin = std::numeric_limits<int>::min();
            const auto intMax = std::numeric_limits<int>::max();
            const int numTrees = intOf(who, "num_trees", numTreesArg, intMin, intMax, "an int of 1 to 10000");
            // The depth decides how many levels the context must offer: by the formula in the
            // docstring, depth 8 takes 3 + 1 = 4 levels and depth 11 takes 4 + 1 = 5.
            const int depth = intOf(who, "depth", depthArg, intMin, intMax, "an int of 1 to 11");
            // A seed is 32 bits without sign (-1, the same as 4294967295, keeps the seed): every seed a
            // forest reports, the one drawn at construction too, can be given back.
            const auto seed = countOf<long long>(who, "seed", seedArg.object);
            // Checked in 64 bits because the accepted span, from the lowest signed to the highest
            // unsigned 32-bit value, fits neither 32-bit type. Without the check, 5000000000 would
            // wrap silently to 705032704 in the cast below.
            if (seed < intMin || seed > static_cast<long long>(std::numeric_limits<uint32_t>::max()))
              refuseIntBeyondRange(who, "seed", seedArg.object, "an int of -2147483648 to 4294967295");
            // The position in this vector is the index of the predictor. With categorical [{0, 1,
            // 2}] and ordinal [{3, 4}], predictor 0 covers columns 0 to 2 and predictor 1 covers
            // columns 3 and 4. Swapping the two loops would renumber the predictors.
            std::vector<PredictorDescription> predictors;
            // The first constructor argument is the kind of predictor: 0 for categorical here, 1
            // for ordinal in the next loop.
            for (const std::set<int>& columns : categorical.sets)
              predictors.emplace_back(0, columns);
            // The order of an ordinal predictor's values is the ascending order of its column
            // numbers, because the sets are sorted. A caller must therefore lay out the one-hot
            // columns from the lowest value to the highest.
            for (const std::set<int>& columns : ordinal.sets)
              predictors.emplace_back(1, columns);
            // Reached after every argument has been converted, so a TypeError leaves the trainer
            // as it was. The cast works modulo 2^32, which C++ defines for unsigned types: a seed
            // of -5 becomes 4294967291.
            crf.setHyperParams(numTrees, depth, predictors, static_cast<uint32_t>(seed));
          },
          py::arg("num_trees"), py::arg("depth"), py::arg("categorical_predictors"), py::arg("ordinal_predictors"),
          py::arg("seed") = -1, R"doc(
        Sets the hyper-parameters. The predictors are indexed in this order: the categorical ones,
        then the ordinal ones.

        :param num_trees: The number of trees, 1 to 10000.
        :type num_trees: int
        :param depth: The depth of every tree, 1 to 11; a tree of depth d takes ceil(log2 d) + 1
                      levels of the context.
        :type depth: int
        :param categorical_predictors: Per categorical predictor, the columns of the samples that
                                       represent it in one-hot form.
        :type categorical_predictors: List[Set[int]]
        :param ordinal_predictors: Per ordinal predictor, its columns, in the order of its values.
        :type ordinal_predictors: List[Set[int]]
        :param seed: The seed of the random choices, 0 to 4294967294; -1 keeps the seed drawn at
                     construction (a negative seed is taken as its 32-bit complement).
        :type seed: int

        Once the forest is trained, a number of trees, a depth, a seed or predictors other than
        those it was trained with are refused by encode_encrypt_input, fit, decrypt_decode and
        save (RuntimeError naming each setting with both values) until they are set back: make a
        new Crf to train with other settings.
        :raises ValueError: "Crf.set_hyper_params: ..." naming the fix, for a number of trees or a
                            depth out of range, a depth the context's multiplication depth cannot
                            take (naming both), a negative column index, a column shared by two
                            predictors, columns that are not exactly 0 to K - 1, or a predictor of
                            fewer than two columns (nothing changes).
        :raises TypeError: for a number of trees, a depth or a seed that is a bool or a float, or a
                           seed beyond 32 bits, naming it.
        )doc")
      .def("fit", &Crf::fit, py::arg("x_train"), py::arg("y_train"), R"doc(
        Trains with encrypted samples and labels; several calls accumulate. The first call draws
        the forest; a forest loaded after training (load_from_buffer, load_from_file) counts on
        into the counts it was saved with.

        :param x_train: The encrypted samples, as returned by encode_encrypt_input.
        :type x_train: CTileTensor
        :param y_train: The encrypted labels, as returned by encode_encrypt_input.
        :type y_train: CTileTensor
        :raises RuntimeError: "hyperparameters are not set. Can not fit."
        :raises ValueError: for tensors of the wrong shapes or of another context, below the chain
                            index the depth needs, or of more samples than the counters hold, or
                            on a context without the rotation keys of the leaf sums (as
                            encode_encrypt_input).
        :raises MemoryError: "Can't fit: training <t> trees of depth <d> ... would take about <e>
                             MiB ..., more than the <u> MiB ... this process may still map
                             (<limit>). <advice>." before any work, the advice naming first the
                             threads (OMP_NUM_THREADS) where the run's threads take the room, then
                             the trees (and depth) that fit; nothing changes.
        )doc")
      .def(
          "encode_encrypt_input",
          [](const Crf& crf, const RealArray& xTrain, const RealArray& yTrain) {
            // Both outputs start empty on the trainer's own context, the same one fit works on.
            // They are held by shared_ptr so that Python can share ownership of them after the
            // lambda returns.
            auto x = std::make_shared<CTileTensor>(crf.getHeContext());
            auto y = std::make_shared<CTileTensor>(crf.getHeContext());
            // x_train first, so that a refusal names it before y_train.
            const char* who = "Crf.encode_encrypt_input";
            const DoubleTensor xt = numpyToDoubleTensor(xTrain.array, who, "x_train");
            // Named locals fix the order of the two conversions; written as arguments of one call,
            // they could run in either order.
            const DoubleTensor yt = numpyToDoubleTensor(yTrain.array, who, "y_train");
            // Outputs come first, then inputs, samples before labels in both pairs. The limit on
            // samples spans all fits: at 10 bits, where 511 can be counted, a forest already
            // fitted on 300 samples has room for 211 more. If the call throws, the two tensors are
            // released and Python receives nothing.
            crf.encodeEncryptInput(*x, *y, xt, yt);
            // The tuple has the same order as the parameters of fit, so it can be unpacked
            // straight into that call.
            return py::make_tuple(x, y);
          },
          py::arg("x_train"), py::arg("y_train"), R"doc(
        Checks and encrypts plain training data on the trainer's context. A leaf's counters reach
        at most every sample counted, at chain index 0, where the context holds
        2^(integer_part_precision - 1): 511 samples in all at 10 bits, with those of earlier fits.

        :param x_train: The samples, one row per sample, every predictor in one-hot form.
        :type x_train: numpy.ndarray of float64
        :param y_train: The labels (0 or 1), shape [number of samples, 1].
        :type y_train: numpy.ndarray of float64
        :return: The encrypted samples and the encrypted labels.
        :rtype: Tuple[CTileTensor, CTileTensor]
        :raises ValueError: for arrays of the wrong shapes; "Crf.encode_encrypt_input: x_train,
                            sample <s>, feature <c> holds <v>" (or "y_train, sample <s>") and why,
                            for a value that is not finite or whose magnitude reaches
                            2^integer_part_precision; "Crf.encode_encrypt_input: <n> samples can
                            put <n> in one leaf's counter, which reaches <the largest value the
                            context holds> ..." with the most samples the context counts and the
                            precision that counts them all;
                            a depth the context cannot take; a context without rotation keys
                            for every power of two below its slot count ("... Create the context
                            with rotation keys: ..."); samples that are not one-hot (a
                            column holding a value other than 0 and 1, or a predictor without
                            exactly one 1, naming the sample, the predictor and the column); labels
                            other than 0 and 1.
        :raises RuntimeError: for hyper-parameters set since the forest was trained that differ
                              from those it was trained with, as set_hyper_params says.
        :raises MemoryError: "Can't encrypt the training data: ..." before anything is encrypted,
                             where the encrypted samples, the work buffers the encryption's threads
                             keep and the fit on them would not fit in what this process may still
                             take, as fit words it.
        )doc")
      .def("decrypt_decode", &Crf::decryptDecode, R"doc(
        Decrypts the trained forest into a new plaintext forest, whose probabilities for samples
        with zero counters are the share of each category in the training data.

        :rtype: CrfPlain
        :raises RuntimeError: "model is not fit yet. Can not decrypt and post process. Call
                              Crf.fit first ..." before fit; when the
                              decrypted counters are invalid.
        )doc")
      .def("are_hyper_params_set", &Crf::areHyperParamsSet, R"doc(
        Returns whether the hyper-parameters are set (by set_hyper_params or by loading).

        :rtype: bool
        )doc");
}

} // namespace

// The single entry point of these bindings; the two helpers above are local to this file.
// Saveable, HeContext and CTileTensor are registered elsewhere: Saveable must be there before this
// runs, since both classes name it as their base.
void bindCompletelyRandomForest(py::module_& m)
{
  // Registered ahead of Crf so that the generated signature of decrypt_decode shows the Python
  // name CrfPlain; pybind11 writes the raw C++ name for a type it does not know yet.
  bindCrfPlain(m);
  // Stored as a plain Python value on the module. It tells scripts the length of a weight or
  // probability pair; assigning another number to it in Python changes nothing in C++.
  m.attr("CRF_NUM_CATEGORIES") = CRF_NUM_CATEGORIES;
  bindCrf(m);
}

} // namespace orvane::bindings
