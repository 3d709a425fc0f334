#pragma once

#include <istream>
#include <memory>
#include <string>

namespace orvane {

class HeContext;
class HeModel;
class ModelIoEncoder;
class Saveable;
class StatisticOutput;

/// Throws the refusal of a loaded part of a saved object of another class than the part's.
/// @throws std::runtime_error SaveableHeader::describeUnexpectedPart(expectedType, the object's class
///         name): "<Buffer|File> holds <the saved kind> where <the expected kind> belongs inside a
///         saved object: ...".
[[noreturn]] void throwUnexpectedLoadedObject(const std::string& expectedType, const Saveable& found);

/// Returns the loaded object as a T, or refuses it (the object is then dropped).
/// @param expectedType The type name that the message names.
/// @throws std::runtime_error as throwUnexpectedLoadedObject.
template <class T>
std::shared_ptr<T> castLoadedObject(const std::shared_ptr<Saveable>& obj, const std::string& expectedType)
{
  std::shared_ptr<T> res = std::dynamic_pointer_cast<T>(obj);
  if (!res)
    throwUnexpectedLoadedObject(expectedType, *obj);
  return res;
}

/// Loads a saved encrypted model of any registered class on the context.
/// @throws std::runtime_error "<Buffer|File> holds <the saved kind>, not a model: <the call that
///         loads it>." (SaveableHeader::describeUnexpectedClass) for an object of another class; the saved-object
///         layer's errors ("Buffer contains unrecognized saved object <name>: ...", "File" from a file, header errors)
///         and the model's load errors.
std::shared_ptr<HeModel> loadHeModel(const HeContext& he, std::istream& in);
/// loadHeModel from a file; its errors name the file (Saveable::readFile).
/// @throws std::runtime_error "Failed to open file <path>"; as loadHeModel, "<path>: " before the
///         message.
std::shared_ptr<HeModel> loadHeModelFromFile(const HeContext& he, const std::string& fileName);

/// Loads a saved model input/output encoder on the context.
/// @throws std::runtime_error "<Buffer|File> holds <the saved kind>, not <the ModelIoEncoder kind>: <the call that
/// loads it>."; as loadHeModel.
std::shared_ptr<ModelIoEncoder> loadIoEncoder(const HeContext& he, std::istream& in);
/// loadIoEncoder from a file; its errors name the file (Saveable::readFile).
std::shared_ptr<ModelIoEncoder> loadIoEncoderFromFile(const HeContext& he, const std::string& fileName);

/// Loads a saved statistics output (heat map, histogram, simple statistics or a collection of
/// them) on the context.
/// @throws std::runtime_error "<Buffer|File> holds <the saved kind>, not <the StatisticOutput kind>: <the call that
/// loads it>."; as loadHeModel.
std::shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he, std::istream& in);
/// loadStatisticOutput from a file; its errors name the file (Saveable::readFile).
std::shared_ptr<StatisticOutput> loadStatisticOutputFromFile(const HeContext& he, const std::string& fileName);

} // namespace orvane
