/*
 * Checks the arity of ONNX nodes and reads their attributes for the operator handlers. Lookups go
 * through getNodeAttributeByNameIfExists, and the other getters and validators add a policy for a
 * missing attribute: throw, use a default or accept it. Integers narrowed to int are clamped
 * instead of wrapped, so a later range check sees an extreme value and not an unrelated small one.
 * Nothing here changes the reader's state; failures are reported as std::runtime_error, with the
 * node or operator type in the message.
 */
#include "ai/nn/readers/onnx/OnnxGraphReader.h"

#include "ai/nn/readers/onnx/onnx.pb.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace orvane {

namespace {

// attributesSaturate clamps a 64-bit attribute integer to the int range.
int attributesSaturate(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

} // namespace

// The count is that of the list entries. ONNX marks an omitted optional input that precedes a
// given one by an empty name, and such an entry counts as well.
void OnnxGraphReader::assertNumInputs(const NodeProto& node, int n) const
{
  if (node.input_size() != n)
    throw std::runtime_error("Expecting " + node.op_type() + " operator to have " + std::to_string(n) + " input(s), " +
                             std::to_string(node.input_size()) + " found");
}

// Both limits are inclusive, and a max of -1 means no upper limit. With limits 1 and 2, a node of
// three inputs fails with "at most 2".
void OnnxGraphReader::assertNumInputs(const NodeProto& node, int min, int max) const
{
  if (node.input_size() < min)
    throw std::runtime_error("Expecting " + node.op_type() + " operator to have at least " + std::to_string(min) +
                             " input(s), " + std::to_string(node.input_size()) + " found");
  if (max != -1 && node.input_size() > max)
    throw std::runtime_error("Expecting " + node.op_type() + " operator to have at most " + std::to_string(max) +
                             " input(s), " + std::to_string(node.input_size()) + " found");
}

void OnnxGraphReader::assertNumOutputs(const NodeProto& node, int n) const
{
  if (node.output_size() != n)
    throw std::runtime_error("Expecting " + node.op_type() + " operator to have " + std::to_string(n) + " output(s), " +
                             std::to_string(node.output_size()) + " found");
}

// Only names are checked here, not types or values. Refusing unknown names keeps a model from
// being read with one of its settings silently ignored, so a handler that starts to support
// another attribute must add it to its allowed list.
void OnnxGraphReader::validateNodeAttributes(const NodeProto& node, const std::vector<std::string>& allowed) const
{
  for (const orvane_onnx::AttributeProto& attr : node.attribute())
    if (std::find(allowed.begin(), allowed.end(), attr.name()) == allowed.end())
      throw std::runtime_error("Node " + node.name() + " includes an unknown attribute: \"" + attr.name() + " \"");
}

void OnnxGraphReader::validateNodeAttributeIfExists(const NodeProto& node, const std::string& name,
                                                    const std::string& value) const
{
  const orvane_onnx::AttributeProto* attr = getNodeAttributeByNameIfExists(node, name);
  if (attr != nullptr && attr->s() != value)
    throw std::runtime_error("Node " + node.name() + " includes an attribute \"" + name +
                             "\" for which the only value currently supported is \"" + value +
                             "\", value given: " + attr->s());
}

// An absent attribute passes, so the value asked for should agree with what the handler assumes
// when nothing is given. The comparison uses the full 64-bit integer: 4294967297 is not mistaken
// for 1, as it would be after a narrowing cast.
void OnnxGraphReader::validateNodeAttributeIfExists(const NodeProto& node, const std::string& name, int64_t value) const
{
  const orvane_onnx::AttributeProto* attr = getNodeAttributeByNameIfExists(node, name);
  if (attr != nullptr && attr->i() != value)
    throw std::runtime_error("Node " + node.name() + " includes an attribute \"" + name +
                             "\" for which the only value currently supported is " + std::to_string(value) +
                             ", value given: " + std::to_string(attr->i()));
}

void OnnxGraphReader::validateNodeAttributeIfExists(const NodeProto& node, const std::string& name,
                                                    const std::vector<int>& value) const
{
  const orvane_onnx::AttributeProto* attr = getNodeAttributeByNameIfExists(node, name);
  if (attr == nullptr)
    return;
  const std::vector<int> given = attributeIntsToVector(*attr);
  // Length and order count as well as the values: {1, 1} does not match {1, 1, 1}. The values
  // given were clamped to int, and the message shows them in that form.
  if (given != value)
    throw std::runtime_error("Node " + node.name() + " includes an attribute \"" + name +
                             "\" for which the only value currently supported is " + vectorToString(value) +
                             ", value given: " + vectorToString(given, false, true));
}

const orvane_onnx::AttributeProto& OnnxGraphReader::getNodeAttributeByName(const NodeProto& node,
                                                                           const std::string& name) const
{
  const orvane_onnx::AttributeProto* attr = getNodeAttributeByNameIfExists(node, name);
  if (attr == nullptr)
    throw std::runtime_error("Node " + node.name() + " is missing an attribute " + name);
  return *attr;
}

// Returns the first attribute of that name, or nullptr when there is none. The pointer refers into
// the node's own message, so it is valid only while the node lives and its attributes are not
// modified.
const orvane_onnx::AttributeProto* OnnxGraphReader::getNodeAttributeByNameIfExists(const NodeProto& node,
                                                                                   const std::string& name) const
{
  for (const orvane_onnx::AttributeProto& attr : node.attribute())
    if (attr.name() == name)
      return &attr;
  return nullptr;
}

// Keeps the order of the list and clamps each entry. For example, 9223372036854775807, which ONNX
// exporters commonly write for "up to the end", becomes 2147483647, where a plain cast would
// typically give -1.
std::vector<int> OnnxGraphReader::attributeIntsToVector(const orvane_onnx::AttributeProto& attribute)
{
  std::vector<int> res;
  res.reserve(attribute.ints_size());
  for (int64_t v : attribute.ints())
    res.push_back(attributesSaturate(v));
  return res;
}

// Clamping matters for the range checks that follow: 4294967299 becomes 2147483647, whereas its
// low 32 bits alone would read as a harmless-looking 3.
int OnnxGraphReader::attributeInt(const orvane_onnx::AttributeProto& attribute)
{
  return attributesSaturate(attribute.i());
}

double OnnxGraphReader::attributeNumber(const orvane_onnx::AttributeProto& attribute)
{
  // A FLOAT attribute carries its value in f, an INT attribute in i.
  if (attribute.type() == orvane_onnx::AttributeProto::FLOAT)
    return attribute.f();
  // An integer written where a real number is expected is accepted this way, so an INT attribute
  // of 2 yields 2.0. Conversion to double is exact for magnitudes up to 2^53.
  return static_cast<double>(attribute.i());
}

void OnnxGraphReader::setNodeAttributeByName(int& out, const NodeProto& node, const std::string& name) const
{
  out = attributeInt(getNodeAttributeByName(node, name));
}

// The type of out selects the overload: a double goes through attributeNumber and accepts FLOAT or
// INT attributes, while an int goes through the clamping attributeInt. If the attribute is
// missing, the lookup throws before out is written.
void OnnxGraphReader::setNodeAttributeByName(double& out, const NodeProto& node, const std::string& name) const
{
  out = attributeNumber(getNodeAttributeByName(node, name));
}

void OnnxGraphReader::setNodeAttributeByNameWithDefault(int& out, const NodeProto& node, const std::string& name,
                                                        int def) const
{
  const orvane_onnx::AttributeProto* attr = getNodeAttributeByNameIfExists(node, name);
  // The default stands in only for a missing attribute; an explicit 0 is kept.
  out = attr == nullptr ? def : attributeInt(*attr);
}

void OnnxGraphReader::setNodeAttributeByNameWithDefault(double& out, const NodeProto& node, const std::string& name,
                                                        double def) const
{
  const orvane_onnx::AttributeProto* attr = getNodeAttributeByNameIfExists(node, name);
  out = attr == nullptr ? def : attributeNumber(*attr);
}

// A missing attribute gives an empty string, which a caller cannot tell from an attribute that is
// present but empty. Callers that need the difference use getNodeStringAttributeByName.
std::string OnnxGraphReader::getNodeStringAttributeByNameIfExists(const NodeProto& node, const std::string& name) const
{
  const orvane_onnx::AttributeProto* attr = getNodeAttributeByNameIfExists(node, name);
  if (attr == nullptr)
    return "";
  if (attr->type() == orvane_onnx::AttributeProto::STRING)
    return attr->s();
  if (attr->type() == orvane_onnx::AttributeProto::STRINGS) {
    // A list is accepted in place of a single string only when the choice is unambiguous, so zero
    // or several strings throw.
    if (attr->strings_size() != 1)
      throw std::runtime_error("Attribute " + name + " of node " + node.name() + " contains an array of " +
                               std::to_string(attr->strings_size()) +
                               " strings, while exactly one string is expected.");
    return attr->strings(0);
  }
  throw std::runtime_error("Attribute " + name + " of node " + node.name() + " does not represent a string");
}

std::string OnnxGraphReader::getNodeStringAttributeByName(const NodeProto& node, const std::string& name) const
{
  // Presence is tested first because the lookup below would turn a missing attribute into an empty
  // string instead of an error.
  if (getNodeAttributeByNameIfExists(node, name) == nullptr)
    throw std::runtime_error("Node " + node.name() + " is missing an attribute " + name);
  return getNodeStringAttributeByNameIfExists(node, name);
}

// Both bounds are inclusive and one value outside them is enough to throw. An empty list passes,
// so a caller that needs a certain number of values must check the size itself.
void OnnxGraphReader::validateNodeAttributeRange(const NodeProto& node, const std::string& name,
                                                 const std::vector<int>& values, int min, int max) const
{
  if (std::all_of(values.begin(), values.end(), [&](int v) { return v >= min && v <= max; }))
    return;
  const std::string given = values.size() == 1 ? std::to_string(values[0]) : vectorToString(values, false, true);
  // No int exceeds INT_MAX, so with that max only the lower bound can have failed and the message
  // names it alone.
  const std::string supported =
      max == INT_MAX ? ", while the smallest value supported is " + std::to_string(min)
                     : ", outside the supported range [" + std::to_string(min) + "," + std::to_string(max) + "]";
  throw std::runtime_error("Node " + node.name() + " includes an attribute \"" + name + "\" of " + given + supported);
}

double OnnxGraphReader::getFiniteNumberAttribute(const NodeProto& node,
                                                 const orvane_onnx::AttributeProto& attribute) const
{
  const double res = attributeNumber(attribute);
  // Only a FLOAT attribute can fail here, since every 64-bit integer converts to a finite double.
  if (!std::isfinite(res))
    throw std::runtime_error("Node " + node.name() + " includes an attribute \"" + attribute.name() + "\" of " +
                             std::to_string(res) + ", while it must be a finite number");
  return res;
}

// True for an empty list as well, as is isAllPositives, so neither proves that any value was
// given.
bool OnnxGraphReader::isAllZeros(const std::vector<int>& v)
{
  return std::all_of(v.begin(), v.end(), [](int x) { return x == 0; });
}

// Zero does not count as positive: {1, 0} gives false.
bool OnnxGraphReader::isAllPositives(const std::vector<int>& v)
{
  return std::all_of(v.begin(), v.end(), [](int x) { return x > 0; });
}

} // namespace orvane
