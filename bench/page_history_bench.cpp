// The history window in a real WebKitGTK window (a private Xvfb and session bus) over a full
// history (500 entries) and a team with 5,000 reports, answered by a scripted backend.
//
// Printed: the first list with its report badges laid out (from the history_list answer)
// and the "Awaiting report" toggle (from the click to the laid-out list, both ways, 20 times),
// beside a bare pass of the page's own `needsReport` over the same entries and reports in the
// same web view during the same run, and their ratios.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/testing/page_session_stand_in.hpp"
#include "bench/rounds.hpp"
#include "testing/desktop.hpp"
#include "testing/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using app::shell::Call;

constexpr int kEntries = 500;
constexpr int kReports = 5000;
constexpr int kPeers = 60;
constexpr std::int64_t kNow = 1'780'000'000;
const std::string kEmail = "tech@example.com";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "page_history_bench: %s\n", what.c_str());
  std::exit(1);
}

json js(WebKitWebView* view, const std::string& body, const char* stage) {
  json r = tl_test::run_js(view, body, std::chrono::seconds(300));
  if (r.is_object() && r.contains("error")) die(std::string(stage) + ": " + r.dump());
  return r;
}

std::uint64_t peer_of(int i) { return 100'000'000ULL + static_cast<std::uint64_t>(i % kPeers) * 7919ULL; }

// Outgoing sessions an hour apart, newest first; every fifth one incoming.
json make_entries() {
  json out = json::array();
  for (int i = 0; i < kEntries; ++i) {
    const std::int64_t started = kNow - 3600LL * (i + 1);
    out.push_back({{"id", i + 1}, {"direction", i % 5 == 4 ? "incoming" : "outgoing"}, {"peerId", peer_of(i)},
                   {"peerName", "Computer " + std::to_string(i % kPeers)}, {"started", started}, {"ended", started + 900},
                   {"endReason", "viewer_left"}, {"permissions", nullptr}, {"unattended", false}, {"files", json::array()},
                   {"inputEvents", 10}, {"foldersBrowsed", 0}, {"sound", false}, {"microphone", false}, {"screenshots", 0},
                   {"shared", false}, {"shareTo", nullptr}, {"events", json::array()}, {"auditTo", nullptr}, {"audited", false}});
  }
  return out;
}

// The team's reports: one on every third outgoing entry of this technician, the rest by others
// or on sessions long before the history begins.
json make_reports(const json& entries) {
  json out = json::array();
  int n = 0;
  for (const json& e : entries) {
    if (n >= kReports) break;
    if (e["direction"] != "outgoing" || (e["id"].get<int>() % 3) != 0) continue;
    out.push_back({{"id", ++n}, {"chain", "c" + std::to_string(n)}, {"email", kEmail}, {"peerId", std::to_string(e["peerId"].get<std::uint64_t>())},
                   {"peerName", e["peerName"]}, {"started", e["started"]}, {"ended", e["ended"]}, {"endReason", "viewer_left"},
                   {"problem", "Printer **jam**"}, {"actions", "Cleared it"}, {"solved", true}, {"outcome", "solved"}});
  }
  for (int i = 0; n < kReports; ++i) {
    const std::int64_t started = kNow - 3600LL * (kEntries + 10) - 600LL * i;
    out.push_back({{"id", ++n}, {"chain", "o" + std::to_string(n)}, {"email", i % 2 ? kEmail : "other@example.com"},
                   {"peerId", std::to_string(peer_of(i))}, {"peerName", "Computer"}, {"started", started}, {"ended", started + 300},
                   {"endReason", "viewer_left"}, {"problem", ""}});
  }
  return out;
}

double wall_ms() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(us.count()) / 1000.0;
}

// The history window's calls, answered from the data above. The first `history_list` is held
// until `release`, so that the list's first showing is timed from its answer.
struct Backend {
  json entries = make_entries();
  json reports = make_reports(entries);
  std::optional<Call> held;
  bool team = false;
  double released_at = 0;

  void release() {
    released_at = wall_ms();
    held->reply(entries);
  }

  bool handle(const Call& call) {
    const std::string& cmd = call.command();
    if (cmd == "history_list") {
      if (held) call.reply(entries);
      else held = call;
    } else if (cmd == "account_info") {
      call.reply({{"signedIn", true}, {"email", kEmail}});
    } else if (cmd == "analysis_status") {
      call.reply(nullptr);
    } else if (cmd == "team_call") {
      const std::string path = call.args().value("path", "");
      if (path == "/v1/org")
        call.reply({{"org", {{"role", "member"}, {"reportMode", "required"}, {"members", json::array()}}}});
      else if (path == "/v1/team/reports") {
        call.reply({{"reports", reports}});
        team = true;
      }
      else if (path.starts_with("/v1/ai/analyses?peer="))
        call.reply({{"analyses", json::array()}});
      else
        call.reply_error("not_found");
    } else {
      return false;
    }
    return true;
  }
};

