#include "app/tray/autostart.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "app/shell/app.hpp"
#include "base/private_file.hpp"

extern char** environ;

namespace app::autostart {

namespace fs = std::filesystem;

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";

// A desktop entry string value: backslash and the control characters it has escapes for.
std::string string_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string exec_line(const Entries& e, const std::vector<std::string>& args) {
  std::string line = exec_argument(e.program);
  for (const auto& a : args) line += " " + a;
  return line;
}

std::string entry_text(const Entries& e, std::string_view exec, std::string_view extra) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "{}",
      string_value(e.name), exec, extra);
}

}  // namespace

std::string exec_argument(std::string_view arg) {
  std::string quoted;
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  if (quote) quoted += '"';
  for (const char c : arg) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  return string_value(quoted);
}

base::Status run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::fail("no command");
  std::vector<std::string> text = argv;
  std::vector<char*> args;
  for (auto& a : text) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0)
    return base::fail(base::Error(std::error_code(rc, std::generic_category()), "start " + argv[0]));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return base::fail(base::Error(std::error_code(errno, std::generic_category()), argv[0]));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::failf("{} ended with status {}", argv[0], WEXITSTATUS(status));
  return base::failf("{} ended by signal {}", argv[0], WTERMSIG(status));
}

Entries Entries::of(const shell::Application& app) {
  Entries e;
  e.config_home = app.config_dir().parent_path();
  e.data_home = app.data_dir().parent_path();
  e.identifier = app.config().identifier;
  e.name = app.config().product_name;
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    e.program = appimage;
  } else {
    std::error_code ec;
    e.program = fs::read_symlink("/proc/self/exe", ec).string();
  }
  return e;
}

fs::path Entries::autostart_file() const { return config_home / "autostart" / (identifier + ".desktop"); }
fs::path Entries::handler_file() const { return data_home / "applications" / (identifier + ".desktop"); }

fs::path Entries::installed_entry() const {
  if (program.empty()) return {};
  return (fs::path(program).parent_path() / TL_APPLICATIONS_FROM_BINDIR / (identifier + ".desktop")).lexically_normal();
}

bool Entries::installed() const {
  const auto entry = installed_entry();
  std::error_code ec;
  return !entry.empty() && fs::is_regular_file(entry, ec);
}

bool is_enabled(const Entries& e) {
  std::error_code ec;
  return fs::is_regular_file(e.autostart_file(), ec);
}

base::Status enable(const Entries& e) {
  if (e.program.empty()) return base::fail("start at login: the program's path is unknown");
  std::vector<std::string> args;
  for (const auto& a : e.launch_args) args.push_back(exec_argument(a));
  const auto text = entry_text(e, exec_line(e, args), "");
  if (auto st = base::private_file::write(e.autostart_file(), text); !st)
    return base::fail(std::move(st.error()).context("start at login: " + e.autostart_file().string()));
  return {};
}

base::Status disable(const Entries& e) {
  std::error_code ec;
  if (!fs::remove(e.autostart_file(), ec) && ec && ec != std::errc::no_such_file_or_directory)
    return base::fail(base::Error(ec, "start at login: remove " + e.autostart_file().string()));
  return {};
}

base::Status register_scheme(const Entries& e, const Runner& run) {
  if (e.program.empty()) return base::fail("the program's path is unknown");
  if (e.installed()) return {};
  const std::string mime = fmt::format("x-scheme-handler/{}", scheme);
  const auto text = entry_text(e, exec_line(e, {"%u"}), fmt::format("NoDisplay=true\nMimeType={};\n", mime));
  if (auto st = base::private_file::write(e.handler_file(), text); !st)
    return base::fail(std::move(st.error()).context(e.handler_file().string()));
  if (auto st = run({"xdg-mime", "default", e.handler_file().filename().string(), mime}); !st)
    return base::fail(std::move(st.error()).context("xdg-mime"));
  return {};
}

}  // namespace app::autostart
