#include <cmath>
#include <functional>
#include <memory>
#include <utility>

#include "app/host_windows/desk.hpp"
#include "app/shell/app.hpp"
#include "base/channel.hpp"

namespace app::host_windows {

namespace {

// Runs `f` on the main loop and waits for its answer without holding the thread; a request the
// main loop dropped unrun (the program is ending) fails.
template <typename T>
base::Task<base::Result<T>> on_main_loop(std::function<base::Result<T>()> f) {
  auto [tx, rx] = base::Oneshot<base::Result<T>>::make();
  auto sender = std::make_shared<typename base::Oneshot<base::Result<T>>::Sender>(std::move(tx));
  shell::Application::run_on_main([f = std::move(f), sender] { sender->send(f()); });
  auto next = rx.recv();
  auto got = co_await std::move(next);
  if (!got) co_return base::fail("the main loop has ended");
  co_return std::move(*got);
}

base::Status no_window(const std::string& label) { return base::failf("no window labelled {}", label); }

class ShellDesk final : public Desk {
public:
  explicit ShellDesk(shell::Application& app) : app_(app) {}

  base::Task<base::Result<std::vector<shell::Monitor>>> monitors() override {
    return on_main_loop<std::vector<shell::Monitor>>([this] { return app_.monitors(); });
  }

  base::Task<bool> composited() override {
    auto asked = on_main_loop<bool>([this]() -> base::Result<bool> { return app_.composited(); });
    auto r = co_await std::move(asked);
    co_return r && *r;
  }

  base::Task<std::vector<std::string>> labels() override {
    auto asked = on_main_loop<std::vector<std::string>>([this]() -> base::Result<std::vector<std::string>> {
      return app_.labels();
    });
    auto r = co_await std::move(asked);
    co_return r ? std::move(*r) : std::vector<std::string>{};
  }

  base::Task<base::Status> create(shell::WindowSpec spec) override {
    return status_on_main([this, spec = std::move(spec)]() mutable -> base::Status {
      auto w = app_.create_window(std::move(spec));
      if (!w) return base::fail(std::move(w.error()));
      return {};
    });
  }

  base::Task<base::Status> show(std::string label) override {
    return with_window(std::move(label), [](shell::Window& w) { w.show(); });
  }
  base::Task<base::Status> hide(std::string label) override {
    return with_window(std::move(label), [](shell::Window& w) { w.hide(); });
  }
  base::Task<base::Status> destroy(std::string label) override {
    return with_window(std::move(label), [](shell::Window& w) { w.destroy(); });
  }
  base::Task<base::Status> move(std::string label, shell::Point at) override {
    return with_window(std::move(label), [at](shell::Window& w) {
      const double s = std::max(1.0, w.scale_factor());
      w.set_position({static_cast<int>(std::lround(at.x / s)), static_cast<int>(std::lround(at.y / s))});
    });
  }
  base::Task<base::Status> resize(std::string label, shell::Size size) override {
    return with_window(std::move(label), [size](shell::Window& w) {
      const double s = std::max(1.0, w.scale_factor());
      w.set_size({static_cast<int>(std::lround(size.width / s)), static_cast<int>(std::lround(size.height / s))});
    });
  }
  base::Task<base::Status> resize_logical(std::string label, shell::Size size) override {
    return with_window(std::move(label), [size](shell::Window& w) { w.set_size(size); });
  }
  base::Task<base::Status> ignore_cursor(std::string label, bool on) override {
    return with_window(std::move(label), [on](shell::Window& w) { w.set_click_through(on); });
  }
  base::Task<base::Status> paint(std::string label, Rgba c) override {
    return with_window(std::move(label), [c](shell::Window& w) { w.set_background_color(c.red, c.green, c.blue, c.alpha); });
  }
  base::Task<base::Status> shape(std::string label, std::optional<std::vector<shell::Rect>> rects) override {
    return with_window(std::move(label), [rects = std::move(rects)](shell::Window& w) { w.set_shape(rects); });
  }

  void emit(std::string event, nlohmann::json payload) override { app_.emit(std::move(event), std::move(payload)); }

private:
  base::Task<base::Status> status_on_main(std::function<base::Status()> f) {
    auto asked = on_main_loop<bool>([f = std::move(f)]() -> base::Result<bool> {
      auto s = f();
      if (!s) return base::fail(std::move(s.error()));
      return true;
    });
    auto r = co_await std::move(asked);
    if (!r) co_return base::fail(std::move(r.error()));
    co_return base::Status{};
  }

  base::Task<base::Status> with_window(std::string label, std::function<void(shell::Window&)> f) {
    return status_on_main([this, label = std::move(label), f = std::move(f)]() -> base::Status {
      auto* w = app_.window(label);
      if (!w) return no_window(label);
      f(*w);
      return {};
    });
  }

  shell::Application& app_;
};

}  // namespace

std::shared_ptr<Desk> shell_desk(shell::Application& app) { return std::make_shared<ShellDesk>(app); }

}  // namespace app::host_windows
