#pragma once

namespace orvane {

class PlainModel;

/// Returns the number of attention heads of a plain model that is a plain neural network.
/// @throws std::bad_cast for a plain model of another class.
using AttentionHeadsCounter = int (*)(const PlainModel& plain);

/// The plain neural network lives above this area (ai/nn builds on ai/model), yet the profile
/// search, which HeModel::compile runs here, asks it for its attention heads. The network's
/// library installs the counter from a static registrar, replacing an earlier one; returns true.
bool installNeuralNetPlainHook(AttentionHeadsCounter counter);

/// Returns the number of attention heads of plain through the installed counter.
/// @throws std::bad_cast when plain is not a plain neural network, or when none is linked in.
int countAttentionHeads(const PlainModel& plain);

} // namespace orvane
