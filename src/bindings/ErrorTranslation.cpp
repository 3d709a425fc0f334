// The module's translation of C++ exceptions into Python exceptions.
//
// The categories are pybind11's own (std::invalid_argument and its kin to ValueError,
// std::out_of_range to IndexError, std::overflow_error to OverflowError, std::bad_alloc to
// MemoryError, every other std::exception to RuntimeError), with a nested cause raised as the
// Python exception's __cause__. What differs is the text: a message may quote bytes of the
// input (a class name, a file name, a CSV field) that are not UTF-8, and pybind11's
// translation then raises the exception with no text at all. Here the text is decoded with
// undecodable bytes escaped ("\xff"), so it always reaches Python readable and whole. The text
// is otherwise the library's own, unchanged: the library writes the operations it names as
// Python calls them ("CTileTensor.multiply_over_dim"), and the user's own text in it (a file,
// column or context name) reaches Python byte for byte; only the exact names of internal
// operations that lead a clause are dropped (withoutInternalOperations).
#include "bindings/Bindings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::bindings {

namespace {

// The operations of the library's internal classes, which no Python class binds, as they lead a
// refusal with their separator ("TensorDimensionMapping::load - unexpected end of stream"). A Python
// user reads the words after them ("Unexpected end of stream"). Exact phrases of the library's own
// texts, taken only at the start of the text or of one of its clauses: the user's own text in a
// message (a file, column or context name) is never read as a pattern and reaches Python as given.
constexpr std::array<std::string_view, 159> internalOperations = {
    "AbstractDecryptProtocol::executeRoundOne - ",
    "AbstractDecryptProtocol::getOutputDoubleTensor - ",
    "AbstractDecryptProtocol::getOutputVectorDouble - ",
    "AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr - ",
    "AbstractDecryptProtocol::setInput - ",
    "AbstractDecryptProtocol::validateInit - ",
    "AbstractDecryptProtocol::validateNotInit - ",
    "AbstractInitProtocol::AbstractInitProtocol - ",
    "AbstractInitProtocol::executeNextRound - ",
    "AbstractProtocol::addRole - ",
    "AbstractProtocol::executeNextRound - ",
    "AbstractProtocol::receiveMessageFromMyself - ",
    "AbstractProtocol::removeRole - ",
    "AbstractProtocol::sendMessageToMyself - ",
    "AbstractProtocol::validateMessageMetadata - ",
    "AbstractProtocol::validateMessagesFromAllKeyOwners - ",
    "AbstractProtocol::validateNumMessages - ",
    "AbstractProtocol::validateRun - ",
    "AbstractProtocol::validateSender - ",
    "ActivationLayer::load - ",
    "AesBitwiseHTable::gfMultInplace: ",
    "AesBitwiseHTable::xnorInplace: ",
    "AesBitwiseHTable::xorInplace: ",
    "AesConverter::authenticateAesBlocks - ",
    "AesConverter::authenticateAesBlocks: ",
    "AesConverter::decryptAesGcm - ",
    "AesConverter::doDecryptAesBatchCtr: ",
    "AesElement::getBitByByte: ",
    "AesElement::getBitByRowCol: ",
    "AesElement::getBitFlattened: ",
    "AesElement::getByte: ",
    "AesElement::load - ",
    "AesElement::reduceNoise: ",
    "AesHTable::heEncrypt - ",
    "AesHTable::load - ",
    "AesState::addRoundKey: ",
    "AesTtPacker::getBlocksForEncryption - ",
    "AesTtPacker::getNumRequiredBatches - ",
    "AesTtPacker::pack - ",
    "BarrierNode::execute - ",
    "BatchUtils::extractBatches - ",
    "BatchUtils::getBatchSizeAndVerifyAllSame - ",
    "BinIoUtils::readInt32Checked() failed: ",
    "BinIoUtils::readSizeTChecked() failed: ",
    "BootstrapRealNode::executeOp - ",
    "ByteWriter::bytes - ",
    "CIBasedReducer::flush: ",
    "CacheHub::bringIdToCache - ",
    "CacheHub::cacheNode - ",
    "CacheHub::registerCache - ",
    "CacheHub::removeCache - ",
    "CacheHub::verifyAllCachesReady - ",
    "CacheInfo::toString - ",
    "CheckValueHasher::finalize - ",
    "CheckValueHasher::update - ",
    "Circuit::getCTileTensorByLabel - ",
    "Circuit::loadImpl - ",
    "Circuit::saveImpl - ",
    "Circuit::saveUnlabeledInputs - ",
    "CircuitBootstrapEvaluator::bootstrap - ",
    "CircuitBootstrapEvaluator::bootstrapReal - ",
    "ColMetadata::add() failed: ",
    "ColMetadata::load - ",
    "ColumnSpread::add() failed: ",
    "ColumnSpread::getConstancyCheck() failed: ",
    "ColumnSpread::load - ",
    "CrfLeaf::setCounters - ",
    "CrfTree::commitFit - ",
    "CrfTree::computeFit - ",
    "CrfTree::initRandomWeights - ",
    "CrfTree::sumCols - ",
    "CtxtCacheDisk::getById - ",
    "CtxtCacheDisk::loadImpl - ",
    "CtxtCacheDisk::setByIdShare - ",
    "DTreeDefaultEvaluator::computeLeafOutput - ",
    "DTreeDefaultEvaluator::sequenceOfMuls - ",
    "DTreeNode::setLeftChild - ",
    "DTreeNode::setRightChild - ",
    "DevicePreservingRecordedScheduler::computeSchedule - ",
    "EncodeNode::execute - ",
    "EncodeNode::executeOp - ",
    "Encryptor::deserializePoint - ",
    "Encryptor::serializePoint - ",
    "ExtractMTileNode::executeOp - ",
    "FieldsConfig::load - ",
    "Graph::load: ",
    "HashToCurve::expandMessageXmd - ",
    "HeLayer::load - ",
    "HeTensorMetadata::load - ",
    "HeatmapOuput::loadImpl failed: ",
    "HeftScheduler::computeSchedule - ",
    "HeftScheduler::getNodeEstimatedDuration - ",
    "HistogramBins::load - ",
    "InputCtxtNode::execute - ",
    "InputPtxtNode::executeOp - ",
    "LeveledCTileReducer::flush: ",
    "LeveledCTileReducer::getCTileAt: ",
    "LeveledRawValues::loadImpl - ",
    "MatrixEvaluator::mult - ",
    "MatrixEvaluator::rotateDiagonal - ",
    "MinHash::genMinHashes - ",
    "MinMaxEvaluator::approxArgmax - ",
    "MinMaxEvaluator::maxOnListOfTiles - ",
    "MinMaxEvaluator::min - ",
    "MockupBootstrapEvaluator::bootstrap - ",
    "MockupBootstrapEvaluator::bootstrapReal - ",
    "MockupDecryptProtocol::executeRound - ",
    "MockupInitProtocol::executeRound - ",
    "MockupMultiPartyUtils::createAbstractInitProtocol - ",
    "ModelMode::load - ",
    "NeuralNetIoEncoderImpl::imageToCol - ",
    "Node::addInputNode - ",
    "Node::bringExclusiveInputCopy - ",
    "Node::bringInputFromOutputsVector - ",
    "Node::bringInputShareOrCopy - ",
    "Node::executeOp - ",
    "Node::getOutput - ",
    "Node::getOutputs - ",
    "Node::replaceInputs - ",
    "NumbersExtractor::bootstrap: ",
    "NumbersExtractor::extractWeightedBits: ",
    "PatersonStockmeyerHe::evalLinearPoly: ",
    "PatersonStockmeyerHe::sp1: ",
    "PermutationUtils::composePermutations - ",
    "PolyApproxNode::load - ",
    "PolyApproxPlainLayer::forward() failed: ",
    "Preprocessor::breakToShingles - ",
    "Preprocessor::breakToShinglesByRule - ",
    "Preprocessor::cleanElements - ",
    "ReduceLayer::applyInverseReduceOp - ",
    "RunStats::getOperationTime - ",
    "Runner::fillUnlabeledData - ",
    "Runner::init - ",
    "Runner::run - ",
    "SQLUtils::bitwiseCompareOptimized: ",
    "Schedule::loadImpl - ",
    "SealCkksPlaintext::rotate: ",
    "SerializedPoint::load - ",
    "SortNetworkStage::computeLargestEntry - ",
    "SortNetworkStage::computeMasks - ",
    "StatisticOutputs::addOutput - ",
    "StatisticOutputs::load - ",
    "TTConvConfig::load - ",
    "TTConvFilters::load - ",
    "TTIterator::setExternalIndex - ",
    "TTTileMapping::fillTile - ",
    "TensorCircuitUtils::matrixMultiplication - ",
    "TensorDimensionMapping::defaultSplitSizes - ",
    "TensorDimensionMapping::load - ",
    "TensorDimensionMapping::removeDimsFromOrig - ",
    "TensorImpl::at - ",
    "TensorIterator::clamp - ",
    "TensorIterator::set - ",
    "TensorIterator::setPos - ",
    "TensorPacking::getPackedToOrigCordsMapping - ",
    "TensorRepository::add - ",
    "TileArray::reset - ",
    "TileArray::reshape - ",
    "XGBoostIoEncoderImpl::saveImpl - ",
};

// opensClause tells whether position i of text starts the text or a clause (after a line break,
// ". ", ": " or "; ").
bool opensClause(std::string_view text, std::size_t i)
{
  if (i == 0 || text[i - 1] == '\n')
    return true;
  return i >= 2 && text[i - 1] == ' ' && (text[i - 2] == '.' || text[i - 2] == ':' || text[i - 2] == ';');
}

// withoutInternalOperations returns text less the internal operation names that lead it or one of
// its clauses, from the fixed list above; all other text, the user's own included, stays as given.
std::string withoutInternalOperations(std::string_view text)
{
  std::string res;
  res.reserve(text.size());
  bool capitalise = false;
  for (std::size_t i = 0; i < text.size();) {
    if (opensClause(text, i)) {
      const auto* found = std::find_if(internalOperations.begin(), internalOperations.end(),
                                       [&](std::string_view op) { return text.substr(i).starts_with(op); });
      if (found != internalOperations.end()) {
        capitalise = i == 0 || text[i - 1] == '\n' || text[i - 2] == '.';
        i += found->size();
        continue;
      }
    }
    char c = text[i++];
    if (capitalise) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      capitalise = false;
    }
    res += c;
  }
  return res;
}

