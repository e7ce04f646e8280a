#include "core/fec/kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TL_RS16_X86 1
#endif

namespace core::rs16 {

namespace {

inline void mul_sym(const MulTable& t, std::uint8_t a, std::uint8_t b, std::uint8_t& plo, std::uint8_t& phi) {
  plo = static_cast<std::uint8_t>(t.lo[0][a & 15] ^ t.lo[1][a >> 4] ^ t.lo[2][b & 15] ^ t.lo[3][b >> 4]);
  phi = static_cast<std::uint8_t>(t.hi[0][a & 15] ^ t.hi[1][a >> 4] ^ t.hi[2][b & 15] ^ t.hi[3][b >> 4]);
}

void fft_portable(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; ++o) {
      std::uint8_t plo, phi;
      mul_sym(t, y[o], y[g.plane + o], plo, phi);
      x[o] ^= plo;
      x[g.plane + o] ^= phi;
      y[o] ^= x[o];
      y[g.plane + o] ^= x[g.plane + o];
    }
  }
}

void ifft_portable(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; ++o) {
      y[o] ^= x[o];
      y[g.plane + o] ^= x[g.plane + o];
      std::uint8_t plo, phi;
      mul_sym(t, y[o], y[g.plane + o], plo, phi);
      x[o] ^= plo;
      x[g.plane + o] ^= phi;
    }
  }
}

void mul_add_portable(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; ++o) {
      std::uint8_t plo, phi;
      mul_sym(t, y[o], y[g.plane + o], plo, phi);
      x[o] ^= plo;
      x[g.plane + o] ^= phi;
    }
  }
}

void mul_portable(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; ++o) {
      std::uint8_t plo, phi;
      mul_sym(t, x[o], x[g.plane + o], plo, phi);
      y[o] = plo;
      y[g.plane + o] = phi;
    }
  }
}

void add_portable(std::uint8_t* x, std::uint8_t* y, const Geom& g) {
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; ++o) {
      x[o] ^= y[o];
      x[g.plane + o] ^= y[g.plane + o];
    }
  }
}

void add_many_portable(std::uint8_t* x, const std::uint8_t* const* y, std::size_t n, const Geom& g) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t o = 0; o < g.width; ++o) {
      x[o] ^= y[i][o];
      x[g.plane + o] ^= y[i][g.plane + o];
    }
  }
}

constexpr Kernels kPortable{fft_portable, ifft_portable, mul_add_portable, mul_portable, add_portable,
                            add_many_portable};

#ifdef TL_RS16_X86

// Vector levels: each one defines its operations and includes the shared kernels, which take
// the level's target through TL_SIMD. The operations are always inlined, also into a level that
// extends the one they were written for (AVX2 into AVX2 with GFNI).

// --- SSSE3 -----------------------------------------------------------------------------------
#define TL_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline

