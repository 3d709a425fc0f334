#pragma once

// The engine's switch between its AVX-512 kernels and the portable ones. The
// AVX-512 kernels run only on CPUs with AVX-512 F and DQ (and IFMA for the NTT of
// primes below 2^50). Both give identical results, except that the lazily reduced
// NTT outputs may differ by multiples of q within their documented ranges.

namespace orvane::ckks {

/// Returns whether this CPU can run the AVX-512 kernels.
bool cpuHasAvx512() noexcept;

/// Returns whether this CPU also has the AVX-512 IFMA instructions (52-bit multiply-add).
bool cpuHasAvx512Ifma() noexcept;

/// Returns whether the AVX-512 kernels are in use (on by default where the CPU has them).
bool avx512Enabled() noexcept;

/// Selects the AVX-512 kernels (ignored on CPUs without them) or the portable ones for
/// all threads; meant for tests and comparisons, not to be changed while the engine runs.
/// @return the previous setting
bool setAvx512Enabled(bool enabled) noexcept;

} // namespace orvane::ckks
