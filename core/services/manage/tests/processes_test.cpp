// The process list and the ending of a process, on real processes and a fake "kill".
#include "core/services/manage/processes.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/services/manage/tests/manage_fakes.hpp"

namespace {

namespace fs = std::filesystem;
using core::manage::linux_name;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Processes : public tl_test::FakePath {
protected:
  // A copy of the real sleep under `name`, in the scratch folder.
  fs::path sleeper(const std::string& name) {
    const auto path = dir_ / name;
    fs::copy_file("/bin/sleep", path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

TEST(ProcessText, CpuAndMemoryFigures) {
  const std::pair<float, const char*> cpu[] = {
      {0.0f, "0"}, {0.04f, "0"}, {0.05f, "0.1"}, {9.9f, "9.9"}, {9.94f, "9.9"}, {10.4f, "10"}, {250.6f, "251"}};
  for (auto [figure, text] : cpu) EXPECT_EQ(core::manage::cpu_text(figure), text) << figure;
  const std::pair<std::uint64_t, const char*> memory[] = {{0, "0 MB"}, {1, "1 MB"}, {1024, "1 MB"}, {1025, "2 MB"}};
  for (auto [kib, text] : memory) EXPECT_EQ(core::manage::memory_text(kib), text) << kib;
}

TEST(ProcessText, ProgramNames) {
  using namespace std::string_literals;
  struct Row {
    std::optional<std::string> exe;
    std::string cmdline;
    const char* want;
  };
  const Row rows[] = {
      {"/usr/bin/gedit", "gedit\0x"s, "gedit"},
      {"/opt/app/run (deleted) (deleted)", "", "run"},
      {"/bin/busybox", "/bin/ls\0-l\0"s, "ls"},
      {"/bin/busybox", "ls\0-l"s, "comm-name"},
      {"/usr/bin/toybox", "/usr/bin/cat"s, "cat"},
      {std::nullopt, "/usr/sbin/cron\0-f"s, "cron"},
      {std::nullopt, "", "comm-name"},  // a kernel thread
      {"", "relative", "comm-name"},
  };
  for (const auto& r : rows) EXPECT_EQ(core::manage::program_name(r.exe, r.cmdline, "comm-name"), r.want) << r.want;
}

TEST(ProcessText, EqualMemoryIsOrderedByName) {
  std::vector<core::manage::ProcessRow> rows = {
      {10, {"1", "beta", ""}}, {20, {"2", "zeta", ""}}, {10, {"3", "alpha", ""}}, {10, {"4", "Beta", ""}}};
  core::manage::sort_rows(rows);
  std::vector<std::string> names;
  for (auto& r : rows) names.push_back(r.row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Beta", "alpha", "beta"}));
}

TEST_F(Processes, WeirdNamesDeletedFilesAndMultiCallPrograms) {
  tl_test::Child weird(sleeper("my (weird) app").string(), {"my (weird) app", "30"});
  const auto doomed = sleeper("doomed-app");
  tl_test::Child deleted(doomed.string(), {"doomed-app", "30"});
  fs::remove(doomed);
  tl_test::Child as_ls("/bin/busybox", {"/bin/ls", "-R", "/usr"});
  tl_test::Child bare("/bin/busybox", {"ls", "-R", "/usr"});

  EXPECT_TRUE(core::manage::stat_ticks(read_text("/proc/" + std::to_string(weird.pid()) + "/stat")));
  EXPECT_EQ(linux_name(weird.pid()), "my (weird) app");
  EXPECT_EQ(linux_name(deleted.pid()), "doomed-app");
  EXPECT_EQ(linux_name(as_ls.pid()), "ls");
  std::string comm = read_text("/proc/" + std::to_string(bare.pid()) + "/comm");
  comm.erase(comm.find_last_not_of('\n') + 1);
  EXPECT_EQ(linux_name(bare.pid()), comm);
  EXPECT_EQ(linux_name(4'000'000'000u), std::nullopt);

  auto rows = core::manage::processes();
  ASSERT_TRUE(rows) << rows.error().message();
  auto row = std::find_if(rows->begin(), rows->end(), [&](auto& r) { return r.key == std::to_string(weird.pid()); });
  ASSERT_NE(row, rows->end());
  EXPECT_EQ(row->name, "my (weird) app");
  EXPECT_TRUE(row->detail.ends_with("% CPU")) << row->detail;
  EXPECT_NE(row->detail.find(" MB · "), std::string::npos) << row->detail;
  auto self = std::find_if(rows->begin(), rows->end(), [](auto& r) { return r.key == std::to_string(::getpid()); });
  EXPECT_NE(self, rows->end());
}

TEST_F(Processes, KillRefusesProtectedAndGoneProcesses) {
  tl_test::Child systemd(sleeper("SystemD").string(), {"SystemD", "30"});
  tl_test::Child exe(sleeper("SYSTEMD.EXE").string(), {"SYSTEMD.EXE", "30"});
  tl_test::Child own(sleeper("tessaline-helper").string(), {"tessaline-helper", "30"});
  pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  ::waitpid(reaped, nullptr, 0);

  const std::pair<std::uint32_t, const char*> rows[] = {
      {1, "protected"},
      {4, "protected"},
      {static_cast<std::uint32_t>(::getpid()), "protected"},
      {systemd.pid(), "protected"},
      {exe.pid(), "protected"},
      {own.pid(), "protected"},
      {static_cast<std::uint32_t>(reaped), "gone"},
  };
  for (auto [pid, want] : rows) {
    auto r = core::manage::kill(pid);
    ASSERT_FALSE(r) << pid;
    EXPECT_EQ(r.error().message(), want) << pid;
  }
  EXPECT_EQ(recorded(), "");
}

TEST_F(Processes, KillRunsKillThroughTheRunner) {
  tl_test::Child victim(sleeper("victim").string(), {"victim", "30"});
  ASSERT_TRUE(core::manage::kill(victim.pid()));
  EXPECT_EQ(recorded(), "kill -9 " + std::to_string(victim.pid()) + "\n");

  fake("kill", "exit 1");
  auto r = core::manage::kill(victim.pid());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit 1");
}

}  // namespace
