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

// --- SSSE3 -----------------------------------------------------------------------------------
#define TL_SSSE3 __attribute__((target("ssse3")))
#define TL_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline
#define TL_LD128(p) _mm_load_si128(reinterpret_cast<const __m128i*>(p))
#define TL_ST128(p, v) _mm_store_si128(reinterpret_cast<__m128i*>(p), v)

struct Sse {
  __m128i l[4];
  __m128i h[4];
};

TL_SSSE3_INLINE Sse sse_tables(const MulTable& t) {
  Sse s;
  for (int q = 0; q < 4; ++q) {
    s.l[q] = TL_LD128(t.lo[q]);
    s.h[q] = TL_LD128(t.hi[q]);
  }
  return s;
}

TL_SSSE3_INLINE void sse_mul(const Sse& s, __m128i lo, __m128i hi, __m128i& plo, __m128i& phi) {
  const __m128i m = _mm_set1_epi8(0x0f);
  const __m128i a0 = _mm_and_si128(lo, m);
  const __m128i a1 = _mm_and_si128(_mm_srli_epi64(lo, 4), m);
  const __m128i b0 = _mm_and_si128(hi, m);
  const __m128i b1 = _mm_and_si128(_mm_srli_epi64(hi, 4), m);
  plo = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(s.l[0], a0), _mm_shuffle_epi8(s.l[1], a1)),
                      _mm_xor_si128(_mm_shuffle_epi8(s.l[2], b0), _mm_shuffle_epi8(s.l[3], b1)));
  phi = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(s.h[0], a0), _mm_shuffle_epi8(s.h[1], a1)),
                      _mm_xor_si128(_mm_shuffle_epi8(s.h[2], b0), _mm_shuffle_epi8(s.h[3], b1)));
}

TL_SSSE3 void fft_ssse3(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Sse s = sse_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 16) {
      const __m128i ylo = TL_LD128(y + o), yhi = TL_LD128(y + p + o);
      __m128i plo, phi;
      sse_mul(s, ylo, yhi, plo, phi);
      const __m128i xlo = _mm_xor_si128(TL_LD128(x + o), plo);
      const __m128i xhi = _mm_xor_si128(TL_LD128(x + p + o), phi);
      TL_ST128(x + o, xlo);
      TL_ST128(x + p + o, xhi);
      TL_ST128(y + o, _mm_xor_si128(ylo, xlo));
      TL_ST128(y + p + o, _mm_xor_si128(yhi, xhi));
    }
  }
}

TL_SSSE3 void ifft_ssse3(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Sse s = sse_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 16) {
      const __m128i xlo = TL_LD128(x + o), xhi = TL_LD128(x + p + o);
      const __m128i ylo = _mm_xor_si128(TL_LD128(y + o), xlo);
      const __m128i yhi = _mm_xor_si128(TL_LD128(y + p + o), xhi);
      TL_ST128(y + o, ylo);
      TL_ST128(y + p + o, yhi);
      __m128i plo, phi;
      sse_mul(s, ylo, yhi, plo, phi);
      TL_ST128(x + o, _mm_xor_si128(xlo, plo));
      TL_ST128(x + p + o, _mm_xor_si128(xhi, phi));
    }
  }
}

TL_SSSE3 void mul_add_ssse3(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Sse s = sse_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 16) {
      __m128i plo, phi;
      sse_mul(s, TL_LD128(y + o), TL_LD128(y + p + o), plo, phi);
      TL_ST128(x + o, _mm_xor_si128(TL_LD128(x + o), plo));
      TL_ST128(x + p + o, _mm_xor_si128(TL_LD128(x + p + o), phi));
    }
  }
}

TL_SSSE3 void mul_ssse3(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Sse s = sse_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 16) {
      __m128i plo, phi;
      sse_mul(s, TL_LD128(x + o), TL_LD128(x + p + o), plo, phi);
      TL_ST128(y + o, plo);
      TL_ST128(y + p + o, phi);
    }
  }
}

TL_SSSE3 void add_ssse3(std::uint8_t* x, std::uint8_t* y, const Geom& g) {
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 16) {
      TL_ST128(x + o, _mm_xor_si128(TL_LD128(x + o), TL_LD128(y + o)));
      TL_ST128(x + p + o, _mm_xor_si128(TL_LD128(x + p + o), TL_LD128(y + p + o)));
    }
  }
}

