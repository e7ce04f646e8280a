// Reed-Solomon erasure coder over GF(2^16) on an additive FFT.
//
// The mathematics. Field elements are 16-bit integers read as coordinates in a Cantor basis
// v0 … v15 (v0 = 1, v(i)^2 + v(i) = v(i-1)), so adding is XOR and the subspace V(i) spanned by
// v0 … v(i-1) is the set of integers below 2^i. Its vanishing polynomial s(i) is linear over
// GF(2), has s(i)(v(i)) = 1 and derivative 1, and maps the element p to the element p >> i.
// The novel polynomial basis X(j) = product of s(i) over the bits i of j gives, for a
// polynomial of 2^r coefficients, an FFT over any coset b + V(r) with one butterfly per pair
// of points at distance 2^i in layer i:
//     lo += c * hi; hi += lo    with c = s(i)(b + p) = (b + p) >> i for the block at p,
// and the inverse FFT undoes the layers from the bottom up.
//
// The code. With T the smallest power of two ≥ m, recovery shard i sits at point i and data
// shard j at point T + j. Cut the points into cosets of V(t), T = 2^t: a word is a codeword when
// the T-coefficient interpolants of its cosets sum to zero. Over the whole space V(n) that is
// the Reed-Solomon code of polynomials of degree below 2^n - T (any T columns of the check
// matrix are a triangular transform of a Vandermonde matrix), so shortening it (points past
// the data are zero) and puncturing it (recovery points from m on are not sent) keeps it MDS.
// Encoding sums the inverse FFTs of the data cosets and evaluates that sum on V(t). Rebuilding
// with erasure set E uses the error locator L(x) = product of (x - e): the values of f·L are
// known on all of V(n) (zero at erasures), one inverse FFT gives its coefficients, the formal
// derivative (XOR only in this basis) and one FFT give (f·L)' at the erasures, where it equals
// f(e)·L'(e). L and L' come from a dyadic convolution of the erasure set with the log table.
#include "core/fec/rs16.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/fec/field.hpp"
#include "core/fec/kernels.hpp"

namespace core::rs16 {

namespace {

constexpr std::size_t kTablePlane = 32;     // shard planes are padded to this many bytes
constexpr std::size_t kParallelSlice = 64;  // pooled slices are multiples of a cache line

// ---------------------------------------------------------------------------------------------
// Work memory: one aligned block per thread, kept between calls unless it grew large.

class Scratch {
public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { std::free(p_); }

  std::uint8_t* get(std::size_t bytes) {
    if (bytes > cap_) {
      std::free(p_);
      p_ = nullptr;
      cap_ = 0;
      const std::size_t rounded = (bytes + 63) / 64 * 64;
      p_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, rounded));
      if (p_ == nullptr) throw std::bad_alloc();
      cap_ = rounded;
    }
    return p_;
  }
  // Gives back a block that only a rare large frame needed.
  void trim() {
    if (cap_ > kKeep) {
      std::free(p_);
      p_ = nullptr;
      cap_ = 0;
    }
  }

private:
  // Enough for the largest transform of 1400-byte shards (16384 × 1408 bytes).
  static constexpr std::size_t kKeep = std::size_t{32} << 20;
  std::uint8_t* p_ = nullptr;
  std::size_t cap_ = 0;
};

thread_local Scratch t_scratch;

struct TrimOnExit {
  ~TrimOnExit() { t_scratch.trim(); }
};

// Work shards (stride 2·plane bytes) seen through one column slice [col, col + width) of both
// planes, and the transforms on them. Working slice by slice keeps a whole transform in cache,
// and slices touch disjoint bytes, so that different threads may work on different slices.
struct Work {
  const Field& f;
  const Kernels& k;
  std::uint8_t* base;
  std::size_t plane;
  std::size_t stride;
  std::size_t col = 0;
  std::size_t width = 0;

  [[nodiscard]] std::uint8_t* at(std::size_t i) const { return base + i * stride + col; }
  [[nodiscard]] Geom geom(std::size_t count) const { return {count, stride, plane, width}; }

