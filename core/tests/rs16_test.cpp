#include "core/rs16.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace rs16 = core::rs16;

TEST(Rs16Smoke, RoundTrip) {
  std::mt19937 rng(1);
  for (std::size_t k : {1, 2, 3, 5, 8, 17, 100, 255, 256, 1000}) {
    for (std::size_t m : {1, 2, 3, 4, 7, 32, 100}) {
      const std::size_t len = 70;
      std::vector<std::vector<std::uint8_t>> d(k, std::vector<std::uint8_t>(len)), r(m, std::vector<std::uint8_t>(len));
      for (auto& s : d) for (auto& b : s) b = static_cast<std::uint8_t>(rng());
      std::vector<const std::uint8_t*> dp; std::vector<std::uint8_t*> rp;
      for (auto& s : d) dp.push_back(s.data());
      for (auto& s : r) rp.push_back(s.data());
      ASSERT_TRUE(rs16::encode(dp, len, rp));
      // lose min(k, m) data shards
      std::vector<const std::uint8_t*> din = dp, rin(rp.begin(), rp.end());
      std::vector<std::vector<std::uint8_t>> out(k, std::vector<std::uint8_t>(len));
      std::vector<std::uint8_t*> op; for (auto& s : out) op.push_back(s.data());
      std::vector<std::size_t> idx(k); for (std::size_t i = 0; i < k; ++i) idx[i] = i;
      std::shuffle(idx.begin(), idx.end(), rng);
      std::size_t lose = std::min(k, m);
      for (std::size_t i = 0; i < lose; ++i) din[idx[i]] = nullptr;
      auto st = rs16::decode(din, rin, len, op);
      ASSERT_TRUE(st) << st.error().message();
      for (std::size_t i = 0; i < lose; ++i) ASSERT_EQ(out[idx[i]], d[idx[i]]) << k << " " << m;
    }
  }
}