TL_SSSE3 void add_many_ssse3(std::uint8_t* x, const std::uint8_t* const* y, std::size_t n, const Geom& g) {
  for (std::size_t o = 0; o < g.width; o += 16) {
    __m128i lo = TL_LD128(x + o), hi = TL_LD128(x + g.plane + o);
    for (std::size_t i = 0; i < n; ++i) {
      lo = _mm_xor_si128(lo, TL_LD128(y[i] + o));
      hi = _mm_xor_si128(hi, TL_LD128(y[i] + g.plane + o));
    }
    TL_ST128(x + o, lo);
    TL_ST128(x + g.plane + o, hi);
  }
}

constexpr Kernels kSsse3{fft_ssse3, ifft_ssse3, mul_add_ssse3, mul_ssse3, add_ssse3, add_many_ssse3};

// --- AVX2 ------------------------------------------------------------------------------------
#define TL_AVX2 __attribute__((target("avx2")))
#define TL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define TL_LD256(p) _mm256_load_si256(reinterpret_cast<const __m256i*>(p))
#define TL_ST256(p, v) _mm256_store_si256(reinterpret_cast<__m256i*>(p), v)

struct Avx {
  __m256i l[4];
  __m256i h[4];
};

TL_AVX2_INLINE Avx avx_tables(const MulTable& t) {
  Avx s;
  for (int q = 0; q < 4; ++q) {
    s.l[q] = _mm256_broadcastsi128_si256(TL_LD128(t.lo[q]));
    s.h[q] = _mm256_broadcastsi128_si256(TL_LD128(t.hi[q]));
  }
  return s;
}

TL_AVX2_INLINE void avx_mul(const Avx& s, __m256i lo, __m256i hi, __m256i& plo, __m256i& phi) {
  const __m256i m = _mm256_set1_epi8(0x0f);
  const __m256i a0 = _mm256_and_si256(lo, m);
  const __m256i a1 = _mm256_and_si256(_mm256_srli_epi64(lo, 4), m);
  const __m256i b0 = _mm256_and_si256(hi, m);
  const __m256i b1 = _mm256_and_si256(_mm256_srli_epi64(hi, 4), m);
  plo = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(s.l[0], a0), _mm256_shuffle_epi8(s.l[1], a1)),
                         _mm256_xor_si256(_mm256_shuffle_epi8(s.l[2], b0), _mm256_shuffle_epi8(s.l[3], b1)));
  phi = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(s.h[0], a0), _mm256_shuffle_epi8(s.h[1], a1)),
                         _mm256_xor_si256(_mm256_shuffle_epi8(s.h[2], b0), _mm256_shuffle_epi8(s.h[3], b1)));
}

TL_AVX2 void fft_avx2(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Avx s = avx_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      const __m256i ylo = TL_LD256(y + o), yhi = TL_LD256(y + p + o);
      __m256i plo, phi;
      avx_mul(s, ylo, yhi, plo, phi);
      const __m256i xlo = _mm256_xor_si256(TL_LD256(x + o), plo);
      const __m256i xhi = _mm256_xor_si256(TL_LD256(x + p + o), phi);
      TL_ST256(x + o, xlo);
      TL_ST256(x + p + o, xhi);
      TL_ST256(y + o, _mm256_xor_si256(ylo, xlo));
      TL_ST256(y + p + o, _mm256_xor_si256(yhi, xhi));
    }
  }
}

TL_AVX2 void ifft_avx2(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Avx s = avx_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      const __m256i xlo = TL_LD256(x + o), xhi = TL_LD256(x + p + o);
      const __m256i ylo = _mm256_xor_si256(TL_LD256(y + o), xlo);
      const __m256i yhi = _mm256_xor_si256(TL_LD256(y + p + o), xhi);
      TL_ST256(y + o, ylo);
      TL_ST256(y + p + o, yhi);
      __m256i plo, phi;
      avx_mul(s, ylo, yhi, plo, phi);
      TL_ST256(x + o, _mm256_xor_si256(xlo, plo));
      TL_ST256(x + p + o, _mm256_xor_si256(xhi, phi));
    }
  }
}

TL_AVX2 void mul_add_avx2(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Avx s = avx_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      __m256i plo, phi;
      avx_mul(s, TL_LD256(y + o), TL_LD256(y + p + o), plo, phi);
      TL_ST256(x + o, _mm256_xor_si256(TL_LD256(x + o), plo));
      TL_ST256(x + p + o, _mm256_xor_si256(TL_LD256(x + p + o), phi));
    }
  }
}

TL_AVX2 void mul_avx2(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Avx s = avx_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      __m256i plo, phi;
      avx_mul(s, TL_LD256(x + o), TL_LD256(x + p + o), plo, phi);
      TL_ST256(y + o, plo);
      TL_ST256(y + p + o, phi);
    }
  }
}

