#include "app/host/status.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/history/workers.hpp"
#include "app/host/seams.hpp"
#include "app/host_windows/screens.hpp"
#include "app/shell/app.hpp"
#include "capture-engine/capture.hpp"
#include "proto/id.hpp"

namespace app {

std::string_view HostStatus::kind() const {
  static constexpr std::string_view kinds[] = {"connecting", "online", "offline", "disabled", "inSession"};
  return kinds[value.index()];
}

nlohmann::ordered_json HostStatus::json() const {
  nlohmann::ordered_json j;
  j["kind"] = kind();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Online> || std::is_same_v<T, Disabled>) {
          j["id"] = v.id;
        } else if constexpr (std::is_same_v<T, Offline>) {
          j["error"] = v.error;
        } else if constexpr (std::is_same_v<T, InSession>) {
          j["id"] = v.id;
          j["viewer"] = v.viewer;
          j["since"] = v.since;
        }
      },
      value);
  return j;
}

HostStatus HostScreen::server(HostStatus status) {
  if (const auto* online = std::get_if<HostStatus::Online>(&status.value)) id_ = online->id;
  server_ = std::move(status);
  return shown();
}

HostStatus HostScreen::session(std::optional<ShownSession> session) {
  session_ = std::move(session);
  return shown();
}

HostStatus HostScreen::shown() const {
  if (!session_) return server_;
  return HostStatus{HostStatus::InSession{id_, session_->viewer, session_->since}};
}

void show_status(shell::Application& app, AppState& state, const HostStatus& status) {
  *state.host_status.lock() = status;
  app.emit(host_status_event, nlohmann::json(status.json()));
}

namespace {

std::shared_ptr<WaitingRequests> waiting_of(AppState& state) {
  auto host = state.host.lock();
  return *host ? (*host)->waiting() : nullptr;
}

}  // namespace

void note_waiting_request(AppState& state, nlohmann::ordered_json payload) {
  if (auto waiting = waiting_of(state)) waiting->lock()->push_back(WaitingRequest{std::move(payload), state.clock->now()});
}

void forget_waiting_request(AppState& state, std::uint64_t request_id) {
  if (auto waiting = waiting_of(state))
    std::erase_if(*waiting->lock(), [request_id](const WaitingRequest& w) { return w.payload.value("requestId", std::uint64_t{0}) == request_id; });
}

nlohmann::ordered_json host_info(AppState& state) {
  std::string id;
  std::shared_ptr<WaitingRequests> waiting;
  {
    auto host = state.host.lock();
    if (*host) {
      if (auto known = (*host)->handle().id()) id = proto::id::format_id(*known);
      waiting = (*host)->waiting();
    }
  }
  auto requests = nlohmann::ordered_json::array();
  if (waiting) {
    const auto now = state.clock->now();
    for (const auto& w : *waiting->lock()) {
      auto payload = w.payload;
      const auto whole = payload.value("timeoutSecs", std::int64_t{0});
      const auto gone = now > w.since ? std::chrono::duration_cast<std::chrono::seconds>(now - w.since).count() : 0;
      payload["timeoutSecs"] = std::max<std::int64_t>(0, whole - gone);
      requests.push_back(std::move(payload));
    }
  }
  nlohmann::ordered_json info;
  info["id"] = id;
  auto status = state.host_status.lock();
  info["status"] = status->json();
  {
    auto settings = state.settings.lock();
    info["unattended"] = settings->unattended_password.has_value();
    const auto unsupported = capture::capture_loop::unsupported_session();
    info["unsupported"] = unsupported ? nlohmann::ordered_json(std::string(*unsupported)) : nullptr;
  }
  info["requests"] = std::move(requests);
  return info;
}

std::optional<std::uint64_t> online_id(AppState& state) {
  std::string text;
  {
    auto status = state.host_status.lock();
    const auto* online = std::get_if<HostStatus::Online>(&status->value);
    if (!online) return std::nullopt;
    text = online->id;
  }
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::string viewer_label(std::uint64_t viewer_id, const std::string& name) {
  return fmt::format("{} \u00b7 {}", proto::id::format_id(viewer_id), name);
}

const HostSeams& seams_of(const AppState& state) {
  static const HostSeams program = [] {
    HostSeams s;
    s.windows = host_windows::program_windows();
    s.account.share_account = share_account;
    s.account.audit_account = audit_account;
    return s;
  }();
  return state.host_seams ? *state.host_seams : program;
}

}  // namespace app
