// The installation and the Debian package as a user meets them. data_install_stage has installed
// the build folder under a prefix with spaces (install-test/destdir), made the package
// (install-test/package) and unpacked its files (install-test/root); these checks read what it
// left: the file lists, the desktop entry and metainfo through their validators, the icons'
// sizes, the package's fields and lintian's verdict, and the unpacked program run on a private
// desktop with fresh HOME and XDG folders.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/tray/autostart.hpp"
#include "app/shell/config.hpp"
#include "app/shell/tray.hpp"
#include "app/testing/main_road.hpp"
#include "app/program/version.hpp"
#include "testing/command.hpp"
#include "testing/desktop.hpp"
#include "testing/paths.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string app_id = app::shell::identifier;
constexpr std::array icon_sizes = {16, 24, 32, 48, 64, 128, 256, 512};

fs::path stage() { return tl_test::binary_dir() / "data" / "install-test"; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The files an installation under `prefix` (relative to the root) holds.
std::set<std::string> expected_files(const std::string& prefix) {
  std::set<std::string> files = {
      prefix + "/bin/tessaline",
      prefix + "/bin/tessaline-session-probe",
      prefix + "/lib/tessaline/page-feed/libtessaline-page-feed.so",
      prefix + "/share/applications/" + app_id + ".desktop",
      prefix + "/share/metainfo/" + app_id + ".metainfo.xml",
      prefix + "/share/icons/hicolor/scalable/apps/" + app_id + ".svg",
      prefix + "/share/doc/tessaline/copyright",
      prefix + "/share/doc/tessaline/changelog.gz",
  };
  for (const int n : icon_sizes)
    files.insert(prefix + "/share/icons/hicolor/" + std::to_string(n) + "x" + std::to_string(n) + "/apps/" + app_id + ".png");
  return files;
}

// Every file below `root` (not the folders), as paths relative to it, with its size and time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files_below(const fs::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) out[fs::relative(it->path(), root).string()] = {it->file_size(), it->last_write_time()};
  return out;
}

std::set<std::string> names_below(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& [name, _] : files_below(root)) names.insert(name);
  return names;
}

// A command's output and exit status together.
std::string run(const std::string& command) { return tl_test::output_of(command + " 2>&1; echo \"status $?\""); }

std::string entry_value(const fs::path& entry, const char* key) {
  GKeyFile* kf = g_key_file_new();
  std::string value;
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* v = g_key_file_get_string(kf, "Desktop Entry", key, nullptr)) {
      value = v;
      g_free(v);
    }
  }
  g_key_file_free(kf);
  return value;
}

std::string first_match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

struct Picture {
  int width = 0, height = 0;
  bool alpha = false;
  std::size_t colours = 0;  // distinct colours, counted up to 1000
};

Picture picture(const fs::path& path) {
  Picture p;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!pb) return p;
  p.width = gdk_pixbuf_get_width(pb);
  p.height = gdk_pixbuf_get_height(pb);
  p.alpha = gdk_pixbuf_get_has_alpha(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  std::set<std::uint32_t> seen;
  for (int y = 0; y < p.height && seen.size() < 1000; ++y)
    for (int x = 0; x < p.width; ++x) {
      const guchar* c = px + y * stride + x * channels;
      seen.insert(c[0] << 16 | c[1] << 8 | c[2]);
    }
  p.colours = seen.size();
  g_object_unref(pb);
  return p;
}

fs::path the_package() {
  for (const auto& e : fs::directory_iterator(stage() / "package"))
    if (e.path().extension() == ".deb") return e.path();
  return {};
}

TEST(Install, PutsTheProgramTheProbeTheEntriesAndTheIconsAndNothingElse) {
  EXPECT_EQ(names_below(stage() / "destdir"), expected_files("opt/Tessaline test"));
}

