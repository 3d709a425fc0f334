#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

class CTile;

namespace bootstrap_detail {

/// Computes the rotations of c along a rotation tree on worker threads. parent[t] is the
/// amount whose rotation t is computed from (-1: t is not wanted; parent[0] must be 0, the
/// input itself), step[t] the rotation applied to it (one rotation by +-2^j). Each of
/// omp_get_max_threads() workers takes ready amounts from a queue shared under a lock, rotates
/// outside the lock, and queues the children of what it finished; idle workers sleep 10 ms.
/// On return out[t] holds c rotated left by t for every wanted t (out[0] a copy of c); the
/// other entries are null.
/// A failing rotation stops every worker (each checks the failure flag on every round); the
/// first exception is rethrown after the parallel region and out is left unchanged.
/// @throws std::logic_error when parent[0] is not 0 or a parent is not wanted itself.
void computeRotationTree(const CTile& c, const std::vector<int32_t>& parent, const std::vector<int32_t>& step,
                         std::vector<std::shared_ptr<CTile>>& out, int verbose);

} // namespace bootstrap_detail
} // namespace orvane
