// The pages' command dispatcher against the bare shell echo, in the same run: calls answered
// through the program's command table (name lookup, arguments, handler, answer) against calls
// that the shell's command handler answers with null at once. Both sides build the same calls
// and receive their answers in the same way; the difference is the dispatcher's own cost.
//   - `dev_autoconnect`: the table, no state, a null answer;
//   - `set_sound`-shaped failure: `set_close_to_tray` with a missing key (the error path);
//   - `get_settings`: the state, two locks and the settings view.
// Every round times a batch of each side, the side that goes first alternating; the best round
// of each counts. Each answer is checked before timing.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/shell/hub.hpp"
#include "bench/rounds.hpp"

namespace {

using json = nlohmann::json;

constexpr int rounds = 9;
constexpr int calls_per_round = 20000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dispatch_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Sink {
  std::size_t answers = 0, bytes = 0;
  unsigned last_status = 0;
  std::string last;
};

app::shell::Call make_call(const char* command, const json& args, Sink& sink, bool keep_text) {
  auto state = std::make_shared<app::shell::Call::State>();
  state->command = command;
  state->label = "main";
  state->args = args;
  state->sink = [&sink, keep_text](unsigned status, const char*, const app::shell::Bytes& b) {
    ++sink.answers;
    sink.bytes += b.size();
    sink.last_status = status;
    if (keep_text) sink.last.assign(b.begin(), b.end());
  };
  return app::shell::Call(std::move(state));
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("tl-dispatch-bench-" + std::to_string(::getpid()));
  app::shell::Application app(app::shell::Config{}, {"dispatch_bench"});
  auto state = std::make_shared<app::AppState>(app::AppPaths::in(dir, std::nullopt), proto::SigningKey::generate(),
                                               app::Settings{}, app::account::Stored{});
  app.manage(state);
  asio::io_context io;
  const auto& table = app::program_commands();
  const auto echo = [](const app::shell::Call& c) {
    c.reply(nullptr);
    return true;
  };

  struct Case {
    const char* name;
    const char* command;
    json args;
    unsigned status;
  };
  const Case cases[] = {
      {"dev_autoconnect (null)", "dev_autoconnect", json::object(), 200},
      {"missing key (error)", "set_close_to_tray", json::object(), 400},
      {"get_settings (view)", "get_settings", json::object(), 200},
  };

  std::printf("dispatch_bench: %d rounds of %d calls per side\n", rounds, calls_per_round);
  for (const auto& c : cases) {
    Sink check;
    if (!app::dispatch::invoke(table, io.get_executor(), app, make_call(c.command, c.args, check, true)))
      die(std::string(c.command) + " is not in the table");
    if (check.answers != 1 || check.last_status != c.status) die(std::string(c.command) + " answered " + check.last);
    Sink s;
    auto [dispatched, bare] = bench::alternate(
        rounds,
        [&] {
          for (int i = 0; i < calls_per_round; ++i)
            app::dispatch::invoke(table, io.get_executor(), app, make_call(c.command, c.args, s, false));
        },
        [&] {
          for (int i = 0; i < calls_per_round; ++i) echo(make_call(c.command, c.args, s, false));
        });
    if (s.answers != static_cast<std::size_t>(2 * rounds * calls_per_round)) die("answers went missing");
    const double per_dispatched = dispatched / calls_per_round * 1e9, per_bare = bare / calls_per_round * 1e9;
    std::printf("  %-24s dispatcher %8.0f ns/call   bare echo %8.0f ns/call   dispatcher cost %+7.0f ns   ratio %.2f\n",
                c.name, per_dispatched, per_bare, per_dispatched - per_bare, per_dispatched / per_bare);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
