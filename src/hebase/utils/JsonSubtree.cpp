/*
 * Resolves dotted paths in a property tree and turns node text into typed values. Each view holds
 * just a pointer into the tree, so child views are made without copying nodes. The typed getters
 * first ask the matching existence test, which reports a missing path and unconvertible text alike
 * as false, and throw a runtime_error naming the key.
 */
#include "hebase/utils/JsonSubtree.h"

#include <boost/property_tree/ptree.hpp>

#include <stdexcept>

namespace pt = boost::property_tree;

namespace orvane {

namespace {
// Undoes the type erasure that keeps Boost out of the header; node must point to a ptree.
const pt::ptree& tree(const void* node) { return *static_cast<const pt::ptree*>(node); }

template <class T>
bool converts(const void* node, const std::string& key)
{
  // For int, "12" converts, while "1.5" and a missing path give an empty optional. The catch-all
  // keeps the promise that the existence tests never throw.
  try {
    return tree(node).get_optional<T>(key).has_value();
  } catch (...) {
    return false;
  }
}
} // namespace

bool JsonSubtree::doesChildExist(const std::string& key) const
{
  return tree(node).get_child_optional(key).has_value();
}

JsonSubtree JsonSubtree::getChild(const std::string& key) const
{
  const auto child = tree(node).get_child_optional(key);
  if (!child)
    throw std::runtime_error("No subtree exists under the specified key: " + key);
  // The optional refers to the node inside the tree, so this address stays good after child goes
  // out of scope.
  return JsonSubtree(&*child);
}

std::vector<JsonSubtree> JsonSubtree::getArrayChild(const std::string& key) const
{
  const pt::ptree& parent = tree(getChild(key).node);
  std::vector<JsonSubtree> res;
  res.reserve(parent.size());
  // Iterating by reference matters: the stored addresses must be those of the tree's nodes, not of
  // a loop copy. A node without children yields an empty vector.
  for (const auto& child : parent)
    res.push_back(JsonSubtree(&child.second));
  return res;
}

std::vector<int> JsonSubtree::getIntArray(const std::string& key) const
{
  std::vector<int> res;
  // Skipped elements leave no gap, so positions can shift: [1, 2.5, 3] gives {1, 3}.
  for (const JsonSubtree& e : getArrayChild(key))
    if (e.doesIntExist(""))
      res.push_back(e.getInt(""));
  return res;
}

std::vector<double> JsonSubtree::getDoubleArray(const std::string& key) const
{
  std::vector<double> res;
  for (const JsonSubtree& e : getArrayChild(key))
    if (e.doesDoubleExist(""))
      res.push_back(e.getDouble(""));
  return res;
}

bool JsonSubtree::doesIntExist(const std::string& key) const { return converts<int>(node, key); }
bool JsonSubtree::doesDoubleExist(const std::string& key) const { return converts<double>(node, key); }
bool JsonSubtree::doesBoolExist(const std::string& key) const { return converts<bool>(node, key); }
// Every node carries text, so existence is enough and no conversion is tried.
bool JsonSubtree::doesStringExist(const std::string& key) const { return doesChildExist(key); }

int JsonSubtree::getInt(const std::string& key) const
{
  // Testing first replaces Boost's separate bad-path and bad-data exceptions with one message, at
  // the cost of a second lookup.
  if (!doesIntExist(key))
    throw std::runtime_error("No integer exists under the specified key: " + key);
  return tree(node).get<int>(key);
}

double JsonSubtree::getDouble(const std::string& key) const
{
  if (!doesDoubleExist(key))
    throw std::runtime_error("No double exists under the specified key: " + key);
  return tree(node).get<double>(key);
}

bool JsonSubtree::getBool(const std::string& key) const
{
  if (!doesBoolExist(key))
    throw std::runtime_error("No Boolean exists under the specified key: " + key);
  return tree(node).get<bool>(key);
}

std::string JsonSubtree::getString(const std::string& key) const
{
  if (!doesStringExist(key))
    throw std::runtime_error("No string exists under the specified key: " + key);
  return tree(node).get<std::string>(key);
}

std::vector<std::string> JsonSubtree::getAllKeys() const
{
  std::vector<std::string> res;
  // JSON array elements have empty keys, so an array of three yields three empty strings.
  for (const auto& child : tree(node))
    res.push_back(child.first);
  return res;
}

} // namespace orvane
