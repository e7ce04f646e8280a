#include "capture-engine/scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TL_SCALE_X86 1
#endif

namespace capture::scale {

namespace {

constexpr int kFracBits = 14;
constexpr std::int32_t kOne = 1 << kFracBits;
constexpr std::int32_t kHalf = 1 << (kFracBits - 1);

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The filter along one axis: for output i, `taps` weights starting at input `start[i]`.
struct Axis {
  int taps = 0;
  std::vector<std::int32_t> start;
  std::vector<std::int16_t> weight;  // out_size * taps
};

Axis make_axis(std::uint32_t in, std::uint32_t out, int tap_multiple) {
  const double scale = static_cast<double>(in) / out;
  const double fscale = std::max(scale, 1.0);
  const double support = 3.0 * fscale;

  // Window of each output: [lo, hi) cut at the picture's edges.
  std::vector<std::int64_t> lo(out), hi(out);
  std::int64_t widest = 1;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    lo[i] = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(center - support + 0.5)));
    hi[i] = std::min<std::int64_t>(in, static_cast<std::int64_t>(std::floor(center + support + 0.5)));
    if (hi[i] <= lo[i]) {  // cannot happen for sane sizes; keep one tap on the nearest pixel
      lo[i] = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, in - 1);
      hi[i] = lo[i] + 1;
    }
    widest = std::max(widest, hi[i] - lo[i]);
  }
  Axis a;
  a.taps = static_cast<int>((widest + tap_multiple - 1) / tap_multiple * tap_multiple);
  a.start.resize(out);
  a.weight.assign(static_cast<std::size_t>(out) * a.taps, 0);

  std::vector<double> w;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    // Keep the whole window inside the picture when it is wide enough; the filter's own window
    // sits at an offset inside it.
    const std::int64_t s = std::max<std::int64_t>(0, std::min<std::int64_t>(lo[i], static_cast<std::int64_t>(in) - a.taps));
    a.start[i] = static_cast<std::int32_t>(s);
    w.assign(static_cast<std::size_t>(hi[i] - lo[i]), 0.0);
    double sum = 0;
    for (std::int64_t x = lo[i]; x < hi[i]; ++x) {
      const double v = lanczos3((x + 0.5 - center) / fscale);
      w[static_cast<std::size_t>(x - lo[i])] = v;
      sum += v;
    }
    if (sum == 0) {  // a window holding only zero crossings: take the nearest pixel
      std::fill(w.begin(), w.end(), 0.0);
      w[0] = 1.0;
      sum = 1.0;
    }
    std::int16_t* out_w = a.weight.data() + static_cast<std::size_t>(i) * a.taps;
    std::int32_t total = 0;
    std::size_t biggest = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
      // A window always holds the pixel under its centre, so no weight comes near the 16-bit limit.
      const auto q = std::clamp<std::int32_t>(static_cast<std::int32_t>(std::lround(w[k] / sum * kOne)), -kOne, 2 * kOne - 1);
      const std::size_t at = static_cast<std::size_t>(lo[i] - s) + k;
      out_w[at] = static_cast<std::int16_t>(q);
      total += q;
      if (std::abs(q) > std::abs(out_w[biggest])) biggest = at;
    }
    // The weights sum to exactly one, so a flat picture stays flat.
    out_w[biggest] = static_cast<std::int16_t>(out_w[biggest] + (kOne - total));
  }
  return a;
}

inline std::uint8_t clamp_u8(std::int32_t v) {
  v >>= kFracBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// --- Vertical pass: one output row from `taps` input rows, every byte alike. ------------------

template <int Block>
inline void vertical_block(const std::uint8_t* const* rows, std::size_t offset, const std::int16_t* w, int taps,
                           std::uint8_t* out, std::size_t n) {
  std::int32_t acc[Block];
  for (std::size_t j = 0; j < n; ++j) acc[j] = kHalf;
  for (int k = 0; k < taps; ++k) {
    const std::uint8_t* r = rows[k] + offset;
    const std::int32_t c = w[k];
    for (std::size_t j = 0; j < n; ++j) acc[j] += static_cast<std::int32_t>(r[j]) * c;
  }
  for (std::size_t j = 0; j < n; ++j) out[j] = clamp_u8(acc[j]);
}

#if defined(TL_SCALE_X86) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void vertical_row(const std::uint8_t* const* rows, const std::int16_t* w, int taps, std::uint8_t* out,
                  std::size_t bytes) {
  constexpr std::size_t kBlock = 512;
  std::size_t j = 0;
  for (; j + kBlock <= bytes; j += kBlock) vertical_block<kBlock>(rows, j, w, taps, out + j, kBlock);
  if (j < bytes) vertical_block<kBlock>(rows, j, w, taps, out + j, bytes - j);
}