// pythonErrorType returns the Python exception type of a C++ exception.
PyObject* pythonErrorType(const std::exception& e)
{
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
    return PyExc_MemoryError;
  if (dynamic_cast<const std::out_of_range*>(&e) != nullptr)
    return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&e) != nullptr)
    return PyExc_OverflowError;
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
      dynamic_cast<const std::domain_error*>(&e) != nullptr || dynamic_cast<const std::length_error*>(&e) != nullptr ||
      dynamic_cast<const std::range_error*>(&e) != nullptr)
    return PyExc_ValueError;
  return PyExc_RuntimeError;
}

// raiseReadable sets the Python error type(text), text decoded as UTF-8 with undecodable bytes
// escaped; an error already set (the translated cause) becomes its __cause__.
void raiseReadable(PyObject* type, const char* text)
{
  PyObject* causeType = nullptr;
  PyObject* cause = nullptr;
  PyObject* causeTrace = nullptr;
  const bool hasCause = PyErr_Occurred() != nullptr;
  if (hasCause) {
    PyErr_Fetch(&causeType, &cause, &causeTrace);
    PyErr_NormalizeException(&causeType, &cause, &causeTrace);
    if (causeTrace != nullptr) {
      PyException_SetTraceback(cause, causeTrace);
      Py_DECREF(causeTrace);
    }
    Py_DECREF(causeType);
  }
  PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace");
  if (message == nullptr) {
    // Only running out of memory gets here: that error stands.
    Py_XDECREF(cause);
    return;
  }
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  if (!hasCause)
    return;
  PyObject* errorType = nullptr;
  PyObject* error = nullptr;
  PyObject* errorTrace = nullptr;
  PyErr_Fetch(&errorType, &error, &errorTrace);
  PyErr_NormalizeException(&errorType, &error, &errorTrace);
  Py_INCREF(cause);
  PyException_SetCause(error, cause);   // steals one reference
  PyException_SetContext(error, cause); // steals the other
  PyErr_Restore(errorType, error, errorTrace);
}

