#include "app/tray/tray.hpp"

#include <array>
#include <fstream>

#include <glib.h>

#include "app/tray/autostart.hpp"
#include "app/shell/app.hpp"
#include "base/log.hpp"

namespace app::tray {

namespace {

using json = nlohmann::json;

// How a JSON value is named in a refusal.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  return "value";
}

base::Result<std::string> text(const json& v) {
  if (!v.is_string()) return base::failf("invalid type: {}, expected a string", unexpected(v));
  return v.get<std::string>();
}

base::Result<std::optional<std::string>> optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = text(v);
  if (!t) return base::fail(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

constexpr std::array<const char*, 7> fields = {"show", "quit", "settings", "history", "book", "reports", "invite"};

shell::MenuItem item(std::string id, std::string text) {
  shell::MenuItem i;
  i.id = std::move(id);
  i.text = std::move(text);
  return i;
}

// Whether this thread may drive the windows now: it runs the main loop, or no thread does.
bool on_main_thread() {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) return true;
  if (!g_main_context_acquire(main)) return false;
  g_main_context_release(main);
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> MenuLabels::actions() const {
  std::vector<std::pair<std::string, std::string>> out{{"settings", settings}, {"history", history}};
  if (book) out.emplace_back("book", *book);
  if (reports) out.emplace_back("reports", *reports);
  if (invite) out.emplace_back("invite", *invite);
  return out;
}

base::Result<MenuLabels> read_labels(const json& value) {
  // The seven values in field order, however they came.
  std::array<const json*, 7> given{};
  if (value.is_array()) {
    if (value.size() < fields.size())
      return base::failf("invalid length {}, expected struct MenuLabels with 7 elements", value.size());
    if (value.size() > fields.size())
      return base::failf("invalid length {}, expected fewer elements in array", value.size());
    for (std::size_t i = 0; i < fields.size(); ++i) given[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (const auto it = value.find(fields[i]); it != value.end()) given[i] = &*it;
  } else {
    return base::failf("invalid type: {}, expected struct MenuLabels", unexpected(value));
  }

  MenuLabels out;
  std::string* required[] = {&out.show, &out.quit, &out.settings, &out.history};
  std::optional<std::string>* optional[] = {&out.book, &out.reports, &out.invite};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!given[i]) return base::failf("missing field `{}`", fields[i]);
    auto t = text(*given[i]);
    if (!t) return base::fail(std::move(t.error()));
    *required[i] = std::move(*t);
  }
  for (std::size_t i = 4; i < fields.size(); ++i) {
    if (!given[i]) continue;
    auto t = optional_text(*given[i]);
    if (!t) return base::fail(std::move(t.error()));
    *optional[i - 4] = std::move(*t);
  }
  return out;
}

MenuLabels default_labels() {
  MenuLabels l;
  l.show = "Open Tessaline";
  l.quit = "Quit";
  l.settings = "Settings";
  l.history = "Connection history";
  return l;
}

base::Guarded<std::optional<MenuLabels>>& stored_labels() {
  static base::Guarded<std::optional<MenuLabels>> labels("tray labels");
  return labels;
}

base::Result<shell::Menu> menu(Application&, const MenuLabels& labels) {
  shell::Menu m;
  if (auto st = m.append(item("show", labels.show)); !st) return base::fail(std::move(st.error()));
  m.append_separator();
  for (auto& [id, label] : labels.actions())
    if (auto st = m.append(item(id, label)); !st) return base::fail(std::move(st.error()));
  m.append_separator();
  if (auto st = m.append(item("quit", labels.quit)); !st) return base::fail(std::move(st.error()));
  return m;
}

base::Status install(Application& app) {
  const MenuLabels labels = stored_labels().with([](auto& l) { return l.value_or(default_labels()); });
  shell::TrayIconSpec spec;
  spec.id = icon_id;
  spec.tooltip = "Tessaline";
  auto m = menu(app, labels);
  if (!m) return base::fail(std::move(m.error()));
  spec.menu = std::move(*m);
  spec.menu_on_left_click = true;
  spec.png = shell::tray_picture();
  spec.on_menu = [](Application& a, const std::string& id) {
    if (id == "show") show_main(a);
    else if (id == "quit") ask_quit(a);
  };
  auto icon = shell::tray_icons(app).build(app, std::move(spec));
  if (!icon) return base::fail(std::move(icon.error()));
  return {};
}

base::Status tray_labels(Application& app, MenuLabels labels) {
  stored_labels().with([&](auto& l) { l = labels; });
  shell::TrayIcon* icon = shell::tray_icons(app).find(icon_id);
  if (!icon) return {};
  auto m = menu(app, labels);
  if (!m) return base::fail(std::move(m.error()));
  return icon->set_menu(*m);
}

bool available(Application& app) { return shell::tray_icons(app).find(icon_id) != nullptr; }

bool shown(Application& app) {
  const shell::TrayIcon* icon = shell::tray_icons(app).find(icon_id);
  return icon && icon->shown();
}

void show_main(Application& app) {
  if (!on_main_thread()) {
    Application::run_on_main([&app] { show_main(app); });
    return;
  }
  shell::Window* w = app.window("main");
  if (!w) return;
  w->unminimize();
  w->show();
  w->focus();
}

void hide_main(Application& app) {
  // By label: closing one window may take others with it.
  for (const auto& label : app.labels()) {
    shell::Window* w = app.window(label);
    if (!w) continue;
    if (label == "main") w->hide();
    else w->close();
  }
}

namespace {

// Tells the main page; the shell reports no failure of its own, so a missing main window is one.
void tell_main(Application& app, const std::string& id) {
  if (!app.window("main")) {
    base::log::info("[menu] {}: {}", id, "no window main");
    return;
  }
  app.emit_to("main", "menu-action", id);
}

}  // namespace

void ask_quit(Application& app) {
  show_main(app);
  tell_main(app, "quit");
}

bool handle_action(Application& app, std::string_view id) {
  if (id != "settings" && id != "history" && id != "book" && id != "reports" && id != "invite") return false;
  show_main(app);
  tell_main(app, std::string(id));
  return true;
}

bool started_hidden(std::span<const std::string> args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

bool started_hidden() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return started_hidden(args);
}

bool get_autostart(Application& app) { return autostart::is_enabled(autostart::Entries::of(app)); }

base::Status set_autostart(Application& app, bool enabled) {
  const auto entries = autostart::Entries::of(app);
  auto st = enabled ? autostart::enable(entries) : autostart::disable(entries);
  if (st) return {};
  base::log::warn("[autostart] {}", st.error());
  return base::fail("autostart_failed");
}

void register_scheme(Application& app) {
  if (auto st = autostart::register_scheme(autostart::Entries::of(app)); !st)
    base::log::warn("[link] register: {}", st.error());
}

}  // namespace app::tray
