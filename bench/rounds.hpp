// Timing helpers shared by the bench programs: both sides of a comparison run in the same
// rounds, taking turns, and the best round of each counts.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace bench {

// Keeps a computed buffer alive for the optimiser.
inline void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Seconds that one call of `f` takes.
template <typename F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `a` and `b` once per round, `a` first in even rounds and second in odd ones; gives the
// best time of each.
template <typename A, typename B>
std::pair<double, double> alternate(int rounds, A&& a, B&& b) {
  double best_a = 1e30, best_b = 1e30;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      best_a = std::min(best_a, seconds(a));
      best_b = std::min(best_b, seconds(b));
    } else {
      best_b = std::min(best_b, seconds(b));
      best_a = std::min(best_a, seconds(a));
    }
  }
  return {best_a, best_b};
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The value at fraction `p` of the way from the smallest to the largest; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace bench
