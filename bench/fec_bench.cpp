// Erasure coder throughput with 1400-byte shards, each figure beside a reference measured in the
// same run and the ratio of the two. Our side and the reference take turns in rounds, and each
// side's figure is its fastest round, so that load from other work on the machine hits both
// alike. Every output is checked: rebuilt shards equal the originals, and pooled runs give the
// bytes of the caller-only runs.
//   encode  MB/s of original + recovery data ((k + m) × shard size)
//   rebuild MB/s of original data (k × shard size), whatever number of shards was lost
// ISA-L's rebuild is shown as a new erasure pattern needs it (matrix inversion and table set-up
// included) and with both done beforehand ("ready"); its 32/32 figure stands beside 127/127,
// where the O(k^3) inversion weighs most.
//
//   fec_bench [portable|ssse3|avx2|avx2-gfni] [--threads N]   against ISA-L, then with a pool
//   fec_bench crossover [--threads N]                         pool against caller only, k = m
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "core/fec/rs16.hpp"

#ifdef TL_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace rs16 = core::rs16;

namespace {

constexpr std::size_t kShard = 1400;
constexpr int kRounds = 7;
constexpr double kRoundSeconds = 0.05;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fec_bench: %s\n", what);
  std::exit(1);
}

struct Shards {
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<std::uint8_t*> ptrs;
  Shards(std::size_t n, std::mt19937& rng) : bufs(n, std::vector<std::uint8_t>(kShard)) {
    for (auto& b : bufs) {
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      ptrs.push_back(b.data());
    }
  }
};

// One side of a comparison: a run to time and the bytes one run counts for.
struct Side {
  std::function<void()> run;
  double bytes = 0;
};

// Seconds per run of the fastest batch within one round of about kRoundSeconds.
double round_best(const Side& s, std::size_t batch) {
  using clock = std::chrono::steady_clock;
  double best = 1e30, total = 0;
  while (total < kRoundSeconds) {
    const auto t0 = clock::now();
    for (std::size_t i = 0; i < batch; ++i) s.run();
    const double dt = std::chrono::duration<double>(clock::now() - t0).count();
    total += dt;
    best = std::min(best, dt / static_cast<double>(batch));
  }
  return best;
}

std::size_t batch_for(const Side& s) {
  using clock = std::chrono::steady_clock;
  s.run();  // warm up
  const auto t0 = clock::now();
  s.run();
  const double one = std::chrono::duration<double>(clock::now() - t0).count();
  return static_cast<std::size_t>(std::max(1.0, 0.002 / std::max(one, 1e-9)));
}

// MB/s of both sides, alternating rounds (our side first in even rounds, second in odd ones).
struct Pair {
  double ours = 0;
  double ref = 0;
  [[nodiscard]] double ratio() const { return ours / ref; }
};
Pair compare(const Side& ours, const Side& ref) {
  const std::size_t bo = batch_for(ours), br = batch_for(ref);
  double to = 1e30, tr = 1e30;
  for (int r = 0; r < kRounds; ++r) {
    if (r % 2 == 0) {
      to = std::min(to, round_best(ours, bo));
      tr = std::min(tr, round_best(ref, br));
    } else {
      tr = std::min(tr, round_best(ref, br));
      to = std::min(to, round_best(ours, bo));
    }
  }
  return {ours.bytes / to / 1e6, ref.bytes / tr / 1e6};
}
double alone(const Side& s) {
  const std::size_t b = batch_for(s);
  double t = 1e30;
  for (int r = 0; r < kRounds; ++r) t = std::min(t, round_best(s, b));
  return s.bytes / t / 1e6;
}

// Our coder on one k/m with `lost` data shards lost (the first `lost` of a shuffled order).
struct Ours {
  std::size_t k, m, lost;
  Shards data, rec, out;
  std::vector<const std::uint8_t*> din, have, rin;
  std::vector<std::size_t> gone;
  rs16::Options opt;

