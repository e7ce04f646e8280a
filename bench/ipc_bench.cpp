// Page calls through the shell against fetches of embedded assets of the same size, measured in
// the same run, in the same page of a real WebKitGTK window (a private Xvfb and session bus):
//   - round trips per second of an empty command (answered "null") against a 4-byte asset;
//   - MB/s of a command answered with 1 MiB of raw bytes against a 1 MiB asset.
// Every round times a batch of each side, the side that goes first alternating from round to
// round; the best round of each counts. Each answer is checked before it is timed.
//
// Goals: an empty command reaches ≥ 0.5 of the asset fetches per second, and the 1 MiB raw
// answer ≥ 0.5 of the asset fetch's MB/s.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/app.hpp"
#include "app/shell/assets.hpp"
#include "bench/blank_page.hpp"
#include "testing/desktop.hpp"

namespace {

using json = nlohmann::json;

constexpr int rounds = 9;
constexpr int calls_per_round = 300;  // empty round trips per side and round
constexpr int bulk_per_round = 12;    // 1 MiB transfers per side and round
constexpr std::size_t bulk_size = 1 << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ipc_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::uint8_t> packed(const std::vector<std::uint8_t>& raw) {
  auto p = bench::packed_asset(raw);
  if (!p) die("brotli");
  return std::move(*p);
}

// 1 MiB that compresses about as well as the page modules do: text-like, repetitive.
std::vector<std::uint8_t> bulk_bytes() {
  std::vector<std::uint8_t> out(bulk_size);
  std::uint32_t x = 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    x = x * 1103515245 + 12345;
    out[i] = static_cast<std::uint8_t>("abcdefgh ijklmnop(){};=\n"[(x >> 16) % 24]);
  }
  return out;
}

bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  return tl_test::pump_until(done, timeout);
}

json js(WebKitWebView* view, const std::string& body) {
  json r = tl_test::run_js(view, body, std::chrono::seconds(300));
  if (r.is_object() && r.contains("error") && r["error"] == "no answer from the page") die("the page gave no answer");
  return r;
}

// Times `count` sequential awaits of `a` and of `b` in each round (alternating which goes
// first); the best milliseconds of each side, or an error text from the page.
json measure(WebKitWebView* view, const std::string& a, const std::string& b, int count) {
  return js(view, "const a = async () => { " + a + " }; const b = async () => { " + b + " };" +
                      "const n = " + std::to_string(count) + ", rounds = " + std::to_string(rounds) + R"(;
      const time = async (f) => { const t0 = performance.now(); for (let i = 0; i < n; i++) await f(); return performance.now() - t0; };
      let ba = Infinity, bb = Infinity;
      for (let r = 0; r < rounds; r++) {
        if (r % 2 === 0) { ba = Math.min(ba, await time(a)); bb = Math.min(bb, await time(b)); }
        else { bb = Math.min(bb, await time(b)); ba = Math.min(ba, await time(a)); }
      }
      return [ba, bb];)");
}

int run_bench() {
  tl_test::Desktop desktop("1280x800x24", /*window_manager=*/false);
  gtk_init(nullptr, nullptr);

  const std::vector<std::uint8_t> page_raw(bench::blank_page.begin(), bench::blank_page.end());
  const std::vector<std::uint8_t> null_raw{'n', 'u', 'l', 'l'};
  const auto bulk = bulk_bytes();
  const auto page_packed = packed(page_raw), null_packed = packed(null_raw), bulk_packed = packed(bulk);
  const app::shell::Asset entries[] = {
      {"/bulk.bin", bulk_packed, bulk.size()},
      {"/empty.json", null_packed, null_raw.size()},
      {"/index.html", page_packed, page_raw.size()},
  };
  static_assert(std::size(entries) == 3);
  if (!app::shell::AssetTable::sorted(entries)) die("the table is not sorted");
  const app::shell::AssetTable table{entries};

  app::shell::Config config;
  config.assets = &table;
  app::shell::WindowSpec spec;
  spec.label = "main";
  spec.title = "ipc bench";
  config.windows.push_back(spec);
  app::shell::Application app(config, {"ipc_bench"});
  app.invoke_handler = [&](const app::shell::Call& call) {
    if (call.command() == "empty") {
      call.reply(nullptr);
      return true;
    }
    if (call.command() == "bulk") {
      call.reply_bytes(bulk);
      return true;
    }
    return false;
  };
  int rc = 0;
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    if (!pump_until([&] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(60))) die("no page");
    if (js(view, "return !!window.__TESSALINE__;") != true) die("the page has no bridge");

    const std::string invoke_empty = "if (await window.__TESSALINE__.invoke('empty') !== null) throw 'bad answer';";
    const std::string fetch_empty =
        "if (await (await fetch('/empty.json')).text() !== 'null') throw 'bad asset';";
    const std::string invoke_bulk = "const b = await window.__TESSALINE__.invoke('bulk', new Uint8Array(0));"
                                    " if (b.byteLength !== " + std::to_string(bulk_size) + ") throw 'bad answer';";
    const std::string fetch_bulk = "const b = await (await fetch('/bulk.bin')).arrayBuffer();"
                                   " if (b.byteLength !== " + std::to_string(bulk_size) + ") throw 'bad asset';";
    // Both 1 MiB answers carry the same bytes.
    const json same = js(view, R"(
      const x = new Uint8Array(await window.__TESSALINE__.invoke('bulk', new Uint8Array(0)));
      const y = new Uint8Array(await (await fetch('/bulk.bin')).arrayBuffer());
      if (x.length !== y.length) return false;
      for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
      return true;)");
    if (same != true) die("the raw answer and the asset differ: " + same.dump());

    const json small = measure(view, invoke_empty, fetch_empty, calls_per_round);
    const json big = measure(view, invoke_bulk, fetch_bulk, bulk_per_round);
    if (!small.is_array() || !big.is_array()) die("measuring failed: " + small.dump() + " " + big.dump());

    const double call_rate = calls_per_round / (small[0].get<double>() / 1000);
    const double fetch_rate = calls_per_round / (small[1].get<double>() / 1000);
    const double mb = bulk_per_round * double(bulk_size) / 1e6;
    const double call_mbs = mb / (big[0].get<double>() / 1000);
    const double fetch_mbs = mb / (big[1].get<double>() / 1000);
    const double r1 = call_rate / fetch_rate, r2 = call_mbs / fetch_mbs;
    std::printf("%-34s %12s %12s %8s\n", "", "command", "asset", "ratio");
    std::printf("%-34s %10.0f/s %10.0f/s %7.2fx  %s 0.5\n", "empty round trip (4 bytes)", call_rate, fetch_rate, r1,
                r1 >= 0.5 ? "meets" : "SHORT OF");
    std::printf("%-34s %8.0f MB/s %7.0f MB/s %7.2fx  %s 0.5\n", "1 MiB raw answer", call_mbs, fetch_mbs, r2,
                r2 >= 0.5 ? "meets" : "SHORT OF");
    rc = (r1 >= 0.5 && r2 >= 0.5) ? 0 : 2;
    app.exit(0);
  };
  app.run();
  return rc;
}

}  // namespace

// Runs itself again on a private session bus with private folders (the shell keeps the program
// single through the bus, and the web view keeps its data in the data folder).
int main() {
  tl_test::rerun_in_private_session({.marker = "TL_IPC_BENCH_SESSION", .folder_prefix = "tl-ipc-bench"});
  return run_bench();
}
