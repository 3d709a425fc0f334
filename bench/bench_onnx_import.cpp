// Cost of ONNX import: reading a model of some 1,000 nodes, reading a model holding 100 MB of
// float32 initializers (time, MB/s and the import's peak memory over the file size), and the
// plain forward pass of an imported CNN at batch 64. The models are built at run time.
#include "ai/nn/readers/NeuralNetOnnxParser.h"
#include "ai/nn/readers/onnx/onnx.pb.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "math/tensor/DoubleTensor.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane;

// Model is a small writer of ONNX graphs of double or float32 values.
struct Model
{
  orvane_onnx::ModelProto proto;
  // The fixed seed makes every build of a model yield the same weights, as long as the
  // initializers are added in the same order, since they all draw from this one generator.
  std::mt19937 gen{17};

  // The input gets a float type and a full shape, whereas the output is declared by name only, so
  // that name must match what some later node writes.
  Model(const std::string& input, const std::vector<int64_t>& dims, const std::string& output)
  {
    proto.set_ir_version(8);
    proto.add_opset_import()->set_version(13);
    auto* in = proto.mutable_graph()->add_input();
    in->set_name(input);
    auto* t = in->mutable_type()->mutable_tensor_type();
    t->set_elem_type(orvane_onnx::TensorProto::FLOAT);
    for (int64_t d : dims)
      t->mutable_shape()->add_dim()->set_dim_value(d);
    proto.mutable_graph()->add_output()->set_name(output);
  }

  // initializer adds random float32 values in raw little-endian bytes, as exporters write them.
  void initializer(const std::string& name, const std::vector<int64_t>& dims)
  {
    auto* t = proto.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(orvane_onnx::TensorProto::FLOAT);
    // The element count is the product of the dimensions: {16, 16} gives 256 values, hence 1024
    // raw bytes.
    int64_t n = 1;
    for (int64_t d : dims) {
      t->add_dims(d);
      n *= d;
    }
    std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
    std::string raw(n * sizeof(float), '\0');
    for (int64_t i = 0; i < n; ++i) {
      const float v = dist(gen);
      // The copy keeps the host's byte order, so the raw data is little-endian when built on a
      // little-endian machine.
      std::memcpy(raw.data() + i * sizeof(float), &v, sizeof(float));
    }
    t->set_raw_data(std::move(raw));
  }

  // With no dims added the tensor has rank 0, and its value goes into the typed float list instead
  // of the raw bytes that initializer fills.
  void scalar(const std::string& name, float v)
  {
    auto* t = proto.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(orvane_onnx::TensorProto::FLOAT);
    t->add_float_data(v);
  }

  // The output name doubles as the node name. The returned reference points into proto, so
  // attributes can still be attached after the call, but it must not outlive the Model. Callers
  // add producers before consumers, the topological order ONNX asks for.
  orvane_onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& in, const std::string& out)
  {
    auto* n = proto.mutable_graph()->add_node();
    n->set_op_type(op);
    n->set_name(out);
    for (const std::string& i : in)
      n->add_input(i);
    n->add_output(out);
    return *n;
  }

  static void ints(orvane_onnx::NodeProto& n, const std::string& name, const std::vector<int64_t>& v)
  {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(orvane_onnx::AttributeProto::INTS);
    for (int64_t x : v)
      a->add_ints(x);
  }

  static void integer(orvane_onnx::NodeProto& n, const std::string& name, int64_t v)
  {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(orvane_onnx::AttributeProto::INT);
    a->set_i(v);
  }
};

// nm returns prefix followed by i.
std::string nm(const char* prefix, int i)
{
  std::string res = prefix;
  res += std::to_string(i);
  return res;
}

// chainModel: 250 blocks of MatMul by [16,16], Add of a bias [16], Mul(h, h) and Mul(., 0.5):
// 1,000 ONNX nodes, 750 circuit nodes.
std::string chainModel()
{
  // Block i writes h(i + 1), so the last block, i = 249, produces the declared output h250.
  Model m("x", {1, 16}, "h250");
  m.scalar("half", 0.5f);
  for (int i = 0; i < 250; ++i) {
    m.initializer(nm("w", i), {16, 16});
    m.initializer(nm("b", i), {16});
    // The first block reads the graph input because nothing produces an h0.
    m.node("MatMul", {i == 0 ? std::string("x") : nm("h", i), nm("w", i)}, nm("m", i));
    m.node("Add", {nm("m", i), nm("b", i)}, nm("a", i));
    m.node("Mul", {nm("a", i), nm("a", i)}, nm("s", i));
    m.node("Mul", {nm("s", i), "half"}, nm("h", i + 1));
  }
  return m.proto.SerializeAsString();
}

// denseModel: 10 fully connected layers [1600 -> 1600] with transposed weights (as torch writes
// them): 102 MB of float32 initializers.
std::string denseModel()
{
  // Layer i writes y(i), so the tenth layer yields y9. Each layer holds (1600 * 1600 + 1600) * 4 =
  // 10,246,400 bytes of values, about 102.5 MB for all ten.
  Model m("x", {1, 1600}, "y9");
  for (int i = 0; i < 10; ++i) {
    m.initializer(nm("w", i), {1600, 1600});
    m.initializer(nm("b", i), {1600});
    auto& gemm = m.node("Gemm", {i == 0 ? std::string("x") : nm("y", i - 1), nm("w", i), nm("b", i)}, nm("y", i));
    // The weights are square, so their shape alone cannot tell a reader whether they are
    // transposed; only this attribute does.
    Model::integer(gemm, "transB", 1);
  }
  return m.proto.SerializeAsString();
}

