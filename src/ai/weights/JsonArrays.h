#pragma once

#include "hebase/utils/JsonSubtree.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// Every refusal below starts with "<who>: ", or with the position alone when who is empty.

/// Refuses a JSON object where a model file must hold an array: the tree reader takes an object's
/// values as array elements, in the order of its keys, so that a file written with sorted keys
/// (or fields by name) would silently reorder the weights or the node fields.
/// An empty object cannot be told from an empty array and is left to the caller's count checks.
/// @throws std::invalid_argument "<who>: <position> holds a JSON object where a list is expected (an
///         object's keys give its values no order): <fix>".
void refuseJsonObject(const JsonSubtree& node, const std::string& who, const std::string& position,
                      const std::string& fix);

/// Describes a JSON value for a refusal: "the text \"0.5\"", "null", "true", "a JSON object", "a
/// list", "the number 1.5".
std::string describeJsonValue(const nlohmann::json& value);

/// The typed element readers below take the document as written, before the tree reader's
/// conversion turns texts into numbers and drops what is not one. position names the value (e.g.
/// "nodes"[1][3]); fix says what to write instead.

/// One step from the top of a document to a value: an object's key, or an array's index.
struct JsonStep
{
  std::string key;       // the member's name, in an object
  std::size_t index = 0; // the element's index, in an array
  bool inArray = false;
};

/// What a place of a document holds, for a refusal: expected is "a number" for a number place (the
/// default), or e.g. "a list", "an integer index"; fix says what to write there.
struct JsonPlaceKind
{
  std::string expected;
  std::string fix;
};

/// Returns the kind of the value at the place the steps lead to.
using JsonPlaceKindOf = std::function<JsonPlaceKind(const std::vector<JsonStep>&)>;

/// Parses a model file's text keeping the types of its values, for the typed element readers
/// below. A number too large for a double (1e400, -1e400) is refused naming its key path, as
/// "tree_"["nodes"][1][3], and what its place expects (kindOf), so that the fix holds where a list
/// or an integer is expected as well as where a number is; any other text that is not JSON gives a
/// discarded value, left to the caller's first parse to name.
/// @throws std::invalid_argument "<who>: <path> holds <literal>, which is not a finite number (it lies beyond
///         the range of a double): write a finite number in its place; <fix>" at a number place, or
///         "<who>: <path> holds <literal>, a number beyond the range of a double, where <expected> is
///         expected: <fix>" at another.
nlohmann::json parseTypedJson(const std::string& text, const std::string& who, const JsonPlaceKindOf& kindOf);

/// parseTypedJson for a document whose every place the reader refuses 1e400 in is a number place.
nlohmann::json parseTypedJson(const std::string& text, const std::string& who, const std::string& fix);

/// Refuses any value but a list; an object gets refuseJsonObject's text.
/// @throws std::invalid_argument "<who>: <position> holds <found> where a list is expected: <fix>".
void requireJsonArray(const nlohmann::json& value, const std::string& who, const std::string& position,
                      const std::string& fix);

/// Returns a finite JSON number; a numeric text, a Boolean, null, a list or an object is refused.
/// @throws std::invalid_argument "<who>: <position> holds <found> where a number is expected: <fix>".
double readJsonNumber(const nlohmann::json& value, const std::string& who, const std::string& position,
                      const std::string& fix);

/// Returns a JSON integer, or an integral number (2.0 as 2), that fits an int; anything else is
/// refused. Every reader takes an index written 2.0 as 2, as the tree reader reads its node fields as
/// numbers; see readJsonIntegral for an element that follows the typed check.
/// @throws std::invalid_argument "<who>: <position> holds <found> where an integer index is expected: <fix>", or
///         for an integer beyond an int "<who>: <position> holds <n>, outside the range of an index
///         (-2147483648 to 2147483647): <fix>".
int readJsonIndex(const nlohmann::json& value, const std::string& who, const std::string& position,
                  const std::string& fix);

/// Returns the index an array element holds once readJsonIndex has let it through: a JSON integer
/// or an integral number (the conversion keeps "2.0" as text, which its int reading drops); nothing
/// for any other element.
std::optional<int> readJsonIntegral(const JsonSubtree& element);

} // namespace orvane
