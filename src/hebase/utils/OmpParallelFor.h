#pragma once

#include "ckks/OmpParallelFor.h"
#include "hebase/utils/OmpExceptionCapture.h"

namespace orvane {

/// The parallel loop of the whole project (a region only where it would run on threads, never one
/// inside another that cannot have threads of its own; exceptions rethrown after the loop); its one
/// definition is the engine's, which every area may include.
using ckks::OmpLoop;
using ckks::OmpSchedule;
using ckks::ompTeamWouldStart;
using ckks::parallelFor;
using ckks::parallelForWithState;

} // namespace orvane
