#include "app/watchdog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "app/applog.hpp"
#include "app/program/version.hpp"
#include "base/private_file.hpp"
#include "base/runtime.hpp"

namespace app::watchdog {

using namespace std::chrono_literals;

// A beat this many seconds old or younger counts as answering.
constexpr std::uint64_t answer_limit = 7;

struct Watchdog::State {
  Options options;
  std::atomic<std::uint64_t> main_beat{0};
  std::atomic<std::uint64_t> async_beat{0};
  std::atomic<bool> stopped{false};

  [[nodiscard]] std::uint64_t now() const {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(options.clock->wall().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
  }
};

namespace {

using State = Watchdog::State;

base::Task<> tick(std::shared_ptr<State> state) {
  while (!state->stopped.load(std::memory_order_relaxed)) {
    state->async_beat.store(state->now(), std::memory_order_relaxed);
    co_await state->options.clock->sleep(1s);
  }
}

// One beat's check: reports when it is first found overdue.
void check(State& state, const std::atomic<std::uint64_t>& beat, bool& overdue, std::string_view what) {
  const std::uint64_t now = state.now();
  const std::uint64_t last = beat.load(std::memory_order_relaxed);
  const std::uint64_t age = now > last ? now - last : 0;
  if (age > answer_limit && !overdue) report(state.options.log_dir ? state.options.log_dir() : std::nullopt, what, age, now);
  overdue = age > answer_limit;
}

base::Task<> watch(std::shared_ptr<State> state) {
  bool main_overdue = false, async_overdue = false;
  for (;;) {
    if (state->options.post_to_main) {
      std::weak_ptr<State> weak = state;
      (void)state->options.post_to_main([weak] {
        if (auto s = weak.lock()) s->main_beat.store(s->now(), std::memory_order_relaxed);
      });
    }
    co_await state->options.clock->sleep(1s);
    check(*state, state->main_beat, main_overdue, "main thread");
    check(*state, state->async_beat, async_overdue, "async runtime");
  }
}

}  // namespace

Watchdog::Watchdog(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  const auto now = state_->now();
  state_->main_beat.store(now, std::memory_order_relaxed);
  state_->async_beat.store(now, std::memory_order_relaxed);
  if (state_->options.runtime) {
    tick_.emplace(state_->options.runtime);
    (void)tick_->spawn(tick(state_), "[watchdog] tick");
  }
  thread_ = base::Thread("watchdog", [state = state_](std::stop_token stop) {
    // The thread waits on the watchdog's clock, which may be a virtual one.
    asio::io_context io;
    base::TaskGroup checks(io.get_executor());
    (void)checks.spawn(watch(state), "[watchdog] check");
    std::stop_callback on_stop(stop, [&io] { io.stop(); });
    io.run();
  });
}

Watchdog::~Watchdog() {
  state_->stopped.store(true, std::memory_order_relaxed);
  if (tick_) tick_->abort();
  thread_.reset();
}

void report(const std::optional<std::filesystem::path>& dir, std::string_view what, std::uint64_t age, std::uint64_t now) {
  if (!dir) return;
  (void)base::private_file::make_dirs(*dir);
  const auto path = *dir / "hang.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);  // owner-only, like the log beside it
  const std::string line = fmt::format("{} {} has not answered for {} s, version {}\n\n", now, what, age, app::version);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void start(asio::any_io_executor runtime, PostToMain post_to_main) {
  Options options;
  options.post_to_main = std::move(post_to_main);
  options.runtime = std::move(runtime);
  options.log_dir = [] { return applog::log_dir(); };
  static Watchdog program_watchdog(std::move(options));
}

}  // namespace app::watchdog
