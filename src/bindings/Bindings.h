#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace orvane {
class CTile;
}
namespace orvane {
class ProtocolMessage;
class Field;
} // namespace orvane
namespace orvane {
class CTileTensor;
}

// The list class CTileVector binds std::vector<CTile> as a Python class of its own, so
// no translation unit may convert it to and from a Python list.
PYBIND11_MAKE_OPAQUE(std::vector<orvane::CTile>)
// Likewise ProtocolMessageVector and std::vector<ProtocolMessage>.
PYBIND11_MAKE_OPAQUE(std::vector<orvane::ProtocolMessage>)
// Likewise FieldVector, std::vector<Field>.
PYBIND11_MAKE_OPAQUE(std::vector<orvane::Field>)
// Likewise CTileTensorVector, std::vector<CTileTensor>.
PYBIND11_MAKE_OPAQUE(std::vector<orvane::CTileTensor>)

// Definition functions of the extension module. Each registers one group of Python
// classes (and module functions) on the module; the module initialisation calls them
// in an order where every Python base, and every type a default value needs, is
// registered first.
namespace orvane::bindings {

namespace py = pybind11;

// ErrorTranslation.cpp: C++ exceptions raised as Python exceptions whose text is always
// readable (bytes that are not UTF-8 escaped); registered before everything else.
void registerErrorTranslation();

// ArgumentErrors.cpp: pybind11's refusal of arguments of the wrong type raised as a TypeError
// that names the function, the argument, the value's type and what to give; installed last,
// over every function of the module.
void installArgumentErrors(py::module_& m);

// bind_printing.cpp
void bindVerbosity(py::module_& m);
void bindPrintable(py::module_& m);

// bind_config.cpp
void bindPrintOptions(py::module_& m);
void bindBootstrapConfig(py::module_& m);
void bindPadding2d(py::module_& m);

// bind_persistence.cpp (the class Storage before Saveable, whose attach methods take it; its
// methods and the concrete storages later)
void bindSaveableBasic(py::module_& m);
void bindStorageClass(py::module_& m);
void bindSaveable(py::module_& m);
void bindStorages(py::module_& m);

// bind_public_functions.cpp
void bindPublicFunctions(py::module_& m);

// bind_he_traits.cpp
void bindDeviceType(py::module_& m);
void bindHeTraits(py::module_& m);

// bind_he_config_requirement.cpp
void bindHeConfigRequirement(py::module_& m);

// bind_he_context.cpp
void bindHeContext(py::module_& m);
void bindContextLoaders(py::module_& m);

// bind_double_tensor.cpp
void bindDoubleTensor(py::module_& m);

// bind_tile.cpp
void bindTile(py::module_& m);
void bindPTile(py::module_& m);

// bind_ctile.cpp
void bindCTile(py::module_& m);

// bind_encoder.cpp
void bindEncoder(py::module_& m);

// bind_multi_party_config.cpp
void bindMultiPartyConfig(py::module_& m);

// bind_tt_dim.cpp
void bindTTDim(py::module_& m);

// bind_tt_shape.cpp
void bindTTShape(py::module_& m);

// bind_tt_remap_ops.cpp (the class right after TTShape, its method after the tile tensors)
void bindTTRemapOpsClass(py::module_& m);
void bindTTRemapOps(py::module_& m);

// bind_tile_tensor.cpp
void bindTileTensorClasses(py::module_& m);
void bindTileTensor(py::module_& m);
void bindPTileTensor(py::module_& m);

// bind_ctile_tensor.cpp
void bindCTileTensor(py::module_& m);

// bind_tt_encoder.cpp
void bindGenericPacking(py::module_& m);
void bindTTEncoder(py::module_& m);

// bind_encrypted_data.cpp (EncryptedBatch, then EncryptedData)
void bindEncryptedData(py::module_& m);

// bind_protocols.cpp (ProtocolType, ProtocolMessage and ProtocolMessageVector, then the protocols)
void bindProtocolMessages(py::module_& m);
void bindProtocols(py::module_& m);

// bind_ctile_vector.cpp
void bindCTileVector(py::module_& m);

// bind_native_function_evaluator.cpp
void bindNativeFunctionEvaluator(py::module_& m);

// bind_function_evaluator.cpp (EvalType, SigmoidType, FunctionEvaluator)
void bindFunctionEvaluator(py::module_& m);

// bind_tt_function_evaluator.cpp (after FunctionEvaluator, whose enumerations it takes)
void bindTTFunctionEvaluator(py::module_& m);

// bind_number_config.cpp (NumberSize, NumberSigned, NumberConfig; after TTFunctionEvaluator)
void bindNumberConfig(py::module_& m);

// bind_aes.cpp (AesKey, then load_encrypted_data and the two AES module functions; after
// DataPacking, before Padding2d)
void bindAes(py::module_& m);

// bind_ai.cpp: the AI classes and the model loaders, in their fixed order; it calls the AI
// definition functions below.
void bindAi(py::module_& m);

// bind_he_profile.cpp
void bindHeProfile(py::module_& m);
void bindPlainTensorMetadata(py::module_& m);

// bind_he_run_requirements.cpp (OptimizationTarget, HeRunRequirements)
void bindHeRunRequirements(py::module_& m);

// bind_model_io_encoder.cpp (DataPacking before bindAi; in bindAi the class ModelIoEncoder, and
// its constructor from a model once HeModel exists)
void bindDataPacking(py::module_& m);
void bindModelIoEncoder(py::module_& m);
void bindModelIoEncoderFromModel(py::module_& m);

// bind_plain_model.cpp (the hyper-parameters first, then the methods of PlainModel)
void bindPlainModel(py::module_& m);

// bind_hyper_params.cpp (FitHyperParams, PlainModelHyperParams)
void bindHyperParams(py::module_& m);

// bind_he_model.cpp
void bindHeModel(py::module_& m);

// bind_logistic_regression.cpp (LRActivation, LRDistribution)
void bindLogisticRegression(py::module_& m);
// bind_logistic_regression.cpp (LinearRegressionEstimator; step 9 of bindAi, LogisticRegression
// and LogisticRegressionPlain in step 10)
void bindLinearRegressionEstimator(py::module_& m);

// bind_neural_net.cpp (set_neural_net_verbosity_level, NeuralNetConfig, NeuralNet, NeuralNetPlain;
// step 11 of bindAi)
void bindNeuralNet(py::module_& m);

// bind_table.cpp (FieldType, Field, ComparisonType, FieldVector, Table; step 24-26 of bindAi)
void bindTable(py::module_& m);

// bind_kmeans.cpp (KMeans, KMeansPlain; step 14-15 of bindAi)
void bindKMeans(py::module_& m);

// bind_crf.cpp (CrfPlain, CRF_NUM_CATEGORIES, Crf; step 16-18 of bindAi)
void bindCompletelyRandomForest(py::module_& m);

// bind_record_linkage.cpp (RecordLinkageConfig, RecordLinkageRuleType, RecordLinkageRule,
// RecordLinkagePackage, RecordLinkageManager; step 19 of bindAi)
void bindRecordLinkage(py::module_& m);

// bind_arima.cpp (ArimaPlain, Arima; steps 20-21 of bindAi)
void bindArima(py::module_& m);

// bind_xgboost.cpp (XGBoostPlain, XGBoost; steps 22-23 of bindAi)
void bindXGBoost(py::module_& m);

// bind_decision_tree.cpp (DTreePlain, DTree; between steps 21 and 22 of bindAi)
void bindDecisionTree(py::module_& m);

// bind_aml.cpp (Aml, AmlPlain; steps 28-29 of bindAi)
void bindAml(py::module_& m);

// bind_statistics.cpp (AnalysisDataPlain, AnalysisMetadata, AnalysisData, the statistics and their
// outputs, load_statistic_output[_from_file]; steps 27 and 30-42 of bindAi)
void bindStatistics(py::module_& m);

// bind_psi.cpp (CTileTensorVector, RtsPsiManager, AggregatorPsiManager; steps 12-13 of bindAi)
void bindRtsPsiManager(py::module_& m);

// bind_contexts.cpp
void bindSealCkksContext(py::module_& m);
void bindTrackingContext(py::module_& m);
void bindMockupContext(py::module_& m);
void bindDebugContext(py::module_& m);

} // namespace orvane::bindings
