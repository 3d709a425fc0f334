#pragma once

#include <string>
#include <vector>

namespace orvane {

/// JsonSubtree is a read-only view of one node of a JsonWrapper's tree. It stays
/// valid while the wrapper lives and neither clear, init nor load has run on it.
/// Keys are dotted paths relative to the node; the empty key names the node itself.
class JsonSubtree
{
public:
  /// Returns true when the path names a node.
  bool doesChildExist(const std::string& key) const;

  /// Returns the subtree at the path.
  /// @throws std::runtime_error "No subtree exists under the specified key: <key>".
  JsonSubtree getChild(const std::string& key) const;

  /// Returns one subtree per direct child of the node at the path (JSON array elements
  /// or object members alike), in order.
  /// @throws std::runtime_error "No subtree exists under the specified key: <key>".
  std::vector<JsonSubtree> getArrayChild(const std::string& key) const;

  /// Returns the children of the node at the path that convert to int; others are skipped.
  /// @throws std::runtime_error "No subtree exists under the specified key: <key>".
  std::vector<int> getIntArray(const std::string& key) const;

  /// Returns the children of the node at the path that convert to double; others are skipped.
  /// @throws std::runtime_error "No subtree exists under the specified key: <key>".
  std::vector<double> getDoubleArray(const std::string& key) const;

  /// Returns true when the path names a node whose text converts to int; never throws.
  bool doesIntExist(const std::string& key) const;
  /// Returns true when the path names a node whose text converts to double; never throws.
  bool doesDoubleExist(const std::string& key) const;
  /// Returns true when the path names a node whose text converts to bool; never throws.
  bool doesBoolExist(const std::string& key) const;
  /// Returns true when the path names a node.
  bool doesStringExist(const std::string& key) const;

  /// @throws std::runtime_error "No integer exists under the specified key: <key>".
  int getInt(const std::string& key) const;
  /// @throws std::runtime_error "No double exists under the specified key: <key>".
  double getDouble(const std::string& key) const;
  /// @throws std::runtime_error "No Boolean exists under the specified key: <key>".
  bool getBool(const std::string& key) const;
  /// @throws std::runtime_error "No string exists under the specified key: <key>".
  std::string getString(const std::string& key) const;

  /// Returns the keys of the node's direct children, in order.
  std::vector<std::string> getAllKeys() const;

private:
  friend class JsonWrapper;
  // The node, a boost::property_tree::ptree owned by a JsonWrapper.
  const void* node;

  explicit JsonSubtree(const void* node) : node(node) {}
};

} // namespace orvane
