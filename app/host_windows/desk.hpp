// The desktop as the host's windows see it: windows by label, the monitors, whether a compositing
// manager runs, and events to the pages. Every request is carried out on the shell's main loop
// and awaited by the task that asks, which never blocks its thread for it. The program's desk is
// the shell's; tests use one that keeps its windows in memory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/config.hpp"
#include "app/shell/window.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"

namespace app::shell {
class Application;
}

namespace app::host_windows {

struct Rgba {
  double red = 0, green = 0, blue = 0, alpha = 1;
};

class Desk {
public:
  virtual ~Desk() = default;

  [[nodiscard]] virtual base::Task<base::Result<std::vector<shell::Monitor>>> monitors() = 0;
  [[nodiscard]] virtual base::Task<bool> composited() = 0;
  // The labels of the open windows.
  [[nodiscard]] virtual base::Task<std::vector<std::string>> labels() = 0;
  // Builds a window; with `spec.visible` it is shown at once.
  [[nodiscard]] virtual base::Task<base::Status> create(shell::WindowSpec spec) = 0;
  [[nodiscard]] virtual base::Task<base::Status> show(std::string label) = 0;
  [[nodiscard]] virtual base::Task<base::Status> hide(std::string label) = 0;
  // Destroys without a close request.
  [[nodiscard]] virtual base::Task<base::Status> destroy(std::string label) = 0;
  // Outer position and inner size in physical pixels.
  [[nodiscard]] virtual base::Task<base::Status> move(std::string label, shell::Point at) = 0;
  [[nodiscard]] virtual base::Task<base::Status> resize(std::string label, shell::Size size) = 0;
  // Inner size in logical pixels.
  [[nodiscard]] virtual base::Task<base::Status> resize_logical(std::string label, shell::Size size) = 0;
  [[nodiscard]] virtual base::Task<base::Status> ignore_cursor(std::string label, bool on) = 0;
  // The colour behind the window's page.
  [[nodiscard]] virtual base::Task<base::Status> paint(std::string label, Rgba colour) = 0;
  // Cuts the window to `rects` (logical window coordinates); none: the whole window.
  [[nodiscard]] virtual base::Task<base::Status> shape(std::string label, std::optional<std::vector<shell::Rect>> rects) = 0;
  // To every page; a failure is ignored.
  virtual void emit(std::string event, nlohmann::json payload) = 0;
};

// The shell's desk: requests posted to `app`'s main loop.
[[nodiscard]] std::shared_ptr<Desk> shell_desk(shell::Application& app);

}  // namespace app::host_windows