  Ours(std::size_t k_, std::size_t m_, std::size_t lost_, const rs16::Options& o, std::mt19937& rng)
      : k(k_), m(m_), lost(lost_), data(k_, rng), rec(m_, rng), out(k_, rng), opt(o) {
    din.assign(data.ptrs.begin(), data.ptrs.end());
    std::vector<std::size_t> idx(k);
    for (std::size_t i = 0; i < k; ++i) idx[i] = i;
    std::shuffle(idx.begin(), idx.end(), rng);
    gone.assign(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(lost));
    encode();
    have = din;
    for (std::size_t i : gone) have[i] = nullptr;
    rin.assign(rec.ptrs.begin(), rec.ptrs.end());
  }
  void encode() {
    if (!rs16::encode(din, kShard, rec.ptrs, opt)) fail("encode failed");
  }
  void rebuild() {
    if (!rs16::decode(have, rin, kShard, out.ptrs, opt)) fail("rebuild failed");
  }
  // The recovery shards rebuild the lost data shards.
  void check() {
    encode();
    rebuild();
    for (std::size_t i : gone) {
      if (std::memcmp(out.bufs[i].data(), data.bufs[i].data(), kShard) != 0) fail("rebuilt shard differs");
    }
  }
  Side encode_side() {
    return {[this] { encode(); }, static_cast<double>((k + m) * kShard)};
  }
  Side rebuild_side() {
    return {[this] { rebuild(); }, static_cast<double>(k * kShard)};
  }
};

#ifdef TL_HAVE_ISAL
// ISA-L's Cauchy code. Rebuilding includes inverting the matrix for the erasure pattern, as a
// new pattern needs; from a few tens of shards on that inversion (O(k^3)) dominates.
struct Isal {
  std::size_t k, m, lost;
  Shards data, rec, out;
  std::vector<unsigned char> mat, tbls, sub, inv, dec, dtbls;
  std::vector<std::size_t> lost_rows, rows;
  std::vector<std::uint8_t*> src;

  Isal(std::size_t k_, std::size_t m_, std::size_t lost_, std::mt19937& rng)
      : k(k_), m(m_), lost(lost_), data(k_, rng), rec(m_, rng), out(lost_, rng), mat((k_ + m_) * k_),
        tbls(32 * k_ * m_), sub(k_ * k_), inv(k_ * k_), dec(lost_ * k_), dtbls(32 * k_ * lost_) {
    gf_gen_cauchy1_matrix(mat.data(), static_cast<int>(k + m), static_cast<int>(k));
    ec_init_tables(static_cast<int>(k), static_cast<int>(m), &mat[k * k], tbls.data());
    std::vector<std::size_t> idx(k);
    for (std::size_t i = 0; i < k; ++i) idx[i] = i;
    std::shuffle(idx.begin(), idx.end(), rng);
    std::vector<bool> gone(k, false);
    for (std::size_t i = 0; i < lost; ++i) gone[idx[i]] = true;
    for (std::size_t i = 0; i < k; ++i) {
      if (gone[i]) lost_rows.push_back(i);
    }
    for (std::size_t i = 0; i < k + m && rows.size() < k; ++i) {
      if (i < k && gone[i]) continue;
      rows.push_back(i);
      src.push_back(i < k ? data.ptrs[i] : rec.ptrs[i - k]);
    }
    encode();
  }
  void encode() {
    ec_encode_data(static_cast<int>(kShard), static_cast<int>(k), static_cast<int>(m), tbls.data(), data.ptrs.data(),
                   rec.ptrs.data());
  }
  void rebuild() {
    const int ki = static_cast<int>(k);
    for (std::size_t r = 0; r < k; ++r) std::memcpy(&sub[r * k], &mat[rows[r] * k], k);
    if (gf_invert_matrix(sub.data(), inv.data(), ki) != 0) fail("ISA-L matrix not invertible");
    for (std::size_t r = 0; r < lost; ++r) std::memcpy(&dec[r * k], &inv[lost_rows[r] * k], k);
    ec_init_tables(ki, static_cast<int>(lost), dec.data(), dtbls.data());
    ec_encode_data(static_cast<int>(kShard), ki, static_cast<int>(lost), dtbls.data(), src.data(), out.ptrs.data());
  }
  // The same rebuild with the decode tables of the last rebuild() reused: the pattern's
  // matrix inversion and table set-up left out.
  void rebuild_ready() {
    ec_encode_data(static_cast<int>(kShard), static_cast<int>(k), static_cast<int>(lost), dtbls.data(), src.data(),
                   out.ptrs.data());
  }
  void check() {
    encode();
    rebuild();
    for (std::size_t r = 0; r < lost; ++r) {
      if (std::memcmp(out.bufs[r].data(), data.bufs[lost_rows[r]].data(), kShard) != 0) {
        fail("ISA-L rebuilt shard differs");
      }
    }
  }
  Side encode_side() {
    return {[this] { encode(); }, static_cast<double>((k + m) * kShard)};
  }
  Side rebuild_side() {
    return {[this] { rebuild(); }, static_cast<double>(k * kShard)};
  }
  Side rebuild_ready_side() {
    return {[this] { rebuild_ready(); }, static_cast<double>(k * kShard)};
  }
};
#endif

