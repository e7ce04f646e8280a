#include "base/private_file.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/unflushable_folder.hpp"

namespace fs = std::filesystem;
namespace pf = base::private_file;

namespace {

class PrivateFile : public tl_test::ScratchDir {
protected:
  // Names in the folder, sorted, to see stray temporary files.
  static std::vector<std::string> names(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(PrivateFile, CreatesMissingFoldersAndWritesTheContent) {
  const auto target = dir_ / "a" / "b" / "state.txt";
  ASSERT_TRUE(pf::write(target, "first\n"));
  EXPECT_EQ(read(target), "first\n");
  ASSERT_TRUE(pf::write(target, "second, longer than the first\n"));
  EXPECT_EQ(read(target), "second, longer than the first\n");
  EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"state.txt"});
}

TEST_F(PrivateFile, PathWithoutFolderIsWrittenInTheCurrentDirectory) {
  const auto old = fs::current_path();
  fs::current_path(dir_);
  const auto st = pf::write(fs::path("plain.txt"), "x");
  fs::current_path(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(read(dir_ / "plain.txt"), "x");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"plain.txt"});
}

TEST_F(PrivateFile, ReplacedFileIsOwnerOnlyWhateverTheOldBits) {
  const auto target = dir_ / "open.txt";
  { std::ofstream(target) << "old"; }
  fs::permissions(target, fs::perms::all);
  const auto old_mask = ::umask(0);
  const auto st = pf::write(target, "new");
  ::umask(old_mask);
  ASSERT_TRUE(st);
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_EQ(read(target), "new");
}

TEST_F(PrivateFile, TemporaryNamesCountUpAndNoneRemains) {
  const auto target = dir_ / "count.txt";
  const std::string prefix = target.string() + "." + std::to_string(::getpid()) + "-";
  std::vector<unsigned long> seqs;
  for (int i = 0; i < 3; ++i) {
    auto p = pf::Pending::create(target);
    ASSERT_TRUE(p);
    const std::string temp = p->temp_path().string();
    ASSERT_EQ(temp.rfind(prefix, 0), 0u) << temp;
    ASSERT_TRUE(temp.ends_with(".tmp")) << temp;
    seqs.push_back(std::stoul(temp.substr(prefix.size())));
    const std::string body = std::to_string(i);
    ASSERT_TRUE(p->write(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
    ASSERT_TRUE(p->commit());
  }
  EXPECT_EQ(seqs[1], seqs[0] + 1);
  EXPECT_EQ(seqs[2], seqs[0] + 2);
  EXPECT_EQ(read(target), "2");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"count.txt"});
}