TEST(Install, MenuEntryAndMetainfoValidateAndNameTheInstalledFiles) {
  const fs::path share = stage() / "destdir/opt/Tessaline test/share";
  const fs::path entry = share / "applications" / (app_id + ".desktop");
  const fs::path metainfo = share / "metainfo" / (app_id + ".metainfo.xml");
  EXPECT_EQ(run("desktop-file-validate " + quoted(entry)), "status 0\n");
  const std::string verdict = run("appstreamcli validate --no-net " + quoted(metainfo));
  EXPECT_NE(verdict.find("status 0\n"), std::string::npos) << verdict;

  // The entry runs the installed program with the link, shows the installed icon and handles
  // the link scheme; the metainfo launches that entry and names this version.
  EXPECT_EQ(entry_value(entry, "Exec"), "tessaline %u");
  EXPECT_TRUE(fs::exists(share / "../bin/tessaline"));
  const std::string icon = entry_value(entry, "Icon");
  EXPECT_TRUE(fs::exists(share / "icons/hicolor/scalable/apps" / (icon + ".svg"))) << icon;
  EXPECT_EQ(entry_value(entry, "MimeType"), "x-scheme-handler/" + std::string(app::autostart::scheme) + ";");
  const std::string meta = tl_test::read_file(metainfo);
  EXPECT_EQ(first_match(meta, R"(<launchable type="desktop-id">([^<]+)<)"), entry.filename().string());
  EXPECT_EQ(first_match(meta, R"re(<release version="([^"]+)")re"), app::version);
  EXPECT_EQ(first_match(meta, R"(<binary>([^<]+)<)"), "tessaline");
}

TEST(Install, IconsHaveTheirSizesAndTheTrayShowsTheSamePicture) {
  const fs::path icons = stage() / "destdir/opt/Tessaline test/share/icons/hicolor";
  for (const int n : icon_sizes) {
    const fs::path png = icons / (std::to_string(n) + "x" + std::to_string(n)) / "apps" / (app_id + ".png");
    const Picture p = picture(png);
    EXPECT_EQ(p.width, n) << png;
    EXPECT_EQ(p.height, n) << png;
    EXPECT_TRUE(p.alpha) << png;
    EXPECT_GT(p.colours, 2u) << png;  // the teal ground and the white monitor at least
  }
  const std::string tray(reinterpret_cast<const char*>(app::shell::tray_picture().data()), app::shell::tray_picture().size());
  EXPECT_EQ(tray, tl_test::read_file(icons / "64x64/apps" / (app_id + ".png")));
}

TEST(Install, MetainfoScreenshotIsAPictureOfTheHomeScreen) {
  const std::string meta =
      tl_test::read_file(stage() / "destdir/opt/Tessaline test/share/metainfo" / (app_id + ".metainfo.xml"));
  const std::string url = first_match(meta, R"(<image>([^<]+)<)");
  ASSERT_TRUE(url.starts_with("https://")) << url;
  // Published from what the home screen's page test leaves in the build folder.
  const fs::path shot = tl_test::binary_dir() / "test-output/pages" / fs::path(url).filename();
  const Picture p = picture(shot);
  EXPECT_GE(p.width, 620) << shot;
  EXPECT_GE(p.height, 400) << shot;
  EXPECT_GT(p.colours, 64u) << shot;
}

TEST(Package, NamesItsVersionSectionAndTheLibrariesItNeeds) {
  const fs::path deb = the_package();
  ASSERT_FALSE(deb.empty());
  const std::string arch = tl_test::output_of("dpkg --print-architecture");
  EXPECT_EQ(deb.filename().string() + "\n", "tessaline_" + std::string(app::version) + "_" + arch.substr(0, arch.size() - 1) + ".deb\n");
  const std::string info = tl_test::output_of("dpkg-deb -I " + quoted(deb));
  EXPECT_NE(info.find("\n Package: tessaline\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\n Version: " + std::string(app::version) + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\n Section: net\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\n Maintainer: "), std::string::npos) << info;
  const std::string depends = first_match(info, R"(\n Depends: ([^\n]+)\n)");
  for (const char* lib : {"libwebkit2gtk-4.1-0 ", "libgstreamer1.0-0 ", "libngtcp2", "libsodium", "gstreamer1.0-plugins-ugly"})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;
}

TEST(Package, HoldsTheInstalledFilesUnderUsrAndNothingOfTheBuildFolder) {
  const fs::path deb = the_package();
  ASSERT_FALSE(deb.empty());
  std::set<std::string> files;
  std::istringstream listing(tl_test::output_of("dpkg-deb -c " + quoted(deb)));
  for (std::string line; std::getline(listing, line);) {
    if (line.starts_with("d")) continue;  // folders
    const auto at = line.find(" ./");
    if (at != std::string::npos) files.insert(line.substr(at + 3));
  }
  EXPECT_EQ(files, expected_files("usr"));
  // The programs are stripped and name no folder of the build: no run path, no build paths.
  const std::string build = tl_test::binary_dir().string();
  for (const char* program : {"tessaline", "tessaline-session-probe"}) {
    const fs::path path = stage() / "root/usr/bin" / program;
    const std::string dynamic = tl_test::output_of("readelf -d " + quoted(path));
    EXPECT_EQ(dynamic.find("PATH"), std::string::npos) << program << "\n" << dynamic;
    EXPECT_EQ(tl_test::output_of("readelf -S " + quoted(path) + " | grep -c debug_"), "0\n") << program;
    EXPECT_EQ(tl_test::read_file(path).find(build), std::string::npos) << program << " holds " << build;
  }
}

TEST(Package, LintianFindsNoErrors) {
  const fs::path deb = the_package();
  ASSERT_FALSE(deb.empty());
  const std::string verdict = tl_test::output_of("lintian --no-cfg " + quoted(deb) + " 2>&1");
  std::istringstream lines(verdict);
  std::string errors;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("E: ")) errors += line + "\n";
  EXPECT_EQ(errors, "");
  // The warnings stay in the test's output for whoever looks.
  std::cout << "lintian:\n" << verdict;
}

class Unpacked : public tl_test::ScratchDir {};

TEST_F(Unpacked, ProgramPrintsItsVersionMapsItsWindowAndWritesNoHandlerOfItsOwn) {
  const fs::path root = stage() / "root";
  const fs::path program = root / "usr/bin/tessaline";
  EXPECT_EQ(tl_test::output_of(quoted(program) + " --version"), "tessaline " + std::string(app::version) + "\n");

  const auto before = files_below(root);
  tl_test::Desktop desktop;
  // Loopback addresses where nothing answers: the program stays offline and fetches nothing.
  setenv("TESSALINE_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:9/update.json", 1);
  road::HostProgram tessaline(dir_ / "user", program.string(), desktop.display(), "127.0.0.1:9", "");
  ASSERT_TRUE(tessaline.start());
  std::string window;
  for (const auto end = std::chrono::steady_clock::now() + 180s; window.empty() && std::chrono::steady_clock::now() < end;) {
    window = desktop.visible_window("Tessaline");
    if (window.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(window.empty()) << "the main window never mapped\n" << tessaline.log();
  // The page painted in the window: the main loop has turned since the set-up, whose steps
  // (the link handler's among them) run in one go before it.
  const fs::path shot = tl_test::binary_dir() / "test-output/install/home.png";
  fs::create_directories(shot.parent_path());
  bool painted = false;
  for (const auto end = std::chrono::steady_clock::now() + 180s; !painted && std::chrono::steady_clock::now() < end;) {
    painted = desktop.run("import -window " + window + " " + quoted(shot)) == 0 && picture(shot).colours > 16;
    if (!painted) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(painted) << "the home screen never showed in the window";
  // The menu entry's StartupWMClass is the window's class.
  const std::string wm_class = tl_test::output_of("DISPLAY=" + desktop.display() + " xprop -id " + window + " WM_CLASS");
  const std::string startup = entry_value(root / "usr/share/applications" / (app_id + ".desktop"), "StartupWMClass");
  EXPECT_NE(wm_class.find(", \"" + startup + "\"\n"), std::string::npos) << wm_class << " against " << startup;
  tessaline.stop();
  unsetenv("TESSALINE_TEST_UPDATE_ENDPOINT");

  // No handler entry nor default of its own: the installed entry handles the scheme.
  EXPECT_FALSE(fs::exists(dir_ / "user/data/applications")) << "the program wrote a handler entry of its own";
  EXPECT_EQ(tl_test::read_file(dir_ / "user/config/mimeapps.list").find("tessaline"), std::string::npos);
  // The user's files are in the user's folders; nothing under the prefix changed.
  EXPECT_TRUE(fs::exists(dir_ / "user/config" / app_id));
  EXPECT_EQ(files_below(root), before);
}

}  // namespace
