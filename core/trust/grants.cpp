#include "core/trust/grants.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/sodium.hpp"

namespace core::reconnect {

namespace {

constexpr std::size_t kSecretBytes = 16;

Secret fresh_secret() {
  base::require_sodium();
  base::SecretArray<kSecretBytes> raw;
  randombytes_buf(raw.data(), raw.size());
  Secret text(2 * kSecretBytes + 1);
  sodium_bin2hex(reinterpret_cast<char*>(text.data()), text.size(), raw.data(), raw.size());
  text.resize(2 * kSecretBytes);
  return text;
}

}  // namespace

std::uint8_t perm_byte(const Permissions& p) {
  return static_cast<std::uint8_t>(0x80 | (p.control ? 0x01 : 0) | (p.download ? 0x02 : 0) | (p.upload ? 0x04 : 0) |
                                   (p.sound ? 0x08 : 0) | (p.microphone ? 0x10 : 0) | (p.admin ? 0x20 : 0));
}

Permissions perms_from_byte(std::uint8_t b) {
  Permissions p;
  p.control = b & 0x01;
  p.download = b & 0x02;
  p.upload = b & 0x04;
  p.sound = b & 0x08;
  p.microphone = b & 0x10;
  p.admin = (b & 0x80) ? (b & 0x20) != 0 : p.control;
  return p;
}

base::Status write_private(const std::filesystem::path& path, std::span<const std::uint8_t> text) {
  return base::private_file::write(path, text);
}

Grants::Grants(std::optional<std::filesystem::path> path) : saver_(std::move(path)) {
  auto s = state_.lock();
  saver_.load("host", [&](std::string_view line) {
    const auto f = store_file::fields(line);
    if (f.size() < 5) return;
    const auto key = pins::from_hex(f[0]);
    const auto expires = store_file::decimal<std::uint64_t>(f[2]);
    const auto byte = store_file::decimal<std::uint8_t>(f[3]);
    if (!key || !expires || !byte) return;
    Grant g;
    g.secret = Secret(std::span(reinterpret_cast<const std::uint8_t*>(f[1].data()), f[1].size()));
    g.expires = *expires;
    g.perms = perms_from_byte(*byte);
    g.unattended = f[4] == "1";
    s->map.insert_or_assign(*key, std::move(g));
  });
}

template <typename F>
base::Status Grants::update(F&& change) {
  const bool changed = state_.with([&](State& s) {
    if (!change(s.map)) return false;
    ++s.version;
    return true;
  });
  if (!changed) return {};
  return save();
}

base::Status Grants::save() {
  if (!saver_.path()) return {};
  auto st = saver_.save([this] {
    return state_.with([](State& s) {
      store_file::TextBuilder text;
      for (const auto& [key, g] : s.map) {
        text.append(pins::to_hex(key));
        text.append(" ");
        text.append(text_of(g.secret));
        text.append(fmt::format(" {} {} {}\n", g.expires, perm_byte(g.perms), g.unattended ? "1" : "0"));
      }
      return store_file::Snapshot{s.version, std::move(text).finish()};
    });
  });
  if (!st) base::log::warn("[host] reconnect grants not saved: {}", st.error());
  return st;
}

Secret Grants::issue(const PublicKey& key, const Permissions& perms, bool unattended, std::uint64_t now) {
  Secret secret = fresh_secret();
  fresh_.with([&](std::set<PublicKey>& fresh) { fresh.insert(key); });
  (void)update([&](std::map<PublicKey, Grant>& map) {
    std::erase_if(map, [&](const auto& kv) { return kv.second.expires <= now; });
    map.insert_or_assign(key, Grant{secret, now + kGrantSeconds, perms, unattended});
    return true;
  });
  return secret;
}

std::optional<Grant> Grants::peek(const PublicKey& key, std::uint64_t now) const {
  auto s = state_.lock();
  const auto it = s->map.find(key);
  if (it == s->map.end() || now >= it->second.expires) return std::nullopt;
  return it->second;
}

std::optional<Grant> Grants::take(const PublicKey& key, std::uint64_t now) {
  std::optional<Grant> out;
  (void)update([&](std::map<PublicKey, Grant>& map) {
    const auto it = map.find(key);
    if (it == map.end()) return false;
    if (now < it->second.expires) out = std::move(it->second);
    map.erase(it);
    return true;
  });
  return out;
}

base::Status Grants::used(const PublicKey& key, std::uint64_t /*now: a used grant goes, live or not*/) {
  const bool was_fresh = fresh_.with([&](std::set<PublicKey>& fresh) { return fresh.erase(key) > 0; });
  if (was_fresh) return {};
  auto st = update([&](std::map<PublicKey, Grant>& map) { return map.erase(key) > 0; });
  if (!st) return base::fail(std::move(st).error().context("use up the reconnect grant"));
  return {};
}

void Grants::revoke(const PublicKey& key) {
  fresh_.with([&](std::set<PublicKey>& fresh) { fresh.erase(key); });
  (void)update([&](std::map<PublicKey, Grant>& map) { return map.erase(key) > 0; });
}

}  // namespace core::reconnect