  // Bytes of the slice that the shard's planes actually hold (the rest is padding).
  [[nodiscard]] std::size_t held(std::size_t shard_len) const {
    const std::size_t h = shard_len / 2;
    return col < h ? std::min(width, h - col) : 0;
  }

  void load(std::size_t i, const std::uint8_t* src, std::size_t shard_len) const {
    const std::size_t h = shard_len / 2;
    const std::size_t n = held(shard_len);
    std::uint8_t* d = at(i);
    std::memcpy(d, src + col, n);
    std::memset(d + n, 0, width - n);
    std::memcpy(d + plane, src + h + col, n);
    std::memset(d + plane + n, 0, width - n);
  }

  void store(std::size_t i, std::uint8_t* dst, std::size_t shard_len) const {
    const std::size_t h = shard_len / 2;
    const std::size_t n = held(shard_len);
    const std::uint8_t* s = at(i);
    std::memcpy(dst + col, s, n);
    std::memcpy(dst + h + col, s + plane, n);
  }

  void zero(std::size_t i) const {
    std::memset(at(i), 0, width);
    std::memset(at(i) + plane, 0, width);
  }

  // Inverse FFT over the coset beta + V(r) of the points held at 0 … 2^r - 1. Points from
  // `valid` on are zero and need not be held in memory; afterwards every point is set.
  void ifft(unsigned r, std::size_t beta, std::size_t valid) const {
    const std::size_t size = std::size_t{1} << r;
    for (unsigned i = 0; i < r; ++i) {
      const std::size_t h = std::size_t{1} << i;
      for (std::size_t p = 0; p < valid && p < size; p += 2 * h) {
        const std::size_t c = (beta + p) >> i;
        std::uint8_t* lo = at(p);
        std::uint8_t* hi = at(p + h);
        if (p + h >= valid) {
          // Upper half all zero: hi = lo, lo = (c + 1) * lo.
          for (std::size_t j = 0; j < h; ++j) {
            std::memcpy(hi + j * stride, lo + j * stride, width);
            std::memcpy(hi + j * stride + plane, lo + j * stride + plane, width);
          }
          if ((c ^ 1) != 1) k.mul(lo, lo, f.table(c ^ 1), geom(h));
        } else if (c == 0) {
          k.add(hi, lo, geom(h));
        } else {
          k.ifft(lo, hi, f.table(c), geom(h));
        }
      }
    }
  }

  // FFT over the coset beta + V(r). `need` (2^r + 1 prefix counts) marks the outputs wanted:
  // point x is wanted when need[x + 1] > need[x]; other outputs may be left unfinished.
  void fft(unsigned r, std::size_t beta, const std::vector<std::uint32_t>& need) const {
    const std::size_t size = std::size_t{1} << r;
    for (unsigned i = r; i-- > 0;) {
      const std::size_t h = std::size_t{1} << i;
      for (std::size_t p = 0; p < size; p += 2 * h) {
        if (need[p + 2 * h] == need[p]) continue;
        const std::size_t c = (beta + p) >> i;
        std::uint8_t* lo = at(p);
        std::uint8_t* hi = at(p + h);
        const bool hi_needed = need[p + 2 * h] != need[p + h];
        if (c == 0) {
          if (hi_needed) k.add(hi, lo, geom(h));
        } else if (hi_needed) {
          k.fft(lo, hi, f.table(c), geom(h));
        } else {
          k.mul_add(lo, hi, f.table(c), geom(h));
        }
      }
    }
  }

  // Adds to the 2^n coefficients (novel basis) their formal derivative: coefficient l gains
  // the coefficients l + 2^i over the zero bits i of l. Ascending order reads only untouched
  // coefficients. (The polynomial itself vanishes where the result is read.)
  void add_derivative(unsigned n) const {
    const std::size_t size = std::size_t{1} << n;
    const std::uint8_t* src[32];
    for (std::size_t l = 0; l + 1 < size; ++l) {
      std::size_t count = 0;
      for (std::size_t zeros = ~l & (size - 1); zeros != 0; zeros &= zeros - 1) {
        src[count++] = at(l | (std::size_t{1} << std::countr_zero(zeros)));
      }
      k.add_many(at(l), src, count, geom(1));
    }
  }
};

