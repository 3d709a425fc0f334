#include "ai/weights/JsonArrays.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

void refuseJsonObject(const JsonSubtree& node, const std::string& who, const std::string& position,
                      const std::string& fix)
{
  // Array elements have empty keys; an object's members have their names.
  for (const std::string& key : node.getAllKeys())
    if (!key.empty())
      throw std::invalid_argument(who + ": " + position +
                                  " holds a JSON object where a list is expected (an object's keys give its values "
                                  "no order): " +
                                  fix);
}

std::string describeJsonValue(const nlohmann::json& value)
{
  if (value.is_object())
    return "a JSON object";
  if (value.is_array())
    return value.empty() ? "an empty list" : "a list";
  if (value.is_null())
    return "null";
  if (value.is_boolean())
    return value.get<bool>() ? "true" : "false";
  if (value.is_string()) {
    // Long texts are cut: the refusal names the value, it need not repeat it whole.
    constexpr std::size_t maxShown = 40;
    std::string text = value.get<std::string>();
    if (text.size() > maxShown)
      text = text.substr(0, maxShown) + "...";
    return "the text " + nlohmann::json(text).dump();
  }
  if (value.is_number_float()) {
    std::ostringstream out;
    out.precision(std::numeric_limits<double>::max_digits10);
    out << value.get<double>();
    return "the number " + out.str();
  }
  return "the number " + value.dump();
}

namespace {
[[noreturn]] void refuseJsonValue(const nlohmann::json& value, const std::string& who, const std::string& position,
                                  const std::string& expected, const std::string& fix)
{
  throw std::invalid_argument(who + ": " + position + " holds " + describeJsonValue(value) + " where " + expected +
                              " is expected: " + fix);
}
} // namespace

void requireJsonArray(const nlohmann::json& value, const std::string& who, const std::string& position,
                      const std::string& fix)
{
  if (value.is_object())
    throw std::invalid_argument(who + ": " + position +
                                " holds a JSON object where a list is expected (an object's keys give its values "
                                "no order): " +
                                fix);
  if (!value.is_array())
    refuseJsonValue(value, who, position, "a list", fix);
}

double readJsonNumber(const nlohmann::json& value, const std::string& who, const std::string& position,
                      const std::string& fix)
{
  if (!value.is_number())
    refuseJsonValue(value, who, position, "a number", fix);
  const double v = value.get<double>();
  if (!std::isfinite(v))
    refuseJsonValue(value, who, position, "a finite number", fix);
  return v;
}

int readJsonIndex(const nlohmann::json& value, const std::string& who, const std::string& position,
                  const std::string& fix)
{
  if (value.is_number_integer()) {
    // Unsigned and signed 64-bit integers alike: compare as long double to stay exact.
    const long double v = value.is_number_unsigned() ? static_cast<long double>(value.get<std::uint64_t>())
                                                     : static_cast<long double>(value.get<std::int64_t>());
    if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
      return static_cast<int>(v);
  } else if (value.is_number_float()) {
    // 2.0 is the index 2, as a writer that keeps every number a float gives it.
    const double v = value.get<double>();
    if (std::isfinite(v) && v == std::floor(v) && v >= std::numeric_limits<int>::min() &&
        v <= std::numeric_limits<int>::max())
      return static_cast<int>(v);
  }
  refuseJsonValue(value, who, position, "an integer index", fix);
}

} // namespace orvane
