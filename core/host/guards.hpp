// The host's admission guards: the wrong-password lockout (per viewer key and for the whole
// host), the spacing of connection prompts, the refusal cooldown per viewer key, and the pacing
// of retries inside one session.
//
// Every instant is the monotonic clock's, passed in by the caller so that tests run on virtual
// time. The first three live in the host's shared state, each behind its own named lock;
// `Retry` belongs to one session loop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/clock.hpp"

namespace core::host {

using Instant = base::Clock::Mono;
using ViewerKey = std::array<std::uint8_t, 32>;

// A per-process seeded hash of viewer keys, so that a peer cannot choose keys that collide.
struct ViewerKeyHash {
  std::size_t operator()(const ViewerKey& key) const;
};

class Lockout {
public:
  // How many wrong passwords within an hour, over all keys, lock every password login.
  static constexpr std::size_t kHostWideFailures = 30;
  static constexpr std::chrono::seconds kHostWideLock{600};
  static constexpr std::chrono::seconds kWindow{3600};
  // Above this many entries a failure first drops the entries that no longer lock.
  static constexpr std::size_t kPruneAbove = 10'000;

  struct Entry {
    std::uint32_t count = 0;
    std::optional<Instant> locked_until;
  };

  // Whether a password login by `key` is locked at `now`.
  [[nodiscard]] bool locked(const ViewerKey& key, Instant now) const;
  // Counts one wrong password by `key` at `now`.
  void fail(const ViewerKey& key, Instant now);
  // Forgets the key's count (after a good unattended password).
  void clear(const ViewerKey& key) { per_key_.erase(key); }

  [[nodiscard]] std::size_t recent() const { return recent_.size(); }
  [[nodiscard]] std::size_t entries() const { return per_key_.size(); }

private:
  std::deque<Instant> recent_;  // wrong passwords of the last hour, oldest first
  std::optional<Instant> all_locked_until_;
  std::unordered_map<ViewerKey, Entry, ViewerKeyHash> per_key_;
};

class PromptGate {
public:
  static constexpr std::uint32_t kMaxStrikes = 16;

  // Counts one refused or unanswered prompt and closes the gate for 5 s, doubling with every
  // further strike up to 300 s.
  void strike(Instant now);
  // After an accepted prompt.
  void reset() {
    not_before_.reset();
    strikes_ = 0;
  }
  [[nodiscard]] bool closed(Instant now) const { return not_before_ && now < *not_before_; }
  [[nodiscard]] std::uint32_t strikes() const { return strikes_; }
  [[nodiscard]] std::optional<Instant> not_before() const { return not_before_; }

private:
  std::optional<Instant> not_before_;
  std::uint32_t strikes_ = 0;
};

// Per viewer key, the instant its refusal cooldown ends.
class Cooldowns {
public:
  // Whether the key is in its cooldown at `now`; drops the cooldowns that have ended.
  [[nodiscard]] bool active(const ViewerKey& key, Instant now);
  // Puts the key into cooldown until now + `d`, replacing an earlier end (even a later one).
  void set(const ViewerKey& key, Instant now, base::Clock::Duration d) { until_[key] = now + d; }

private:
  std::unordered_map<ViewerKey, Instant, ViewerKeyHash> until_;
};

// Spaces the attempts of one session loop: a new attempt is due 5 whole seconds after the last
// failed one.
class Retry {
public:
  static constexpr std::chrono::seconds kSpacing{5};
  [[nodiscard]] bool due(Instant now) const;
  void failed(Instant now) { last_ = now; }

private:
  std::optional<Instant> last_;
};

}  // namespace core::host
