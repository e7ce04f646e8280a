// The connect timing report: the phases of one connection attempt as one JSON object (keys in
// sorted order), logged as "[diag] connect {…}" and, when diagnostics are on, posted once to the
// account server's "/v1/diag/connect" without a bearer token. A failed post is logged, never
// retried. Each trace gives at most one report.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "base/asio.hpp"
#include "core/route/trace.hpp"

namespace app::shell {
class Application;
}

namespace app {

// The report's JSON object, "os" "linux" and "version" the program's.
[[nodiscard]] nlohmann::json report_json(const core::route::diag::Report& r);

// Finishes `trace` with `outcome` and sends its report, posted from a task on `ex`; nothing when
// it was finished before.
void send_connect_report(shell::Application& app, AppState& state, const asio::any_io_executor& ex,
                         core::route::diag::ConnectTrace& trace, const std::string& outcome);

}  // namespace app
