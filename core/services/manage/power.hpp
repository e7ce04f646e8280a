// Power actions of the host: power off or suspend, restart with a countdown that can be called
// off, and the login manager's answer on whether this user may reboot. Each blocks (seconds)
// and belongs on a blocking worker thread.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.hpp"

namespace core::manage {

// What the power actions take from the system, replaceable in tests.
struct PowerSeams {
  std::function<unsigned()> euid;                          // empty: the process's effective user
  std::function<void(std::chrono::milliseconds)> sleep;    // empty: the calling thread sleeps
};

// After 2 s, starts "systemctl suspend" (or "systemctl poweroff || poweroff") in a shell that
// is not waited for. Success once the shell has started.
[[nodiscard]] base::Status power_off(bool suspend, const PowerSeams& seams = {});

// Unless root or allowed by the login manager: "not_permitted". Then counts down about 2 s,
// asking `go_on` every 100 ms ("cancelled" as soon as it says no), and starts
// "sleep 1; systemctl reboot || reboot" in a shell that is not waited for.
[[nodiscard]] base::Status restart(const std::function<bool()>& go_on, const PowerSeams& seams = {});

// Whether the login manager lets this user reboot (busctl's CanReboot answers "yes").
[[nodiscard]] bool may_reboot();

}  // namespace core::manage
