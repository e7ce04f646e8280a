// Starting, restarting and disabling the host core, and the host's commands.
//
// Every start, restart or disable adds one to `AppState::host_generation`; the event pump of a
// start (app/host/pump.hpp) and the device-ID tasks (app/host/id_while_off.hpp) act only while it
// still holds the value of their start. Starts never interleave ("host start lock").
#pragma once

#include <cstdint>
#include <span>

#include "app/program/dispatch.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"

namespace app::shell {
class Application;
}

namespace app {

struct AppState;

// The executor the host's core and tasks run on: the seams' own, else the program's runtime.
[[nodiscard]] asio::any_io_executor host_executor(const AppState& state);

// Starts the host core, stopping the one that runs, or, with incoming connections off, stops it
// and shows "disabled" with the remembered ID (learning it from the server when none is
// remembered). Returns once the new host core is running.
void start_host(shell::Application& app, AppState& state);

// Stops the running host core, if any; its events from now on are dropped.
void stop_host(AppState& state);

// Whether a session or a connection request is in progress: a host or viewer session with an
// open history entry, a viewer session, or a ringing request. True without a state.
[[nodiscard]] bool session_busy(shell::Application& app);

// "locked_in_session" while the status shown is "inSession".
[[nodiscard]] base::Status security_unlocked(AppState& state);

// Stores the device ID as the remembered one and saves the settings when it changed.
void remember_id(AppState& state, std::uint64_t id);

// Hands the access settings (capture, privacy screen, password only) and the organisation's
// ticket policy (with the organisation verification key, when the organisation lets in members
// with a ticket only) to the running host.
void sync_host_policy(AppState& state);

// The host's commands: start and restart, status, answers to requests, the session, the
// unattended password and the device ID and key.
[[nodiscard]] std::span<const dispatch::Command> host_commands();

}  // namespace app
