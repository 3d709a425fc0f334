#pragma once

#include "hebase/utils/JsonSubtree.h"

#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

/// JsonWrapper holds one JSON document as a tree (boost property_tree) with typed
/// reads and writes at dotted key paths. Leaves are written as JSON strings; arrays
/// are read from JSON arrays and from objects keyed "0", "1", ...
///
/// Errors of the underlying tree reach callers unchanged: a missing path raises
/// boost::property_tree::ptree_bad_path ("No such node (<path>)"), a text that does not
/// convert raises ptree_bad_data, malformed JSON raises json_parser_error. All derive
/// from boost::property_tree::ptree_error and std::runtime_error; catch them as
/// std::runtime_error, or include <boost/property_tree/ptree.hpp> to catch the exact type.
class JsonWrapper
{
public:
  /// Deepest nesting of objects and arrays that load accepts (the reader recurses per level).
  static constexpr int MAX_NESTING_DEPTH = 1000;

  /// Constructs a wrapper that is not initialized.
  JsonWrapper();
  ~JsonWrapper();
  /// Copies the whole tree (the copy shares nothing with the source).
  JsonWrapper(const JsonWrapper& src);
  JsonWrapper& operator=(const JsonWrapper& src);
  JsonWrapper(JsonWrapper&& src) noexcept;
  JsonWrapper& operator=(JsonWrapper&& src) noexcept;

  /// Releases any tree and installs a new empty one.
  void init();
  /// Releases the tree; the wrapper is then not initialized.
  void clear();
  /// Returns true when a tree exists.
  bool isInitialized() const;
  /// @throws std::runtime_error "This JsonWrapper object is not initialized" when no tree exists.
  void assertInitialized() const;

  /// Installs an empty tree, then parses the whole stream and swaps the result in. A failing
  /// read of the stream is thrown, never taken for its end.
  /// @throws boost::property_tree::json_parser_error on malformed JSON, or nesting deeper
  ///         than MAX_NESTING_DEPTH (the tree stays empty); its message names the file of a
  ///         FileInputStream ("<path>(<line>): <reason>", "<path>: the file is empty" for an
  ///         empty file), else "<unspecified file>"; the stream's read errors.
  void load(std::istream& stream);
  /// Loads from a string.
  void load(const std::string& text);
  /// Loads from a string read from the file sourceName, which the parse errors name
  /// ("<sourceName>(<line>): <reason>"; "<sourceName>: the file is empty" for no text).
  void load(const std::string& text, const std::string& sourceName);
  /// Loads from the first length bytes of data.
  void load(const char* data, int length);
  /// Reads one BinIoUtils string of stored length at most 10240 and loads it.
  /// @throws std::runtime_error "Input stream is corrupt. ..." for a longer one.
  void loadFromBinary(std::istream& stream);

  /// Returns the text at the path as stored.
  std::string getString(const std::string& key) const;
  int getInt(const std::string& key) const;
  /// Same as getInt.
  int getDimInt(const std::string& key) const;
  long long getInt64(const std::string& key) const;
  double getDouble(const std::string& key) const;
  /// Accepts 0, 1, "true" and "false".
  bool getBool(const std::string& key) const;
  /// Returns getRoot().getIntArray(key).
  std::vector<int> getIntArray(const std::string& key) const;
  /// Returns getRoot().getDoubleArray(key).
  std::vector<double> getDoubleArray(const std::string& key) const;
  /// Returns true when the path names a node.
  bool doesKeyExist(const std::string& key) const;
  /// Returns a view of the root node.
  JsonSubtree getRoot() const;
  /// Returns the keys of the root's direct children, in order.
  std::vector<std::string> getAllKeys() const;
  /// Returns every leaf that converts to a 64-bit integer, under its dotted path.
  std::map<std::string, long long> getAsIntMap() const;

  void setString(const std::string& key, const std::string& val);
  void setInt(const std::string& key, int val);
  /// Same as setInt.
  void setDimImt(const std::string& key, int val);
  void setInt64(const std::string& key, long long val);
  /// Stores val with 17 significant digits.
  void setDouble(const std::string& key, double val);
  /// Stores "true" or "false".
  void setBool(const std::string& key, bool val);
  /// Stores element i under key + "." + i.
  void setIntArray(const std::string& key, std::vector<int> vals);

  /// Writes the document in pretty or compact form, then a newline, and flushes.
  /// @throws boost::property_tree::json_parser_error when the tree is not representable.
  void print(std::ostream& out, bool pretty) const;
  /// Returns the compact text, ending with a newline.
  std::string toString() const;
  /// Writes toString() as a BinIoUtils string.
  void writeToBinary(std::ostream& out) const;

private:
  struct Tree;
  std::unique_ptr<Tree> tree;

  const Tree& checkedTree() const;
  Tree& checkedTree();
};

/// Prints the wrapper in pretty form.
std::ostream& operator<<(std::ostream& out, const JsonWrapper& json);

} // namespace orvane
