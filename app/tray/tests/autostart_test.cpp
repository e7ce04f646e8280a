// The program's desktop entries in private XDG folders: start at login switched on and off, the
// link scheme handler made the desktop's default, both checked with desktop-file-validate and
// read back as a launcher reads them, for program paths a user's folders may have.
#include <gtest/gtest.h>
#include <glib.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/tray/autostart.hpp"
#include "app/shell/app.hpp"
#include "app/tray/tray.hpp"
#include "testing/command.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using app::shell::Application;

// The program a desktop entry runs, read as a launcher does: the Exec value's string escapes
// (key file), "%%" to "%", then the quoting rules, which the shell's double quotes follow.
std::vector<std::string> launch_argv(const fs::path& entry) {
  GKeyFile* kf = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) << entry;
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  const std::string line = exec ? exec : "";
  g_free(exec);
  g_key_file_free(kf);
  std::string unpercent;
  for (std::size_t i = 0; i < line.size(); ++i) {
    unpercent += line[i];
    if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
  }
  gint argc = 0;
  gchar** argv = nullptr;
  std::vector<std::string> out;
  if (g_shell_parse_argv(unpercent.c_str(), &argc, &argv, nullptr)) {
    for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    g_strfreev(argv);
  }
  return out;
}

// desktop-file-validate's complaints about `entry` ("" when it accepts it).
std::string validate(const fs::path& entry) {
  const auto out = tl_test::output_of("desktop-file-validate '" + entry.string() + "' 2>&1; echo \"status $?\"");
  return out == "status 0\n" ? "" : out;
}

class Entries : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("XDG_CONFIG_DIRS");
    setenv("XDG_DATA_DIRS", (dir_ / "system").c_str(), 1);
    setenv("APPIMAGE", "/opt/Tessaline.AppImage", 1);
  }
  void TearDown() override {
    unsetenv("APPIMAGE");
    ScratchDir::TearDown();
  }
  fs::path autostart_file() const { return dir_ / "config/autostart" / (std::string(app::shell::identifier) + ".desktop"); }
  fs::path handler_file() const { return dir_ / "data/applications" / (std::string(app::shell::identifier) + ".desktop"); }

  app::shell::Config config_;
  Application app_{config_, {"autostart-test"}};
};

TEST_F(Entries, StartAtLoginOnWritesAValidPrivateEntryThatStartsHiddenAndOffRemovesIt) {
  EXPECT_FALSE(app::tray::get_autostart(app_));
  ASSERT_TRUE(app::tray::set_autostart(app_, true));
  EXPECT_TRUE(app::tray::get_autostart(app_));
  EXPECT_EQ(validate(autostart_file()), "");
  EXPECT_EQ(launch_argv(autostart_file()), (std::vector<std::string>{"/opt/Tessaline.AppImage", "--hidden"}));
  EXPECT_EQ(mode(autostart_file()), 0600u);
  EXPECT_NE(read(autostart_file()).find("\nName=Tessaline\n"), std::string::npos);

  ASSERT_TRUE(app::tray::set_autostart(app_, false));
  EXPECT_FALSE(fs::exists(autostart_file()));
  EXPECT_FALSE(app::tray::get_autostart(app_));
  EXPECT_TRUE(app::tray::set_autostart(app_, false));  // already off
}

TEST_F(Entries, PathsWithReservedCharactersValidateAndReadBack) {
  for (const std::string path :
       {"/home/a/My Apps/Tessaline.AppImage", "/x/100% sure/t", "/x/$HOME/t", "/x/say \"hi\"/t", "/x/back\\slash/t",
        "/x/`id`/t", "/x/%u %f/t", "/x/a'b;c&d|e(f)*?#~<>/t", "/x/grüße/t"}) {
    setenv("APPIMAGE", path.c_str(), 1);
    ASSERT_TRUE(app::tray::set_autostart(app_, true)) << path;
    EXPECT_EQ(validate(autostart_file()), "") << path << "\n" << read(autostart_file());
    EXPECT_EQ(launch_argv(autostart_file()), (std::vector<std::string>{path, "--hidden"})) << read(autostart_file());

    ASSERT_TRUE(app::autostart::register_scheme(app::autostart::Entries::of(app_),
                                                [](const std::vector<std::string>&) -> base::Status { return {}; }));
    EXPECT_EQ(validate(handler_file()), "") << path << "\n" << read(handler_file());
    EXPECT_EQ(launch_argv(handler_file()), (std::vector<std::string>{path, "%u"})) << read(handler_file());
  }
}

