#pragma once

#include "hebase/utils/JsonSubtree.h"

#include <string>

namespace orvane {

/// Refuses a JSON object where a model file must hold an array: the tree reader takes an object's
/// values as array elements, in the order of its keys, so that a file written with sorted keys
/// (or fields by name) would silently reorder the weights or the node fields.
/// An empty object cannot be told from an empty array and is left to the caller's count checks.
/// @throws std::invalid_argument "<who>: <position> holds a JSON object where a list is expected (an
///         object's keys give its values no order): <fix>".
void refuseJsonObject(const JsonSubtree& node, const std::string& who, const std::string& position,
                      const std::string& fix);

} // namespace orvane
