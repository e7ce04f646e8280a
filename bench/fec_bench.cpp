// Erasure coder throughput: encode and rebuild of 1400-byte shards, in MB/s of original plus
// recovery data, against ISA-L (GF(2^8), so only where k + m ≤ 255) in the same run.
//   fec_bench [portable|ssse3|avx2|avx2-gfni]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "core/fec/rs16.hpp"

#ifdef TL_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace rs16 = core::rs16;

namespace {

constexpr std::size_t kShard = 1400;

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

// Runs f in batches for about 0.5 s; gives the seconds per run of the fastest batch, which is
// the figure least disturbed by other work on the machine.
template <typename F>
double time_per_run(F&& f) {
  using clock = std::chrono::steady_clock;
  f();  // warm up
  auto t0 = clock::now();
  f();
  const double one = std::chrono::duration<double>(clock::now() - t0).count();
  const auto batch = static_cast<std::size_t>(std::max(1.0, 0.002 / std::max(one, 1e-9)));
  double best = 1e30, total = 0;
  while (total < 0.5) {
    t0 = clock::now();
    for (std::size_t i = 0; i < batch; ++i) f();
    const double dt = std::chrono::duration<double>(clock::now() - t0).count();
    total += dt;
    best = std::min(best, dt / static_cast<double>(batch));
  }
  return best;
}

struct Figures {
  double encode = 0;   // MB/s
  double rebuild = 0;  // MB/s
};

Figures bench_ours(std::size_t k, std::size_t m, std::size_t lost, std::mt19937& rng) {
  Shards data(k, rng), rec(m, rng), out(k, rng);
  std::vector<const std::uint8_t*> din(data.ptrs.begin(), data.ptrs.end());
  const double bytes = static_cast<double>((k + m) * kShard);
  Figures fig;
  fig.encode = bytes / time_per_run([&] {
    if (!rs16::encode(din, kShard, rec.ptrs)) std::abort();
  }) / 1e6;
  std::vector<std::size_t> idx(k);
  for (std::size_t i = 0; i < k; ++i) idx[i] = i;
  std::shuffle(idx.begin(), idx.end(), rng);
  std::vector<const std::uint8_t*> have = din;
  for (std::size_t i = 0; i < lost; ++i) have[idx[i]] = nullptr;
  std::vector<const std::uint8_t*> rin(rec.ptrs.begin(), rec.ptrs.end());
  fig.rebuild = bytes / time_per_run([&] {
    if (!rs16::decode(have, rin, kShard, out.ptrs)) std::abort();
  }) / 1e6;
  for (std::size_t i = 0; i < lost; ++i) {
    if (std::memcmp(out.bufs[idx[i]].data(), data.bufs[idx[i]].data(), kShard) != 0) {
      std::fprintf(stderr, "rebuild mismatch\n");
      std::abort();
    }
  }
  return fig;
}

#ifdef TL_HAVE_ISAL
std::optional<Figures> bench_isal(std::size_t k, std::size_t m, std::size_t lost, std::mt19937& rng) {
  if (k + m > 255) return std::nullopt;
  const int ki = static_cast<int>(k), mi = static_cast<int>(m);
  Shards data(k, rng), rec(m, rng), out(lost, rng);
  std::vector<unsigned char> mat((k + m) * k), tbls(32 * k * m);
  gf_gen_cauchy1_matrix(mat.data(), ki + mi, ki);
  ec_init_tables(ki, mi, &mat[k * k], tbls.data());
  const double bytes = static_cast<double>((k + m) * kShard);
  Figures fig;
  fig.encode = bytes / time_per_run([&] {
    ec_encode_data(static_cast<int>(kShard), ki, mi, tbls.data(), data.ptrs.data(), rec.ptrs.data());
  }) / 1e6;
  // Lose `lost` data shards; rebuild them from the first k survivors.
  std::vector<std::size_t> idx(k);
  for (std::size_t i = 0; i < k; ++i) idx[i] = i;
  std::shuffle(idx.begin(), idx.end(), rng);
  std::vector<bool> gone(k, false);
  std::vector<std::size_t> lost_rows;
  for (std::size_t i = 0; i < lost; ++i) gone[idx[i]] = true;
  for (std::size_t i = 0; i < k; ++i) {
    if (gone[i]) lost_rows.push_back(i);
  }
  std::vector<std::size_t> rows;
  std::vector<std::uint8_t*> src;
  for (std::size_t i = 0; i < k + m && rows.size() < k; ++i) {
    if (i < k && gone[i]) continue;
    rows.push_back(i);
    src.push_back(i < k ? data.ptrs[i] : rec.ptrs[i - k]);
  }
  std::vector<unsigned char> sub(k * k), inv(k * k), dec(lost * k), dtbls(32 * k * lost);
  fig.rebuild = bytes / time_per_run([&] {
    for (std::size_t r = 0; r < k; ++r) std::memcpy(&sub[r * k], &mat[rows[r] * k], k);
    if (gf_invert_matrix(sub.data(), inv.data(), ki) != 0) std::abort();
    for (std::size_t r = 0; r < lost; ++r) std::memcpy(&dec[r * k], &inv[lost_rows[r] * k], k);
    ec_init_tables(ki, static_cast<int>(lost), dec.data(), dtbls.data());
    ec_encode_data(static_cast<int>(kShard), ki, static_cast<int>(lost), dtbls.data(), src.data(), out.ptrs.data());
  }) / 1e6;
  for (std::size_t r = 0; r < lost; ++r) {
    if (std::memcmp(out.bufs[r].data(), data.bufs[lost_rows[r]].data(), kShard) != 0) std::abort();
  }
  return fig;
}
#endif

void run_level(rs16::Isa level) {
  rs16::set_isa(level);
  std::printf("GF(2^16) FFT coder, %s kernels, %zu-byte shards; MB/s of original + recovery data\n",
              rs16::isa_name(rs16::isa()), kShard);
  std::printf("%-16s %12s %12s %7s   %12s %12s %7s\n", "k/m (lost)", "encode", "ISA-L enc", "ratio", "rebuild",
              "ISA-L reb", "ratio");
  struct Case {
    std::size_t k, m, lost;
  };
  std::mt19937 rng(7);
  // 127/127 is the nearest point to 128/128 that GF(2^8) can code.
  for (const Case c : {Case{32, 32, 32}, Case{127, 127, 127}, Case{128, 128, 128}, Case{1000, 1000, 1000},
                       Case{1000, 100, 100}}) {
    const Figures ours = bench_ours(c.k, c.m, c.lost, rng);
    char label[32];
    std::snprintf(label, sizeof label, "%zu/%zu (%zu)", c.k, c.m, c.lost);
    std::printf("%-16s %12.0f", label, ours.encode);
    std::optional<Figures> ref;
#ifdef TL_HAVE_ISAL
    ref = bench_isal(c.k, c.m, c.lost, rng);
#endif
    if (ref) {
      std::printf(" %12.0f %7.2f   %12.0f %12.0f %7.2f\n", ref->encode, ours.encode / ref->encode, ours.rebuild,
                  ref->rebuild, ours.rebuild / ref->rebuild);
    } else {
      std::printf(" %12s %7s   %12.0f %12s %7s\n", "-", "-", ours.rebuild, "-", "-");
    }
  }
  std::printf("\n");
}

}  // namespace

// With no argument: the best kernel level of this CPU and, when that is another, plain AVX2.
int main(int argc, char** argv) {
  std::vector<rs16::Isa> levels;
  if (argc > 1) {
    const std::string_view want = argv[1];
    for (auto i : {rs16::Isa::portable, rs16::Isa::ssse3, rs16::Isa::avx2, rs16::Isa::avx2_gfni}) {
      if (want == rs16::isa_name(i) && rs16::isa_supported(i)) levels.push_back(i);
    }
    if (levels.empty()) {
      std::fprintf(stderr, "unknown or unsupported kernel level %s\n", argv[1]);
      return 2;
    }
  } else {
    levels.push_back(rs16::isa());
    if (rs16::isa() != rs16::Isa::avx2 && rs16::isa_supported(rs16::Isa::avx2)) levels.push_back(rs16::Isa::avx2);
  }
  for (const auto level : levels) run_level(level);
  std::printf("ISA-L rebuild includes inverting the matrix for the erasure pattern, as a new pattern needs.\n");
  std::printf("goals: encode >= 4295 MB/s (4 GiB/s) at 128/128 and >= 0.7x ISA-L; rebuild >= 1074 MB/s at 1000/100\n");
  return 0;
}
