#include "core/services/desktop/device_screen.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/log.hpp"

namespace core::device_screen {

std::atomic<bool> ACTIVE{false};

std::string debug_text(const std::optional<DisplayRect>& r) {
  if (!r) return "None";
  return fmt::format("Some(DisplayRect {{ x: {}, y: {}, width: {}, height: {} }})", r->x, r->y, r->width, r->height);
}

namespace platform {
std::vector<Window> main_windows() { return {}; }
}  // namespace platform

namespace {

// Trimmed of Unicode white space and lower-cased with the full mapping.
icu::UnicodeString folded(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  std::int32_t start = 0, end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start) {
    auto prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  icu::UnicodeString t(u, start, end - start);
  t.toLower(icu::Locale::getRoot());
  return t;
}

std::vector<Key> keys_of(const std::vector<platform::Window>& ws) {
  std::vector<Key> out;
  for (const auto& w : ws) out.push_back(w.key());
  return out;
}

std::vector<std::pair<Key, std::string>> rows_of(const std::vector<platform::Window>& ws) {
  std::vector<std::pair<Key, std::string>> out;
  for (const auto& w : ws) out.emplace_back(w.key(), w.app);
  return out;
}

}  // namespace

bool names_match(std::string_view a, std::string_view b) {
  auto ua = folded(a), ub = folded(b);
  std::string sa, sb;
  ua.toUTF8String(sa);
  ub.toUTF8String(sb);
  if (sa.empty() || sb.empty()) return false;
  if (sa == sb) return true;
  const bool a_shorter = sa.size() < sb.size();
  const auto& shorter = a_shorter ? ua : ub;
  const auto& longer_s = a_shorter ? sb : sa;
  const auto& shorter_s = a_shorter ? sa : sb;
  if (shorter.countChar32() < 3) return false;
  return longer_s.find(shorter_s) != std::string::npos;
}

std::optional<Key> opened(const std::vector<Key>& before, const std::vector<Key>& current) {
  for (const auto& k : current)
    if (std::find(before.begin(), before.end(), k) == before.end()) return k;
  return std::nullopt;
}

std::optional<Key> opened_window(const std::optional<Key>& fresh, const std::vector<std::pair<Key, std::string>>& rows,
                                 const std::vector<Key>& before, const std::optional<Key>& previous,
                                 std::string_view app, bool settled, bool expired) {
  auto was_before = [&](const Key& k) { return std::find(before.begin(), before.end(), k) != before.end(); };
  if (fresh) {
    for (const auto& [k, name] : rows)
      if (k == *fresh && names_match(name, app)) return k;
  }
  for (const auto& [k, name] : rows)
    if (names_match(name, app) && (before.empty() || !was_before(k))) return k;
  if (settled || expired) {
    for (const auto& [k, name] : rows)
      if (names_match(name, app)) return k;
  }
  if (expired) {
    if (fresh) return fresh;
    if (previous) return previous;
  }
  return std::nullopt;
}

std::optional<DeviceScreen> DeviceScreen::open(std::uint32_t width, std::uint32_t height, const base::Clock& clock) {
  if (width == 0 || height == 0) return std::nullopt;
  if (ACTIVE.exchange(true)) return std::nullopt;
  std::optional<DeviceScreen> s;
  s.emplace(DeviceScreen(width, height, clock));
  base::log::info("[screen] app mode {}x{}: {}", width, height, debug_text(std::nullopt));
  return s;
}

DeviceScreen::DeviceScreen(DeviceScreen&& o) noexcept
    : windows_(std::move(o.windows_)),
      shown_window_(std::move(o.shown_window_)),
      awaiting_(std::move(o.awaiting_)),
      width_(o.width_),
      height_(o.height_),
      clock_(o.clock_),
      owner_(std::exchange(o.owner_, false)) {}

DeviceScreen::~DeviceScreen() {
  if (!owner_) return;
  ACTIVE.store(false);
  base::log::info("[screen] app mode ended");
}

base::Result<std::optional<DisplayRect>> DeviceScreen::resize(std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
  if (shown_window_) return base::fail("the shown window cannot be placed");
  return std::optional<DisplayRect>{};
}

std::vector<proto::HostWindow> DeviceScreen::windows() {
  windows_ = platform::main_windows();
  std::vector<proto::HostWindow> rows;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    seen.insert(windows_[i].app);  // the first window of each app would carry its icon
    rows.push_back(proto::HostWindow{static_cast<std::uint32_t>(i), windows_[i].app, windows_[i].title, {}});
  }
  return rows;
}

std::optional<DisplayRect> DeviceScreen::show(std::uint32_t index) {
  if (index >= windows_.size()) return std::nullopt;
  return std::nullopt;  // this platform places nothing
}

base::Result<std::optional<DisplayRect>> DeviceScreen::show_running(std::string_view app) {
  for (const auto& w : platform::main_windows()) {
    std::string a(app), b(w.app);
    if (folded(a) == folded(b)) return show_key(w.key());
  }
  return base::fail("not running");
}

BeforeOpen DeviceScreen::before_open() const { return BeforeOpen{keys_of(platform::main_windows()), std::nullopt}; }

std::optional<DisplayRect> DeviceScreen::show_key(const Key& key) {
  for (const auto& w : platform::main_windows())
    if (w.key() == key) {
      shown_window_ = std::pair(w.app, w.title);
      return std::nullopt;  // the platform gives no area here
    }
  return std::nullopt;
}

std::optional<DisplayRect> DeviceScreen::show_opened(BeforeOpen before, std::string app,
                                                     std::chrono::milliseconds limit) {
  const auto start = clock_->now();
  for (;;) {
    auto ws = platform::main_windows();
    const auto elapsed = clock_->now() - start;
    const bool expired = elapsed >= limit;
    auto key = opened_window(opened(before.before, keys_of(ws)), rows_of(ws), before.before, before.previous, app,
                             elapsed > std::chrono::milliseconds(700), expired);
    if (key && !expired) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return show_key(*key);
    }
    if (key) return show_key(*key);
    if (expired) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  awaiting_ = Awaiting{std::move(before), std::move(app), start};
  return std::nullopt;
}

Followed DeviceScreen::follow_shown() {
  if (!awaiting_) return {};
  auto a = std::move(*awaiting_);
  awaiting_.reset();
  if (clock_->now() - a.since >= std::chrono::seconds(60)) return {};
  auto ws = platform::main_windows();
  auto key = opened_window(opened(a.before.before, keys_of(ws)), rows_of(ws), a.before.before, a.before.previous,
                           a.app, true, false);
  if (key) {
    for (const auto& w : ws)
      if (w.key() == *key && names_match(w.app, a.app)) {
        base::log::info("[screen] {}'s window came late", a.app);
        (void)show_key(*key);
        return {};
      }
  }
  awaiting_ = std::move(a);
  return {};
}

std::vector<proto::RunningApp> running() {
  std::vector<proto::RunningApp> rows;
  std::unordered_set<std::uint32_t> seen;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto& w : platform::main_windows()) {
    if (w.pid() == self || !seen.insert(w.pid()).second) continue;
    rows.push_back(proto::RunningApp{w.pid(), w.app, {}, 0, 0, 0});
  }
  return rows;
}

bool quit_program(std::uint32_t pid) {
  std::vector<platform::Window> chosen;
  for (const auto& w : platform::main_windows())
    if (w.pid() == pid) chosen.push_back(w);
  return false;  // this platform closes nothing
}

}  // namespace core::device_screen
