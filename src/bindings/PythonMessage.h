#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::bindings {

/// pythonMessage returns the text of a C++ exception as a Python user reads it: no C++ name.
///
/// - "Class::member" (with any "()") of a class the module binds reads as Python spells it,
///   "CTileTensor::multiplyOverDim" as "CTileTensor.multiply_over_dim"; boundClasses maps the C++
///   name of each bound class to its Python name. A member that does the work of a public one
///   names that one: "NeuralNetPlain::fitImpl" and "PlainModel::doPredict" read
///   "NeuralNetPlain.fit" and "PlainModel.predict".
/// - A constant keeps its scope with dots: "onnx::TensorProto::FLOAT" reads "onnx.TensorProto.FLOAT".
/// - An operation Python does not know that leads the text or a clause with its separator
///   (" - ", ": ", " failed: ") is dropped, and the words after it say what went wrong:
///   "TensorDimensionMapping::load - unexpected end of stream" reads "Unexpected end of stream".
///   Any other scoped name of a class the module does not bind stands as written: it may be the
///   user's own (a file name, a context name).
/// The user's own text (a file name, a CSV field, a context or statistic name) stays as it is,
/// byte for byte: text between quotes that open after a space and close before one on the same
/// line; the name in a message that echoes it unquoted ("No registered HE context under the name
/// <name>: ...", "Failed to open file <path>: ...", "<path>: Illegal CSV file ..."); and each
/// other place where such a text comes again in the message.
std::string pythonMessage(std::string_view text, const std::unordered_map<std::string, std::string>& boundClasses);

} // namespace orvane::bindings