struct Case {
  std::size_t k, m, lost;
};

std::string label(const Case& c) {
  return std::to_string(c.k) + "/" + std::to_string(c.m) + " (" + std::to_string(c.lost) + ")";
}

void against_isal(rs16::Isa level) {
  std::printf("GF(2^16) FFT coder, %s kernels, caller's thread only, against ISA-L (GF(2^8), k + m <= 255)\n",
              rs16::isa_name(level));
  std::printf("%-16s %10s %10s %6s   %10s %10s %6s   %12s %6s\n", "k/m (lost)", "encode", "ISA-L", "ratio", "rebuild",
              "ISA-L", "ratio", "ISA-L ready", "ratio");
  std::mt19937 rng(7);
  std::optional<double> isal_rebuild_32;
  // 127/127 is the nearest point to 128/128 that GF(2^8) can code.
  for (const Case c : {Case{32, 32, 32}, Case{127, 127, 127}, Case{128, 128, 128}, Case{1000, 1000, 1000},
                       Case{1000, 100, 100}}) {
    Ours ours(c.k, c.m, c.lost, {.isa = level}, rng);
    ours.check();
    std::printf("%-16s", label(c).c_str());
#ifdef TL_HAVE_ISAL
    if (c.k + c.m <= 255) {
      Isal ref(c.k, c.m, c.lost, rng);
      ref.check();
      const Pair enc = compare(ours.encode_side(), ref.encode_side());
      const Pair reb = compare(ours.rebuild_side(), ref.rebuild_side());
      ref.check();  // the decode tables for the lost shards are in place and right
      const Pair ready = compare(ours.rebuild_side(), ref.rebuild_ready_side());
      std::printf(" %10.0f %10.0f %6.2f   %10.0f %10.0f %6.2f   %12.0f %6.2f", enc.ours, enc.ref, enc.ratio(), reb.ours,
                  reb.ref, reb.ratio(), ready.ref, ready.ratio());
      if (c.k == 32) isal_rebuild_32 = reb.ref;
      if (c.k == 127 && isal_rebuild_32) {
        // ISA-L's rebuild where its matrix inversion does not dominate, for scale.
        std::printf("   ISA-L rebuild at 32/32: %.0f, ours/that %.2f", *isal_rebuild_32, reb.ours / *isal_rebuild_32);
      }
      std::printf("\n");
      continue;
    }
#endif
    std::printf(" %10.0f %10s %6s   %10.0f %10s %6s\n", alone(ours.encode_side()), "-", "-",
                alone(ours.rebuild_side()), "-", "-");
  }
  std::printf("(ISA-L ready: its rebuild with the matrix for the erasure pattern inverted beforehand)\n\n");
}

// Recovery shards and rebuilt shards of a pooled run equal those of the caller-only run.
void check_same(Ours& alone_run, Ours& pooled) {
  alone_run.check();
  pooled.check();
  for (std::size_t i = 0; i < alone_run.m; ++i) {
    if (alone_run.rec.bufs[i] != pooled.rec.bufs[i]) fail("pooled encode differs");
  }
}

