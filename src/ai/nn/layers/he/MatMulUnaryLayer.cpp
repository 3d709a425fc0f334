/*
 * Multiplies an encrypted input by a constant weight matrix using one of three methods: an
 * element-wise product with a sum, a diagonalized matrix-vector product or a diagonalized
 * matrix-matrix product. Initialisation picks the method, deduces the plan from it and then
 * encodes the weight; the forward pass relies on the weight's tile shape, chain index and scale
 * matching that plan. The matrix-vector path may split the output columns over two packed dims, so
 * moveColumns and forwardMatVec must change together. Training uses the matrix-matrix method and
 * needs an encrypted weight.
 */
#include "ai/nn/layers/he/MatMulUnaryLayer.h"

#include "ai/profile/ModelMode.h"
#include "ai/tc/BinaryBroadcastingUtils.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/MathUtils.h"
#include "math/algorithms/MatrixEvaluator.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// matMulMultiplyAndSumLayout returns the mapping of a weight of weightOrder dims laid out by
// permToApplyOnOther (packed dim p holds the weight's dim permToApplyOnOther[p]; the dims the
// weight was padded with map to none).
TensorDimensionMapping matMulMultiplyAndSumLayout(const std::vector<int>& permToApplyOnOther, int weightOrder)
{
  std::vector<std::optional<int>> map(permToApplyOnOther.size());
  // For a weight of 2 dims and the permutation {2, 0, 1}, index 2 is a padded dim, so the map is
  // {none, 0, 1}.
  for (std::size_t p = 0; p < permToApplyOnOther.size(); ++p)
    if (permToApplyOnOther[p] >= 0 && permToApplyOnOther[p] < weightOrder)
      map[p] = permToApplyOnOther[p];
  return TensorDimensionMapping(map);
}

} // namespace

MatMulUnaryLayer::MatMulUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : ConstantOperandLayer(he, nnContext, layerIndex, {"Weights"}),
      node(&dynamic_cast<const MatMulUnaryNode&>(getTcNode()))
{
  type = MATMUL_UNARY_NODE;
}

std::shared_ptr<HeLayer> MatMulUnaryLayer::shallowClone() const { return std::make_shared<MatMulUnaryLayer>(*this); }

// ---------------------------------------------------------------- saved form

std::streamoff MatMulUnaryLayer::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  ConstantOperandLayer::save(stream);
  // Written last, since load reads the base body, then the plan, then the method.
  BinIoUtils::writeInt32(stream, matMulMethod);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff MatMulUnaryLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  const std::shared_ptr<HeLayer> copy = shallowClone();
  copy->HeLayer::load(stream);
  BinaryOpInfo loadedInfo;
  loadedInfo.load(stream);
  const int32_t method = BinIoUtils::readInt32(stream);
  // Checked before the cast below, so a corrupt number cannot become an enum value that the
  // switches would send to their default branch.
  if (method < MULTIPLY_AND_SUM || method > DIAGONALIZED_MAT_MAT)
    throw std::runtime_error("Invalid matrix multiplication method " + std::to_string(method));
  // The weight's layout and scale are not saved: they follow from the plan, the method and the
  // node's scales, as initialisation made them (the layouts a transformer's re-arranged weight
  // had are not rebuilt); decryptDecode reads them.
  std::vector<double> loadedScales = {node->getOutputScaleFactor() / node->getInputScaleFactors().at(0)};
  std::vector<TensorDimensionMapping> loadedLayouts;
  if (method == MULTIPLY_AND_SUM)
    loadedLayouts = {matMulMultiplyAndSumLayout(loadedInfo.permToApplyOnOther,
                                                static_cast<int>(node->getPlainWeightShapes().at(0).size()))};
  else if (method == DIAGONALIZED_MAT_MAT)
    loadedLayouts = {TensorDimensionMapping::createFromPerm({1, 0, -1})};
  else if (getMode() != ModelMode::TRANSFORMER_MODE)
    loadedLayouts = {TensorDimensionMapping::createFromPerm({0, 1, -1, -1})};
  // The stream has been read and the layouts derived by now, so a failure in either leaves this
  // layer as it was.
  takeLoadedBase(*copy);
  info = std::move(loadedInfo);
  matMulMethod = static_cast<MatMulMethod>(method);
  weightScales = std::move(loadedScales);
  weightLayouts = std::move(loadedLayouts);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

// ---------------------------------------------------------------- plan

