// The AI half of the extension module: bindAi registers the classes of the AI framework, of the
// model families and of the analytics in one fixed order, and the module functions that load saved
// models and encoders.
//
// Order rules: every Python base before the classes derived from it, and every class that a
// signature or a default value names before the method that names it. PlainModel and HeModel name
// each other, so both are created empty first and completed afterwards (bindPlainModel,
// bindHeModel). A new group goes into its slot of the list in bindAi, and nowhere else.
#include "ai/io/ModelIoEncoder.h"
#include "ai/model/HeModel.h"
#include "ai/model/ModelLoaders.h"
#include "ai/model/PlainModel.h"
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "hebase/HeContext.h"

#include <memory>
#include <sstream>

namespace orvane::bindings {
namespace {

// createModelBaseClasses creates PlainModel and HeModel without docstring or methods, so that the
// methods of either can name the other.
void createModelBaseClasses(py::module_& m)
{
  py::class_<PlainModel, Printable, std::shared_ptr<PlainModel>>(m, "PlainModel");
  py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>(m, "HeModel");
}

// defModelLoaders defines the module functions that load a saved encrypted model or model
// input/output encoder of any registered class on a context, from bytes or from a file.
void defModelLoaders(py::module_& m)
{
  m.def(
      "load_he_model",
      [](const HeContext& context, const py::bytes& buf) {
        return loadWholeBuffer(buf, [&](std::istream& in) { return loadHeModel(context, in); });
      },
      py::arg("context"), py::arg("buf"), R"doc(
        Loads an encrypted model saved with save_to_buffer, on a context.

        :param context: The context to load the model on (the one it was saved with).
        :type context: HeContext
        :param buf: The saved model.
        :type buf: bytes
        :return: the model, as the Python class of its own type (HeModel for a type that has none).
        :rtype: HeModel
        :raises RuntimeError: "Buffer holds " and what it holds (a saved ciphertext, encrypted
                              data...), ", not a model: " and the call that loads it, for another
                              kind of object; "Buffer contains
                              unrecognized saved object " and the name, for an unknown class;
                              the saved header's errors (another library version or context).
        )doc");
  m.def("load_he_model_from_file", &loadHeModelFromFile, py::arg("context"), py::arg("file_name"), R"doc(
        Loads an encrypted model saved with save_to_file, on a context.

        :param context: The context to load the model on (the one it was saved with).
        :type context: HeContext
        :param file_name: The file to read.
        :type file_name: str
        :rtype: HeModel
        :raises RuntimeError: "Failed to open file " and the name; as load_he_model.
        )doc");
  m.def(
      "load_io_encoder",
      [](const HeContext& context, const py::bytes& buf) {
        return loadWholeBuffer(buf, [&](std::istream& in) { return loadIoEncoder(context, in); });
      },
      py::arg("context"), py::arg("buf"), R"doc(
        Loads a model input/output encoder saved with save_to_buffer, on a context.

        :param context: The context to load the encoder on (the one it was saved with).
        :type context: HeContext
        :param buf: The saved encoder.
        :type buf: bytes
        :rtype: ModelIoEncoder
        :raises RuntimeError: "Buffer holds " and what it holds, ", not a model encoder
                              (ModelIoEncoder): " and the call that loads it, for another kind of
                              object; as load_he_model otherwise.
        )doc");
  m.def("load_io_encoder_from_file", &loadIoEncoderFromFile, py::arg("context"), py::arg("file_name"), R"doc(
        Loads a model input/output encoder saved with save_to_file, on a context.

        :param context: The context to load the encoder on (the one it was saved with).
        :type context: HeContext
        :param file_name: The file to read.
        :type file_name: str
        :rtype: ModelIoEncoder
        :raises RuntimeError: "Failed to open file " and the name; as load_io_encoder.
        )doc");
}

} // namespace

void bindAi(py::module_& m)
{
  // 1-4: the profile, the run requirements, the input/output encoder, the plain tensor metadata.
  bindHeProfile(m);
  bindHeRunRequirements(m);
  bindModelIoEncoder(m);
  bindPlainTensorMetadata(m);
  // 5-8: the model bases, created empty, then completed (the hyper-parameters come with PlainModel);
  // the encoder's constructor from a model once HeModel exists.
  createModelBaseClasses(m);
  bindModelIoEncoderFromModel(m);
  bindPlainModel(m);
  bindHeModel(m);
  // 9: LinearRegressionEstimator, with the logistic-regression classes.
  bindLinearRegressionEstimator(m);
  // 10: the logistic-regression enumerations (LRActivation, LRDistribution), then its two models.
  bindLogisticRegression(m);
  // 11: bindNeuralNet (set_neural_net_verbosity_level, NeuralNetConfig, NeuralNet, NeuralNetPlain).
  bindNeuralNet(m);
  // 12-13: bindRtsPsiManager (CTileTensorVector, RtsPsiManager), then AggregatorPsiManager.
  bindRtsPsiManager(m);
  // 14-15: KMeans, KMeansPlain.
  bindKMeans(m);
  // 16-18: CrfPlain, the attribute CRF_NUM_CATEGORIES, Crf.
  bindCompletelyRandomForest(m);
  // 19: bindRecordLinkage.
  bindRecordLinkage(m);
  // 20-23: ArimaPlain, Arima, XGBoostPlain, XGBoost.
  bindArima(m);
  // The decision tree (DTreePlain, DTree), which the boosted trees are made of.
  bindDecisionTree(m);
  // 22-23: XGBoostPlain, XGBoost.
  bindXGBoost(m);
  // 24-26: FieldType, Field, then bindTable (ComparisonType, FieldVector, Table).
  bindTable(m);
  // 27: the loaders: load_statistic_output and load_statistic_output_from_file (with the
  // statistics) first, then those of models and encoders.
  defModelLoaders(m);
  // 28-29: Aml, AmlPlain.
  bindAml(m);
  // 30-32: AnalysisDataPlain, AnalysisMetadata, AnalysisData (whose get_metadata names the metadata).
  // 33-42: StatisticOutput (which compute returns), StatisticApi, Statistic, StatisticsCalculator, then Heatmap,
  // HeatmapOutput, Histogram, HistogramOutput, SimpleStats, SimpleStatsOutput. bindStatistics
  // registers 30-42 and the two statistic-output loaders of step 27, which name their classes.
  bindStatistics(m);
}

} // namespace orvane::bindings
