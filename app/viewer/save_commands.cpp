#include "app/viewer/save_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/store/history_change.hpp"
#include "app/sound/tones.hpp"
#include "base/log.hpp"
#include "core/services/files/files.hpp"

namespace app {

using dispatch::Answer;
using dispatch::Args;
namespace fs = std::filesystem;

namespace {

std::string_view save_trim_blank(std::string_view s) {
  constexpr std::string_view blank = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(blank);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blank);
  return s.substr(b, e - b + 1);
}

std::string save_ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool save_reserved_device(std::string_view upper) {
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == r) return true;
  for (std::string_view port : {"COM", "LPT"}) {
    if (!upper.starts_with(port)) continue;
    const auto rest = upper.substr(port.size());
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    for (std::string_view sup : {"\u00B9", "\u00B2", "\u00B3"})
      if (rest == sup) return true;
  }
  return false;
}

std::string save_system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Creates the folder with its missing parents (0777 before the umask).
base::Status make_download_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(ec.message());
  if (!fs::is_directory(folder, ec)) return base::fail(save_system_text(ENOTDIR));
  return {};
}

}  // namespace

bool text_name_allowed(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  const std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  const std::string safe = core::files::sanitize_name(name);
  const auto dot = safe.rfind('.');
  if (dot == std::string::npos || dot + 1 == safe.size()) return false;
  const std::string ext = save_ascii_upper(std::string_view(safe).substr(dot + 1));
  if (ext != "JSON" && ext != "CSV" && ext != "TXT") return false;
  if (save_reserved_device(save_ascii_upper(save_trim_blank(base.substr(0, base.find('.')))))) return false;
  return !save_trim_blank(std::string_view(safe).substr(0, dot)).empty();
}

base::Result<fs::path> save_new_file(const fs::path& folder, std::string_view name, std::span<const std::uint8_t> bytes,
                                     const PathPicker& pick) {
  for (unsigned tries = 0; tries <= core::files::last_counter; ++tries) {
    auto path = pick(folder, name);
    if (!path) return base::fail("unknown");
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another writer took the name after the check
      return base::fail(save_system_text(errno));
    }
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) {
      ::unlink(path->c_str());
      return base::fail(save_system_text(err));
    }
    return *path;
  }
  return base::fail("unknown");
}

std::string screenshot_name(std::optional<std::string_view> partner, std::string_view date) {
  std::string digits;
  if (partner) {
    bool visible = true;
    for (const char c : *partner)
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) visible = false;
    if (visible)
      for (const char c : *partner)
        if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.empty()) return fmt::format("Tessaline {}.png", date);
  return fmt::format("Tessaline {} {}.png", digits, date);
}

namespace {

const PathPicker save_default_picker = [](const fs::path& folder, std::string_view name) {
  return core::files::unique_path(folder, name);
};

Answer save_text_download(Args& a) {
  TL_TAKE(name, a.get<std::string>("name"));
  TL_TAKE(text, a.get<std::string>("text"));
  if (!text_name_allowed(name)) return base::fail("unknown");
  if (text.size() > max_saved_text) return base::fail("unknown");
  const fs::path folder = core::files::downloads_dir();
  if (auto made = make_download_folder(folder); !made) return base::fail(std::move(made.error()));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  TL_TAKE(saved, save_new_file(folder, core::files::sanitize_name(name), bytes, save_default_picker));
  return core::files::lossy_utf8(saved.native());
}

std::string save_local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 64> buf{};
  const auto n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H.%M.%S", &local);
  return std::string(buf.data(), n);
}

Answer save_screenshot(Args& a) {
  TL_TAKE(st, a.state());
  AppState& state = *st;
  const auto body = a.body();
  if (!a.call().is_raw() || body.size() < 4 || body[0] != 0x89 || body[1] != 0x50 || body[2] != 0x4E ||
      body[3] != 0x47)
    return base::fail("unknown");
  const auto partner = a.header("x-partner");
  const std::string name =
      screenshot_name(partner ? std::optional<std::string_view>(*partner) : std::nullopt, save_local_date());
  const fs::path folder = core::files::downloads_dir();
  if (auto made = make_download_folder(folder); !made) return base::fail(std::move(made.error()));
  TL_TAKE(saved, save_new_file(folder, name, body, save_default_picker));

  // The shutter, whatever the other sound settings say; it plays out on its own thread.
  const auto volume = sound_choice(state, false).second;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto shutter = state.audio.play(core::audio::Tone::Shutter, std::move(stop), false, volume);
  *state.session_tone.lock() = std::move(shutter);

  const std::optional<std::uint64_t> entry = *state.viewer_entry.lock();
  if (entry) {
    history_change(a.handle(), [id = *entry](history::List& list) {
      for (auto& e : list)
        if (e.id == id) ++e.screenshots;
    });
  }
  return core::files::lossy_utf8(saved.native());
}

Answer reveal_download(Args& a) {
  TL_TAKE(path, a.optional<std::string>("path"));
  if (path) {
    // Any path the page names; it need not lie in the downloads folder.
    auto shown = a.handle().reveal(fs::path(*path));
    if (!shown) return base::fail(std::string(shown.error().message()));
    return nullptr;
  }
  const fs::path folder = core::files::downloads_dir();
  if (auto made = make_download_folder(folder); !made) return base::fail(std::move(made.error()));
  auto opened = a.handle().open_with_desktop(folder.string());
  if (!opened) return base::fail(std::string(opened.error().message()));
  return nullptr;
}

// Where downloads and saved files land, so that the pages can say so.
Answer downloads_folder(Args&) { return core::files::downloads_dir().string(); }

constexpr dispatch::Command save_rows[] = {
    dispatch::sync("save_text_download", save_text_download),
    dispatch::sync("save_screenshot", save_screenshot),
    dispatch::sync("reveal_download", reveal_download),
    dispatch::sync("downloads_folder", downloads_folder),
};

}  // namespace

std::span<const dispatch::Command> save_commands() { return save_rows; }

}  // namespace app