// userText returns the text of e as a Python user reads it.
std::string userText(const std::exception& e)
{
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr && std::strcmp(e.what(), "std::bad_alloc") == 0)
    return "out of memory: an allocation failed";
  return withoutInternalOperations(e.what());
}

void translateException(const std::exception_ptr& p);

// translateNested translates the cause nested in e, if any, so that it is the error set.
void translateNested(const std::exception& e, const std::exception_ptr& p)
{
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  if (nested == nullptr)
    return;
  const std::exception_ptr cause = nested->nested_ptr();
  if (cause != nullptr && cause != p)
    translateException(cause);
}

// translateException sets the Python error of the exception p. Exceptions that pybind11
// raises for Python (error_already_set, builtin_exception) and those that are no
// std::exception keep pybind11's own translation.
void translateException(const std::exception_ptr& p)
{
  try {
    std::rethrow_exception(p);
  } catch (const py::error_already_set&) {
    py::detail::translate_exception(p);
  } catch (const py::builtin_exception&) {
    py::detail::translate_exception(p);
  } catch (const std::exception& e) {
    translateNested(e, p);
    raiseReadable(pythonErrorType(e), userText(e).c_str());
  } catch (...) {
    py::detail::translate_exception(p);
  }
}

} // namespace

void registerErrorTranslation()
{
  py::register_local_exception_translator([](std::exception_ptr p) {
    if (p)
      translateException(p);
  });
}

} // namespace orvane::bindings
