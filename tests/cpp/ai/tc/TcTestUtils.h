#pragma once

#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/NnDataShape.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "math/tensor/DoubleTensor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns a shape without a fixed batch size (sizes[0] must be 0).
inline NnDataShape freeShape(const std::vector<int>& sizes, bool channelsLast = true)
{
  return NnDataShape(sizes, channelsLast, false);
}

/// Returns a shape with a fixed batch size.
inline NnDataShape fixedShape(const std::vector<int>& sizes, bool channelsLast = true)
{
  return NnDataShape(sizes, channelsLast, true);
}

/// Returns a tensor of the given shape holding vals in row-major order.
inline DoubleTensor rowMajor(const std::vector<int>& shape, const std::vector<double>& vals)
{
  DoubleTensor t;
  t.init(shape, vals, false);
  return t;
}

/// Returns a tensor of uniform values in [-1, 1] drawn from seed.
inline DoubleTensor randomTensor(const std::vector<int>& shape, unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::size_t n = 1;
  for (int s : shape)
    n *= static_cast<std::size_t>(s);
  std::vector<double> vals(n);
  for (double& v : vals)
    v = dist(gen);
  return rowMajor(shape, vals);
}

/// Nd is a plain row-major view of a tensor for the naive reference loops of the tests.
struct Nd
{
  std::vector<int> shape;
  std::vector<double> vals;

  explicit Nd(const std::vector<int>& shape) : shape(shape), vals(count(shape), 0.0) {}
  explicit Nd(const DoubleTensor& t) : shape(t.getShape()), vals(t.getFlattened(false)) {}

  static std::size_t count(const std::vector<int>& s)
  {
    std::size_t n = 1;
    for (int d : s)
      n *= static_cast<std::size_t>(d);
    return n;
  }

  std::size_t flat(const std::vector<int>& idx) const
  {
    std::size_t res = 0;
    for (std::size_t d = 0; d < shape.size(); ++d)
      res = res * static_cast<std::size_t>(shape[d]) + static_cast<std::size_t>(idx.at(d));
    return res;
  }

  double& operator()(const std::vector<int>& idx) { return vals.at(flat(idx)); }
  double operator()(const std::vector<int>& idx) const { return vals.at(flat(idx)); }

  DoubleTensor tensor() const { return rowMajor(shape, vals); }
};

/// Returns the largest absolute difference of two tensors of one shape (infinity for shapes
/// that differ).
inline double maxAbsDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  if (a.getShape() != b.getShape())
    return 1e300;
  const std::vector<double> x = a.getFlattened();
  const std::vector<double> y = b.getFlattened();
  double res = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    res = std::max(res, std::abs(x[i] - y[i]));
  return res;
}

/// Adds an input node of the given shape (also its output shape, as validation would make it).
inline std::shared_ptr<TcNode> addInputNode(TensorCircuit& tc, const NnDataShape& shape)
{
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  in->inputShapes = {shape};
  in->outputShape = shape;
  return in;
}

/// Returns producers of the given output shapes in a circuit: the input node for the first, and
/// a square activation fed by it for each further shape (its output shape set directly), so that
/// a node fed by them can be validated on its own.
inline std::vector<std::shared_ptr<TcNode>> addProducers(TensorCircuit& tc, const std::vector<NnDataShape>& shapes)
{
  std::vector<std::shared_ptr<TcNode>> res = {addInputNode(tc, shapes.at(0))};
  for (std::size_t i = 1; i < shapes.size(); ++i) {
    std::shared_ptr<TcNode> p = tc.addNode(POLY_NODE, {res[0]});
    p->outputShape = shapes[i];
    res.push_back(p);
  }
  return res;
}

/// Adds a node of type T fed by producers of the given shapes and returns it (not validated).
template <class T>
std::shared_ptr<T> addNodeOn(TensorCircuit& tc, NodeType type, const std::vector<NnDataShape>& inputShapes)
{
  return std::dynamic_pointer_cast<T>(tc.addNode(type, addProducers(tc, inputShapes)));
}

/// Returns the bytes that save writes.
template <class S>
std::string bytesOf(const S& s)
{
  std::ostringstream out;
  s.save(out);
  return out.str();
}

} // namespace orvane::test
