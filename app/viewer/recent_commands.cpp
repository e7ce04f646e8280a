#include "app/viewer/recent_commands.hpp"

#include <algorithm>
#include <utility>

#include "app/shell/app.hpp"
#include "base/log.hpp"

namespace app {

using dispatch::Answer;
using dispatch::Args;

namespace {

// An alias keeps at most this many characters (not bytes).
constexpr std::size_t alias_chars = 64;

// The character at `s[i]` and its length in bytes. Page texts are UTF-8; a stray byte counts
// as a character of its own.
std::pair<char32_t, std::size_t> alias_char_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  if (n == 1 || i + n > s.size()) return {b, 1};
  char32_t c = b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {c, n};
}

// Unicode's white space.
bool alias_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The alias as kept: white space trimmed from both ends, then its first 64 characters; none
// when nothing is left.
std::optional<std::string> tidy_alias(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    const auto [c, n] = alias_char_at(s, begin);
    if (!alias_space(c)) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t last = end - 1;
    while (last > begin && (static_cast<unsigned char>(s[last]) & 0xc0) == 0x80) --last;
    const auto [c, n] = alias_char_at(s, last);
    if (!alias_space(c) || last + n != end) break;
    end = last;
  }
  std::size_t cut = begin;
  for (std::size_t count = 0; cut < end && count < alias_chars; ++count) cut += alias_char_at(s, cut).second;
  if (cut == begin) return std::nullopt;
  return std::string(s.substr(begin, cut - begin));
}

Answer recent_list(Args& a) {
  TL_TAKE(st, a.state());
  auto list = st->recent.lock();
  return recent::views(*list);
}

Answer recent_macs(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(id, a.get<std::uint64_t>("id"));
  auto list = st->recent.lock();
  const auto it = std::find_if(list->begin(), list->end(), [id](const RecentDevice& r) { return r.id == id; });
  if (it == list->end()) return nlohmann::ordered_json::array();
  return nlohmann::ordered_json(it->macs);
}

Answer recent_rename(Args& a) {
  auto& app = a.handle();
  TL_TAKE(st, a.state());
  TL_TAKE(id, a.get<std::uint64_t>("id"));
  TL_TAKE(alias, a.get<std::string>("alias"));
  {
    auto list = st->recent.lock();
    const auto it = std::find_if(list->begin(), list->end(), [id](const RecentDevice& r) { return r.id == id; });
    if (it == list->end()) return base::fail("unknown");
    it->alias = tidy_alias(alias);
  }
  (void)save_recent(app, *st);
  return nullptr;
}

Answer recent_remove(Args& a) {
  auto& app = a.handle();
  TL_TAKE(st, a.state());
  TL_TAKE(id, a.get<std::uint64_t>("id"));
  std::erase_if(*st->recent.lock(), [id](const RecentDevice& r) { return r.id == id; });
  (void)save_recent(app, *st);
  return nullptr;
}

// The password stays on disk when the save fails: the page is told so.
Answer recent_forget_password(Args& a) {
  auto& app = a.handle();
  TL_TAKE(st, a.state());
  TL_TAKE(id, a.get<std::uint64_t>("id"));
  if (auto saved = set_recent_password(app, *st, id, std::nullopt); !saved) return base::fail(saved.error().message());
  return nullptr;
}

constexpr dispatch::Command recent_rows[] = {
    dispatch::sync("recent_list", recent_list),
    dispatch::sync("recent_macs", recent_macs),
    dispatch::sync("recent_rename", recent_rename),
    dispatch::sync("recent_remove", recent_remove),
    dispatch::sync("recent_forget_password", recent_forget_password),
};

}  // namespace

base::Status save_recent(shell::Application& app, AppState& state) {
  base::Status saved;
  {
    auto turn = state.recent_save.lock();
    RecentList copy;
    try {
      copy = *state.recent.lock();
    } catch (const base::LockBroken&) {
      throw base::LockBroken("data");
    }
    saved = recent::save(state.recent_path, copy);
    if (!saved) base::log::warn("[recent] cannot save: {}", saved.error());
  }
  app.emit(recent_changed_event);
  return saved;
}

void remember_device(shell::Application& app, AppState& state, std::uint64_t id, std::string_view key,
                     std::string_view host_name, std::string_view os) {
  const auto secs = state.clock->unix_seconds();
  {
    auto list = state.recent.lock();
    recent::touch(*list, id, key, host_name, os, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
    auto pending = state.pending_macs.lock();
    (void)pending->listed(*list, id);
  }
  (void)save_recent(app, state);
}

void remember_macs(shell::Application& app, AppState& state, std::uint64_t id, std::vector<std::string> macs) {
  bool changed = false;
  {
    auto list = state.recent.lock();
    auto pending = state.pending_macs.lock();
    changed = pending->tell(*list, id, std::move(macs));
  }
  if (changed) (void)save_recent(app, state);
}

base::Status set_recent_password(shell::Application& app, AppState& state, std::uint64_t id,
                                 std::optional<std::string> password) {
  {
    auto list = state.recent.lock();
    const auto it = std::find_if(list->begin(), list->end(), [id](const RecentDevice& r) { return r.id == id; });
    if (it == list->end() || it->password == password) return {};
    it->password = std::move(password);
  }
  return save_recent(app, state);
}

std::span<const dispatch::Command> recent_commands() { return recent_rows; }

}  // namespace app
