#include "app/viewer/connect_report.hpp"

#include <cstddef>

#include "app/program/version.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace app {

namespace {

namespace diag = core::route::diag;

base::Task<> post_report(std::shared_ptr<AppState> state, nlohmann::json report) {
  auto post = state->post_diagnostics(std::move(report));
  auto sent = co_await std::move(post);
  if (!sent) base::log::info("[diag] report not sent: {}", sent.error());
}

}  // namespace

nlohmann::json report_json(const diag::Report& r) {
  nlohmann::json j;  // a sorted map: the keys come out in byte order
  j["version"] = version;
  j["os"] = "linux";
  j["outcome"] = r.outcome;
  j["stage"] = r.outcome == "ok" ? std::string(diag::phase_name(diag::done)) : std::string(diag::phase_name(r.stage));
  j["route"] = r.route == diag::no_route ? nlohmann::json(nullptr) : nlohmann::json(diag::route_name(r.route));
  j["retried"] = r.retried;
  j["relayError"] = r.relay_error ? nlohmann::json(*r.relay_error) : nlohmann::json(nullptr);
  j["unattended"] = r.unattended;
  j["totalMs"] = r.total_ms;
  static constexpr const char* phase_keys[diag::phase_count] = {"serverMs",    "introduceMs", "directMs",
                                                                "relayMs",     "handshakeMs", "approvalMs",
                                                                "firstFrameMs"};
  for (std::size_t i = 0; i < diag::phase_count; ++i) {
    j[phase_keys[i]] = r.phases[i] ? nlohmann::json(*r.phases[i]) : nlohmann::json(nullptr);
  }
  return j;
}

void send_connect_report(shell::Application& app, AppState& state, const asio::any_io_executor& ex,
                         diag::ConnectTrace& trace, const std::string& outcome) {
  auto report = trace.finish(outcome);
  if (!report) return;
  auto j = report_json(*report);
  base::log::info("[diag] connect {}", j.dump());
  if (!state.settings.lock()->send_diagnostics) return;
  if (!state.post_diagnostics) return;  // no account client in this program
  auto keep = state_of(app);
  if (!keep) return;
  auto& owner = keep->viewer_tasks;
  (void)owner.spawn(ex, post_report(std::move(keep), std::move(j)), "connect report");
}

}  // namespace app
