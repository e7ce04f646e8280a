// The host-wide gate of running management jobs: a counting semaphore that serves waiters in
// arrival order. A permit goes back when it is dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "base/asio.hpp"
#include "base/channel.hpp"

namespace core::manage {

class JobGate {
public:
  class Permit {
  public:
    Permit(Permit&& o) noexcept : tokens_(std::exchange(o.tokens_, std::nullopt)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        if (tokens_) tokens_->try_send(1);
        tokens_ = std::exchange(o.tokens_, std::nullopt);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (tokens_) tokens_->try_send(1);
    }

  private:
    friend class JobGate;
    explicit Permit(base::Channel<char> tokens) : tokens_(std::move(tokens)) {}
    std::optional<base::Channel<char>> tokens_;
  };

  explicit JobGate(std::size_t permits) : tokens_(permits) {
    for (std::size_t i = 0; i < permits; ++i) tokens_.try_send(1);
  }
  // Waits for a permit, behind every earlier waiter.
  base::Task<Permit> acquire();
  // A permit if one is free now (a waiter may be bypassed only when none is free: then there is
  // nothing to take).
  std::optional<Permit> try_acquire();
  [[nodiscard]] std::size_t available() const { return tokens_.size(); }

private:
  base::Channel<char> tokens_;
};

}  // namespace core::manage
