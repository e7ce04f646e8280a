// A PATH of fakes for the management tests: "systemctl", "reboot", "poweroff", "busctl" and
// "kill" record their arguments to a file (and can be given a body of their own); "sh" and
// "sleep" are the real ones. PATH holds this folder only while a test runs, so nothing can
// reach a real power command.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tl_test {

namespace fs = std::filesystem;

// A child process started from `exe` with the given argv (argv[0] included), its standard
// output on a pipe that nobody reads; killed and reaped on drop.
class Child {
public:
  Child(const std::string& exe, std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pipe_ = fds[0];
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Once it runs the new program, its exe link names it. The spawn returns while the exec is
    // still under way, and the exe link comes before the arguments: wait for both. On a loaded
    // machine the new program can wait well over a second for its turn; a child that never gets
    // there fails the test that reads it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && !(started_ = running(exe)) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    EXPECT_TRUE(started_) << exe << " did not start";
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pipe_ >= 0) ::close(pipe_);
  }
  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
  // Whether the child runs `exe` with its arguments in place.
  bool running(const std::string& exe) const {
    std::error_code ec;
    auto link = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
    std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
    const bool has_args = cmdline.get() != std::ifstream::traits_type::eof();
    return !ec && has_args && link.filename().string().find(fs::path(exe).filename().string()) == 0;
  }

  pid_t pid_ = -1;
  int pipe_ = -1;
  bool started_ = false;
};

class FakePath : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tl-manage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    log_ = dir_ / "argv.log";
    for (const char* name : {"systemctl", "reboot", "poweroff", "busctl", "kill"}) fake(name, "");
    fs::create_symlink("/bin/sh", bin_ / "sh");
    fs::create_symlink("/bin/sleep", bin_ / "sleep");
    if (const char* p = ::getenv("PATH")) saved_path_ = p;
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Replaces the fake `name`: it records "name args" as a line, then runs `body` (shell).
  void fake(const std::string& name, const std::string& body) {
    const auto path = bin_ / name;
    fs::remove(path);
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log_.string() << "'\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  [[nodiscard]] std::string recorded() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Waits (in short steps, at most `limit`) until the record holds `text`.
  [[nodiscard]] bool recorded_soon(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (recorded().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return recorded().find(text) != std::string::npos;
  }

  // Waits (in short steps, at most `limit`) until no child of this process is a zombie.
  [[nodiscard]] static bool no_zombie_child_soon(std::chrono::milliseconds limit) {
    auto zombies = [] {
      int n = 0;
      for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (state == 'Z' && ppid == ::getpid()) ++n;
      }
      return n;
    };
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (zombies() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return zombies() == 0;
  }

  fs::path dir_, bin_, log_;
  std::string saved_path_;
};

}  // namespace tl_test
