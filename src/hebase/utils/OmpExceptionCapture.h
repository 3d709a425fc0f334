#pragma once

#include "ckks/OmpExceptionCapture.h"

namespace orvane {

/// The OpenMP exception helper of the whole project (capture the first exception of a
/// parallel loop, rethrow it after the loop); its one definition is the engine's, which
/// every area may include.
using OmpExceptionCapture = ckks::OmpExceptionCapture;

} // namespace orvane