// --- Horizontal pass: each output pixel from `taps` neighbouring pixels. ----------------------
//
// `row` must be readable for (input width + 4) pixels: the vector paths read whole groups of
// four taps, and the taps past the window carry zero weights.

void horizontal_row_scalar(const std::uint8_t* row, const Axis& a, std::uint8_t* out, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* p = row + static_cast<std::size_t>(a.start[x]) * 4;
    const std::int16_t* w = a.weight.data() + static_cast<std::size_t>(x) * a.taps;
    std::int32_t s0 = kHalf, s1 = kHalf, s2 = kHalf, s3 = kHalf;
    for (int k = 0; k < a.taps; ++k) {
      const std::int32_t c = w[k];
      s0 += p[k * 4 + 0] * c;
      s1 += p[k * 4 + 1] * c;
      s2 += p[k * 4 + 2] * c;
      s3 += p[k * 4 + 3] * c;
    }
    out[x * 4 + 0] = clamp_u8(s0);
    out[x * 4 + 1] = clamp_u8(s1);
    out[x * 4 + 2] = clamp_u8(s2);
    out[x * 4 + 3] = clamp_u8(s3);
  }
}

#if defined(TL_SCALE_X86)

// Weights as (w[k], w[k+1]) pairs of 16-bit values, one 32-bit word per pair.
std::vector<std::int32_t> weight_pairs(const Axis& a) {
  std::vector<std::int32_t> pairs(a.weight.size() / 2);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto lo16 = static_cast<std::uint16_t>(a.weight[2 * i]);
    const auto hi16 = static_cast<std::uint16_t>(a.weight[2 * i + 1]);
    pairs[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(lo16) | (static_cast<std::uint32_t>(hi16) << 16));
  }
  return pairs;
}

// Four source pixels p0..p3 become [b0 b1 g0 g1 r0 r1 a0 a1] (lo) and [b2 b3 ...] (hi) as 16-bit
// values, so that one multiply-add per pair of taps sums each channel on its own.
inline __m128i taps4_sse2(__m128i px, __m128i w01, __m128i w23, __m128i acc) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i t = _mm_shuffle_epi32(px, _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i u = _mm_unpacklo_epi8(t, _mm_srli_si128(t, 8));
  acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(u, zero), w01));
  return _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpackhi_epi8(u, zero), w23));
}

inline void store_pixel(std::uint8_t* out, __m128i acc) {
  acc = _mm_srai_epi32(acc, kFracBits);
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc, acc), acc);
  const std::int32_t v = _mm_cvtsi128_si32(packed);
  std::memcpy(out, &v, 4);
}

inline void horizontal_pixel_sse2(const std::uint8_t* row, const Axis& a, const std::int32_t* pairs,
                                  std::uint8_t* out, std::uint32_t x) {
  const std::uint8_t* p = row + static_cast<std::size_t>(a.start[x]) * 4;
  const std::int32_t* wp = pairs + static_cast<std::size_t>(x) * (a.taps / 2);
  __m128i acc = _mm_set1_epi32(kHalf);
  for (int k = 0; k < a.taps; k += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * 4));
    acc = taps4_sse2(px, _mm_set1_epi32(wp[k / 2]), _mm_set1_epi32(wp[k / 2 + 1]), acc);
  }
  store_pixel(out + static_cast<std::size_t>(x) * 4, acc);
}

void horizontal_row_sse2(const std::uint8_t* row, const Axis& a, const std::int32_t* pairs, std::uint8_t* out,
                         std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) horizontal_pixel_sse2(row, a, pairs, out, x);
}

// Weights for the AVX2 pass, laid out as loaded: for each pair of output pixels and each group of
// four taps, two vectors whose lanes hold the (w[k], w[k+1]) and (w[k+2], w[k+3]) pairs of the
// first and of the second pixel.
std::vector<std::int32_t> avx2_weights(const Axis& a, const std::vector<std::int32_t>& pairs, std::uint32_t width) {
  const int half = a.taps / 2;
  const int groups = a.taps / 4;
  std::vector<std::int32_t> v(static_cast<std::size_t>(width / 2) * groups * 16);
  std::size_t at = 0;
  for (std::uint32_t x = 0; x + 2 <= width; x += 2) {
    const std::int32_t* w0 = pairs.data() + static_cast<std::size_t>(x) * half;
    const std::int32_t* w1 = w0 + half;
    for (int g = 0; g < groups; ++g) {
      for (int i = 0; i < 4; ++i) v[at++] = w0[2 * g];
      for (int i = 0; i < 4; ++i) v[at++] = w1[2 * g];
      for (int i = 0; i < 4; ++i) v[at++] = w0[2 * g + 1];
      for (int i = 0; i < 4; ++i) v[at++] = w1[2 * g + 1];
    }
  }
  return v;
}

