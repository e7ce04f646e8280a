#include "core/fec/rs16.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <future>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace rs16 = core::rs16;

namespace {

using Shard = std::vector<std::uint8_t>;

struct Set {
  std::vector<Shard> data;
  std::vector<Shard> rec;
};

Shard pseudo_random(std::uint64_t seed, std::size_t len) {
  Shard s(len);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  for (std::size_t i = 0; i < len; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    s[i] = static_cast<std::uint8_t>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return s;
}

Set make_set(std::size_t k, std::size_t m, std::size_t len, std::uint64_t seed, const rs16::Options& opt = {}) {
  Set s;
  for (std::size_t i = 0; i < k; ++i) s.data.push_back(pseudo_random(seed * 100003 + i, len));
  s.rec.assign(m, Shard(len, 0xEE));
  std::vector<const std::uint8_t*> d;
  std::vector<std::uint8_t*> r;
  for (auto& x : s.data) d.push_back(x.data());
  for (auto& x : s.rec) r.push_back(x.data());
  auto st = rs16::encode(d, len, r, opt);
  EXPECT_TRUE(st) << st.error().message();
  return s;
}

// Decodes with the shards at `lost` (0 … k-1 data, k … k+m-1 recovery) removed; gives the
// rebuilt data shards or the error.
base::Result<std::vector<Shard>> rebuild(const Set& s, const std::vector<std::size_t>& lost,
                                         const rs16::Options& opt = {}) {
  const std::size_t k = s.data.size();
  std::vector<const std::uint8_t*> d, r;
  for (auto& x : s.data) d.push_back(x.data());
  for (auto& x : s.rec) r.push_back(x.data());
  for (std::size_t i : lost) (i < k ? d[i] : r[i - k]) = nullptr;
  std::vector<Shard> out(k, Shard(s.data[0].size(), 0x5A));
  std::vector<std::uint8_t*> o;
  for (auto& x : out) o.push_back(x.data());
  if (auto st = rs16::decode(d, r, s.data[0].size(), o, opt); !st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < k; ++i) {
    if (d[i] != nullptr) out[i] = s.data[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// An independent, slow model of the code as documented: the field GF(2)[x]/(x^16+x^5+x^3+x^2+1),
// symbols as Cantor-basis coordinates, recovery values from Lagrange interpolation per coset.

struct Model {
  std::array<std::uint16_t, 16> basis{};
  std::vector<std::uint16_t> to_coords = std::vector<std::uint16_t>(65536);

  static std::uint16_t pmul(std::uint32_t a, std::uint32_t b) {
    std::uint32_t r = 0;
    for (int i = 0; i < 16; ++i) {
      if (b & (1u << i)) r ^= a << i;
    }
    for (int i = 31; i >= 16; --i) {
      if (r & (1u << i)) r ^= 0x1002Du << (i - 16);
    }
    return static_cast<std::uint16_t>(r);
  }
  static std::uint16_t pinv(std::uint16_t a) {  // a^(2^16 - 2)
    std::uint16_t r = 1, p = a;
    for (std::uint32_t e = 65534; e != 0; e >>= 1) {
      if (e & 1) r = pmul(r, p);
      p = pmul(p, p);
    }
    return r;
  }

  Model() {
    basis[0] = 1;
    for (int i = 1; i < 16; ++i) {
      for (std::uint32_t v = 2; v < 65536; ++v) {
        if ((pmul(v, v) ^ v) == basis[i - 1]) {
          basis[i] = static_cast<std::uint16_t>(v);
          break;
        }
      }
    }
    for (std::uint32_t c = 0; c < 65536; ++c) to_coords[elem(c)] = static_cast<std::uint16_t>(c);
  }
  [[nodiscard]] std::uint16_t elem(std::uint32_t cantor) const {
    std::uint16_t e = 0;
    for (int i = 0; i < 16; ++i) {
      if (cantor & (1u << i)) e ^= basis[i];
    }
    return e;
  }
  [[nodiscard]] std::uint16_t coords(std::uint16_t e) const { return to_coords[e]; }

  // Recovery shards for the given data shards.
  [[nodiscard]] std::vector<Shard> encode(const std::vector<Shard>& data, std::size_t m) const {
    const std::size_t k = data.size(), len = data[0].size(), half = len / 2;
    std::size_t t = 1;
    while (t < m) t <<= 1;
    std::vector<Shard> rec(m, Shard(len, 0));
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint16_t x = elem(static_cast<std::uint32_t>(i));
      for (std::size_t sym = 0; sym < half; ++sym) {
        std::uint16_t acc = 0;
        for (std::size_t j = 0; j < k; ++j) {
          const std::size_t chunk = j / t;
          const std::uint16_t yj = elem(static_cast<std::uint32_t>(t + j));
          std::uint16_t num = 1, den = 1;
          for (std::size_t q = 0; q < t; ++q) {
            const std::size_t other = chunk * t + q;
            if (other == j) continue;
            const std::uint16_t yq = elem(static_cast<std::uint32_t>(t + other));
            num = pmul(num, x ^ yq);
            den = pmul(den, yj ^ yq);
          }
          const std::uint16_t d = elem(data[j][sym] | (data[j][half + sym] << 8));
          acc ^= pmul(d, pmul(num, pinv(den)));
        }
        const std::uint16_t c = coords(acc);
        rec[i][sym] = static_cast<std::uint8_t>(c);
        rec[i][half + sym] = static_cast<std::uint8_t>(c >> 8);
      }
    }
    return rec;
  }
};

TEST(Rs16, MatchesTheDocumentedCode) {
  const Model model;
  struct Case {
    std::size_t k, m, len;
  };
  for (const Case c : {Case{1, 1, 2}, Case{3, 1, 4}, Case{2, 2, 4}, Case{5, 3, 6}, Case{9, 4, 2}, Case{6, 7, 4},
                       Case{17, 5, 2}}) {
    SCOPED_TRACE(std::to_string(c.k) + "/" + std::to_string(c.m));
    const Set s = make_set(c.k, c.m, c.len, c.k * 31 + c.m);
    EXPECT_EQ(s.rec, model.encode(s.data, c.m));
  }
}

// ---------------------------------------------------------------------------------------------

TEST(Rs16, RebuildsFromAnyKShards) {
  std::mt19937_64 rng(99);
  struct Case {
    std::size_t k;
    std::vector<std::size_t> ms;
    std::size_t len;
  };
  const std::vector<Case> cases = {
      {1, {1, 2, 4096}, 62},       {2, {1, 2, 3, 300}, 1400}, {255, {1, 16, 255, 256}, 64},
      {256, {1, 100, 256}, 30},    {1500, {1, 150, 1500}, 8}, {8192, {1, 819, 4096}, 4},
  };
  for (const auto& c : cases) {
    for (const std::size_t m : c.ms) {
      SCOPED_TRACE(std::to_string(c.k) + "/" + std::to_string(m));
      const Set s = make_set(c.k, m, c.len, c.k + m);
      std::vector<std::size_t> all(c.k + m);
      std::iota(all.begin(), all.end(), 0);
      // Exactly m erasures, a random number of them, and then m + 1.
      for (const std::size_t lose : {m, std::uniform_int_distribution<std::size_t>(1, m)(rng), m + 1}) {
        if (lose > c.k + m) continue;
        std::shuffle(all.begin(), all.end(), rng);
        const std::vector<std::size_t> lost(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(lose));
        auto got = rebuild(s, lost);
        if (lose > m) {
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error().code(), rs16::make_error_code(rs16::Errc::too_few_shards));
          continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_TRUE(*got == s.data) << "lost " << lose;
      }
    }
  }
}

TEST(Rs16, RebuildsWhenAllDataIsLost) {
  for (const std::size_t k : {1, 7, 64, 100}) {
    const Set s = make_set(k, k, 32, k);
    std::vector<std::size_t> lost(k);
    std::iota(lost.begin(), lost.end(), 0);
    auto got = rebuild(s, lost);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == s.data) << k;
  }
}

// The kernel levels this CPU has.
std::vector<rs16::Isa> levels() {
  std::vector<rs16::Isa> out;
  for (const auto isa : {rs16::Isa::portable, rs16::Isa::ssse3, rs16::Isa::avx2, rs16::Isa::avx2_gfni}) {
    if (rs16::isa_supported(isa)) out.push_back(isa);
  }
  return out;
}

// Ways to run the coder that must all give the same bytes: every kernel level, alone and with
// a pool (above the size where the pool is used, and cutting every size into pooled slices).
struct Way {
  std::string name;
  rs16::Options opt;
};
std::vector<Way> ways(asio::thread_pool& pool) {
  std::vector<Way> out;
  for (const auto isa : levels()) {
    out.push_back({rs16::isa_name(isa), {.isa = isa}});
    out.push_back({std::string(rs16::isa_name(isa)) + " pooled", {.isa = isa, .pool = &pool}});
    out.push_back({std::string(rs16::isa_name(isa)) + " all pooled", {.isa = isa, .pool = &pool, .parallel_from = 0}});
  }
  return out;
}

TEST(Rs16, EveryWayGivesTheSameShards) {
  asio::thread_pool pool(3);
  const Set ref = make_set(300, 77, 1400, 5, {.isa = rs16::Isa::portable});
  const std::vector<std::size_t> lost = {0, 1, 2, 50, 299, 300, 301, 350};
  const auto ref_rebuilt = rebuild(ref, lost, {.isa = rs16::Isa::portable});
  ASSERT_TRUE(ref_rebuilt);
  for (const auto& way : ways(pool)) {
    SCOPED_TRACE(way.name);
    EXPECT_EQ(make_set(300, 77, 1400, 5, way.opt).rec, ref.rec);
    const auto got = rebuild(ref, lost, way.opt);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == *ref_rebuilt);
  }
}

// A caller that is itself a thread of the pool does the slices nobody else takes.
TEST(Rs16, CallerOnThePoolItselfFinishes) {
  asio::thread_pool pool(1);
  const Set ref = make_set(1000, 100, 1400, 8);
  std::promise<std::vector<Shard>> got;
  asio::post(pool, [&] { got.set_value(make_set(1000, 100, 1400, 8, {.isa = {}, .pool = &pool, .parallel_from = 0}).rec); });
  EXPECT_EQ(got.get_future().get(), ref.rec);
}

TEST(Rs16, RefusesBadArguments) {
  Shard buf(8);
  std::vector<const std::uint8_t*> d1(1, buf.data());
  std::vector<std::uint8_t*> r1(1, buf.data());
  struct Case {
    std::size_t k, m, len;
    rs16::Errc want;
  };
  for (const Case c : {Case{0, 1, 8, rs16::Errc::bad_counts}, Case{8193, 1, 8, rs16::Errc::bad_counts},
                       Case{1, 0, 8, rs16::Errc::bad_counts}, Case{1, 4097, 8, rs16::Errc::bad_counts},
                       Case{1, 1, 0, rs16::Errc::bad_shard_size}, Case{1, 1, 7, rs16::Errc::bad_shard_size}}) {
    std::vector<const std::uint8_t*> d(c.k, buf.data());
    std::vector<std::uint8_t*> r(c.m, buf.data());
    auto st = rs16::encode(d, c.len, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), rs16::make_error_code(c.want));
    std::vector<const std::uint8_t*> rc(c.m, buf.data());
    std::vector<std::uint8_t*> out(c.k, buf.data());
    st = rs16::decode(d, rc, c.len, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), rs16::make_error_code(c.want));
  }
}

