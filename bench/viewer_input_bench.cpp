// The input path of a viewer page: `viewer_input` pointer moves through the program's command
// table on the calling (main) thread, into a running session's handle, against the empty
// synchronous command `dev_autoconnect` through the same dispatcher, in the same rounds.
//   - free lane: lane 0 is emptied after each call, outside the timed part, so every move is
//     queued;
//   - congested lane: lane 0 is full and nobody reads it, so every move is dropped.
// Each call is timed on its own (its call record is built before the clock starts); a round
// times a batch of each side, the side that goes first alternating. Reported: calls per second
// over the best round (the sum of its timed calls), and p50 and p99 per call over all rounds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/shell/hub.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "bench/rounds.hpp"
#include "core/viewer/handle.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 9;
constexpr int calls_per_round = 20000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "viewer_input_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Answers {
  std::size_t ok = 0, other = 0;
};

app::shell::Call make_call(const char* command, const json& args, Answers& answers) {
  auto state = std::make_shared<app::shell::Call::State>();
  state->command = command;
  state->label = "main";
  state->args = args;
  state->sink = [&answers](unsigned status, const char*, const app::shell::Bytes&) {
    ++(status == 200 ? answers.ok : answers.other);
  };
  return app::shell::Call(std::move(state));
}

// A running session without a network: its handle over a real outbox.
struct Session {
  std::pair<core::viewer::Outbox, core::viewer::Inbox> lanes = core::outbox::outbox<proto::ViewerMsg>();
  std::shared_ptr<core::viewer::Cells> cells = std::make_shared<core::viewer::Cells>();
  std::shared_ptr<base::TaskGroup> group = std::make_shared<base::TaskGroup>(base::Runtime::shared().executor());

  core::viewer::ViewerHandle handle() {
    auto& rt = base::Runtime::shared();
    auto [spill, forwarder] = core::viewer::Spill::make(lanes.first.lane(core::outbox::Lane::Control));
    group->spawn(std::move(forwarder), "spill forwarder");
    return core::viewer::ViewerHandle(
        core::viewer::ViewerHandle::Parts{lanes.first, std::move(spill), core::quic::Connection{}, cells,
                                          base::Channel<core::viewer::SoundItem>(core::viewer::sound_capacity),
                                          core::viewer::EventSender{}, base::Watch<bool>(false),
                                          base::Watch<bool>(false),
                                          std::make_shared<base::Guarded<std::optional<core::audio::WavTap>>>("tap"),
                                          {}, false, nullptr, std::nullopt, std::nullopt, &base::Clock::real(),
                                          {rt.executor(), rt.blocking_pool().get_executor()}},
        core::viewer::ViewerHandle::Owned{group, std::nullopt});
  }
};

struct Side {
  std::vector<double> per_call_ns;
  double best_round = 1e30;
};

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("tl-viewer-input-bench-" + std::to_string(::getpid()));
  app::shell::Application app(app::shell::Config{}, {"viewer_input_bench"});
  auto state = std::make_shared<app::AppState>(app::AppPaths::in(dir, std::nullopt), proto::SigningKey::generate(),
                                               app::Settings{}, app::account::Stored{});
  app.manage(state);
  asio::io_context io;
  const auto& table = app::program_commands();

  Session session;
  state->viewer.lock()->emplace(session.handle());
  const json move = {{"event", {{"PointerMove", {{"x", 0.25}, {"y", 0.75}}}}}};
  const json none = json::object();

  // Times `calls_per_round` calls of `command` into `side`; with `drain`, what reached lane 0
  // is taken out after each call (not timed) and counted into `read`.
  auto run = [&](Side& side, const char* command, const json& args, Answers& answers, bool drain,
                 std::uint64_t& read) {
    double total = 0;
    for (int i = 0; i < calls_per_round; ++i) {
      auto call = make_call(command, args, answers);
      const auto a = Clock::now();
      app::dispatch::invoke(table, io.get_executor(), app, std::move(call));
      const auto b = Clock::now();
      const double ns = std::chrono::duration<double, std::nano>(b - a).count();
      side.per_call_ns.push_back(ns);
      total += ns;
      if (drain)
        while (session.lanes.second.try_next()) ++read;
    }
    side.best_round = std::min(side.best_round, total * 1e-9);
  };

  std::printf("viewer_input_bench: %d rounds of %d calls per side, on the calling thread\n", rounds, calls_per_round);
  for (const bool congested : {false, true}) {
    // The lane: emptied after each call, or filled and left so.
    std::uint64_t read = 0;
    if (congested) {
      while (session.lanes.first.try_send(core::outbox::Lane::Control, proto::ViewerMsg{proto::ViewerMsg::LocalCursor{}})) {
      }
    }
    const auto inputs_before = (*state->session_counts.lock())->inputs.load();

    Side input, empty;
    Answers answers;
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        run(input, "viewer_input", move, answers, !congested, read);
        run(empty, "dev_autoconnect", none, answers, false, read);
      } else {
        run(empty, "dev_autoconnect", none, answers, false, read);
        run(input, "viewer_input", move, answers, !congested, read);
      }
    }
    const std::uint64_t calls = std::uint64_t(rounds) * calls_per_round;
    if (answers.ok != 2 * calls || answers.other != 0) die("a call did not answer null");
    if ((*state->session_counts.lock())->inputs.load() - inputs_before != calls) die("inputs went uncounted");
    if (!congested) {
      if (read != calls) die("moves into the free lane went missing");
    } else {
      std::uint64_t queued = 0;
      while (session.lanes.second.try_next()) ++queued;
      if (queued == 0 || queued > 1024) die("the congested lane took moves");
    }

    auto report = [](const char* name, const Side& s) {
      std::printf("    %-26s %10.0f calls/s   p50 %6.0f ns   p99 %6.0f ns\n", name, calls_per_round / s.best_round,
                  bench::percentile(s.per_call_ns, 0.5), bench::percentile(s.per_call_ns, 0.99));
    };
    std::printf("  %s lane:\n", congested ? "congested" : "free");
    report("viewer_input PointerMove", input);
    report("dev_autoconnect (empty)", empty);
    std::printf("    input over empty: p50 %+.0f ns, ratio %.2f\n",
                bench::percentile(input.per_call_ns, 0.5) - bench::percentile(empty.per_call_ns, 0.5),
                bench::percentile(input.per_call_ns, 0.5) / bench::percentile(empty.per_call_ns, 0.5));
  }
  state->viewer.lock()->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