// Two output pixels per 256-bit register, one per 128-bit lane; two registers per step.
__attribute__((target("avx2"))) inline __m256i avx2_pixel_pair(const std::uint8_t* p0, const std::uint8_t* p1,
                                                                const std::int32_t* wv, int groups) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = _mm256_set1_epi32(kHalf);
  for (int g = 0; g < groups; ++g) {
    const __m256i px = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + g * 16))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + g * 16)), 1);
    const __m256i wa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wv + g * 16));
    const __m256i wb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wv + g * 16 + 8));
    const __m256i t = _mm256_shuffle_epi32(px, _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i u = _mm256_unpacklo_epi8(t, _mm256_srli_si256(t, 8));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpacklo_epi8(u, zero), wa));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpackhi_epi8(u, zero), wb));
  }
  return _mm256_srai_epi32(acc, kFracBits);
}

__attribute__((target("avx2"))) void horizontal_row_avx2(const std::uint8_t* row, const Axis& a,
                                                          const std::int32_t* pairs, const std::int32_t* wv,
                                                          std::uint8_t* out, std::uint32_t width) {
  const int groups = a.taps / 4;
  const std::size_t step = static_cast<std::size_t>(groups) * 16;  // weights per pixel pair
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  auto px = [&](std::uint32_t x) { return row + static_cast<std::size_t>(a.start[x]) * 4; };
  std::uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const std::int32_t* w = wv + static_cast<std::size_t>(x / 2) * step;
    const __m256i a01 = avx2_pixel_pair(px(x), px(x + 1), w, groups);
    const __m256i a23 = avx2_pixel_pair(px(x + 2), px(x + 3), w + step, groups);
    // Lane 0 holds pixels x and x+2, lane 1 pixels x+1 and x+3; put them in order.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a01, a23), _mm256_setzero_si256());
    const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(x) * 4), _mm256_castsi256_si128(ordered));
  }
  for (; x < width; ++x) horizontal_pixel_sse2(row, a, pairs, out, x);
}

// Vertical pass with one multiply-add per pair of rows: the bytes of rows k and k+1 are
// interleaved, widened to 16 bits and multiplied by the (w[k], w[k+1]) pair, so each 32-bit lane
// sums both taps of one output byte. Bytes past the last whole vector go the portable way.
inline std::int32_t pair_weight(const std::int16_t* w, int k, int taps) {
  const auto lo16 = static_cast<std::uint16_t>(w[k]);
  const auto hi16 = static_cast<std::uint16_t>(k + 1 < taps ? w[k + 1] : 0);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(lo16) | (static_cast<std::uint32_t>(hi16) << 16));
}

void vertical_row_sse2(const std::uint8_t* const* rows, const std::int16_t* w, int taps, std::uint8_t* out,
                       std::size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t j = 0;
  for (; j + 16 <= bytes; j += 16) {
    __m128i acc0 = _mm_set1_epi32(kHalf), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (int k = 0; k < taps; k += 2) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + j));
      const __m128i b = k + 1 < taps ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + j)) : zero;
      const __m128i wk = _mm_set1_epi32(pair_weight(w, k, taps));
      const __m128i lo = _mm_unpacklo_epi8(a, b);
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wk));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wk));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wk));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wk));
    }
    const __m128i p01 = _mm_packs_epi32(_mm_srai_epi32(acc0, kFracBits), _mm_srai_epi32(acc1, kFracBits));
    const __m128i p23 = _mm_packs_epi32(_mm_srai_epi32(acc2, kFracBits), _mm_srai_epi32(acc3, kFracBits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(p01, p23));
  }
  if (j < bytes) {
    std::vector<const std::uint8_t*> shifted(rows, rows + taps);
    for (auto& r : shifted) r += j;
    vertical_row(shifted.data(), w, taps, out + j, bytes - j);
  }
}

__attribute__((target("avx2"))) void vertical_row_avx2(const std::uint8_t* const* rows, const std::int16_t* w,
                                                        int taps, std::uint8_t* out, std::size_t bytes) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t j = 0;
  for (; j + 32 <= bytes; j += 32) {
    __m256i acc0 = _mm256_set1_epi32(kHalf), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (int k = 0; k < taps; k += 2) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + j));
      const __m256i b =
          k + 1 < taps ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k + 1] + j)) : zero;
      const __m256i wk = _mm256_set1_epi32(pair_weight(w, k, taps));
      const __m256i lo = _mm256_unpacklo_epi8(a, b);
      const __m256i hi = _mm256_unpackhi_epi8(a, b);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), wk));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), wk));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), wk));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), wk));
    }
    // Per 128-bit lane the packs put the bytes back in their order.
    const __m256i p01 = _mm256_packs_epi32(_mm256_srai_epi32(acc0, kFracBits), _mm256_srai_epi32(acc1, kFracBits));
    const __m256i p23 = _mm256_packs_epi32(_mm256_srai_epi32(acc2, kFracBits), _mm256_srai_epi32(acc3, kFracBits));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_packus_epi16(p01, p23));
  }
  if (j < bytes) {
    std::vector<const std::uint8_t*> shifted(rows, rows + taps);
    for (auto& r : shifted) r += j;
    vertical_row_sse2(shifted.data(), w, taps, out + j, bytes - j);
  }
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

}  // namespace