// The recovery shards are a wire format shared by host and viewer: they must never change,
// whichever way they are computed.
TEST(Rs16, GoldenVectors) {
  struct Case {
    std::size_t k, m, len;
    const char* sha256;
  };
  const Case cases[] = {
      {1, 1, 2, "fca780663c6e21689cad37c3a42e755804e0ed9162a4ce08e2dc08b19ccaae80"},
      {5, 3, 10, "34b4b105fafe22541d27de54fad4aa2d072f1fadb8913ce8cbed37bcee923e86"},
      {100, 30, 1400, "694cfdefd712c7dc97255db507a47ecf8f11cd8cb0d47fbb33500d28ac26d1c1"},
      {128, 128, 1400, "dd1673f148040ddc083fc75b97297c5cc07c78a0ebb6a68228e90b54afbf395f"},
      {1000, 100, 1400, "85a936586c1d68788bfadc8c5f0413dbbe65db40220b86ec7e6e0e7ab8e8b052"},
      {200, 50, 4000, "67fd79fdad6b02d95efb69ffc21a4521bf0a1dd390e2906e390f87ba64ca4232"},
      {3000, 1000, 64, "46af124e69c249f154d222458818802bed470b7fa8681bac07322264f3ee3db1"},
      {8192, 4096, 2, "b30b3fd48554c403bf09ca3e1589e8b5d447df7a45d44566e850fbc8220adc20"},
  };
  ASSERT_GE(sodium_init(), 0);
  asio::thread_pool pool(3);
  for (const auto& way : ways(pool)) {
    for (const auto& c : cases) {
      const Set s = make_set(c.k, c.m, c.len, 2026, way.opt);
      crypto_hash_sha256_state st;
      crypto_hash_sha256_init(&st);
      for (const auto& r : s.rec) crypto_hash_sha256_update(&st, r.data(), r.size());
      unsigned char h[crypto_hash_sha256_BYTES];
      crypto_hash_sha256_final(&st, h);
      char hex[2 * sizeof h + 1];
      sodium_bin2hex(hex, sizeof hex, h, sizeof h);
      EXPECT_STREQ(hex, c.sha256) << way.name << " " << c.k << "/" << c.m << "/" << c.len;
    }
  }
}

}  // namespace
