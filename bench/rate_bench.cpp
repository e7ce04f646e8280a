// The host's rate controller on replayed link traces: a simple link model turns each second's
// bitrate into what the viewer would report (losses over the link's capacity, delay as the
// queue grows), and the controller steps on it. Prints, per trace, the mean bitrate delivered
// over the mean capacity of the trace, the share of seconds with losses, and the time one step
// takes beside the time of copying its input.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/rounds.hpp"
#include "core/host/video/rate.hpp"

namespace {

struct Trace {
  std::string name;
  std::vector<std::uint32_t> capacity;  // kbit/s, one entry per second
};

std::vector<Trace> traces() {
  std::vector<Trace> out;
  Trace steps{"steps 8000/3000/12000/1500 kbit/s", {}};
  for (std::uint32_t c : {8000u, 3000u, 12000u, 1500u, 8000u})
    for (int i = 0; i < 120; ++i) steps.capacity.push_back(c);
  out.push_back(std::move(steps));

  Trace walk{"random walk 1000..20000 kbit/s", {}};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> move(-600, 600);
  int c = 6000;
  for (int i = 0; i < 900; ++i) {
    c = std::clamp(c + move(rng), 1000, 20000);
    walk.capacity.push_back(static_cast<std::uint32_t>(c));
  }
  out.push_back(std::move(walk));

  Trace lossy{"6000 kbit/s with 2 % random loss", std::vector<std::uint32_t>(600, 6000)};
  out.push_back(std::move(lossy));
  return out;
}

struct Outcome {
  double delivered_over_capacity = 0;
  double lossy_seconds = 0;
};

// Replays `t`: the link queues what exceeds its capacity (delay), and drops beyond a queue of
// 300 ms (loss); `random_loss` adds independent losses.
Outcome replay(const Trace& t, double random_loss) {
  core::host::RateController rc(4500, 30);
  std::mt19937 rng(5);
  std::bernoulli_distribution lose(random_loss);
  double queue_kbit = 0, delivered = 0, capacity = 0;
  std::size_t lossy = 0;
  std::uint32_t kbps = rc.kbps;
  for (const auto cap : t.capacity) {
    queue_kbit += kbps;
    const double sent = std::min<double>(queue_kbit, cap);
    queue_kbit -= sent;
    std::uint32_t lost_frames = 0, permille = 0;
    const double limit = cap * 0.3;
    if (queue_kbit > limit) {
      permille = static_cast<std::uint32_t>(std::min(1000.0, (queue_kbit - limit) * 1000.0 / kbps));
      lost_frames = 1 + permille / 30;
      queue_kbit = limit;
    }
    if (lose(rng)) {
      lost_frames += 1;
      permille = std::max<std::uint32_t>(permille, 20);
    }
    delivered += sent;
    capacity += cap;
    if (lost_frames > 0) ++lossy;

    core::host::RateInput in;
    in.delay_ms = static_cast<std::uint32_t>(queue_kbit * 1000.0 / cap);
    in.decode_queue = 0;
    in.sent_kbps = kbps;
    in.busy_pct = 30;
    in.loss_permille = permille;
    in.lost_frames = lost_frames;
    in.max_kbps = 50'000;
    in.pixels = 1920 * 1080;
    in.fps = 30;
    in.height = 1080;
    kbps = rc.step(in).kbps;
  }
  return {delivered / capacity, double(lossy) / double(t.capacity.size())};
}

}  // namespace

int main() {
  for (const auto& t : traces()) {
    const bool lossy = t.name.find("loss") != std::string::npos;
    const auto o = replay(t, lossy ? 0.02 : 0.0);
    fmt::print("{:<40} delivered / capacity {:.2f}, seconds with losses {:.1f} %\n", t.name,
               o.delivered_over_capacity, o.lossy_seconds * 100);
  }

  // Time per step, beside copying the same input.
  core::host::RateInput in;
  in.delay_ms = 20;
  in.sent_kbps = 4000;
  in.max_kbps = 50'000;
  in.pixels = 1920 * 1080;
  in.fps = 30;
  in.height = 1080;
  constexpr int kSteps = 1'000'000;
  core::host::RateController rc(4500, 30);
  std::uint64_t sum = 0;
  std::vector<core::host::RateInput> copies(1);
  const auto [step_s, copy_s] = bench::alternate(
      5,
      [&] {
        for (int i = 0; i < kSteps; ++i) {
          in.loss_permille = static_cast<std::uint32_t>(i % 97 == 0 ? 40 : 0);
          sum += rc.step(in).kbps;
        }
      },
      [&] {
        for (int i = 0; i < kSteps; ++i) {
          in.loss_permille = static_cast<std::uint32_t>(i % 97 == 0 ? 40 : 0);
          copies[0] = in;
          bench::keep(copies.data());
        }
      });
  bench::keep(&sum);
  fmt::print("one step {:.1f} ns, copying its input {:.1f} ns\n", step_s / kSteps * 1e9, copy_s / kSteps * 1e9);
  return 0;
}