TEST_F(Entries, AnInstalledProgramLeavesTheSchemeToItsInstallationsEntryAndStartsAtLoginFromThere) {
  // An installation under a prefix with spaces: the program in <prefix>/bin, its menu entry in
  // <prefix>/share/applications. A program elsewhere (a build folder) has no entry beside it.
  const fs::path prefix = dir_ / "My Programs/tessaline 2";
  const std::string id = app::shell::identifier;
  put(prefix / "share/applications" / (id + ".desktop"), "[Desktop Entry]\n");
  for (const auto& [program, installed] :
       {std::pair{prefix / "bin/tessaline", true}, std::pair{dir_ / "build/app/tessaline", false},
        std::pair{prefix / "tessaline", false}}) {
    auto e = app::autostart::Entries::of(app_);
    e.program = program.string();
    EXPECT_EQ(e.installed(), installed) << program;
    std::vector<std::vector<std::string>> ran;
    ASSERT_TRUE(app::autostart::register_scheme(e, [&](const std::vector<std::string>& argv) -> base::Status {
      ran.push_back(argv);
      return {};
    }));
    EXPECT_EQ(fs::exists(handler_file()), !installed) << program;
    EXPECT_EQ(ran.size(), installed ? 0u : 1u) << program;
    fs::remove(handler_file());

    ASSERT_TRUE(app::autostart::enable(e));
    EXPECT_EQ(validate(autostart_file()), "") << read(autostart_file());
    EXPECT_EQ(launch_argv(autostart_file()), (std::vector<std::string>{program.string(), "--hidden"}));
  }
}

TEST_F(Entries, AFileInPlaceOfTheAutostartFolderFails) {
  put(dir_ / "config/autostart", "not a folder");
  LogCapture log;
  const auto st = app::tray::set_autostart(app_, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "autostart_failed");
  EXPECT_TRUE(log.contains("[autostart] start at login: ")) << (log.lines().empty() ? "" : log.lines().back());
  EXPECT_FALSE(app::tray::get_autostart(app_));
}

TEST_F(Entries, SchemeHandlerBecomesTheDesktopsDefault) {
  std::vector<std::string> ran;
  ASSERT_TRUE(app::autostart::register_scheme(app::autostart::Entries::of(app_), [&](const std::vector<std::string>& argv) {
    ran = argv;
    return app::autostart::run_command(argv);
  }));
  const std::string name = std::string(app::shell::identifier) + ".desktop";
  EXPECT_EQ(ran, (std::vector<std::string>{"xdg-mime", "default", name, "x-scheme-handler/tessaline"}));
  EXPECT_NE(read(handler_file()).find("\nMimeType=x-scheme-handler/tessaline;\n"), std::string::npos);
  EXPECT_EQ(mode(handler_file()), 0600u);
  EXPECT_EQ(tl_test::output_of("xdg-mime query default x-scheme-handler/tessaline 2>&1"), name + "\n");
}

TEST_F(Entries, AFailedRegistrationIsLoggedAndTheStartGoesOn) {
  // An xdg-mime that fails, first on PATH.
  put(dir_ / "bin/xdg-mime", "#!/bin/sh\nexit 3\n");
  fs::permissions(dir_ / "bin/xdg-mime", fs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  setenv("PATH", ((dir_ / "bin").string() + ":" + path).c_str(), 1);
  LogCapture log;
  app::tray::register_scheme(app_);
  setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(log.contains("[link] register: xdg-mime: xdg-mime ended with status 3"))
      << (log.lines().empty() ? "" : log.lines().back());
}

}  // namespace