bool kernel_available(Kernel kernel) {
  switch (kernel) {
    case Kernel::best:
    case Kernel::portable:
      return true;
    case Kernel::sse2:
#if defined(TL_SCALE_X86)
      return true;
#else
      return false;
#endif
    case Kernel::avx2:
#if defined(TL_SCALE_X86)
      return has_avx2();
#else
      return false;
#endif
  }
  return false;
}

base::Status resize_lanczos3(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst,
                             std::uint32_t dw, std::uint32_t dh, Kernel kernel) {
  if (!kernel_available(kernel)) return base::fail("kernel not available on this processor");
  if (kernel == Kernel::best) {
    kernel = kernel_available(Kernel::avx2) ? Kernel::avx2
             : kernel_available(Kernel::sse2) ? Kernel::sse2
                                              : Kernel::portable;
  }
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return base::fail("empty image");
  constexpr std::uint32_t kMaxSide = 1u << 16;
  if (sw > kMaxSide || sh > kMaxSide || dw > kMaxSide || dh > kMaxSide) return base::fail("image too large");

  const Axis ya = make_axis(sh, dh, 1);
  const Axis xa = make_axis(sw, dw, 4);
  const std::size_t src_row = static_cast<std::size_t>(sw) * 4;
  const std::size_t dst_row = static_cast<std::size_t>(dw) * 4;

  // One vertically filtered row at a time, with zeroed room for the horizontal pass's overreach.
  std::vector<std::uint8_t> tmp(src_row + 16 * 4, 0);
  std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(ya.taps));

#if defined(TL_SCALE_X86)
  const std::vector<std::int32_t> pairs = weight_pairs(xa);
  const std::vector<std::int32_t> wide =
      kernel == Kernel::avx2 ? avx2_weights(xa, pairs, dw) : std::vector<std::int32_t>();
#endif

  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::int32_t s = ya.start[y];
    for (int k = 0; k < ya.taps; ++k) rows[static_cast<std::size_t>(k)] = src + static_cast<std::size_t>(s + k) * src_row;
    const std::int16_t* yw = ya.weight.data() + static_cast<std::size_t>(y) * ya.taps;
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * dst_row;
    switch (kernel) {
#if defined(TL_SCALE_X86)
      case Kernel::avx2:
        vertical_row_avx2(rows.data(), yw, ya.taps, tmp.data(), src_row);
        horizontal_row_avx2(tmp.data(), xa, pairs.data(), wide.data(), out, dw);
        break;
      case Kernel::sse2:
        vertical_row_sse2(rows.data(), yw, ya.taps, tmp.data(), src_row);
        horizontal_row_sse2(tmp.data(), xa, pairs.data(), out, dw);
        break;
#endif
      default:
        vertical_row(rows.data(), yw, ya.taps, tmp.data(), src_row);
        horizontal_row_scalar(tmp.data(), xa, out, dw);
        break;
    }
  }
  return {};
}

base::Result<BgraFrame> scale_bgra(BgraFrame frame, std::uint32_t width, std::uint32_t height) {
  if (width == frame.width && height == frame.height) return frame;
  if (width == 0 || height == 0) return base::fail("scale_bgra: zero target size");

  const std::size_t row = static_cast<std::size_t>(frame.width) * 4;
  const std::size_t need = row * frame.height;
  std::optional<TightData> packed;
  std::span<const std::uint8_t> pixels;
  if (frame.stride == row && frame.data.size() == need) {
    pixels = frame.data;
  } else {
    packed = frame.tight_data();
    pixels = packed->bytes();
  }
  if (pixels.size() < need || need == 0) {
    return base::failf("scale_bgra: source image: {}x{} pixels need {} bytes, got {}", frame.width, frame.height,
                       need, pixels.size());
  }

  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * 4 * height, 0);
  if (auto st = resize_lanczos3(pixels.data(), frame.width, frame.height, out.data(), width, height); !st) {
    return base::failf("scale_bgra: resize: {}", st.error().message());
  }
  return BgraFrame{std::move(out), frame.pts, static_cast<std::size_t>(width) * 4, width, height};
}

}  // namespace capture::scale
