// The host's privacy cover: blanks the host's screens for the local user while a viewer works.
// This platform has no cover of its own: starting one is answered "unsupported", but the
// process-wide slot through which a running cover learns that it was lost stays, so that the
// host handle's report of covers that failed to show has one place to go.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"

namespace core::privacy {

// How a cover ended.
enum class PrivacyEnd : std::uint8_t {
  Local,  // ended at the host itself
  Lost,   // lost, for instance because its windows failed to show
};

// The cover that currently runs: its generation and where its end is reported.
using Escape = std::optional<std::pair<std::uint64_t, base::Channel<PrivacyEnd>>>;
// The process-wide slot of the running cover ("escape lock").
base::Guarded<Escape>& escape();

// A running cover. Dropping it empties the slot if the slot is still its own and then reports
// the cover off through `off`.
class Shield {
public:
  // Starts a cover; `off` is called when a started cover goes, `ends` receives how it ended.
  // On this platform: always the error "unsupported" (both are dropped).
  static base::Result<Shield> start(std::function<void()> off, base::Channel<PrivacyEnd> ends);

  Shield(Shield&& o) noexcept : off_(std::exchange(o.off_, {})), generation_(o.generation_) {}
  Shield& operator=(Shield&&) = delete;
  ~Shield();

private:
  Shield(std::function<void()> off, std::uint64_t generation) : off_(std::move(off)), generation_(generation) {}
  std::function<void()> off_;
  std::uint64_t generation_ = 0;
};

// Tells the running cover, if any, that it was lost (the application failed to show it).
void lost();

}  // namespace core::privacy