// cnnModel: the test fixture's CNN: input [1,2,8,8], Conv 3x3 (4 filters, pads 1), square, Pad 1
// and AveragePool 2x2 stride 2, Flatten, Gemm 100 -> 5.
std::string cnnModel()
{
  Model m("x", {1, 2, 8, 8}, "y");
  m.initializer("cw", {4, 2, 3, 3});
  m.initializer("cb", {4});
  // 100 is the flattened size: 4 channels of 8x8 stay 8x8 through the convolution, grow to 10x10
  // with the Pad node and shrink to 5x5 in the pool, so 4 * 5 * 5. The order [outputs, inputs] is
  // why the Gemm below sets transB.
  m.initializer("fw", {5, 100});
  m.initializer("fb", {5});
  auto* pads = m.proto.mutable_graph()->add_initializer();
  pads->set_name("pads");
  pads->set_data_type(orvane_onnx::TensorProto::INT64);
  pads->add_dims(8);
  // Pads list the begin amounts of all four axes, then the end amounts, so only height and width
  // grow, by one on each side. At opset 13 Pad takes them as an int64 input, not an attribute.
  for (int64_t p : {0, 0, 1, 1, 0, 0, 1, 1})
    pads->add_int64_data(p);
  auto& conv = m.node("Conv", {"x", "cw", "cb"}, "c");
  Model::ints(conv, "kernel_shape", {3, 3});
  Model::ints(conv, "pads", {1, 1, 1, 1});
  m.node("Mul", {"c", "c"}, "sq");
  m.node("Pad", {"sq", "pads"}, "p");
  auto& pool = m.node("AveragePool", {"p"}, "pool");
  Model::ints(pool, "kernel_shape", {2, 2});
  Model::ints(pool, "strides", {2, 2});
  Model::integer(pool, "count_include_pad", 1);
  m.node("Flatten", {"pool"}, "flat");
  Model::integer(m.node("Gemm", {"flat", "fw", "fb"}, "y"), "transB", 1);
  return m.proto.SerializeAsString();
}

// statusKb returns a field of /proc/self/status in KiB.
long statusKb(const char* field)
{
  // The field must include its colon. The match is on the line's prefix, one separator is skipped
  // after it, and stol stops at the unit; a field that is not found gives -1.
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0)
      return std::stol(line.substr(n + 1));
  return -1;
}

void importChain(benchmark::State& state)
{
  const std::string bytes = chainModel();
  int nodes = 0;
  for (auto _ : state) {
    TensorCircuit tc;
    // Parsing consumes the stream, so each iteration needs a fresh one, as well as an empty
    // circuit to fill.
    std::istringstream in(bytes);
    NeuralNetOnnxParser(in, false, tc);
    nodes = tc.getNumNodes();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["onnx_nodes"] = 1000;
  state.counters["circuit_nodes"] = nodes;
  state.counters["file_KiB"] = static_cast<double>(bytes.size()) / 1024;
}
BENCHMARK(importChain)->Name("onnx import / 1,000 nodes")->Unit(benchmark::kMillisecond);

void importDense(benchmark::State& state)
{
  // The process id keeps concurrent runs from writing to the same file.
  const std::string path = "/tmp/orvane_bench_onnx_dense_" + std::to_string(getpid()) + ".onnx";
  std::size_t fileSize = 0;
  {
    // The serialized model lives only in this block, so its 100 MB are released before the
    // import's memory is measured.
    const std::string bytes = denseModel();
    fileSize = bytes.size();
    // The temporary stream is closed at the end of the statement, which flushes the file before
    // the parser opens it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  double peakOverFile = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Resets the peak resident size (VmHWM) to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    // The baseline is the current resident size, taken right after the reset, so that the later
    // peak minus this value is the growth during the import.
    const long before = statusKb("VmRSS:");
    state.ResumeTiming();
    {
      TensorCircuit tc;
      NeuralNetOnnxParser(path, false, tc);
      benchmark::DoNotOptimize(tc.getNumNodes());
      // Pausing inside the block keeps the circuit's destruction out of the measured time.
      state.PauseTiming();
      // The status values are in KiB, hence the 1024: a growth of 200,000 KiB over a file of 102.4
      // MB gives a ratio of about 2. The counter reports the last iteration's value.
      peakOverFile = static_cast<double>(statusKb("VmHWM:") - before) * 1024 / static_cast<double>(fileSize);
    }
    state.ResumeTiming();
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize));
  state.counters["file_MB"] = static_cast<double>(fileSize) / 1e6;
  state.counters["peak_rss_over_file"] = peakOverFile;
}
BENCHMARK(importDense)->Name("onnx import / 100 MB float32 weights")->Unit(benchmark::kMillisecond)->Iterations(3);

void onnxCnnForward(benchmark::State& state)
{
  const int batch = static_cast<int>(state.range(0));
  TensorCircuit tc;
  std::istringstream in(cnnModel());
  NeuralNetOnnxParser(in, false, tc);
  // This runs after the import has filled the circuit and before the first forward pass.
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  // The model declares a batch of 1, but the forward pass is given the benchmark's batch as the
  // first dimension.
  auto input = std::make_shared<DoubleTensor>(std::vector<int>{batch, 2, 8, 8});
  input->initRandom(-1, 1, 0);
  const std::vector<std::shared_ptr<const DoubleTensor>> inputs = {input};
  // There is one slot per circuit node, and the same vector is reused by all iterations.
  std::vector<DoubleTensor> outputs(tc.getNumNodes());
  for (auto _ : state)
    TcComputeForwardPlain(outputs).apply(tc, inputs);
  // The rate counter divides total samples by elapsed time, which is wall time because of
  // UseRealTime below.
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}
BENCHMARK(onnxCnnForward)->Name("onnx cnn / plain forward")->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
