#include "core/trust/pins.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "proto/hex.hpp"

namespace core::pins {

namespace {

constexpr char kUpper[] = "0123456789ABCDEF";

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) { return proto::hex(bytes); }

std::optional<PublicKey> from_hex(std::string_view text) { return proto::from_hex<32>(text); }

std::string fingerprint(const PublicKey& key) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), key.data(), key.size());
  std::string digits;
  for (std::size_t i = 0; i < 6; ++i) {
    digits.push_back(kUpper[digest[i] >> 4]);
    digits.push_back(kUpper[digest[i] & 0x0F]);
  }
  return fmt::format("{}-{}-{}", digits.substr(0, 4), digits.substr(4, 4), digits.substr(8, 4));
}

Pins::Pins(std::optional<std::filesystem::path> path) : saver_(std::move(path)) {
  auto s = state_.lock();
  saver_.load("pins", [&](std::string_view line) {
    const auto f = store_file::fields(line);
    if (f.size() < 2) return;
    const auto id = store_file::decimal<std::uint64_t>(f[0]);
    const auto key = from_hex(f[1]);
    if (!id || !key) return;
    s->map[*id] = *key;
  });
}

std::optional<PublicKey> Pins::key(std::uint64_t id) const {
  auto s = state_.lock();
  const auto it = s->map.find(id);
  if (it == s->map.end()) return std::nullopt;
  return it->second;
}

PinCheck Pins::check(std::uint64_t id, const PublicKey& key) const {
  auto s = state_.lock();
  const auto it = s->map.find(id);
  if (it == s->map.end()) return PinCheck::NotPinned;
  return it->second == key ? PinCheck::Same : PinCheck::Different;
}

void Pins::remember(std::uint64_t id, const PublicKey& key) {
  const bool added = state_.with([&](State& s) {
    if (!s.map.emplace(id, key).second) return false;
    ++s.version;
    return true;
  });
  if (!added || !saver_.path()) return;
  auto st = saver_.save([this] {
    return state_.with([](State& s) {
      store_file::TextBuilder text;
      for (const auto& [pid, pkey] : s.map) text.append(fmt::format("{} {}\n", pid, to_hex(pkey)));
      return store_file::Snapshot{s.version, std::move(text).finish()};
    });
  });
  if (!st) base::log::warn("[pins] cannot save {}: {}", saver_.path()->string(), st.error());
}

}  // namespace core::pins
