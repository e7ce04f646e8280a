// A deterministic byte stream for tests that inject randomness: the bytes of
// SHA-256("prng-{n}-{seed}") for n = 0, 1, 2, … in order (the same stream the python-spake2
// library's own test vectors are made with).
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <fmt/format.h>

#include "proto/random.hpp"

namespace tl_test {

inline proto::RandomSource seeded_random(std::string seed) {
  struct State {
    std::string seed;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 32> block{};
    std::size_t used = 32;
  };
  auto st = std::make_shared<State>();
  st->seed = std::move(seed);
  return [st](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      if (st->used == st->block.size()) {
        auto in = fmt::format("prng-{}-{}", st->counter++, st->seed);
        crypto_hash_sha256(st->block.data(), reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
        st->used = 0;
      }
      b = st->block[st->used++];
    }
  };
}

}  // namespace tl_test
