// The shell's events: to every window's page or to one, and to the program's own listeners.
#include <utility>
#include <vector>

#include "app/shell/app.hpp"
#include "app/shell/call.hpp"

namespace app::shell {


void Application::deliver(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  const std::string script =
      "window.__TESSALINE__&&window.__TESSALINE__.__event(" + dump(nlohmann::json(event)) + "," + dump(payload) + ");";
  if (label.empty()) {
    for (auto& [l, w] : windows_) w->eval(script);
    return;
  }
  if (Window* w = window(label)) w->eval(script);
}

void Application::emit(std::string event, nlohmann::json payload) {
  while_alive([this, event = std::move(event), payload = std::move(payload)] {
    deliver({}, event, payload);
    std::vector<std::function<void(const nlohmann::json&)>> handlers;
    for (const auto& [id, l] : listeners_)
      if (l.first == event) handlers.push_back(l.second);
    for (const auto& h : handlers) h(payload);
  });
}

void Application::emit_to(std::string label, std::string event, nlohmann::json payload) {
  while_alive([this, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
    deliver(label, event, payload);
  });
}

std::uint64_t Application::listen(std::string event, std::function<void(const nlohmann::json&)> handler) {
  const auto id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

void Application::unlisten(std::uint64_t id) { listeners_.erase(id); }

}  // namespace app::shell