std::size_t padded_plane(std::size_t shard_len) {
  return (shard_len / 2 + kTablePlane - 1) / kTablePlane * kTablePlane;
}

// Column slice width (per plane) that keeps `shards` work shards within about 1 MiB, so that
// large transforms run from cache; small ones take the whole plane in one slice.
std::size_t slice_width(std::size_t shards, std::size_t plane) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  const std::size_t w = kBudget / (2 * shards) / kTablePlane * kTablePlane;
  return std::clamp<std::size_t>(w, kTablePlane, plane);
}

// Runs fn(0) … fn(n - 1). With a pool, helpers on the pool take indexes alongside the caller;
// the caller waits only for the indexes the helpers took. It never waits for a helper to
// start, so a caller on the pool's own threads cannot deadlock, and a helper that starts late
// finds no work left.
template <typename Fn>
void parallel_for(asio::thread_pool* pool, std::size_t n, const Fn& fn) {
  if (pool == nullptr || n < 2) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::size_t n = 0;
    const Fn* fn = nullptr;  // valid while done < n
  };
  auto shared = std::make_shared<Shared>();
  shared->n = n;
  shared->fn = &fn;
  auto work = [](Shared& s) {
    for (std::size_t i = s.next.fetch_add(1, std::memory_order_relaxed); i < s.n;
         i = s.next.fetch_add(1, std::memory_order_relaxed)) {
      (*s.fn)(i);
      if (s.done.fetch_add(1, std::memory_order_acq_rel) + 1 == s.n) s.done.notify_all();
    }
  };
  for (std::size_t h = 1; h < n; ++h) asio::post(*pool, [shared, work] { work(*shared); });
  work(*shared);
  for (std::size_t d = shared->done.load(std::memory_order_acquire); d < n;
       d = shared->done.load(std::memory_order_acquire)) {
    shared->done.wait(d, std::memory_order_acquire);
  }
}

// Runs body(col, width) over the column slices of a plane, `width` bytes each (the last may be
// narrower).
template <typename Body>
void for_slices(asio::thread_pool* pool, std::size_t plane, std::size_t width, const Body& body) {
  parallel_for(pool, (plane + width - 1) / width,
               [&](std::size_t i) { body(i * width, std::min(width, plane - i * width)); });
}

// Slice width: cache-sized for a transform of `shards` points without a pool; with one, and
// `work` of at least opt.parallel_from bytes, narrow enough that every thread gets slices.
std::size_t plan_width(std::size_t work, std::size_t shards, std::size_t plane, const Options& opt, bool& pooled) {
  const std::size_t width = slice_width(shards, plane);
  pooled = opt.pool != nullptr && work >= opt.parallel_from && plane > kTablePlane;
  if (!pooled) return width;
  // A few slices per thread of a small pool: narrower ones cost more in per-call set-up than
  // they gain in balance.
  constexpr std::size_t kSlices = 4;
  const std::size_t narrow = (plane / kSlices + kParallelSlice - 1) / kParallelSlice * kParallelSlice;
  return std::min(width, narrow);
}

base::Status check(std::size_t k, std::size_t m, std::size_t shard_len) {
  if (k < 1 || k > max_data || m < 1 || m > max_recovery) {
    return base::fail(base::Error(make_error_code(Errc::bad_counts),
                                  fmt::format("{} data and {} recovery shards", k, m)));
  }
  if (shard_len == 0 || shard_len % 2 != 0) {
    return base::fail(base::Error(make_error_code(Errc::bad_shard_size), fmt::format("shard size {}", shard_len)));
  }
  return {};
}

