// 10,000 `ai_frame` calls of 700 KiB pictures spread over 8 hosts, through the program's
// dispatcher on the main thread as the page's calls come, against a plain append of the same
// texts to a vector per host, in the same run. Once a host holds 48 pictures, every call thins
// its list (one picture out of the middle); the reference drops a host's oldest text once it
// holds 48, so both keep the same memory. Ours: the argument read (a copy of the text), the
// account check under "account lock", the text check, the prune and the insert with its thinning
// under "frames lock". The two take turns, the one that goes first alternating, and the best
// round of each counts. After the last round each host must hold 48 pictures, its first and last
// the oldest and newest sent; the bench stops with an error otherwise.
//
// Usage: ai_frames_bench [rounds (5)]
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/commands.hpp"
#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/shell/call.hpp"
#include "app/shell/hub.hpp"
#include "bench/rounds.hpp"

namespace {

constexpr int calls = 10'000;
constexpr int hosts = 8;
constexpr std::size_t picture_size = 700 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ai_frames_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) die("rounds must be at least 1");

  app::shell::Application shell(app::shell::Config{}, {"ai-frames-bench"});
  auto state = std::make_shared<app::AppState>(app::AppPaths::in(std::filesystem::temp_directory_path(), std::nullopt),
                                               proto::SigningKey::generate(), app::Settings{}, app::account::Stored{});
  {
    auto a = state->account.lock();
    a->email = "bench@x.y";
    a->token = "bench-token";
    a->ai_summary = true;
  }
  if (!shell.manage(state)) die("the state cannot be registered");
  static const std::span<const app::dispatch::Command> groups[] = {app::ai_commands()};
  static const app::dispatch::Table table(groups);

  // The pictures: distinct texts of the Base64 alphabet, each 700 KiB.
  std::vector<std::string> pictures;
  for (int i = 0; i < 16; ++i) pictures.push_back("/9j/" + std::string(picture_size - 4, static_cast<char>('A' + i)));
  std::vector<nlohmann::json> args;
  args.reserve(calls);
  const std::int64_t t0 = state->clock->unix_seconds();
  for (int i = 0; i < calls; ++i)
    args.push_back({{"peerId", std::to_string(100'000'000 + i % hosts)}, {"at", t0 + i}, {"jpeg", pictures[i % 16]}});

  int refused = 0;
  const auto ours = [&] {
    state->ai_frames.lock()->clear();
    for (const auto& a : args) {
      auto call_state = std::make_shared<app::shell::Call::State>();
      call_state->command = "ai_frame";
      call_state->label = "main";
      call_state->args = a;
      call_state->sink = [&refused](unsigned status, const char*, const app::shell::Bytes&) { refused += status != 200; };
      (void)app::dispatch::invoke(table, {}, shell, app::shell::Call(call_state));
    }
  };
  std::map<std::uint64_t, std::vector<std::string>> plain;
  const auto reference = [&] {
    plain.clear();
    for (const auto& a : args) {
      auto& list = plain[std::stoull(a["peerId"].get_ref<const std::string&>())];
      if (list.size() == app::ai::max_frames_per_host) list.erase(list.begin());
      list.push_back(a["jpeg"].get<std::string>());
    }
    bench::keep(&plain);
  };
  const auto [t_ours, t_plain] = bench::alternate(rounds, ours, reference);

  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (refused != 0) die(std::to_string(refused) + " pictures refused");
  {
    auto f = state->ai_frames.lock();
    if (f->frames.size() != hosts) die("not every host holds pictures");
    for (const auto& [host, list] : f->frames) {
      const auto h = static_cast<std::int64_t>(host - 100'000'000);
      if (list.size() != app::ai::max_frames_per_host || list.front().wall != t0 + h ||
          list.back().wall != t0 + calls - hosts + h)
        die("host " + std::to_string(host) + " did not keep its first and last pictures");
    }
  }
  std::printf("ai_frame: %d calls of %zu KiB over %d hosts\n", calls, picture_size / 1024, hosts);
  std::printf("  ours (dispatch, checks, thinning): %.3f s (%.1f us per call)\n", t_ours, t_ours / calls * 1e6);
  std::printf("  plain vector append:               %.3f s (%.1f us per call)\n", t_plain, t_plain / calls * 1e6);
  std::printf("  ratio: %.2f\n", t_ours / t_plain);
  return 0;
}
