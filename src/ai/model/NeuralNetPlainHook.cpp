#include "ai/model/NeuralNetPlainHook.h"

#include <mutex>
#include <typeinfo>

namespace orvane {

namespace {

struct NeuralNetPlainHookTable
{
  std::mutex mutex;
  NeuralNetPlainMaker maker = nullptr;
  AttentionHeadsCounter counter = nullptr;
};

NeuralNetPlainHookTable& neuralNetPlainHookTable()
{
  static NeuralNetPlainHookTable table;
  return table;
}

} // namespace

bool installNeuralNetPlainHook(NeuralNetPlainMaker maker, AttentionHeadsCounter counter)
{
  NeuralNetPlainHookTable& table = neuralNetPlainHookTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  table.maker = maker;
  table.counter = counter;
  return true;
}

NeuralNetPlainMaker findNeuralNetPlainMaker()
{
  NeuralNetPlainHookTable& table = neuralNetPlainHookTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  return table.maker;
}

int countAttentionHeads(const PlainModel& plain)
{
  AttentionHeadsCounter counter = nullptr;
  {
    NeuralNetPlainHookTable& table = neuralNetPlainHookTable();
    const std::lock_guard<std::mutex> lock(table.mutex);
    counter = table.counter;
  }
  // Without a plain neural network in the program, no plain model can be one.
  if (counter == nullptr)
    throw std::bad_cast();
  return counter(plain);
}

} // namespace orvane
