// Systematic Reed-Solomon erasure coder over GF(2^16).
//
// k data shards (1 … 8192) and m recovery shards (1 … 4096), all of the same even size, form a
// code from which any k of the k + m shards rebuild every data shard. Encoding and rebuilding
// run in O(n log n) shard operations on an additive FFT over a novel polynomial basis built on
// a Cantor basis of the field, with table-driven multiplication vectorised for SSSE3 and AVX2
// (and GFNI where present; chosen at run time, portable code otherwise).
//
// Wire form (frozen: host and viewer must agree byte for byte):
//  - field GF(2)[x] / (x^16 + x^5 + x^3 + x^2 + 1); a 16-bit symbol holds an element by its
//    coordinates in the Cantor basis v0 = 1, v(i)^2 + v(i) = v(i-1) (the smaller root each time);
//  - a shard of s bytes holds s/2 symbols: symbol j has its low byte at offset j and its high
//    byte at offset s/2 + j;
//  - with T the smallest power of two ≥ m, recovery shard i is the value at point i, and data
//    shard j the value at point T + j, of a codeword of the shortened code described in rs16.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "base/error.hpp"

namespace core::rs16 {

inline constexpr std::size_t max_data = 8192;
inline constexpr std::size_t max_recovery = 4096;

enum class Errc {
  bad_counts = 1,  // shard counts outside 1 … 8192 / 1 … 4096
  bad_shard_size,  // shard size zero or odd
  too_few_shards,  // fewer than k shards present
};
const std::error_category& category();
std::error_code make_error_code(Errc e);

// Computes recovery.size() recovery shards from data.size() data shards of shard_len bytes each.
[[nodiscard]] base::Status encode(std::span<const std::uint8_t* const> data, std::size_t shard_len,
                                  std::span<std::uint8_t* const> recovery);

// Rebuilds missing data shards. `data` has k entries and `recovery` m entries, null where a
// shard is missing. For every missing data shard i, restored[i] must point to shard_len writable
// bytes and receives the shard; other entries of `restored` are not touched.
[[nodiscard]] base::Status decode(std::span<const std::uint8_t* const> data,
                                  std::span<const std::uint8_t* const> recovery, std::size_t shard_len,
                                  std::span<std::uint8_t* const> restored);

// Instruction-set level of the shard kernels. All give identical results. avx2_gfni multiplies
// with the GF(2^8) affine instruction on bit matrices instead of nibble table look-ups.
enum class Isa { portable, ssse3, avx2, avx2_gfni };
[[nodiscard]] bool isa_supported(Isa isa);
// The level in use; the best supported one unless set_isa chose another.
[[nodiscard]] Isa isa();
// Selects a level for the whole process; false (and no change) when the CPU lacks it.
bool set_isa(Isa isa);
const char* isa_name(Isa isa);

}  // namespace core::rs16
