// Shard kernels of the Reed-Solomon coder: the butterflies and the multiply/add steps of its
// transforms, in portable code and vectorised for SSSE3, AVX2 and AVX2 with GFNI. Every level
// gives the same bytes; the best level the CPU supports is found once, on first use.
//
// A work shard is two planes of `plane` bytes (a multiple of 32): the low bytes of its
// symbols, then the high bytes. A kernel works on `count` shard pairs (x + j·stride,
// y + j·stride) and on the bytes [0, width) of both planes (width a multiple of 32).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/fec/field.hpp"

namespace core::rs16 {

// Instruction-set level of the shard kernels. avx2_gfni multiplies with the GF(2^8) affine
// instruction on bit matrices instead of nibble table look-ups.
enum class Isa { portable, ssse3, avx2, avx2_gfni };
[[nodiscard]] bool isa_supported(Isa isa);
// The best level this CPU supports, decided once.
[[nodiscard]] Isa best_isa();
const char* isa_name(Isa isa);

struct Geom {
  std::size_t count;
  std::size_t stride;
  std::size_t plane;
  std::size_t width;
};

struct Kernels {
  void (*fft)(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g);      // x += c*y; y += x
  void (*ifft)(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g);     // y += x; x += c*y
  void (*mul_add)(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g);  // x += c*y
  void (*mul)(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g);      // y = c*x
  void (*add)(std::uint8_t* x, std::uint8_t* y, const Geom& g);                         // x += y
  // x += y[0] + … + y[n-1], for one shard (g.count is ignored)
  void (*add_many)(std::uint8_t* x, const std::uint8_t* const* y, std::size_t n, const Geom& g);
};

// The kernels of a level, which the CPU must support.
[[nodiscard]] const Kernels& kernels_for(Isa isa);

}  // namespace core::rs16