void with_pool(rs16::Isa level, asio::thread_pool& pool, unsigned threads, const std::vector<Case>& cases,
               bool all_pooled) {
  std::printf("%s kernels: caller's thread only (before) against the caller helped by a pool of %u (after)%s\n",
              rs16::isa_name(level), threads, all_pooled ? ", every size sliced" : "");
  std::printf("%-16s %22s %10s %10s %6s   %10s %10s %6s\n", "k/m (lost)", "work (alone)", "encode", "pooled", "ratio",
              "rebuild", "pooled", "ratio");
  for (const Case& c : cases) {
    std::mt19937 rng(11);
    Ours serial(c.k, c.m, c.lost, {.isa = level}, rng);
    std::mt19937 rng2(11);
    rs16::Options popt{.isa = level, .pool = &pool};
    if (all_pooled) popt.parallel_from = 0;
    Ours pooled(c.k, c.m, c.lost, popt, rng2);
    check_same(serial, pooled);
    const Pair enc = compare(pooled.encode_side(), serial.encode_side());
    const Pair reb = compare(pooled.rebuild_side(), serial.rebuild_side());
    const std::size_t plane = (kShard / 2 + 31) / 32 * 32;
    const std::size_t big_t = std::bit_ceil(c.m);
    const std::size_t enc_work = ((c.k + big_t - 1) / big_t + 1) * big_t * 2 * plane;
    const std::size_t reb_work = 2 * std::bit_ceil(big_t + c.k) * 2 * plane;
    char work[64];
    std::snprintf(work, sizeof work, "%zu/%zu K", enc_work >> 10, reb_work >> 10);
    // Caller-only times in µs, for setting the size from which the pool is used.
    if (all_pooled) {
      std::snprintf(work + std::strlen(work), sizeof work - std::strlen(work), " %.0f/%.0f us",
                    serial.encode_side().bytes / enc.ref, serial.rebuild_side().bytes / reb.ref);
    }
    std::printf("%-16s %22s %10.0f %10.0f %6.2f   %10.0f %10.0f %6.2f\n", label(c).c_str(), work, enc.ref, enc.ours,
                enc.ratio(), reb.ref, reb.ours, reb.ratio());
  }
  std::printf("(work: points transformed × padded shard size, encode/rebuild; the pool is used from %zu K)\n\n",
              rs16::kParallelFrom >> 10);
}

// Time from posting a task to the pool until it starts, with the pool idle: what handing a
// slice to a helper costs at least.
void hand_off(asio::thread_pool& pool) {
  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    std::atomic<bool> started{false};
    std::chrono::steady_clock::time_point t1;
    const auto t0 = std::chrono::steady_clock::now();
    asio::post(pool, [&] {
      t1 = std::chrono::steady_clock::now();
      started.store(true, std::memory_order_release);
    });
    while (!started.load(std::memory_order_acquire)) {
    }
    us.push_back(std::chrono::duration<double>(t1 - t0).count() * 1e6);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::sort(us.begin(), us.end());
  std::printf("hand-off to an idle pool thread: median %.1f us, p90 %.1f us\n", us[us.size() / 2],
              us[us.size() * 9 / 10]);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<rs16::Isa> only;
  bool crossover = false;
  unsigned threads = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
      continue;
    }
    if (a == "crossover") {
      crossover = true;
      continue;
    }
    for (auto isa : {rs16::Isa::portable, rs16::Isa::ssse3, rs16::Isa::avx2, rs16::Isa::avx2_gfni}) {
      if (a == rs16::isa_name(isa) && rs16::isa_supported(isa)) only = isa;
    }
    if (!only) {
      std::fprintf(stderr, "unknown or unsupported argument %s\n", argv[i]);
      return 2;
    }
  }
  asio::thread_pool pool(threads);
  if (crossover) {
    const rs16::Isa level = only.value_or(rs16::best_isa());
    std::vector<Case> cases;
    for (std::size_t n : {16, 32, 48, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096}) cases.push_back({n, n, n});
    hand_off(pool);
    with_pool(level, pool, threads, cases, true);
    return 0;
  }
  // With no level named: the best level of this CPU and, when that is another, plain AVX2.
  std::vector<rs16::Isa> levels;
  if (only) {
    levels.push_back(*only);
  } else {
    levels.push_back(rs16::best_isa());
    if (levels[0] != rs16::Isa::avx2 && rs16::isa_supported(rs16::Isa::avx2)) levels.push_back(rs16::Isa::avx2);
  }
  for (const auto level : levels) against_isal(level);
  for (const auto level : levels) {
    with_pool(level, pool, threads, {Case{1000, 100, 100}, Case{128, 128, 128}, Case{4096, 4096, 4096}}, false);
  }
  std::printf("goals: encode >= 4295 MB/s (4 GiB/s) at 128/128 and >= 0.7x ISA-L; rebuild >= 1074 MB/s at 1000/100\n");
  return 0;
}
