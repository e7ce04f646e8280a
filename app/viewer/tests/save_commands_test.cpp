// Saving texts and screenshots into the downloads folder of a scratch home: allowed and refused
// names, the size limit, free names, a file in the folder's place, a name taken between the
// check and the create, a write cut short by the file-size limit; screenshots' names, their
// shutter and their count in the running session's history entry; the folder the pages name is
// the one files land in.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/store/history_change.hpp"
#include "app/testing/command_client.hpp"
#include "app/viewer/save_commands.hpp"
#include "base/thread.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "core/services/files/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using json = nlohmann::json;
using tl_test::CommandAnswer;
using tl_test::CommandClient;
namespace fs = std::filesystem;

class SaveCommands : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    downloads_ = core::files::downloads_dir();
    ASSERT_EQ(downloads_, dir_ / "Tessaline");
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_ / "conf", std::nullopt),
                                             proto::SigningKey::generate(), app::Settings{}, app::account::Stored{});
    state_->audio.play = [this](core::audio::Tone tone, core::audio::StopFlag, bool, float volume) {
      sounds_.push_back(fmt::format("{} {}", tone.debug(), volume));
      return core::audio::Ringer(std::make_shared<std::atomic<bool>>(false), base::Thread{});
    };
    ASSERT_TRUE(app_.manage(state_));
    app_.listen(app::history_changed_event, [this](const json&) { ++history_told_; });
  }
  void TearDown() override {
    (void)history_told();
    ScratchDir::TearDown();
  }

  CommandAnswer answer(const CommandClient::Sent& sent) {
    EXPECT_TRUE(app::dispatch::invoke(table_, asio::system_executor(), app_, sent.call));
    return CommandClient::answer_of(sent).value_or(CommandAnswer{});
  }
  CommandAnswer save_text(const std::string& name, const std::string& text) {
    return answer(CommandClient::make("save_text_download", json{{"name", name}, {"text", text}}));
  }
  CommandAnswer screenshot(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return answer(CommandClient::make("save_screenshot", nullptr, true, app::shell::Bytes(body.begin(), body.end()),
                                      std::move(headers)));
  }
  int history_told() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return std::exchange(history_told_, 0);
  }
  std::vector<std::string> saved_files() const {
    std::vector<std::string> out;
    if (!fs::exists(downloads_)) return out;
    for (const auto& e : fs::directory_iterator(downloads_)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }

  fs::path downloads_;
  app::shell::Application app_{app::shell::Config{}, {"save-test"}};
  std::shared_ptr<app::AppState> state_;
  std::vector<std::string> sounds_;
  int history_told_ = 0;
  const std::span<const app::dispatch::Command> groups_[1] = {app::save_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST_F(SaveCommands, TheNamedDownloadsFolderIsWhereFilesLand) {
  const std::pair<std::string, fs::path> cases[] = {
      {"", dir_ / "Tessaline"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", dir_ / "Downloads" / "Tessaline"},
  };
  for (const auto& [dirs, where] : cases) {
    fs::remove_all(dir_ / "config");
    if (!dirs.empty()) {
      fs::create_directories(dir_ / "config");
      fs::create_directories(dir_ / "Downloads");
      std::ofstream(dir_ / "config" / "user-dirs.dirs") << dirs;
    }
    const auto named = answer(CommandClient::make("downloads_folder", json::object()));
    ASSERT_TRUE(named.ok) << named.body;
    EXPECT_EQ(named.body, where.string()) << dirs;
    const auto saved = save_text("where.txt", "here");
    ASSERT_TRUE(saved.ok) << saved.body;
    EXPECT_EQ(fs::path(saved.body.get<std::string>()).parent_path(), where) << dirs;
  }
}

TEST_F(SaveCommands, TextNames) {
  struct Case {
    std::string name;
    std::optional<std::string> saved;  // none: refused
  };
  const Case cases[] = {
      {"report.CSV", "report.CSV"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"COM10.txt", "COM10.txt"},
      {"data.Json", "data.Json"},
      {"a/b\\c.txt", "c.txt"},
      {"report.pdf", std::nullopt},
      {"report", std::nullopt},
      {"report.", std::nullopt},
      {"con.txt", std::nullopt},
      {" Con .csv", std::nullopt},
      {"LPT1.txt", std::nullopt},
      {"lpt\u00B9.txt", std::nullopt},
      {"aux.tar.json", std::nullopt},
      {"conin$.txt", std::nullopt},
      {".txt", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = save_text(c.name, "x,y");
    if (c.saved) {
      ASSERT_TRUE(a.ok) << c.name << ": " << a.body;
      EXPECT_EQ(a.body, (downloads_ / *c.saved).string()) << c.name;
      EXPECT_EQ(read(downloads_ / *c.saved), "x,y");
    } else {
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_EQ(a.body, "unknown") << c.name;
    }
  }
  EXPECT_EQ(saved_files(), (std::vector<std::string>{"COM10.txt", "CONSOLE.txt", "c.txt", "data.Json", "report.CSV"}));

  // A second save of a name keeps the first file.
  const auto again = save_text("report.CSV", "second");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.body, (downloads_ / "report (2).CSV").string());
  EXPECT_EQ(read(downloads_ / "report.CSV"), "x,y");
  EXPECT_EQ(read(downloads_ / "report (2).CSV"), "second");
}

TEST_F(SaveCommands, TextSizeLimitAndFolderInTheWay) {
  const std::string largest(app::max_saved_text, 'a');
  const auto ok = save_text("big.txt", largest);
  ASSERT_TRUE(ok.ok) << ok.body;
  EXPECT_EQ(fs::file_size(downloads_ / "big.txt"), app::max_saved_text);
  const auto over = save_text("bigger.txt", largest + "a");
  EXPECT_EQ(over.body, "unknown");
  EXPECT_FALSE(fs::exists(downloads_ / "bigger.txt"));

  fs::remove_all(downloads_);
  put(downloads_, "not a folder");
  const auto blocked = save_text("x.txt", "x");
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.body, std::error_code(ENOTDIR, std::generic_category()).message());
  EXPECT_EQ(read(downloads_), "not a folder");
}

TEST_F(SaveCommands, ANameTakenAfterTheCheckIsKept) {
  fs::create_directories(downloads_);
  // Another writer makes the chosen file just before this one creates it.
  auto raced = std::make_shared<bool>(false);
  const app::PathPicker racing = [raced](const fs::path& folder, std::string_view name) {
    auto p = core::files::unique_path(folder, name);
    if (p && !*raced) std::ofstream(*p) << "theirs";
    *raced = true;
    return p;
  };
  const std::string text = "mine";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto saved = app::save_new_file(downloads_, "r.txt", bytes, racing);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, downloads_ / "r (2).txt");
  EXPECT_EQ(read(downloads_ / "r.txt"), "theirs");
  EXPECT_EQ(read(downloads_ / "r (2).txt"), "mine");
}

TEST_F(SaveCommands, AWriteCutShortLeavesNoFile) {
  fs::create_directories(downloads_);
  const auto target = downloads_;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The write meets the file-size limit after 1000 bytes.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const std::string text(5000, 'z');
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const app::PathPicker pick = [](const fs::path& folder, std::string_view name) {
      return core::files::unique_path(folder, name);
    };
    auto saved = app::save_new_file(target, "cut.txt", bytes, pick);
    ::_exit(saved ? 1 : (saved.error().message() == std::error_code(EFBIG, std::generic_category()).message() ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(saved_files(), std::vector<std::string>{});
}

TEST_F(SaveCommands, ScreenshotNames) {
  struct Case {
    std::optional<std::string> partner;
    std::string prefix;
  };
  const Case cases[] = {
      {std::nullopt, "Tessaline "},
      {"12\xC3\xA9", "Tessaline "},
      {"", "Tessaline "},
      {"123 456 789", "Tessaline 123456789 "},
      {"\t12-3", "Tessaline 123 "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::screenshot_name(c.partner, "2026-01-02 03.04.05"), c.prefix + "2026-01-02 03.04.05.png")
        << c.partner.value_or("<none>");
}

TEST_F(SaveCommands, ScreenshotsSoundAndCount) {
  LogCapture log;
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  const std::regex dated(R"(Tessaline (123456789 )?\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d( \(\d+\))?\.png)");

  // A JPEG, or a body too short: refused, silent, nothing written.
  EXPECT_EQ(screenshot("\xFF\xD8\xFF\xE0 jpeg").body, "unknown");
  EXPECT_EQ(screenshot("\x89PN").body, "unknown");
  EXPECT_TRUE(sounds_.empty());
  EXPECT_TRUE(saved_files().empty());

  // No session: saved, with the shutter at the sound volume, and the history untouched.
  state_->settings.lock()->sound_volume = 150;
  const auto alone = screenshot(png);
  ASSERT_TRUE(alone.ok) << alone.body;
  const fs::path first(alone.body.get<std::string>());
  EXPECT_EQ(first.parent_path(), downloads_);
  EXPECT_TRUE(std::regex_match(first.filename().string(), dated)) << first;
  EXPECT_EQ(read(first), png);
  EXPECT_EQ(sounds_, std::vector<std::string>{"Shutter 1"});
  EXPECT_EQ(history_told(), 0);

  // With the running session's entry: counted and saved.
  app::history_change(app_, [](app::history::List& list) {
    app::history::Entry e;
    e.id = 42;
    list.push_back(e);
  });
  (void)history_told();
  *state_->viewer_entry.lock() = 42;
  const auto counted = screenshot(png, {{"x-partner", "123 456 789"}});
  ASSERT_TRUE(counted.ok) << counted.body;
  EXPECT_TRUE(std::regex_match(fs::path(counted.body.get<std::string>()).filename().string(), dated));
  EXPECT_NE(counted.body.get<std::string>().find("Tessaline 123456789 "), std::string::npos);
  EXPECT_EQ(history_told(), 1);
  EXPECT_EQ(state_->history.lock()->front().screenshots, 1u);
  const auto file = json::parse(read(state_->history_path));
  EXPECT_EQ(file[0]["screenshots"], 1);
  EXPECT_EQ(sounds_.size(), 2u);
}

// A FileManager1 on a private session bus, on a thread of its own: records the items it is
// asked to show.
class FileManagerStub {
public:
  explicit FileManagerStub(std::string address) : address_(std::move(address)) {
    thread_ = base::Thread("file-manager", [this] { serve(); });
  }
  ~FileManagerStub() {
    {
      std::lock_guard l(mutex_);
      if (loop_ != nullptr) g_main_loop_quit(loop_);
      stopping_ = true;
    }
    thread_ = base::Thread{};
  }
  FileManagerStub(const FileManagerStub&) = delete;
  FileManagerStub& operator=(const FileManagerStub&) = delete;

  bool ready() {
    return live_test::poll([&] {
             std::lock_guard l(mutex_);
             return owned_;
           },
           std::chrono::milliseconds(10'000));
  }
  std::vector<std::string> shown() {
    std::lock_guard l(mutex_);
    return shown_;
  }

private:
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer self) {
    auto* stub = static_cast<FileManagerStub*>(self);
    if (std::string(method) == "ShowItems") {
      GVariantIter* it = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &it, &startup);
      const gchar* uri = nullptr;
      std::lock_guard l(stub->mutex_);
      while (g_variant_iter_next(it, "&s", &uri)) stub->shown_.emplace_back(uri);
      g_variant_iter_free(it);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus != nullptr) {
      static const char xml[] =
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      {
        std::lock_guard l(mutex_);
        owned_ = r != nullptr;
        loop_ = loop;
      }
      bool stop = false;
      {
        std::lock_guard l(mutex_);
        stop = stopping_;
      }
      if (!stop) g_main_loop_run(loop);
      {
        std::lock_guard l(mutex_);
        loop_ = nullptr;
      }
      g_main_loop_unref(loop);
      g_dbus_node_info_unref(info);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string address_;
  std::mutex mutex_;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  bool stopping_ = false;
  std::vector<std::string> shown_;
  base::Thread thread_;
};

TEST_F(SaveCommands, RevealAFileOrOpenTheFolder) {
  // A private session bus.
  FILE* daemon = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
  ASSERT_NE(daemon, nullptr);
  std::array<char, 512> line{};
  std::string address, pid;
  if (std::fgets(line.data(), line.size(), daemon)) address = line.data();
  if (std::fgets(line.data(), line.size(), daemon)) pid = line.data();
  ::pclose(daemon);
  while (!address.empty() && address.back() == '\n') address.pop_back();
  ASSERT_FALSE(address.empty());
  struct Stopper {
    pid_t pid;
    ~Stopper() { ::kill(pid, SIGTERM); }
  } const daemon_stop{static_cast<pid_t>(std::stol(pid))};
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // A recording opener on PATH.
  put(dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir_ / "opened").string() + "'\n");
  fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  const std::string path_env = (dir_ / "bin").string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path_env.c_str(), 1);

  {
    FileManagerStub stub(address);
    ASSERT_TRUE(stub.ready());
    const auto shown = answer(CommandClient::make("reveal_download", json{{"path", "/srv/My File.txt"}}));
    EXPECT_TRUE(shown.ok) << shown.body;
    EXPECT_EQ(stub.shown(), std::vector<std::string>{"file:///srv/My%20File.txt"});
  }
  // Nobody owns the name now: the bus's refusal is the answer.
  const auto refused = answer(CommandClient::make("reveal_download", json{{"path", "/x"}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.body.get<std::string>().find("FileManager1"), std::string::npos) << refused.body;

  ASSERT_FALSE(fs::exists(downloads_));
  const auto opened = answer(CommandClient::make("reveal_download", json{{"path", nullptr}}));
  EXPECT_TRUE(opened.ok) << opened.body;
  EXPECT_TRUE(fs::is_directory(downloads_));
  EXPECT_TRUE(live_test::poll([&] { return fs::exists(dir_ / "opened"); }, std::chrono::milliseconds(10'000)));
  EXPECT_TRUE(live_test::poll([&] { return read(dir_ / "opened") == downloads_.string() + "\n"; },
                              std::chrono::milliseconds(10'000)))
      << read(dir_ / "opened");
}

}  // namespace