base::Result<const Kernels*> pick(const Options& opt) {
  const Isa isa = opt.isa.value_or(best_isa());
  if (!isa_supported(isa)) {
    return base::fail(base::Error(make_error_code(Errc::unsupported_isa), isa_name(isa)));
  }
  return &kernels_for(isa);
}

class Category final : public std::error_category {
public:
  [[nodiscard]] const char* name() const noexcept override { return "rs16"; }
  [[nodiscard]] std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::bad_counts:
        return "shard counts out of range";
      case Errc::bad_shard_size:
        return "bad shard size";
      case Errc::too_few_shards:
        return "too few shards";
      case Errc::unsupported_isa:
        return "kernel level not supported by this CPU";
    }
    return "rs16 error";
  }
};

}  // namespace

const std::error_category& category() {
  static const Category c;
  return c;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }


base::Status encode(std::span<const std::uint8_t* const> data, std::size_t shard_len,
                    std::span<std::uint8_t* const> recovery, const Options& opt) {
  const std::size_t k = data.size();
  const std::size_t m = recovery.size();
  if (auto st = check(k, m, shard_len); !st) return st;
  const auto kern = pick(opt);
  if (!kern) return std::unexpected(kern.error());

  const Field& f = field();
  const std::size_t big_t = std::bit_ceil(m);
  const auto t = static_cast<unsigned>(std::countr_zero(big_t));
  const std::size_t chunks = (k + big_t - 1) / big_t;
  const std::size_t plane = padded_plane(shard_len);
  const std::size_t stride = 2 * plane;
  const std::size_t shards = (chunks > 1 ? 2 : 1) * big_t;

  TrimOnExit trim;
  std::uint8_t* mem = t_scratch.get(shards * stride);
  std::vector<std::uint32_t> need(big_t + 1);
  for (std::size_t x = 0; x <= big_t; ++x) need[x] = static_cast<std::uint32_t>(std::min(x, m));

  // Each slice of columns goes the whole way: load, sum of the chunks' inverse transforms,
  // transform, store.
  bool pooled = false;
  // Work: the chunks' inverse transforms and the one forward transform.
  const std::size_t width = plan_width((chunks + 1) * big_t * stride, big_t, plane, opt, pooled);
  for_slices(pooled ? opt.pool : nullptr, plane, width, [&](std::size_t col, std::size_t w) {
    const Work acc{f, **kern, mem, plane, stride, col, w};
    const Work tmp{f, **kern, mem + big_t * stride, plane, stride, col, w};
    for (std::size_t j = 0; j < chunks; ++j) {
      const Work& v = j == 0 ? acc : tmp;
      const std::size_t first = j * big_t;
      const std::size_t valid = std::min(big_t, k - first);
      for (std::size_t q = 0; q < valid; ++q) v.load(q, data[first + q], shard_len);
      v.ifft(t, (j + 1) * big_t, valid);
      if (j > 0) acc.k.add(acc.at(0), tmp.at(0), acc.geom(big_t));
    }
    acc.fft(t, 0, need);
    for (std::size_t i = 0; i < m; ++i) acc.store(i, recovery[i], shard_len);
  });
  return {};
}