namespace sse_ops {
using V = __m128i;
inline constexpr std::size_t kLanes = 16;
TL_SSSE3_INLINE V ld(const std::uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
TL_SSSE3_INLINE void st(std::uint8_t* p, V v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
TL_SSSE3_INLINE V vxor(V a, V b) { return _mm_xor_si128(a, b); }
TL_SSSE3_INLINE V vand(V a, V b) { return _mm_and_si128(a, b); }
TL_SSSE3_INLINE V shr4(V a) { return _mm_srli_epi64(a, 4); }
TL_SSSE3_INLINE V splat(char b) { return _mm_set1_epi8(b); }
TL_SSSE3_INLINE V table16(const std::uint8_t* p) { return ld(p); }
TL_SSSE3_INLINE V lookup(V t, V i) { return _mm_shuffle_epi8(t, i); }
}  // namespace sse_ops

namespace ssse3 {
using namespace sse_ops;
#define TL_SIMD __attribute__((target("ssse3")))
#define TL_SIMD_INLINE TL_SSSE3_INLINE
#include "core/fec/kernels_simd.inc"
#undef TL_SIMD
#undef TL_SIMD_INLINE
}  // namespace ssse3

constexpr Kernels kSsse3 = ssse3::make_kernels<ssse3::NibbleMul>();

// --- AVX2 ------------------------------------------------------------------------------------
#define TL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace avx_ops {
using V = __m256i;
inline constexpr std::size_t kLanes = 32;
TL_AVX2_INLINE V ld(const std::uint8_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
TL_AVX2_INLINE void st(std::uint8_t* p, V v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
TL_AVX2_INLINE V vxor(V a, V b) { return _mm256_xor_si256(a, b); }
TL_AVX2_INLINE V vand(V a, V b) { return _mm256_and_si256(a, b); }
TL_AVX2_INLINE V shr4(V a) { return _mm256_srli_epi64(a, 4); }
TL_AVX2_INLINE V splat(char b) { return _mm256_set1_epi8(b); }
TL_AVX2_INLINE V table16(const std::uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}
TL_AVX2_INLINE V lookup(V t, V i) { return _mm256_shuffle_epi8(t, i); }
}  // namespace avx_ops

namespace avx2 {
using namespace avx_ops;
#define TL_SIMD __attribute__((target("avx2")))
#define TL_SIMD_INLINE TL_AVX2_INLINE
#include "core/fec/kernels_simd.inc"
#undef TL_SIMD
#undef TL_SIMD_INLINE
}  // namespace avx2

constexpr Kernels kAvx2 = avx2::make_kernels<avx2::NibbleMul>();

// --- AVX2 with GFNI: one constant multiply is four 8×8 bit-matrix products ----------------
namespace avx2_gfni {
using namespace avx_ops;
#define TL_SIMD __attribute__((target("avx2,gfni")))
#define TL_SIMD_INLINE __attribute__((target("avx2,gfni"), always_inline)) inline
#include "core/fec/kernels_simd.inc"

struct GfniMul {
  V ll, hl, lh, hh;  // source byte → product byte

  TL_SIMD_INLINE explicit GfniMul(const MulTable& t)
      : ll(_mm256_set1_epi64x(static_cast<long long>(t.gf[0]))),
        hl(_mm256_set1_epi64x(static_cast<long long>(t.gf[1]))),
        lh(_mm256_set1_epi64x(static_cast<long long>(t.gf[2]))),
        hh(_mm256_set1_epi64x(static_cast<long long>(t.gf[3]))) {}

  TL_SIMD_INLINE void operator()(V lo, V hi, V& plo, V& phi) const {
    plo = vxor(_mm256_gf2p8affine_epi64_epi8(lo, ll, 0), _mm256_gf2p8affine_epi64_epi8(hi, hl, 0));
    phi = vxor(_mm256_gf2p8affine_epi64_epi8(lo, lh, 0), _mm256_gf2p8affine_epi64_epi8(hi, hh, 0));
  }
};
#undef TL_SIMD
#undef TL_SIMD_INLINE
}  // namespace avx2_gfni

constexpr Kernels kGfni = avx2_gfni::make_kernels<avx2_gfni::GfniMul>();

#endif  // TL_RS16_X86

bool cpu_has(Isa isa) {
  switch (isa) {
    case Isa::portable:
      return true;
    case Isa::ssse3:
#ifdef TL_RS16_X86
      return __builtin_cpu_supports("ssse3");
#else
      return false;
#endif
    case Isa::avx2:
#ifdef TL_RS16_X86
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case Isa::avx2_gfni:
#ifdef TL_RS16_X86
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
#else
      return false;
#endif
  }
  return false;
}

Isa find_best() {
  if (cpu_has(Isa::avx2_gfni)) return Isa::avx2_gfni;
  if (cpu_has(Isa::avx2)) return Isa::avx2;
  if (cpu_has(Isa::ssse3)) return Isa::ssse3;
  return Isa::portable;
}

}  // namespace

bool isa_supported(Isa isa) { return cpu_has(isa); }

Isa best_isa() {
  static const Isa best = find_best();
  return best;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::portable:
      return "portable";
    case Isa::ssse3:
      return "ssse3";
    case Isa::avx2:
      return "avx2";
    case Isa::avx2_gfni:
      return "avx2-gfni";
  }
  return "?";
}

const Kernels& kernels_for(Isa isa) {
#ifdef TL_RS16_X86
  if (isa == Isa::avx2_gfni) return kGfni;
  if (isa == Isa::avx2) return kAvx2;
  if (isa == Isa::ssse3) return kSsse3;
#endif
  (void)isa;
  return kPortable;
}

}  // namespace core::rs16
