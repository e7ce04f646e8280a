// The program's start: the log, the shell with its handlers, the shell configuration built on a
// thread with an 8 MiB stack, the event loop; the set-up step that loads the state files, builds
// and registers AppState and starts what runs for the program's whole life; a second start's
// hand-over and deep links; the two periodic background tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/shell/config.hpp"
#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace app::shell {
class Application;
struct RunEvent;
}

namespace app::run {

// The event that carries deep links to the program, and the links' scheme.
inline constexpr const char* deep_link_event = "deep-link://new-url";
inline constexpr std::string_view link_scheme = "tessaline";

// Hands deep links on, in their order.
using OpenLinks = std::function<void(shell::Application&, const std::vector<std::string>& links)>;

// What the start is given beyond the command line; the program uses the defaults.
struct Options {
  // Where the background tasks run and what their time is.
  base::Clock* clock = &base::Clock::real();
  std::optional<asio::any_io_executor> runtime;  // the shared runtime when empty
  asio::thread_pool* blocking = nullptr;          // the shared runtime's pool when none
  // The receiver of deep links; empty: `links::open_links`.
  OpenLinks open_links;
  // Called on the main thread once set-up has succeeded.
  std::function<void(shell::Application&)> after_setup;
  // Called with the failure text instead of stopping the program (tests).
  std::function<void(shell::Application&, const std::string&)> on_setup_failed;
};

// The program's shell configuration: identity, page scheme, pages, and the main window
// (created hidden; the start shows it).
[[nodiscard]] shell::Config context();

// Runs the program with `args` (the program path first) until it exits; returns its exit
// status. Installs the log first (once per process) unless `init_log` is false.
int run(std::vector<std::string> args, Options options = {}, bool init_log = true);

// The set-up step, once, on the main thread when the shell is ready.
[[nodiscard]] base::Status setup(shell::Application& app, const Options& options);

// A second start's arguments: a single link of our scheme replaces the current deep links and
// is announced with `deep_link_event`; in every case the main window comes forward.
void on_second_instance(shell::Application& app, const std::vector<std::string>& args);

// The payload of `deep_link_event`: a JSON array of URLs (any trailing blanks) goes to
// `open_links`; anything else is ignored.
void on_deep_link(shell::Application& app, const nlohmann::json& payload, const OpenLinks& open_links);

// The deep links the program was started with, or was last handed (process-wide).
[[nodiscard]] std::vector<std::string> current_links();
// Whether `text` is a URL of our scheme.
[[nodiscard]] bool is_deep_link(std::string_view text);

// What the background loop calls.
struct Workers {
  // Sends the analyses left from an earlier run.
  std::function<base::Task<>()> send_leftovers;
  std::function<void()> spawn_share_history;
  std::function<void()> spawn_uploads;
};
inline constexpr auto worker_period = std::chrono::seconds(21600);
inline constexpr auto prune_period = std::chrono::seconds(600);

// The leftovers, then the workers at once and every 21,600 s, for ever.
base::Task<> background_loop(base::Clock& clock, Workers workers);
// Every 600 s, the first 600 s after the start: `prune` with the monotonic now and the wall
// clock's whole UNIX seconds (0 before 1970).
base::Task<> frames_pruner(base::Clock& clock, std::function<void(base::Clock::Mono, std::uint64_t)> prune);

}  // namespace app::run
