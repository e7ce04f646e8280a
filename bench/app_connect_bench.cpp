// The connect command against the bare connection on loopback: the time from `viewer_connect`
// (by device ID, with the password, call sounds off) to its answer, against `viewer::connect`
// to its handle, both to the same host core with its full session kit, rendezvous-lab on
// 127.0.0.1 and a private Xvfb, taking turns in the same rounds. What the command adds is its
// screening, the session's road to the page, the saved state and the report.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/shell/hub.hpp"
#include "app/testing/command_client.hpp"
#include "app/viewer/connect_commands.hpp"
#include "bench/rounds.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "core/route/tests/loopback_lab.hpp"
#include "testing/xvfb.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::median;

namespace {

constexpr const char* kPassword = "bench-password";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  spdlog::set_level(spdlog::level::warn);
  tl_test::Xvfb xvfb{"1280x720x24"};
  live_test::LiveHost host(kPassword);
  asio::thread_pool blocking(2);  // the state's blocking work

  // The program's state, its server the lab's, no call sounds.
  const auto dir = std::filesystem::temp_directory_path() / ("app-connect-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  app::Settings settings;
  settings.call_sounds = false;
  auto state = std::make_shared<app::AppState>(app::AppPaths::in(dir, std::nullopt), proto::SigningKey::generate(),
                                               settings, app::account::Stored{});
  state->executors = {host.io.get_executor(), &blocking};
  state->server.rendezvous = host.server();
  state->server.timings = route_test::loopback_timings();
  app::shell::Application application{app::shell::Config{}, {"app-connect-bench"}};
  if (!application.manage(state)) {
    std::fprintf(stderr, "the state was not taken\n");
    return 1;
  }
  auto hub = std::make_shared<app::shell::ChannelHub>(nullptr);
  hub->sink = [](const std::string&) {};
  const std::span<const app::dispatch::Command> groups[1] = {app::connect_commands()};
  const app::dispatch::Table table{groups};

  const auto viewer_key = proto::SigningKey::generate();
  std::vector<double> command, bare;
  for (int i = 0; i < rounds; ++i) {
    const bool command_first = i % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == command_first) {
        auto sent = tl_test::CommandClient::make(
            "viewer_connect", nlohmann::json{{"id", std::to_string(host.id)},
                                             {"password", kPassword},
                                             {"remember", false},
                                             {"settings", {{"max_height", 720}, {"fps", 30}, {"bitrate_kbps", 4000}}},
                                             {"autoSize", true},  // the page's answer under the default quality, "source"
                                             {"events", {{"__channel", 7u}}},
                                             {"videoToken", i + 1}});
        sent.state->hub = hub;
        const auto t0 = Clock::now();
        if (!app::dispatch::invoke(table, host.io.get_executor(), application, sent.call)) {
          std::fprintf(stderr, "round %d: the command was not taken\n", i);
          return 1;
        }
        auto answer = live_test::poll([&] { return tl_test::CommandClient::answer_of(sent); }, 60s);
        command.push_back(ms_since(t0));
        if (!answer || !answer->ok) {
          std::fprintf(stderr, "round %d: %s\n", i, answer ? answer->body.dump().c_str() : "no answer");
          return 1;
        }
        state->close_viewer();
      } else {
        core::viewer::EventSender events;
        auto o = host.options(viewer_key);
        o.password = kPassword;
        const auto t0 = Clock::now();
        auto f = host.connect(events, std::move(o));
        if (f.wait_for(60s) != std::future_status::ready) {
          std::fprintf(stderr, "round %d: connect did not finish\n", i);
          return 1;
        }
        auto r = f.get();
        bare.push_back(ms_since(t0));
        if (!r) {
          std::fprintf(stderr, "round %d: %s\n", i, r.error().message().c_str());
          return 1;
        }
        r->close();
      }
      (void)host.next<core::host::HostEvent::SessionEnded>(30s);
    }
  }
  std::printf("viewer_connect command to its answer on loopback (%d rounds): median %.1f ms, best %.1f ms\n", rounds,
              median(command), *std::min_element(command.begin(), command.end()));
  std::printf("  bare viewer::connect to its handle, same rounds: median %.1f ms, best %.1f ms\n", median(bare),
              *std::min_element(bare.begin(), bare.end()));
  std::printf("  command / bare, this run: %.2f\n", median(command) / median(bare));
  std::filesystem::remove_all(dir);
  return 0;
}