BinaryOpInfo MatMulUnaryLayer::deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts,
                                          MatMulMethod method)
{
  // The names of the assertion texts below.
  using std::vector;
  using DimInt = int;
  const MatMulUnaryNode& spec = dynamic_cast<const MatMulUnaryNode&>(node);
  if (method != MULTIPLY_AND_SUM)
    always_assert(spec.getPlainWeightShapes().at(0).size() == 2);
  // Taken by value because a split layout is replaced below with the merged one that the planner
  // is given.
  TensorDimensionMapping inMapping = inputLayouts.at(0);
  if (inMapping.isGeneralMapping()) {
    // The transformer's split layout: original dim 2 over packed dims 2 and 0, which forward
    // merges into packed dim 0.
    always_assert(inMapping.getOrder() == 3);
    const vector<DimInt> ex = {2, 0};
    always_assert(inMapping.origToPackedDims(2) == ex);
    // Packed dim 1 holds original dim 0 here. After the merge packed dim 0 holds all of original
    // dim 2, and the freed packed dim 2 stands for original dim 1, which had no place: {2, 0, 1}.
    // The other branch swaps original dims 0 and 1.
    if (inMapping.origToPackedDims(0) == vector<DimInt>{1}) {
      always_assert(inMapping.origToPackedDims(1) == vector<DimInt>{});
      inMapping = TensorDimensionMapping::createFromPerm({2, 0, 1});
    } else {
      always_assert(inMapping.origToPackedDims(0) == vector<DimInt>{});
      always_assert(inMapping.origToPackedDims(1) == vector<DimInt>{1});
      inMapping = TensorDimensionMapping::createFromPerm({2, 1, 0});
    }
  }
  BinaryOpInfo res = BinaryBroadcastingUtils::deduceMatMulInfo(
      inMapping, spec.inputShapes.at(0).getDimSizesWithNonDegenerateBatchSize(), spec.getPlainWeightShapes().at(0),
      spec.weightIsLeft, method);
  MathUtils::fillPerm(res.permToApplyOnOther);
  // The plan was made for the merged mapping, but forwardMatVec leaves the product of a split
  // input split, so the output layout is the input's own.
  if (inputLayouts.at(0).isGeneralMapping())
    res.outputLayout = inputLayouts.at(0);
  return res;
}

BinaryOpInfo MatMulUnaryLayer::deducePlan(const TcNode& tcNode) const
{
  return deduceInfo(tcNode, inputLayouts, matMulMethod);
}

int MatMulUnaryLayer::getDimSummedOver() const
{
  validateInit();
  return info.sumDim;
}

// ---------------------------------------------------------------- initialisation

void MatMulUnaryLayer::init(const TcNode& node)
{
  // Set before deducePlan and initWeights, which both branch on it. Outside transformer mode the
  // method keeps the value it already has.
  if (getMode() == ModelMode::TRANSFORMER_MODE)
    matMulMethod = getNeuralNetContext().getConfig().getFitMode() ? DIAGONALIZED_MAT_MAT : DIAGONALIZED_MAT_VEC;
  initCommonInfo(node, true);
  // Training adds the weight's gradient under encryption: a plain weight is refused before
  // anything is encoded, not at the first backward pass.
  if (getNeuralNetContext().getConfig().getFitMode() && !node.isEncryptedParameters())
    throw std::runtime_error(plainWeightTrainingMessage());
  // The plan must be stored before the weights are loaded, because initWeights takes the
  // permutation and the duplicated dims from it.
  info = deducePlan(node);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

std::string MatMulUnaryLayer::plainWeightTrainingMessage() const
{
  return getTypeAndNameAsString() + ": training needs encrypted weights, this layer's weight is plain";
}

void MatMulUnaryLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const MatMulUnaryNode& spec = dynamic_cast<const MatMulUnaryNode&>(node);
  // The product of input and weight must land on the output scale, so the weight carries the
  // quotient: an input scale of 4 and an output scale of 2 give 0.5. Both gradients divide this
  // factor out again.
  const double scale = spec.getOutputScaleFactor() / spec.getInputScaleFactors().at(0);
  const std::vector<int>& shape = spec.getPlainWeightShapes().at(0);
  DoubleTensor w;
  if (he.getTraits().getIsDebugEmpty()) {
    // The profile search never reads the (possibly cleared) weight values.
    w = DoubleTensor(shape);
  } else {
    w = spec.getPlainWeights().at(0);
    w.assertShapeEquals(shape);
    w.multiplyScalar(scale);
  }
  weightScales.push_back(scale);
  initWeights(std::move(w));
}

