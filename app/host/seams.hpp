// Where the host side meets what lies around it: the host core, the windows on the host's
// screen, the main window and the account server's tasks. The program's set-up (app/run.cpp)
// sets `AppState::host_seams` to the real windows and the invitation claim, and leaves the rest
// empty, which does nothing (the other account tasks are not there yet); tests set scripted ones
// before the state is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "core/host/handle.hpp"

namespace app::shell {
class Application;
}

namespace app {

struct AppState;

// Starts the host core with the configuration and the sending end of its event channel.
using HostCore = std::function<core::host::HostHandle(core::host::HostConfig config, core::host::EventSender events)>;

// The windows on the host's screen during a session. Each empty one does nothing.
struct HostWindows {
  std::function<void(shell::Application&, bool on)> session_glow;
  std::function<void(shell::Application&, nlohmann::json notice)> errand_glow;
  std::function<void(shell::Application&)> open_chat_window;
  std::function<void(shell::Application&)> close_chat_window;
  // Moves the chat window, when it is open, onto the monitor of the shared display's origin.
  std::function<void(shell::Application&, std::pair<std::int32_t, std::int32_t> origin)> place_chat;
  std::function<void(shell::Application&)> open_recording_badge;
  std::function<void(shell::Application&)> close_recording_badge;
  std::function<void(shell::Application&)> resize_recording_badge;
  // Turns the privacy covers on or off: their generation and whether they are shown. Awaited:
  // the covers are up (or gone) when it completes.
  std::function<base::Task<std::pair<std::uint64_t, bool>>(shell::Application&, bool on)> privacy_turn;
  std::function<void(shell::Application&, std::uint64_t cover_generation)> watch_privacy_screens;
  // The pending errand notices for the glow page (empty: none).
  std::function<nlohmann::json(shell::Application&)> glow_notices;
};

// The main window as the host side moves it. Empty: the shell's main window.
struct HostDesk {
  // Shows, unminimises and focuses the main window and asks for the user's attention to it.
  std::function<void(shell::Application&)> bring_to_front;
  // Minimises the main window when it exists and is visible.
  std::function<void(shell::Application&)> minimise_main;
  // Starts the program again (after a new device key) and ends this one.
  std::function<void(shell::Application&)> restart;
};

// The account server's tasks that the host side starts. Each empty one does nothing (answers
// none, false).
struct HostAccount {
  // The deploy enrolment for this start's generation, with the pump's last-online-ID cell.
  std::function<void(shell::Application&, std::uint64_t generation,
                     std::shared_ptr<std::atomic<std::uint64_t>> last_online, std::uint64_t id)>
      enroll_loop;
  // The installation's deploy key, if it has one (this platform: none).
  std::function<std::optional<std::string>()> deploy_key;
  // Claims a pending support invitation for this device ID: whether it was claimed.
  std::function<base::Task<bool>(AppState&, std::uint64_t id)> claim_invite;
  std::function<void(shell::Application&)> mark_delivered;
  std::function<std::optional<std::string>(AppState&)> share_account;
  std::function<std::optional<std::string>(AppState&)> audit_account;
};

struct HostSeams {
  HostCore core;  // empty: host::start on the program's runtime with the full session kit
  HostWindows windows;
  HostDesk desk;
  HostAccount account;
  // Where the pumps and the device-ID tasks run; empty: the shared runtime.
  asio::any_io_executor executor;
};

// The state's seams, or none (all empty) before set-up sets them.
[[nodiscard]] const HostSeams& seams_of(const AppState& state);

}  // namespace app
