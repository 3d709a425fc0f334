#include "hebase/utils/JsonWrapper.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace orvane {

struct JsonWrapper::Tree
{
  pt::ptree root;
};

namespace {
// Maximum stored length of the JSON text in the binary form.
constexpr int64_t MAX_BINARY_JSON_LENGTH = 10240;

// forEachOutsideStrings calls visit(i, line) for every character of text that stands outside
// JSON strings, with its line (from 1); visit returns false to stop.
template <typename Visit>
void forEachOutsideStrings(const std::string& text, Visit visit)
{
  int line = 1;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n')
      ++line;
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (!visit(i, line)) {
      return;
    }
  }
}

// checkNestingDepth refuses a text whose objects and arrays nest deeper than
// JsonWrapper::MAX_NESTING_DEPTH: the reader recurses once per level, so a deep document
// would overflow the stack. Brackets inside strings do not count.
void checkNestingDepth(const std::string& text)
{
  int depth = 0;
  forEachOutsideStrings(text, [&text, &depth](std::size_t i, int line) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      if (++depth > JsonWrapper::MAX_NESTING_DEPTH)
        throw pt::json_parser_error("nesting deeper than " + std::to_string(JsonWrapper::MAX_NESTING_DEPTH) + " levels",
                                    "", line);
    } else if (c == '}' || c == ']') {
      --depth;
    }
    return true;
  });
}

// refuseNonNumberOnLine throws when the first NaN, Infinity or -Infinity written outside a string
// stands on the line where the parser stopped: Python's json module writes them for floats that
// are not finite, but they are no JSON values, and the parser would only say "expected value".
void refuseNonNumberOnLine(const std::string& text, const std::string& sourceName, unsigned long errorLine)
{
  std::string token;
  int tokenLine = 0;
  forEachOutsideStrings(text, [&](std::size_t i, int line) {
    for (const char* t : {"NaN", "Infinity", "-Infinity"})
      if (text.compare(i, std::char_traits<char>::length(t), t) == 0) {
        token = t;
        tokenLine = line;
        return false;
      }
    return true;
  });
  if (token.empty() || static_cast<unsigned long>(tokenLine) != errorLine)
    return;
  throw pt::json_parser_error(token +
                                  " is not a JSON value: write a finite JSON number in its place (Python's "
                                  "json.dump writes " +
                                  token + " for a float that is not finite)",
                              sourceName.empty() ? "JSON text" : sourceName, errorLine);
}

void collectIntLeaves(const pt::ptree& node, const std::string& prefix, std::map<std::string, long long>& res)
{
  for (const auto& [key, child] : node) {
    const std::string fullKey = prefix.empty() ? key : prefix + "." + key;
    if (!child.empty()) {
      std::map<std::string, long long> sub;
      collectIntLeaves(child, fullKey, sub);
      res.insert(sub.begin(), sub.end());
      continue;
    }
    try {
      // Looked up by its own key from the parent, as any read would.
      if (const auto val = node.get_optional<long long>(key))
        res[fullKey] = *val;
    } catch (...) {
      // Leaves that are no 64-bit integer are skipped.
    }
  }
}
} // namespace

JsonWrapper::JsonWrapper() = default;
JsonWrapper::~JsonWrapper() = default;
JsonWrapper::JsonWrapper(JsonWrapper&& src) noexcept = default;
JsonWrapper& JsonWrapper::operator=(JsonWrapper&& src) noexcept = default;

JsonWrapper::JsonWrapper(const JsonWrapper& src) : tree(src.tree ? std::make_unique<Tree>(*src.tree) : nullptr) {}

JsonWrapper& JsonWrapper::operator=(const JsonWrapper& src)
{
  if (this != &src)
    tree = src.tree ? std::make_unique<Tree>(*src.tree) : nullptr;
  return *this;
}

void JsonWrapper::init()
{
  tree.reset();
  tree = std::make_unique<Tree>();
}

void JsonWrapper::clear() { tree.reset(); }

bool JsonWrapper::isInitialized() const { return tree != nullptr; }

void JsonWrapper::assertInitialized() const
{
  if (!tree)
    throw std::runtime_error("This JsonWrapper object is not initialized");
}

const JsonWrapper::Tree& JsonWrapper::checkedTree() const
{
  assertInitialized();
  return *tree;
}