void MatMulUnaryLayer::moveColumns(DoubleTensor& w, TTShape& weightsShape)
{
  const TTDim lastInputDim = expectedInputsShapes.at(0).getDim(2);
  const int numWeightColumns = w.getDimSize(1);
  const int rows = w.getDimSize(0);
  const int t1 = weightsShape.getDim(1).getTileSize();
  const bool general = inputLayouts.at(0).isGeneralMapping();
  // Splitting pays only when the columns exceed one tile, and it needs sizes that divide evenly.
  // An input that is not split must also have its last dim unused, with original size 1 and no
  // duplicates, so that the columns can go there.
  const bool applies = numWeightColumns % t1 == 0 && numWeightColumns > t1 &&
                       numWeightColumns % lastInputDim.getTileSize() == 0 && MathUtils::isPowerOf2(numWeightColumns) &&
                       (general || (lastInputDim.getOriginalSize() == 1 && lastInputDim.getTileSize() >= 2 &&
                                    lastInputDim.getNumDuplicated() == 1));
  if (!applies) {
    // A split input needs a split weight: its output layout was declared split and forwardMatVec
    // does not merge the product, so giving up here is allowed only for other layouts.
    always_assert(!inputLayouts.at(0).isGeneralMapping());
    return;
  }
  int columnsMoved = lastInputDim.getTileSize();
  // Moving a full tile of columns could leave less than one tile on dim 1, so fewer are moved.
  // With 1024 columns, t1 = 128 and a last tile of 16, 1024 / 16 = 64 is below 128, so
  // columnsMoved becomes 1024 / 128 = 8.
  if (numWeightColumns / columnsMoved < t1) {
    columnsMoved = numWeightColumns / t1;
    always_assert(columnsMoved > 1);
    always_assert(columnsMoved <= lastInputDim.getTileSize());
    always_assert((numWeightColumns / columnsMoved) % weightsShape.getDim(1).getTileSize() == 0);
  }
  // Column c = a * (numWeightColumns / columnsMoved) + b goes to [b, 0, a]: the output's dims 0
  // and 2 then hold c split as the merge of forward (or the split layout) reads it.
  w.reshapeLastOrder({rows, columnsMoved, numWeightColumns / columnsMoved, 1});
  // In the same example w goes from [rows, 8, 128, 1] to [rows, 128, 1, 8], and column 300 = 2 *
  // 128 + 44 lands at [44, 0, 2].
  w.reorderDims({0, 2, 3, 1});
  // The re-arranged weight no longer fits the plain {0, 1, -1, -1} mapping, so none is kept.
  weightLayouts.clear();
  // Replaces the fully duplicated dim set up by initWeights, as the weight now has different
  // values along it.
  weightsShape.getDim(3) = TTDim(-1, lastInputDim.getTileSize());
  // The vector must repeat along dim 2 to meet each group of columns. A split input still holds
  // data there, so forwardMatVec duplicates it after the merge instead.
  info.dimsToDupInStable = general ? std::vector<int>{} : std::vector<int>{2};
}

int MatMulUnaryLayer::weightChainIndex() const
{
  const int inputCi = inputChainIndexes.at(0);
  // Follows the bootstrap rule of forwardMatVec, so the threshold 4 must be the same in both. An
  // input at index 7 gives a weight at 6; one at 3 is bootstrapped first, so the weight goes one
  // below the index after bootstrapping.
  if (matMulMethod == DIAGONALIZED_MAT_VEC && he.getAutomaticBootstrapping() && inputLayouts.at(0).isGeneralMapping())
    return inputCi > 4 ? inputCi - 1 : he.getChainIndexAfterBootstrapping() - 1;
  // Clearing the input before the product lowers it by one index, and the weight is placed to
  // match.
  return getAdjustedWeightCi(inputCi - (requiresClear() ? 1 : 0), true);
}

