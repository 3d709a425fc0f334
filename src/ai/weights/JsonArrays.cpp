#include "ai/weights/JsonArrays.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// jsonWhoLead returns the start of a refusal: "<who>: ", nothing for an empty who (a reader whose
// messages sit under a heading that already names the model).
std::string jsonWhoLead(const std::string& who) { return who.empty() ? "" : who + ": "; }

} // namespace

void refuseJsonObject(const JsonSubtree& node, const std::string& who, const std::string& position,
                      const std::string& fix)
{
  // Array elements have empty keys; an object's members have their names.
  for (const std::string& key : node.getAllKeys())
    if (!key.empty())
      throw std::invalid_argument(jsonWhoLead(who) + position +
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
    std::string text = out.str();
    // 2.0 is shown as written, not as the integer 2 that an index place would take.
    if (text.find_first_of(".en") == std::string::npos)
      text += ".0";
    return "the number " + text;
  }
  return "the number " + value.dump();
}

namespace {

// TypedJsonBuilder builds the document as nlohmann's own parser does and keeps the key path of
// the value being read, to name a number that overflows a double.
class TypedJsonBuilder
{
public:
  using json = nlohmann::json;

  TypedJsonBuilder(json& result, std::string who, JsonPlaceKindOf kindOf)
      : dom(result, false), who(std::move(who)), kindOf(std::move(kindOf))
  {}

  bool null() { return value() && dom.null(); }
  bool boolean(bool v) { return value() && dom.boolean(v); }
  bool number_integer(json::number_integer_t v) { return value() && dom.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value() && dom.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return value() && dom.number_float(v, s); }
  bool string(json::string_t& v) { return value() && dom.string(v); }
  bool binary(json::binary_t& v) { return value() && dom.binary(v); }
  bool start_object(std::size_t n)
  {
    if (!value())
      return false;
    frames.push_back({false, 0, std::string()});
    return dom.start_object(n);
  }
  bool key(json::string_t& k)
  {
    frames.back().key = k;
    return dom.key(k);
  }
  bool end_object()
  {
    frames.pop_back();
    return dom.end_object();
  }
  bool start_array(std::size_t n)
  {
    if (!value())
      return false;
    frames.push_back({true, 0, std::string()});
    return dom.start_array(n);
  }
  bool end_array()
  {
    frames.pop_back();
    return dom.end_array();
  }
  bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::detail::exception& e)
  {
    // 406: the number's literal overflows a double; the token is the literal as written.
    if (e.id == 406) {
      const JsonPlaceKind kind = kindOf(steps());
      if (kind.expected == "a number")
        throw std::invalid_argument(jsonWhoLead(who) + path() + " holds " + lastToken +
                                    ", which is not a finite number (it lies beyond the range of a double): write a "
                                    "finite number in its place; " +
                                    kind.fix);
      throw std::invalid_argument(jsonWhoLead(who) + path() + " holds " + lastToken +
                                  ", a number beyond the range of a double, where " + kind.expected +
                                  " is expected: " + kind.fix);
    }
    return dom.parse_error(position, lastToken, e);
  }

private:
  struct Frame
  {
    bool array;
    std::size_t count; // elements begun so far, in an array
    std::string key;   // the member being read, in an object
  };

  nlohmann::detail::json_sax_dom_parser<json> dom;
  std::string who;
  JsonPlaceKindOf kindOf;
  std::vector<Frame> frames;

  // value counts a value beginning in an array.
  bool value()
  {
    if (!frames.empty() && frames.back().array)
      ++frames.back().count;
    return true;
  }

  // steps leads to the value about to be read.
  std::vector<JsonStep> steps() const
  {
    std::vector<JsonStep> res;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      const std::size_t index = i + 1 == frames.size() ? f.count : f.count - 1;
      res.push_back(f.array ? JsonStep{std::string(), index, true} : JsonStep{f.key, 0, false});
    }
    return res;
  }

  // path names the value about to be read: "tree_"["nodes"][1][3] (the first key alone, as the
  // readers name top-level keys); "the document" for a value at the top.
  std::string path() const
  {
    if (frames.empty())
      return "the document";
    std::string res;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      // Within the last frame the value has not begun: its index is the count so far.
      const std::size_t index = i + 1 == frames.size() ? f.count : f.count - 1;
      const std::string key = nlohmann::json(f.key).dump();
      res += f.array ? "[" + std::to_string(index) + "]" : (res.empty() ? key : "[" + key + "]");
    }
    return res;
  }
};

[[noreturn]] void refuseJsonValue(const nlohmann::json& value, const std::string& who, const std::string& position,
                                  const std::string& expected, const std::string& fix)
{
  throw std::invalid_argument(jsonWhoLead(who) + position + " holds " + describeJsonValue(value) + " where " +
                              expected + " is expected: " + fix);
}
} // namespace

nlohmann::json parseTypedJson(const std::string& text, const std::string& who, const std::string& fix)
{
  return parseTypedJson(text, who, [fix](const std::vector<JsonStep>&) { return JsonPlaceKind{"a number", fix}; });
}

nlohmann::json parseTypedJson(const std::string& text, const std::string& who, const JsonPlaceKindOf& kindOf)
{
  nlohmann::json res;
  TypedJsonBuilder builder(res, who, kindOf);
  if (!nlohmann::json::sax_parse(text, &builder))
    return nlohmann::json(nlohmann::json::value_t::discarded);
  return res;
}

void requireJsonArray(const nlohmann::json& value, const std::string& who, const std::string& position,
                      const std::string& fix)
{
  if (value.is_object())
    throw std::invalid_argument(jsonWhoLead(who) + position +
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
  // An integer, or an integral number (2.0 is the index 2, as a writer that keeps every number a
  // float gives it), beyond an int is refused as out of range, not as "not an integer".
  const auto outOfRange = [&](const std::string& found) {
    throw std::invalid_argument(jsonWhoLead(who) + position + " holds " + found + ", outside the range of an index (" +
                                std::to_string(std::numeric_limits<int>::min()) + " to " +
                                std::to_string(std::numeric_limits<int>::max()) + "): " + fix);
  };
  if (value.is_number_integer()) {
    // Unsigned and signed 64-bit integers alike: compare as long double to stay exact.
    const long double v = value.is_number_unsigned() ? static_cast<long double>(value.get<std::uint64_t>())
                                                     : static_cast<long double>(value.get<std::int64_t>());
    if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
      return static_cast<int>(v);
    outOfRange(value.dump());
  } else if (value.is_number_float()) {
    const double v = value.get<double>();
    if (std::isfinite(v) && v == std::floor(v)) {
      if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
        return static_cast<int>(v);
      outOfRange(describeJsonValue(value).substr(std::string("the number ").size()));
    }
  }
  refuseJsonValue(value, who, position, "an integer index", fix);
}

std::optional<int> readJsonIntegral(const JsonSubtree& element)
{
  if (element.doesIntExist(""))
    return element.getInt("");
  if (!element.getAllKeys().empty() || !element.doesDoubleExist(""))
    return std::nullopt;
  const double v = element.getDouble("");
  if (std::isfinite(v) && v == std::floor(v) && v >= std::numeric_limits<int>::min() &&
      v <= std::numeric_limits<int>::max())
    return static_cast<int>(v);
  return std::nullopt;
}

} // namespace orvane
