#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

namespace orvane::ckks {

/// Overwrites size bytes at data with zeros in a way the compiler cannot
/// elide; for buffers that held secret material.
/// @param data Start of the buffer (may be null when size is 0).
/// @param size Number of bytes.
void secureWipe(void* data, std::size_t size) noexcept;

/// Overwrites the elements of a span of trivially copyable values with zero bytes.
template <typename T>
requires std::is_trivially_copyable_v<T>
void secureWipe(std::span<T> values) noexcept { secureWipe(static_cast<void*>(values.data()), values.size_bytes()); }

} // namespace orvane::ckks