base::Status decode(std::span<const std::uint8_t* const> data, std::span<const std::uint8_t* const> recovery,
                    std::size_t shard_len, std::span<std::uint8_t* const> restored, const Options& opt) {
  const std::size_t k = data.size();
  const std::size_t m = recovery.size();
  if (auto st = check(k, m, shard_len); !st) return st;
  if (restored.size() != k) return base::fail(base::Error(make_error_code(Errc::bad_counts), "restored list size"));
  const auto kern = pick(opt);
  if (!kern) return std::unexpected(kern.error());
  std::size_t present = 0;
  for (const auto* p : data) {
    if (p != nullptr) ++present;
  }
  const std::size_t missing_data = k - present;
  for (const auto* p : recovery) {
    if (p != nullptr) ++present;
  }
  if (present < k) {
    return base::fail(base::Error(make_error_code(Errc::too_few_shards),
                                  fmt::format("{} of {} shards needed", present, k)));
  }
  if (missing_data == 0) return {};
  for (std::size_t j = 0; j < k; ++j) {
    if (data[j] == nullptr && restored[j] == nullptr) {
      return base::fail(base::Error(make_error_code(Errc::bad_counts), "no room for a restored shard"));
    }
  }

  const Field& f = field();
  const std::size_t big_t = std::bit_ceil(m);
  const std::size_t size = std::bit_ceil(big_t + k);
  const auto n = static_cast<unsigned>(std::countr_zero(size));
  const std::size_t used = big_t + k;

  // Erasures: recovery points not sent or lost, and lost data points.
  std::vector<std::uint8_t> erased(size, 0);
  for (std::size_t x = 0; x < big_t; ++x) erased[x] = (x >= m || recovery[x] == nullptr) ? 1 : 0;
  for (std::size_t j = 0; j < k; ++j) erased[big_t + j] = data[j] == nullptr ? 1 : 0;
  // log L(x) for kept points and log L'(e) for erased ones: the dyadic convolution of the
  // erasure set with the log table.
  std::vector<std::uint32_t> lam(size);
  for (std::size_t x = 0; x < size; ++x) lam[x] = erased[x];
  Field::fwht(lam);
  const auto& lw = f.log_wht(n);
  for (std::size_t x = 0; x < size; ++x) lam[x] = static_cast<std::uint32_t>(std::uint64_t{lam[x]} * lw[x] % kOrder);
  Field::fwht(lam);
  const std::uint64_t inv_size = std::uint64_t{1} << (16 - n);  // 2^-n modulo 2^16 - 1
  for (auto& v : lam) v = static_cast<std::uint32_t>(v * inv_size % kOrder);

  // Kept points are multiplied by L(x); rebuilt data points at the end by 1 / L'(e).
  const std::size_t plane = padded_plane(shard_len);
  bool pooled = false;
  // Work: an inverse and a forward transform over all points.
  const std::size_t width = plan_width(2 * size * 2 * plane, size, plane, opt, pooled);
  asio::thread_pool* pool = pooled ? opt.pool : nullptr;
  std::vector<MulTable> factor(used);
  constexpr std::size_t kTablesPerTask = 256;
  parallel_for(pool, (used + kTablesPerTask - 1) / kTablesPerTask, [&](std::size_t i) {
    for (std::size_t x = i * kTablesPerTask; x < std::min(used, (i + 1) * kTablesPerTask); ++x) {
      if (!erased[x]) {
        f.make_table(f.exp(lam[x]), factor[x]);
      } else if (x >= big_t) {
        f.make_table(f.exp(kOrder - lam[x]), factor[x]);
      }
    }
  });
  std::vector<std::uint32_t> need(size + 1, 0);
  for (std::size_t x = 0; x < size; ++x) need[x + 1] = need[x] + ((x >= big_t && erased[x]) ? 1 : 0);

  const std::size_t stride = 2 * plane;
  TrimOnExit trim;
  std::uint8_t* mem = t_scratch.get(size * stride);
  // Each slice of columns goes the whole way: load and weigh the kept points, inverse
  // transform, derivative, transform, weigh and store the rebuilt points.
  for_slices(pool, plane, width, [&](std::size_t col, std::size_t w) {
    const Work v{f, **kern, mem, plane, stride, col, w};
    for (std::size_t x = 0; x < used; ++x) {
      if (erased[x]) {
        v.zero(x);
        continue;
      }
      v.load(x, x < big_t ? recovery[x] : data[x - big_t], shard_len);
      v.k.mul(v.at(x), v.at(x), factor[x], v.geom(1));
    }
    v.ifft(n, 0, used);
    v.add_derivative(n);
    v.fft(n, 0, need);
    for (std::size_t j = 0; j < k; ++j) {
      if (data[j] != nullptr) continue;
      const std::size_t e = big_t + j;
      v.k.mul(v.at(e), v.at(e), factor[e], v.geom(1));
      v.store(e, restored[j], shard_len);
    }
  });
  return {};
}

}  // namespace core::rs16
