// What the tests that run a host against rendezvous-lab on 127.0.0.1 share: the route timings
// on real time and the lab's settings for a host that pings on a virtual clock.
#pragma once

#include <chrono>

#include "core/route/punch.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace route_test {

// Route timings on real time, with a short punch (loopback needs none of its patience).
inline core::route::punch::Timings loopback_timings() {
  using namespace std::chrono_literals;
  core::route::punch::Timings t;
  t.punch_limit = 1500ms;
  t.relay_challenge = 1s;
  return t;
}

// The lab's settings when the host pings on virtual time: the lab's own pings stay out of the way.
inline tools::LabConfig virtual_ping_lab() {
  tools::LabConfig c;
  c.ping_interval = std::chrono::hours(1);
  return c;
}

}  // namespace route_test
