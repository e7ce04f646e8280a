// One `history_change` on a full connection history against a plain private-file write of the
// same bytes, in the same run. The viewer's and the host's event pumps make such a change for
// every event of a session, so its cost is paid on the pump.
//
// The history holds 500 entries of 2000 events each (half of them file events with a detail
// object, a quarter permission changes, a quarter clipboard events without detail). Ours: the
// change (one counter of the newest entry) under the list's lock, the copy of the whole list,
// its text and the private write (temporary file, flush, rename, folder flush), and the posted
// "history-changed". The reference: base::private_file::write of the text the change leaves.
// The two take turns, the one that goes first alternating, and the best round of each counts.
// The file is checked against the reference text after the last round; the bench stops with an
// error otherwise.
//
// Usage: history_bench [rounds (7)]
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/store/history.hpp"
#include "app/store/history_change.hpp"
#include "base/private_file.hpp"
#include "bench/rounds.hpp"

namespace fs = std::filesystem;

namespace {

using app::history::Entry;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "history_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

app::history::List full_history() {
  app::history::List list;
  for (std::uint64_t n = 0; n < app::history::max_entries; ++n) {
    Entry e;
    e.id = 1'700'000'000'000 + n;
    e.direction = n % 2 ? app::history::Direction::incoming : app::history::Direction::outgoing;
    e.peer_id = 100'000'000 + n;
    e.peer_name = fmt::format("workstation-{}", n);
    e.started = 1'700'000'000 + n * 3600;
    e.ended = e.started + 3000;
    e.end_reason = "peer_closed";
    e.permissions = proto::Permissions{};
    e.input_events = 12'345;
    for (std::uint64_t i = 0; i < app::history::max_events; ++i) {
      const std::uint64_t at = e.started + i;
      if (i % 2 == 0)
        e.events.push_back({at, "file", {{"name", fmt::format("report-{}.pdf", i)}, {"size", 52'000 + i}, {"sent", true}}});
      else if (i % 4 == 1)
        e.events.push_back({at, "permissions", {{"control", true}, {"upload", false}}});
      else
        e.events.push_back({at, "clipboard", nullptr});
    }
    list.push_back(std::move(e));
  }
  return list;
}

void drain_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds <= 0) die("usage: history_bench [rounds]");

  std::string tmpl = (fs::temp_directory_path() / "history-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("cannot make a scratch folder");
  const fs::path root = tmpl;
  const fs::path plain_path = root / "plain.json";

  auto state = std::make_shared<app::AppState>(app::AppPaths::in(root, std::nullopt), proto::SigningKey::generate(),
                                               app::Settings{}, app::account::Stored{});
  *state->history.lock() = full_history();
  app::shell::Application app(app::shell::Config{}, {"history_bench"});
  if (!app.manage(state)) die("cannot register the state");
  int told = 0;
  app.listen(app::history_changed_event, [&told](const nlohmann::json&) { ++told; });

  // The change leaves the same list every time, so every round writes the same bytes.
  const auto change = [](app::history::List& list) { list.front().screenshots = 7; };
  app::history::List expected = *state->history.lock();
  change(expected);
  const std::string text = app::history::to_file_text(expected);
  expected.clear();

  auto [ours, plain] = bench::alternate(
      rounds,
      [&] {
        app::history_change(app, change);
        drain_main_loop();
      },
      [&] {
        if (!base::private_file::write(plain_path, text)) die("the reference write failed");
      });

  if (told != rounds) die(fmt::format("{} of {} changes were announced", told, rounds));
  if (read_all(state->history_path) != text) die("history.json is not the list's text");
  if (read_all(plain_path) != text) die("the reference file is not the text");
  fs::remove_all(root);

  std::printf("history of %zu entries x %zu events: %.1f MB\n", app::history::max_entries, app::history::max_events,
              static_cast<double>(text.size()) / 1e6);
  std::printf("history_change:                       %8.1f ms\n", ours * 1e3);
  std::printf("private-file write of the same bytes: %8.1f ms\n", plain * 1e3);
  std::printf("ratio (history_change / write):       %.2f\n", ours / plain);
  return 0;
}
