#include "core/trust/pins.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "base/log.hpp"

namespace core::pins {

namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kLower[b >> 4]);
    out.push_back(kLower[b & 0x0F]);
  }
  return out;
}

std::optional<PublicKey> from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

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