TL_AVX2 void add_avx2(std::uint8_t* x, std::uint8_t* y, const Geom& g) {
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      TL_ST256(x + o, _mm256_xor_si256(TL_LD256(x + o), TL_LD256(y + o)));
      TL_ST256(x + p + o, _mm256_xor_si256(TL_LD256(x + p + o), TL_LD256(y + p + o)));
    }
  }
}

TL_AVX2 void add_many_avx2(std::uint8_t* x, const std::uint8_t* const* y, std::size_t n, const Geom& g) {
  for (std::size_t o = 0; o < g.width; o += 32) {
    __m256i lo = TL_LD256(x + o), hi = TL_LD256(x + g.plane + o);
    for (std::size_t i = 0; i < n; ++i) {
      lo = _mm256_xor_si256(lo, TL_LD256(y[i] + o));
      hi = _mm256_xor_si256(hi, TL_LD256(y[i] + g.plane + o));
    }
    TL_ST256(x + o, lo);
    TL_ST256(x + g.plane + o, hi);
  }
}

constexpr Kernels kAvx2{fft_avx2, ifft_avx2, mul_add_avx2, mul_avx2, add_avx2, add_many_avx2};

// --- AVX2 with GFNI: one constant multiply is four 8×8 bit-matrix products ----------------
#define TL_GFNI __attribute__((target("avx2,gfni")))
#define TL_GFNI_INLINE __attribute__((target("avx2,gfni"), always_inline)) inline

struct Gf {
  __m256i ll, hl, lh, hh;  // source byte → product byte
};

TL_GFNI_INLINE Gf gf_tables(const MulTable& t) {
  return {_mm256_set1_epi64x(static_cast<long long>(t.gf[0])), _mm256_set1_epi64x(static_cast<long long>(t.gf[1])),
          _mm256_set1_epi64x(static_cast<long long>(t.gf[2])), _mm256_set1_epi64x(static_cast<long long>(t.gf[3]))};
}

TL_GFNI_INLINE void gf_mul(const Gf& s, __m256i lo, __m256i hi, __m256i& plo, __m256i& phi) {
  plo = _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(lo, s.ll, 0), _mm256_gf2p8affine_epi64_epi8(hi, s.hl, 0));
  phi = _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(lo, s.lh, 0), _mm256_gf2p8affine_epi64_epi8(hi, s.hh, 0));
}

TL_GFNI void fft_gfni(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Gf s = gf_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      const __m256i ylo = TL_LD256(y + o), yhi = TL_LD256(y + p + o);
      __m256i plo, phi;
      gf_mul(s, ylo, yhi, plo, phi);
      const __m256i xlo = _mm256_xor_si256(TL_LD256(x + o), plo);
      const __m256i xhi = _mm256_xor_si256(TL_LD256(x + p + o), phi);
      TL_ST256(x + o, xlo);
      TL_ST256(x + p + o, xhi);
      TL_ST256(y + o, _mm256_xor_si256(ylo, xlo));
      TL_ST256(y + p + o, _mm256_xor_si256(yhi, xhi));
    }
  }
}

TL_GFNI void ifft_gfni(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Gf s = gf_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      const __m256i xlo = TL_LD256(x + o), xhi = TL_LD256(x + p + o);
      const __m256i ylo = _mm256_xor_si256(TL_LD256(y + o), xlo);
      const __m256i yhi = _mm256_xor_si256(TL_LD256(y + p + o), xhi);
      TL_ST256(y + o, ylo);
      TL_ST256(y + p + o, yhi);
      __m256i plo, phi;
      gf_mul(s, ylo, yhi, plo, phi);
      TL_ST256(x + o, _mm256_xor_si256(xlo, plo));
      TL_ST256(x + p + o, _mm256_xor_si256(xhi, phi));
    }
  }
}

TL_GFNI void mul_add_gfni(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Gf s = gf_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      __m256i plo, phi;
      gf_mul(s, TL_LD256(y + o), TL_LD256(y + p + o), plo, phi);
      TL_ST256(x + o, _mm256_xor_si256(TL_LD256(x + o), plo));
      TL_ST256(x + p + o, _mm256_xor_si256(TL_LD256(x + p + o), phi));
    }
  }
}

TL_GFNI void mul_gfni(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Gf s = gf_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      __m256i plo, phi;
      gf_mul(s, TL_LD256(x + o), TL_LD256(x + p + o), plo, phi);
      TL_ST256(y + o, plo);
      TL_ST256(y + p + o, phi);
    }
  }
}

constexpr Kernels kGfni{fft_gfni, ifft_gfni, mul_add_gfni, mul_gfni, add_avx2, add_many_avx2};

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