TEST_F(PrivateFile, FailedRenameReportsAndLeavesNoTemporaryFile) {
  const auto target = dir_ / "busy";
  fs::create_directories(target / "inside");
  const auto st = pf::write(target, "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().code()) << st.error().message();
  EXPECT_EQ(names(dir_), std::vector<std::string>{"busy"});
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST_F(PrivateFile, NulInTheNameIsRefused) {
  std::string name = (dir_ / "bad").string();
  name += std::string("\0x", 2);
  const auto st = pf::write(fs::path(name), "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(names(dir_), std::vector<std::string>{});
}

TEST_F(PrivateFile, WriterThatDiesBeforeTheRenameLeavesTheOldFile) {
  const auto target = dir_ / "pins.txt";
  ASSERT_TRUE(pf::write(target, "old content\n"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process ends after writing, before the new content is renamed into place.
    auto p = pf::Pending::create(target);
    if (!p) ::_exit(2);
    const std::string body = "new content that never lands\n";
    if (!p->write(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(target), "old content\n");
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_EQ(names(dir_).size(), 2u);  // the target and the dead writer's temporary file

  // The next save of the file removes what the dead writer left (it may hold secrets), but not
  // the temporary file of a writer that still runs (process 1 here), nor other files' ones.
  const std::string running = "pins.txt.1-7.tmp";
  const std::string other = std::string("other.txt.") + std::to_string(child) + "-0.tmp";
  put(dir_ / running, "in progress");
  put(dir_ / other, "not ours");
  ASSERT_TRUE(pf::write(target, "newer\n"));
  EXPECT_EQ(read(target), "newer\n");
  EXPECT_EQ(names(dir_), (std::vector<std::string>{other, "pins.txt", running}));
}

TEST_F(PrivateFile, AFileAtTheTemporaryNameIsNotTheWritersAndStays) {
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(pf::write(target, "old"));
  // The counter value the next write takes.
  unsigned long next = 0;
  {
    auto probe = pf::Pending::create(target);
    ASSERT_TRUE(probe);
    const std::string t = probe->temp_path().string();
    next = std::stoul(t.substr(t.rfind('-') + 1)) + 1;
  }
  const std::string planted = "settings.json." + std::to_string(::getpid()) + "-" + std::to_string(next) + ".tmp";
  put(dir_ / planted, "someone else's");

  const auto st = pf::write(target, "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), std::error_code(EEXIST, std::system_category()));
  EXPECT_EQ(read(dir_ / planted), "someone else's");
  EXPECT_EQ(read(target), "old");

  // Later writes leave it too: it appeared while this process runs, so it is not a leftover.
  ASSERT_TRUE(pf::write(target, "newer"));
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"settings.json", planted}));
  // One older than this process was left by an earlier process with the same ID, and goes.
  fs::last_write_time(dir_ / planted, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(pf::write(target, "newest"));
  EXPECT_EQ(names(dir_), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(read(target), "newest");
}

TEST_F(PrivateFile, MadeFoldersAreOwnerOnlyAndExistingOnesKeepTheirMode) {
  fs::create_directories(dir_ / "shared");
  fs::permissions(dir_ / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const auto old_mask = ::umask(0);
  const auto st = pf::write(dir_ / "shared" / "state" / "deeper" / "grants.txt", "x");
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(mode(dir_ / "shared"), 0750u);
  EXPECT_EQ(mode(dir_ / "shared" / "state"), 0700u);
  EXPECT_EQ(mode(dir_ / "shared" / "state" / "deeper"), 0700u);
}

TEST_F(PrivateFile, CreateNeverReplacesAnExistingFile) {
  const auto target = dir_ / "host.key";
  const std::string first = "first";
  ASSERT_TRUE(pf::create(target, std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size())));
  const std::string second = "second";
  const auto again = pf::create(target, std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), std::error_code(EEXIST, std::system_category()));
  EXPECT_EQ(read(target), "first");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"host.key"});
}

// The folder flush comes after the new file is in place: when it fails (here: a folder its
// writer may enter and change but not read, so it cannot be opened for the flush) the change
// still stands and is answered as done. The failure is logged once per process.
TEST_F(PrivateFile, AFolderThatCannotBeFlushedStillGetsTheFile) {
  const std::string key(32, 'k');
  const struct {
    const char* name;
    std::function<base::Status(const fs::path&)> change;
    const char* file;  // what the change leaves, relative to the folder
    const char* content;
  } cases[] = {
      {"replacing a file", [](const fs::path& d) { return pf::write(d / "settings.json", "new"); }, "settings.json",
       "new"},
      {"a file in a folder made for it",
       [](const fs::path& d) { return pf::write(d / "autostart" / "tessaline.desktop", "[Desktop Entry]\n"); },
       "autostart/tessaline.desktop", "[Desktop Entry]\n"},
      {"creating a file",
       [&key](const fs::path& d) {
         return pf::create(d / "host.key", std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
       },
       "host.key", key.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path locked = dir_ / "locked";
    fs::remove_all(locked);
    put(locked / "settings.json", "old");
    const int status = tl_test::in_unflushable_folder(locked, [&c](const fs::path& d) {
      LogCapture log;
      if (!c.change(d)) return 11;
      if (!pf::write(d / "second.txt", "2")) return 12;
      int warnings = 0;
      for (const auto& l : log.lines()) warnings += l.find("[file] flushing the folder") != std::string::npos;
      return warnings == 1 ? 0 : 13;
    });
    EXPECT_EQ(status, 0) << "11: the change failed; 12: the second write failed; 13: not one warning";
    EXPECT_EQ(read(locked / c.file), c.content);
    EXPECT_EQ(read(locked / "second.txt"), "2");
    for (const auto& e : fs::recursive_directory_iterator(locked))
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    if (fs::exists(locked / "autostart")) {
      EXPECT_EQ(mode(locked / "autostart"), 0700u);
    }
  }
}

// Run by the test below under strace; does nothing on its own.
TEST_F(PrivateFile, TracedWrite) {
  const char* target = std::getenv("TL_TRACED_WRITE");
  if (!target) GTEST_SKIP() << "run by FolderIsFlushedAfterTheRename";
  ASSERT_TRUE(pf::write(fs::path(target), "traced\n"));
}

TEST_F(PrivateFile, FolderIsFlushedAfterTheRename) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const auto target = dir_ / "state" / "known-hosts.txt";
  ASSERT_TRUE(pf::write(target, "old\n"));
  const auto log = dir_ / "trace.txt";
  // The leak checker cannot run under a tracer; it is switched off for the traced run only.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 TL_TRACED_WRITE='" + target.string() + "' strace -f -qq -o '" + log.string() +
                          "' -e trace=openat,fsync,rename,renameat2,close /proc/" + std::to_string(::getpid()) +
                          "/exe --gtest_filter=PrivateFile.TracedWrite >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // After the rename onto the target: the folder is opened and that descriptor is flushed.
  std::istringstream lines(read(log));
  std::string line;
  bool renamed = false;
  std::string dir_fd;
  bool flushed = false;
  const std::string folder_open = "\"" + target.parent_path().string() + "\", ";
  while (std::getline(lines, line)) {
    if (line.find("rename") != std::string::npos && line.find(target.string() + "\"") != std::string::npos) renamed = true;
    if (!renamed) continue;
    if (line.find("openat(") != std::string::npos && line.find(folder_open) != std::string::npos &&
        line.find("O_DIRECTORY") != std::string::npos) {
      const auto eq = line.rfind("= ");
      if (eq != std::string::npos) dir_fd = line.substr(eq + 2);
    }
    if (!dir_fd.empty() && line.find("fsync(" + dir_fd + ")") != std::string::npos) flushed = true;
  }
  EXPECT_TRUE(renamed) << read(log);
  EXPECT_TRUE(flushed) << read(log);
}

TEST_F(PrivateFile, WriterKilledAtAnyMomentLeavesAWholeFile) {
  const auto target = dir_ / "big.txt";
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_TRUE(pf::write(target, a));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    for (int i = 0;; ++i) {
      if (!pf::write(target, i % 2 ? a : b)) ::_exit(2);
      if (i == 0) (void)!::write(ready[1], "x", 1);
    }
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::usleep(20'000);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto content = read(target);
  EXPECT_TRUE(content == a || content == b) << "size " << content.size();
  EXPECT_EQ(mode(target), 0600u);
}

TEST_F(PrivateFile, FullDiskLeavesTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  // The child mounts a tiny file system in a mount namespace of its own, fills it and tries to
  // replace a file with more than fits.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) ::_exit(12);
    const auto target = dir_ / "known-hosts.txt";
    if (!pf::write(target, "old pins\n")) ::_exit(13);
    {
      std::ofstream filler(dir_ / "filler", std::ios::binary);
      const std::string chunk(4096, 'f');
      for (int i = 0; i < 64 && filler; ++i) filler << chunk << std::flush;
    }
    const auto st = pf::write(target, std::string(32 * 1024, 'n'));
    if (st) ::_exit(14);
    if (st.error().code() != std::error_code(ENOSPC, std::system_category())) ::_exit(15);
    if (read(target) != "old pins\n") ::_exit(16);
    if (names(dir_) != std::vector<std::string>{"filler", "known-hosts.txt"}) ::_exit(17);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-12: cannot set up; 13: first write; 14: no error; "
                                       "15: another error; 16: old content lost; 17: stray files";
}

// A broken file kept aside twice in one second goes under the next free name; nothing kept
// before is replaced, and a folder in the file's place is moved whole.
TEST_F(PrivateFile, KeepingAsideNeverReplacesWhatWasKept) {
  const auto target = dir_ / "recent.json";
  const std::string first = "[broken", second = "{also broken";
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  const auto a = pf::keep_aside(target, bytes(first), 77);
  const auto b = pf::keep_aside(target, bytes(second), 77);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, dir_ / "recent.json.bad-77");
  EXPECT_EQ(*b, dir_ / "recent.json.bad-77-1");
  EXPECT_EQ(read(*a), first);
  EXPECT_EQ(read(*b), second);
  EXPECT_EQ(mode(*b), 0600u);

  put(target / "inside", "kept");
  const auto moved = pf::move_aside(target, 77);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir_ / "recent.json.bad-77-2");
  EXPECT_EQ(read(*moved / "inside"), "kept");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(pf::move_aside(target, 77));  // nothing left to move
}

}  // namespace
