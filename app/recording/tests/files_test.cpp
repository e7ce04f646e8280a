// Keeping and removing recording files in a scratch folder: incomplete names and their counter,
// the copy when no hard link can be made, a first file that cannot be deleted, a file already
// gone, and an expired recording whose file cannot be removed (the pages are told). Failures of
// `link` and `unlink` come from stand-ins: the tests run as root.
#include <glib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/recording/commands.hpp"
#include "app/recording/files.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "base/runtime.hpp"
#include "core/services/files/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/watched_clock.hpp"

namespace {

namespace fs = std::filesystem;
using app::recording::FileOps;
using app::recording::keep_incomplete;

class RecordingFiles : public tl_test::ScratchDir {
protected:
  fs::path make(const std::string& name, const std::string& content = "data") {
    const auto p = dir_ / name;
    std::ofstream(p) << content;
    return p;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static bool private_file(const fs::path& p) {
    return (fs::status(p).permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write);
  }
  LogCapture log_;
};

TEST_F(RecordingFiles, IncompleteNamesCountUp) {
  const FileOps ops;
  struct Case {
    std::string name, kept;
  };
  const Case cases[] = {
      {"Tessaline 2025-03-14 09.26.53.mp4", "Tessaline 2025-03-14 09.26.53-incomplete.mp4"},
      {"Tessaline 2025-03-14 09.26.53.mp4", "Tessaline 2025-03-14 09.26.53-incomplete-2.mp4"},
      {"Tessaline 2025-03-14 09.26.53.mp4", "Tessaline 2025-03-14 09.26.53-incomplete-3.mp4"},
      {"no extension", "no extension-incomplete.webm"},
  };
  for (const auto& c : cases) {
    const auto first = make(c.name, c.kept);
    const auto kept = keep_incomplete(first, ops);
    ASSERT_TRUE(kept) << c.kept;
    EXPECT_EQ(*kept, dir_ / c.kept);
    EXPECT_EQ(read(*kept), c.kept);
    EXPECT_FALSE(fs::exists(first));
  }
  EXPECT_TRUE(log_.contains("[viewer] recording kept incomplete: " + (dir_ / cases[0].kept).string()));
}

TEST_F(RecordingFiles, WithoutHardLinksTheFileIsCopied) {
  FileOps ops;
  ops.link = [](const char*, const char*) {
    errno = EPERM;
    return -1;
  };
  make("r-incomplete.mp4", "taken");
  const auto first = make("r.mp4", std::string(300000, 'v'));
  const auto kept = keep_incomplete(first, ops);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, dir_ / "r-incomplete-2.mp4");
  EXPECT_EQ(read(*kept), std::string(300000, 'v'));
  EXPECT_TRUE(private_file(*kept));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(read(dir_ / "r-incomplete.mp4"), "taken");
}

TEST_F(RecordingFiles, AFirstFileThatCannotBeDeletedStaysBesideItsCopy) {
  FileOps ops;
  ops.unlink = [](const char*) {
    errno = EACCES;
    return -1;
  };
  const auto first = make("r.mp4", "abc");
  const auto kept = keep_incomplete(first, ops);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, dir_ / "r-incomplete.mp4");
  EXPECT_EQ(read(first), "abc");
  EXPECT_EQ(read(*kept), "abc");
  EXPECT_TRUE(log_.contains("kept beside its incomplete copy"));
}

TEST_F(RecordingFiles, RemovingAFileAlreadyGoneSucceeds) {
  const FileOps ops;
  const auto p = dir_ / "r.mp4";
  auto sink = core::rec::FileSink::create(p.string());
  ASSERT_TRUE(sink);
  fs::remove(p);
  EXPECT_TRUE(app::recording::remove_unconfirmed_recording(std::move(*sink), p, ops));

  FileOps refusing;
  refusing.unlink = [](const char*) {
    errno = EBUSY;
    return -1;
  };
  auto kept = core::rec::FileSink::create(p.string());
  ASSERT_TRUE(kept);
  const auto removed = app::recording::remove_unconfirmed_recording(std::move(*kept), p, refusing);
  EXPECT_FALSE(removed);
  EXPECT_TRUE(log_.contains("[viewer] empty recording " + p.string() + " not removed"));
}

TEST_F(RecordingFiles, AnExpiredFileThatCannotBeRemovedIsReported) {
  ::setenv("HOME", dir_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  base::VirtualClock clock;
  auto state = std::make_shared<app::AppState>(app::AppPaths::in(dir_ / "conf", std::nullopt),
                                               proto::SigningKey::generate(), app::Settings{}, app::account::Stored{});
  state->clock = &clock;
  state->recordings.files.unlink = [](const char*) {
    errno = EBUSY;
    return -1;
  };
  app::shell::Application app{app::shell::Config{}, {"recording-files-test"}};
  ASSERT_TRUE(app.manage(state));
  std::vector<nlohmann::json> told;
  app.listen(std::string(app::recording::cleanup_failed_event), [&](const nlohmann::json& p) { told.push_back(p); });
  const std::span<const app::dispatch::Command> groups[1] = {app::recording::recording_commands()};
  const app::dispatch::Table table{groups};
  auto sent = tl_test::CommandClient::make("recording_start",
                                           {{"id", "r"}, {"ext", "webm"}, {"partner", ""}, {"opening", nullptr}});
  ASSERT_TRUE(app::dispatch::invoke(table, base::Runtime::shared().executor(), app, sent.call));
  const auto started = tl_test::CommandClient::answer_of(sent);
  ASSERT_TRUE(started && started->ok);
  ASSERT_TRUE(tl_test::eventually([&] { return clock.next_deadline().has_value(); }));
  clock.advance(app::recording::open_window);
  ASSERT_TRUE(tl_test::eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return !told.empty();
  }));
  EXPECT_EQ(told, std::vector<nlohmann::json>{started->body});
  EXPECT_TRUE(fs::exists(started->body.get<std::string>()));
  state->recordings.closers.stop();
}

}  // namespace