JsonWrapper::Tree& JsonWrapper::checkedTree()
{
  assertInitialized();
  return *tree;
}

void JsonWrapper::load(std::istream& stream)
{
  const auto* file = dynamic_cast<const FileInputStream*>(&stream);
  // The tree is installed before reading, so that a failed read leaves it empty too.
  init();
  const std::string text = FileUtils::readStream(stream);
  load(text, file != nullptr ? file->getPath() : std::string());
}

void JsonWrapper::load(const std::string& text) { load(text, std::string()); }

void JsonWrapper::load(const std::string& text, const std::string& sourceName)
{
  init();
  // An empty file is named as such: the parser would say "expected value" at line 1.
  if (text.empty() && !sourceName.empty())
    throw pt::json_parser_error("the file is empty", sourceName, 0);
  try {
    checkNestingDepth(text);
    std::istringstream in(text);
    pt::ptree parsed;
    pt::read_json(in, parsed);
    tree->root.swap(parsed);
  } catch (const pt::json_parser_error& e) {
    refuseNonNumberOnLine(text, sourceName, e.line());
    if (sourceName.empty())
      throw;
    // The reader knows the text only: the file it came from is named here.
    throw pt::json_parser_error(e.message(), sourceName, e.line());
  }
}

void JsonWrapper::load(const char* data, int length) { load(std::string(data, static_cast<std::size_t>(length))); }

void JsonWrapper::loadFromBinary(std::istream& stream) { load(BinIoUtils::readString(stream, MAX_BINARY_JSON_LENGTH)); }

std::string JsonWrapper::getString(const std::string& key) const { return checkedTree().root.get<std::string>(key); }
int JsonWrapper::getInt(const std::string& key) const { return checkedTree().root.get<int>(key); }
int JsonWrapper::getDimInt(const std::string& key) const { return getInt(key); }
long long JsonWrapper::getInt64(const std::string& key) const { return checkedTree().root.get<long long>(key); }
double JsonWrapper::getDouble(const std::string& key) const { return checkedTree().root.get<double>(key); }
bool JsonWrapper::getBool(const std::string& key) const { return checkedTree().root.get<bool>(key); }
std::vector<int> JsonWrapper::getIntArray(const std::string& key) const { return getRoot().getIntArray(key); }
std::vector<double> JsonWrapper::getDoubleArray(const std::string& key) const { return getRoot().getDoubleArray(key); }

bool JsonWrapper::doesKeyExist(const std::string& key) const
{
  return checkedTree().root.get_child_optional(key).has_value();
}

JsonSubtree JsonWrapper::getRoot() const { return JsonSubtree(&checkedTree().root); }

std::vector<std::string> JsonWrapper::getAllKeys() const { return getRoot().getAllKeys(); }

std::map<std::string, long long> JsonWrapper::getAsIntMap() const
{
  std::map<std::string, long long> res;
  collectIntLeaves(checkedTree().root, "", res);
  return res;
}

void JsonWrapper::setString(const std::string& key, const std::string& val) { checkedTree().root.put(key, val); }
void JsonWrapper::setInt(const std::string& key, int val) { setString(key, std::to_string(val)); }
void JsonWrapper::setDimImt(const std::string& key, int val) { setInt(key, val); }
void JsonWrapper::setInt64(const std::string& key, long long val) { setString(key, std::to_string(val)); }

void JsonWrapper::setDouble(const std::string& key, double val)
{
  std::ostringstream s;
  s << std::setprecision(17) << val;
  setString(key, s.str());
}

void JsonWrapper::setBool(const std::string& key, bool val) { setString(key, val ? "true" : "false"); }

void JsonWrapper::setIntArray(const std::string& key, std::vector<int> vals)
{
  for (std::size_t i = 0; i < vals.size(); ++i)
    setInt(key + "." + std::to_string(i), vals[i]);
}

void JsonWrapper::print(std::ostream& out, bool pretty) const
{
  pt::write_json(out, checkedTree().root, pretty);
  out.flush();
}

std::string JsonWrapper::toString() const
{
  std::ostringstream out;
  print(out, false);
  return out.str();
}

void JsonWrapper::writeToBinary(std::ostream& out) const { BinIoUtils::writeString(out, toString()); }

std::ostream& operator<<(std::ostream& out, const JsonWrapper& json)
{
  json.print(out, true);
  return out;
}

} // namespace orvane