void MatMulUnaryLayer::initWeights(DoubleTensor w)
{
  TimerSection timer("MatMulUnaryLayer::initWeights");
  markInitWeights();
  // Done before the shapes are built, so that the dims of w line up with the packed dims in every
  // branch below.
  BinaryBroadcastingUtils::applyPermOnOther(w, info.permToApplyOnOther);
  const bool transformer = getMode() == ModelMode::TRANSFORMER_MODE;
  const TTShape inputTiles = expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved();
  TTShape weightsShape;
  switch (matMulMethod) {
  case DIAGONALIZED_MAT_MAT:
    // The weight is held transposed, as the input's matrices are.
    weightLayouts = {TensorDimensionMapping::createFromPerm({1, 0, -1})};
    weightsShape = inputTiles.getWithDuplicatedDims(info.dimsToDupInOther);
    break;
  case DIAGONALIZED_MAT_VEC: {
    weightLayouts = {TensorDimensionMapping::createFromPerm({0, 1, -1, -1})};
    weightsShape = inputTiles;
    // Only dim 0 of the vector takes part in the product. Along the others the weight is one
    // repeated value, so the same matrix applies to each entry there.
    for (int d = 1; d < weightsShape.getNumDims(); ++d)
      weightsShape.getDim(d).setOriginalSize(1, false).setFullyDuplicated();
    // Shifts the vector's dims up by one: its dim 0 becomes the weight's dim 1 and its dim 2
    // becomes dim 3, the indexes that moveColumns uses. The new dim 0 holds the rows that are
    // summed away.
    weightsShape.insertDimAt(TTDim(-1, 1), 0);
    const TransformerComplexPackedMode complexMode = orvaneInternalFlags().transformerComplexPackedMode;
    if (transformer && complexMode != TRANSFORMER_COMPLEX_PACKED_NONE) {
      // The packed dim is 0 for the common dim and 1 for the output columns; forwardMatVec packs
      // the vector in the first case and unpacks the product in the second.
      weightsShape.getDim(complexMode == TRANSFORMER_COMPLEX_PACKED_COMMON_DIM ? 0 : 1).setIsComplexPacked(true);
      // Unpacking doubles the values (the conjugate is added, or twice the real part is taken).
      w.multiplyScalar(0.5);
    }
    weightsShape.setDiagonalized(true);
    if (transformer)
      moveColumns(w, weightsShape);
    break;
  }
  default:
    weightLayouts = {matMulMultiplyAndSumLayout(info.permToApplyOnOther,
                                                static_cast<int>(node->getPlainWeightShapes().at(0).size()))};
    weightsShape = inputTiles.getWithDuplicatedDims(info.dimsToDupInOther);
    break;
  }
  weights.at(0) = buildWeight(weightsShape, w, weightChainIndex(), 0);
}

// ---------------------------------------------------------------- forward

void MatMulUnaryLayer::forwardMatVec(CTileTensor& output) const
{
  const bool verbose = isVerbose();
  const bool transformer = getMode() == ModelMode::TRANSFORMER_MODE;
  const TransformerComplexPackedMode complexMode = orvaneInternalFlags().transformerComplexPackedMode;
  const bool general = inputLayouts.at(0).isGeneralMapping();
  if (general) {
    if (verbose)
      std::cout << "       Preprocessing: merging dimensions of input" << std::endl;
    // Bootstrapping comes before the merge, and weightChainIndex has already placed the weight for
    // this outcome.
    if (he.getAutomaticBootstrapping() && output.getChainIndex() <= 4)
      output.bootstrap();
    TTRemapOps::specialMergeDimensions(output, 2, 0);
    // Unknown values left in unused slots must be gone before the duplication, or they could be
    // carried into the copies.
    output.clearUnknowns();
    output.duplicateOverDim(2);
    if (verbose)
      output.printInfo("         after merge", std::cout);
  }
  // The weight's common dim is complex packed whatever the input layout: the vector must be too.
  if (transformer && complexMode == TRANSFORMER_COMPLEX_PACKED_COMMON_DIM) {
    TTRemapOps::compressDimensionByComplexPacking(output, 0, true);
    if (verbose)
      output.printInfo("         after complex pack", std::cout);
  }
  if (verbose)
    std::cout << "   Matrix multiplication with weights using DIAGONALIZED_MAT_VEC" << std::endl;
  output = output.getMatrixMultiplication(*weight(), 0);
  // The product has summed over dim 0, so dropping it restores the dim count of the vector,
  // undoing the extra dim inserted in the weight.
  output.removeDim(0);
  if (transformer && complexMode == TRANSFORMER_COMPLEX_PACKED_OTHER_DIM) {
    always_assert(output.getShape().getComplexPackedDim() == 0);
    if (verbose) {
      std::cout << "       Postprocessing: unpacking complex packed dimension" << std::endl;
      output.printInfo("         before unpacking", std::cout);
    }
    TTRemapOps::uncompressComplexPackedDimension(output, 0, false);
    if (verbose)
      output.printInfo("         after unpacking", std::cout);
  }
  // A size of at least 2 on the weight's dim 3 shows that moveColumns split the columns. The merge
  // then puts them back on dim 0, as the plan's output layout expects; a split input keeps its
  // split output.
  if (transformer && weight()->getShape().getDim(3).getOriginalSize() >= 2 && !general) {
    if (verbose) {
      std::cout << "       Postprocessing: merging dimensions of output" << std::endl;
      output.printInfo("         Before merge", std::cout);
    }
    TTRemapOps::specialMergeDimensions(output, 2, 0);
  }
}

void MatMulUnaryLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("MatMulUnaryLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // The work is done on a copy, so the input is unchanged and output is assigned only once every
  // step has succeeded.
  CTileTensor res = *inputs.at(0);
  {
    TimerSection preprocessing("preprocessing");
    clearAndDuplicateInPlace(res);
    TensorCircuitUtils::bootstrapIfNeededInPlace(res, 1, false);
  }
  // Paired with sleepWeights below; the weight is used only between the two calls.
  wakeupWeights(weight());
  switch (matMulMethod) {
  case DIAGONALIZED_MAT_VEC: forwardMatVec(res); break;
  case DIAGONALIZED_MAT_MAT:
    if (isVerbose())
      std::cout << "   Matrix multiplication with weights using DIAGONALIZED_MAT_MAT" << std::endl;
    res = TensorCircuitUtils::matrixMultiplication(res, inputLayouts.at(0), *weight(), inputLayouts.at(0));
    break;
  default:
    if (isVerbose())
      std::cout << "   Matrix multiplication with weights using MULTIPLY_AND_SUM" << std::endl;
    weight()->multiplyAndSumTo(res, info.sumDim);
    break;
  }
  sleepWeights(weight());
  output = std::move(res);
}

// ---------------------------------------------------------------- training

void MatMulUnaryLayer::validateTrainable() const
{
  validateInitWeights();
  if (!weight()->isEncrypted())
    throw std::runtime_error(plainWeightTrainingMessage());
}

void MatMulUnaryLayer::backward(const CTileTensor& outGradient, const CTensors& inputs,
                                std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSection timer("MatMulUnaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(matMulMethod == DIAGONALIZED_MAT_MAT);
  always_assert(inputs.size() == 1);
  // Both gradients need the weight encrypted: refused before the weight gradient changes.
  validateTrainable();
  const CTileTensor& x = *inputs[0];
  const TcNode& spec = getTcNode();
  const double outScale = spec.getOutputScaleFactor();
  const double inScale = spec.getInputScaleFactors().at(0);

  // With x and the weight w stored transposed, the forward product is w * x. The stored gradients
  // are therefore g * x^T for the weight and w^T * g for the input, where g is outGradient.
  MatrixEvaluator evaluator(he, x.getShape().getTileSizes(), true);
  CTileTensor xt(he);
  evaluator.transpose(x, xt);
  CTileTensor gw(he);
  // If the gradient is one column repeated, g * x^T reduces to that column times the sums of xt
  // over dim 0. A gradient entry of 3 against xt entries 1, 2 and 4 gives 3 * 7 = 21, the same as
  // 3 + 6 + 12.
  if (outGradient.getShape().getDim(1) != xt.getShape().getDim(0)) {
    always_assert(outGradient.getShape().getDim(1).isFullyDuplicated());
    xt.sumOverDim(0);
    gw = xt.getMultiply(outGradient);
  } else {
    evaluator.mult(outGradient, xt, gw);
  }
  TensorCircuitUtils::reduceSumToShape(gw, gradients.at(0)->getShape(), {});
  // Brings the gradient to the weight's scale. It arrives at outScale * inScale, so with 2 and 4
  // and a weight scale of 0.5 the factor is 0.5 / 8 = 1/16.
  gw.multiplyScalar(weightScales.at(0) / (outScale * inScale));
  if (isExtraVerbose()) {
    std::cout << "   Gradient update" << std::endl;
    std::cout << TensorCircuitUtils::extractLogicalTensor(gw, weightLayouts.at(0), weightScales.at(0)) << std::endl;
  }

  CTileTensor wt(he);
  // The cast needs a ciphertext weight, which validateTrainable has already established.
  evaluator.transpose(dynamic_cast<const CTileTensor&>(*weight()), wt);
  auto gx = std::make_shared<CTileTensor>(he);
  evaluator.mult(wt, outGradient, *gx);
  TensorCircuitUtils::reduceSumToShape(*gx, x.getShape(), {});
  // Same rule for the input: the product is at outScale times the weight scale, so with 2, 0.5 and
  // an input scale of 4 the factor is 4 / 1 = 4.
  gx->multiplyScalar(inScale / (outScale * weightScales.at(0)));
  // Both gradients are computed before either is stored.
  updateGradient(0, gw);
  inputGradients.push_back(std::move(gx));
}

} // namespace orvane
