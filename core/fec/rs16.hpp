// Systematic Reed-Solomon erasure coder over GF(2^16).
//
// k data shards (1 … 8192) and m recovery shards (1 … 4096), all of the same even size, form a
// code from which any k of the k + m shards rebuild every data shard. Encoding and rebuilding
// run in O(n log n) shard operations on an additive FFT over a novel polynomial basis built on
// a Cantor basis of the field, with table-driven multiplication vectorised for SSSE3 and AVX2
// (and GFNI where present; chosen at run time, portable code otherwise). The field is in
// field.hpp, the kernels in kernels.hpp; this file is the codec.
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
#include <optional>
#include <span>
#include <system_error>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "core/fec/kernels.hpp"

namespace core::rs16 {

inline constexpr std::size_t max_data = 8192;
inline constexpr std::size_t max_recovery = 4096;

enum class Errc {
  bad_counts = 1,  // shard counts outside 1 … 8192 / 1 … 4096
  bad_shard_size,  // shard size zero or odd
  too_few_shards,  // fewer than k shards present
  unsupported_isa,  // a kernel level this CPU lacks
};
const std::error_category& category();
std::error_code make_error_code(Errc e);

// Work (points transformed × padded shard size) from which a pool is used. Measured with
// `fec_bench crossover` (AVX2-GFNI, 1400-byte shards, a 4-thread pool) on an idle 8-core virtual
// machine: the hand-off to an idle pool thread took ~40 µs at the median and up to 1 ms at p90
// (a sleeping virtual CPU is slow to wake), and a helper must first pull the shards it works on
// from the caller's cache. Pooled runs came out at 0.15-0.85 of caller-only up to 5.5 MiB of
// work (rebuild 1024/1024, 1.4 ms alone), at 0.56-1.55 at 11 MiB (encode 4096/4096, 5 ms alone;
// rebuild 2048/2048) and at 1.5-2.7 at 22 MiB (rebuild 4096/4096, 15 ms alone).
inline constexpr std::size_t kParallelFrom = std::size_t{16} << 20;

struct Options {
  // Kernel level; the best one of this CPU when unset. Tests and benches compare levels.
  std::optional<Isa> isa;
  // Pool that helps with large frames: their column slices are independent and are spread over
  // the caller's thread and the pool's threads. Without a pool the caller's thread does all.
  asio::thread_pool* pool = nullptr;
  // Work size from which the pool is used; tests lower it to cut small codes into slices too.
  std::size_t parallel_from = kParallelFrom;
};

// Computes recovery.size() recovery shards from data.size() data shards of shard_len bytes each.
[[nodiscard]] base::Status encode(std::span<const std::uint8_t* const> data, std::size_t shard_len,
                                  std::span<std::uint8_t* const> recovery, const Options& opt = {});

// Rebuilds missing data shards. `data` has k entries and `recovery` m entries, null where a
// shard is missing. For every missing data shard i, restored[i] must point to shard_len writable
// bytes and receives the shard; other entries of `restored` are not touched.
[[nodiscard]] base::Status decode(std::span<const std::uint8_t* const> data,
                                  std::span<const std::uint8_t* const> recovery, std::size_t shard_len,
                                  std::span<std::uint8_t* const> restored, const Options& opt = {});

}  // namespace core::rs16
