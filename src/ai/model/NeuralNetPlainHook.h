#pragma once

#include <memory>

namespace orvane {

class PlainModel;

/// Makes a fresh, uninitialised plain neural network.
using NeuralNetPlainMaker = std::shared_ptr<PlainModel> (*)();

/// Returns the number of attention heads of a plain model that is a plain neural network.
/// @throws std::bad_cast for a plain model of another class.
using AttentionHeadsCounter = int (*)(const PlainModel& plain);

/// The plain neural network lives above this area (ai/nn builds on ai/model), yet the plain-model
/// factory lists it among the model types and the profile search asks it for its attention heads.
/// The network's library installs both entries from a static registrar, replacing earlier ones;
/// returns true.
bool installNeuralNetPlainHook(NeuralNetPlainMaker maker, AttentionHeadsCounter counter);

/// Returns the installed maker, or nullptr when no plain neural network is linked in.
NeuralNetPlainMaker findNeuralNetPlainMaker();

/// Returns the number of attention heads of plain through the installed counter.
/// @throws std::bad_cast when plain is not a plain neural network, or when none is linked in.
int countAttentionHeads(const PlainModel& plain);

} // namespace orvane
