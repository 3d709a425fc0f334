#include "ai/model/NeuralNetPlainHook.h"

#include <atomic>
#include <typeinfo>

namespace orvane {

namespace {

std::atomic<AttentionHeadsCounter>& attentionHeadsCounter()
{
  static std::atomic<AttentionHeadsCounter> counter{nullptr};
  return counter;
}

} // namespace

bool installNeuralNetPlainHook(AttentionHeadsCounter counter)
{
  attentionHeadsCounter().store(counter);
  return true;
}

int countAttentionHeads(const PlainModel& plain)
{
  const AttentionHeadsCounter counter = attentionHeadsCounter().load();
  // Without a plain neural network in the program, no plain model can be one.
  if (counter == nullptr)
    throw std::bad_cast();
  return counter(plain);
}

} // namespace orvane