// The list with its badges laid out (watched from the page's load on), then the toggle, 20
// times each way. No animation frames are waited for: a window that is not on the screen gets
// none.
constexpr const char* kList = R"(
  const ready = () => document.querySelectorAll('[data-entry]').length >= 50 && document.querySelector('[data-waiting]') &&
    document.querySelector('[data-entry] [data-badge]');
  if (ready()) return { early: true };
  {
    const shown = await new Promise((resolve) => {
      window.__benchWatch = new MutationObserver(() => {
        if (ready()) resolve(true);
      });
      window.__benchWatch.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      window.__benchLimit = setTimeout(() => resolve(false), 60000);
    });
    window.__benchWatch.disconnect();
    clearTimeout(window.__benchLimit);
    if (!shown) return { rows: document.querySelectorAll('[data-entry]').length };
  }
  void document.body.offsetHeight;
  const firstAt = performance.timeOrigin + performance.now();
  const settle = async () => { await Promise.resolve(); await new Promise((r) => queueMicrotask(r)); void document.body.offsetHeight; };
  const toggle = document.querySelector('[data-waiting]');
  const on = [], off = [];
  let shown = 0;
  for (let i = 0; i < 40; ++i) {
    const before = document.querySelector('[data-more]')?.textContent;
    const t0 = performance.now();
    toggle.click();
    await settle();
    (i % 2 ? off : on).push(performance.now() - t0);
    if (document.querySelector('[data-more]')?.textContent !== before) ++shown;
    await new Promise((r) => setTimeout(r, 0));
  }
  return { firstAt, on, off, shown, label: toggle.textContent.trim() };)";

std::string bare_pass(const json& entries, const json& reports) {
  return "const entries = " + entries.dump() + ";\nconst reports = " + reports.dump() + ";\n" + R"(
  const m = window.historyModel;
  const times = [];
  let waiting = 0;
  for (let i = 0; i < 20; ++i) {
    const t0 = performance.now();
    waiting = 0;
    for (const e of entries) if (m.needsReport(e, 'required', reports, ')" + kEmail + R"(')) ++waiting;
    times.push(performance.now() - t0);
  }
  return { times, waiting };)";
}

std::vector<double> numbers(const json& a) {
  std::vector<double> out;
  for (const json& v : a) out.push_back(v.get<double>());
  return out;
}

int run_bench(const fs::path& model_script) {
  tl_test::Desktop desktop("1280x800x24");
  app::shell::WindowSpec spec = tl_test::main_window(1000, 680);
  spec.label = "history";
  spec.url = "history.html";
  spec.title = "Sessions";
  spec.decorations = true;
  app::shell::Application app(tl_test::pages_config(spec), {"page_history_bench"});
  Backend backend;
  app.invoke_handler = [&](const Call& call) { return backend.handle(call); };

  json list, bare;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("history")->web_view();
    // The page loaded, its team's reports answered, its list asked for and held.
    if (!tl_test::pump_until([&] { return !webkit_web_view_is_loading(view) && backend.team && backend.held; },
                             std::chrono::seconds(120)))
      die(backend.held ? "the page never loaded its team"
                       : "the page never asked for history_list: the pages do not call it while it is not served");
    // Answered once the page watches for the list.
    g_timeout_add(100, [](gpointer b) { static_cast<Backend*>(b)->release(); return G_SOURCE_REMOVE; }, &backend);
    list = js(view, kList, "the list");
    if (!list.contains("firstAt")) die("the list never showed (" + list.dump() + ")");
    js(view, tl_test::read_file(model_script) + "\nreturn true;", "the history helpers");
    bare = js(view, bare_pass(backend.entries, backend.reports), "the bare pass");
    app.exit(0);
  };
  if (app.run() != 0) die("the window");

  const double first = list["firstAt"].get<double>() - backend.released_at;
  const std::vector<double> on = numbers(list["on"]), off = numbers(list["off"]), pass = numbers(bare["times"]);
  const double pass_p50 = bench::median(pass);
  std::printf("history: %d entries, %d team reports, %d awaiting a report (%s)\n", kEntries, kReports, bare["waiting"].get<int>(),
              list["label"].get<std::string>().c_str());
  std::printf("first list with badges laid out: %.1f ms after the history_list answer\n", first);
  std::printf("\"Awaiting report\" on: p50 %.2f ms, p95 %.2f ms; off: p50 %.2f ms, p95 %.2f ms (%zu each, list changed %d times)\n",
              bench::median(on), bench::percentile(on, 0.95), bench::median(off), bench::percentile(off, 0.95), on.size(),
              list["shown"].get<int>());
  std::printf("bare needsReport pass, same data, same run: p50 %.2f ms, p95 %.2f ms (%zu passes)\n", pass_p50,
              bench::percentile(pass, 0.95), pass.size());
  if (pass_p50 > 0)
    std::printf("ratio to the bare pass: toggle on %.1fx, off %.1fx, first paint %.0fx\n", bench::median(on) / pass_p50,
                bench::median(off) / pass_p50, first / pass_p50);
  return 0;
}

}  // namespace

// Bundles the page's history helpers (with node, before anything else), then runs itself again
// on a private session bus with private folders.
int main() {
  const fs::path out = tl_test::binary_dir() / "bench-output" / "page-history";
  const fs::path model = out / "history-model.js";
  if (!std::getenv("TL_PAGE_HISTORY_BENCH_SESSION")) {
    fs::create_directories(out);
    const std::string command = "cd '" + (tl_test::source_dir() / "frontend").string() + "' && '" TL_NODE_PATH
                                "' tools/bundle-module.mjs history/model.ts historyModel '" + model.string() + "'";
    if (std::system(command.c_str()) != 0) die("the history helpers could not be bundled");
  }
  tl_test::rerun_in_private_session({.marker = "TL_PAGE_HISTORY_BENCH_SESSION", .folder_prefix = "tl-page-history", .plain_language = true});
  return run_bench(model);
}
