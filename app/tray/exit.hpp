// Window, menu and run events of the shell, hiding to the tray and shut-down.
//
// Closing the main window hides the program into the tray (when the desktop shows the tray icon
// and the user wants that) or ends it; every end of the program runs `shut_down` once, which stops the
// host, the viewer side, the microphone test and every tone and ring. Hiding keeps the host
// running and ends only the viewer side. Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <string>

namespace app::shell {
class Application;
struct RunEvent;
struct WindowEvent;
}  // namespace app::shell

namespace app {

struct AppState;

// Puts the program away into the tray: cancels a viewer connection being made, closes the
// viewer session, ends the video relay, tells the pages "viewer-ended", hides the main window
// and closes the others. The host keeps running.
void hide_to_tray(shell::Application& app);

// A page that loads in the main window knows nothing of a viewer session the page before it
// ran: the session (or the attempt being made) is closed as the user leaving it, the video
// relay ends and the pages hear "viewer-ended". Nothing happens when no session runs.
void end_unseen_viewer(shell::Application& app);

// Stops the host (events still arriving from it are dropped), the viewer side, the microphone
// test, the tone preview, every incoming-request ring and the dial or busy tone. Runs once per
// process and waits for nothing.
void shut_down(shell::Application& app);

// Whether `shut_down` has run in this process.
[[nodiscard]] bool shutting_down();

// Stops the running microphone test, if any (waiting for its capture thread), and raises the
// test's generation, so that a test still starting does not install its capture; returns the
// new generation.
std::uint64_t stop_mic_test(AppState& state);

}  // namespace app

namespace app::run {

void on_window_event(shell::Application& app, shell::WindowEvent& event);
void on_menu_event(shell::Application& app, const std::string& id);
void on_run_event(shell::Application& app, const shell::RunEvent& event);

}  // namespace app::run
