#include "core/host/guards.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "proto/random.hpp"

namespace core::host {

namespace {

// The key of the per-process hash, drawn once.
const std::array<std::uint8_t, crypto_shorthash_KEYBYTES>& hash_key() {
  static const auto key = [] {
    std::array<std::uint8_t, crypto_shorthash_KEYBYTES> k{};
    proto::os_random(k);
    return k;
  }();
  return key;
}

}  // namespace

std::size_t ViewerKeyHash::operator()(const ViewerKey& key) const {
  std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), key.data(), key.size(), hash_key().data());
  std::size_t h = 0;
  std::memcpy(&h, out.data(), std::min(sizeof h, out.size()));
  return h;
}

bool Lockout::locked(const ViewerKey& key, Instant now) const {
  if (all_locked_until_ && now < *all_locked_until_) return true;
  const auto it = per_key_.find(key);
  return it != per_key_.end() && it->second.locked_until && now < *it->second.locked_until;
}

void Lockout::fail(const ViewerKey& key, Instant now) {
  if (per_key_.size() > kPruneAbove)
    std::erase_if(per_key_, [&](const auto& kv) { return !kv.second.locked_until || *kv.second.locked_until <= now; });

  auto& entry = per_key_[key];
  ++entry.count;
  if (entry.count >= 3) {
    const std::uint32_t doublings = std::min<std::uint32_t>(entry.count - 3, 10);
    const auto seconds = std::min<std::int64_t>(std::int64_t{30} << doublings, 3600);
    entry.locked_until = now + std::chrono::seconds(seconds);
  }

  recent_.push_back(now);
  while (!recent_.empty() && recent_.front() + kWindow < now) recent_.pop_front();
  if (recent_.size() >= kHostWideFailures) {
    base::log::warn("[host] many wrong passwords, password logins locked for {}s", kHostWideLock.count());
    all_locked_until_ = now + kHostWideLock;
    recent_.clear();
  }
}

void PromptGate::strike(Instant now) {
  strikes_ = std::min(strikes_ + 1, kMaxStrikes);
  const std::uint32_t doublings = std::min<std::uint32_t>(strikes_ - 1, 10);
  const auto seconds = std::min<std::int64_t>(std::int64_t{5} << doublings, 300);
  not_before_ = now + std::chrono::seconds(seconds);
}

bool Cooldowns::active(const ViewerKey& key, Instant now) {
  std::erase_if(until_, [&](const auto& kv) { return kv.second <= now; });
  return until_.contains(key);
}

bool Retry::due(Instant now) const {
  if (!last_) return true;
  return *last_ <= now && now - *last_ >= kSpacing;
}

}  // namespace core::host
