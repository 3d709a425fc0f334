#pragma once

#include <string>
#include <string_view>

namespace orvane {

/// CallName spells an operation as a Python user calls it, for refusals that name the
/// operation: the C++ form "Class::memberName" becomes "Class.member_name" (the module binds
/// every member under its snake_case name), and any text after the name is kept
/// ("TTFunctionEvaluator::sigmoidInPlace (degree 3)" becomes
/// "TTFunctionEvaluator.sigmoid_in_place (degree 3)"). A name without "::" is returned as it is.
class CallName
{
public:
  /// Returns operation spelled as Python calls it.
  static std::string of(std::string_view operation);
};

} // namespace orvane
