#include "app/applog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "testing/scratch_dir.hpp"

namespace fs = std::filesystem;
using app::applog::Level;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;  // 2023-11-14T22:13:20Z
constexpr std::uint64_t kToday = kNow / 86400;
constexpr std::uint64_t kMax = app::applog::max_file_size;

// Sets an environment variable (nothing: unsets it) for the life of the object.
class EnvVar {
public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LogFilter, DirectivesMatchWholePathSegments) {
  const struct {
    const char* variable;  // TESSALINE_LOG; nullptr: unset
    const char* target;
    Level level;
    bool passes;
  } cases[] = {
      // The default directives.
      {nullptr, "tessaline", Level::info, true},
      {nullptr, "tessaline_lib::applog", Level::info, true},
      {nullptr, "tessaline_lib::applog", Level::debug, false},
      {nullptr, "tessaline_core::host::session", Level::info, true},
      {nullptr, "capture_engine::x11", Level::info, false},
      {nullptr, "capture_engine::x11", Level::warn, true},
      {nullptr, "tessaline_proto", Level::error, false},
      {nullptr, "tessaline_proto::secure", Level::error, false},
      {nullptr, "tessaline_core_extra", Level::error, false},  // not below "tessaline_core"
      {nullptr, "tessaline_library", Level::error, false},     // not below "tessaline"
      {nullptr, "spdlog", Level::error, false},
      // A valid variable replaces them.
      {"tessaline_proto=debug", "tessaline_proto::secure", Level::debug, true},
      {"tessaline_proto=debug", "tessaline_core", Level::error, false},
      {"tessaline_core=warn,tessaline_core::host=debug", "tessaline_core::host::session", Level::debug, true},
      {"tessaline_core=warn,tessaline_core::host=debug", "tessaline_core::route", Level::info, false},
      {"debug", "anything", Level::debug, true},
      {"tessaline_core=off", "tessaline_core", Level::error, false},
      // An invalid one gives the defaults.
      {"tessaline_core=loud", "tessaline_core", Level::info, true},
      {"tessaline_core=loud", "tessaline_proto", Level::error, false},
      {"=info", "tessaline_proto", Level::error, false},
      {"a b=info", "tessaline_lib", Level::info, true},
      {"", "tessaline_lib", Level::info, true},
  };
  for (const auto& c : cases) {
    const auto filter = app::applog::Filter::from(c.variable);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
        << (c.variable ? c.variable : "(unset)") << " / " << c.target << " / " << static_cast<int>(c.level);
  }
}

class LogFile : public tl_test::ScratchDir {
protected:
  fs::path file(const char* name = "app.log") const { return dir_ / name; }
  // The file's modification time, as UNIX seconds.
  static void set_mtime(const fs::path& p, std::int64_t secs) {
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  void put_log(const char* name, const std::string& content, std::int64_t mtime = kNow) const {
    put(file(name), content);
    set_mtime(file(name), mtime);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  base::VirtualClock clock_{base::Clock::Wall(std::chrono::seconds(kNow))};
};

TEST_F(LogFile, ARecordThatWouldPassTheLimitGoesToAFreshFile) {
  auto log = app::applog::RotatingLog::open(dir_, clock_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write_all(std::string(kMax - 10, 'a')));
  // Brings the file to exactly the limit: stays.
  ASSERT_TRUE(log->write_all("0123456789"));
  EXPECT_EQ(fs::file_size(file()), kMax);
  EXPECT_EQ(names(), std::vector<std::string>{"app.log"});
  // One byte more would make 10,485,761: rotates first.
  ASSERT_TRUE(log->write_all("z"));
  EXPECT_EQ(fs::file_size(file("app.1.log")), kMax);
  EXPECT_EQ(read(file()), "z");
  EXPECT_EQ(log->size(), 1u);
}

TEST_F(LogFile, ARecordLargerThanTheLimitIsWrittenWholeIntoAnEmptyFile) {
  auto log = app::applog::RotatingLog::open(dir_, clock_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write_all(std::string(kMax + 1, 'b')));
  EXPECT_EQ(fs::file_size(file()), kMax + 1);
  EXPECT_EQ(names(), std::vector<std::string>{"app.log"});
}

TEST_F(LogFile, OpeningRotatesAFileWithContentFromAnotherDayOrAtTheLimit) {
  const struct {
    const char* name;
    std::string content;
    std::int64_t mtime;
    bool rotated;
  } cases[] = {
      {"yesterday's", "old\n", kNow - 86400, true},
      {"yesterday's, empty", "", kNow - 86400, false},
      {"today's", "today\n", kNow - 3600, false},
      {"today's, full", std::string(kMax, 'f'), kNow, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put_log("app.log", c.content, c.mtime);
    {
      auto log = app::applog::RotatingLog::open(dir_, clock_);
      ASSERT_TRUE(log);
      EXPECT_EQ(log->day(), kToday);
      ASSERT_TRUE(log->write_all("new\n"));
    }
    if (c.rotated) {
      EXPECT_EQ(read(file("app.1.log")), c.content);
      EXPECT_EQ(read(file()), "new\n");
    } else {
      EXPECT_EQ(names(), std::vector<std::string>{"app.log"});
      EXPECT_EQ(read(file()), c.content + "new\n");
    }
  }
}

TEST_F(LogFile, ANewUtcDayRotatesAtTheNextRecord) {
  auto log = app::applog::RotatingLog::open(dir_, clock_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write_all("late\n"));
  clock_.advance(std::chrono::seconds((kToday + 1) * 86400 - kNow));  // midnight UTC
  ASSERT_TRUE(log->write_all("early\n"));
  EXPECT_EQ(read(file("app.1.log")), "late\n");
  EXPECT_EQ(read(file()), "early\n");
  EXPECT_EQ(log->day(), kToday + 1);
}

TEST_F(LogFile, AnEmptyFileThatLivesIntoANewDayKeepsItsFirstRecord) {
  auto log = app::applog::RotatingLog::open(dir_, clock_);
  ASSERT_TRUE(log);
  clock_.advance(24h);
  ASSERT_TRUE(log->write_all("first\n"));
  ASSERT_TRUE(log->write_all("second\n"));
  EXPECT_EQ(names(), std::vector<std::string>{"app.log"});
  EXPECT_EQ(read(file()), "first\nsecond\n");
}

TEST_F(LogFile, ARotationKeepsSevenEarlierFiles) {
  put_log("app.log", "0");
  for (int n = 1; n <= 7; ++n) put_log(fmt::format("app.{}.log", n).c_str(), std::to_string(n));
  auto log = app::applog::RotatingLog::open(dir_, clock_);
  ASSERT_TRUE(log);
  EXPECT_EQ(read(file("app.7.log")), "7");  // same day, small: not rotated at the start
  log->rotate(kToday + 1);
  EXPECT_EQ(log->day(), kToday + 1);
  EXPECT_EQ(log->size(), 0u);
  EXPECT_EQ(read(file()), "");
  for (int n = 1; n <= 7; ++n) EXPECT_EQ(read(file(fmt::format("app.{}.log", n).c_str())), std::to_string(n - 1)) << n;
  EXPECT_EQ(names().size(), 8u);
  ASSERT_TRUE(log->write_all("x"));
  EXPECT_EQ(read(file()), "x");
}

// The console and file outputs of a log set up from the environment.
class LogOutput : public LogFile {
protected:
  // Writes one INFO record through a log built from the environment, with `console` as its
  // standard output and the file in `logs`.
  void write_one(int console_fd, const fs::path& logs) {
    auto options = app::applog::options_from_environment(console_fd);
    options.dir = logs;
    options.clock = &clock_;
    app::applog::Log log(std::move(options));
    ASSERT_TRUE(log.has_file());
    log.write(Level::info, "tessaline_lib::applog", "hello");
  }
  void write_one(const fs::path& console, const fs::path& logs) {
    const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    write_one(fd, logs);
    ::close(fd);
  }
};

// A terminal: the far end of a pseudo-terminal in raw mode (no line-end translation), read from
// its near end.
class Terminal {
public:
  Terminal() {
    near_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (near_ < 0 || ::grantpt(near_) != 0 || ::unlockpt(near_) != 0) return;
    far_ = ::open(::ptsname(near_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios t {};
    if (far_ >= 0 && ::tcgetattr(far_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(far_, TCSANOW, &t);
    }
  }
  ~Terminal() {
    if (far_ >= 0) ::close(far_);
    if (near_ >= 0) ::close(near_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  [[nodiscard]] int fd() const { return far_; }
  // The first line written to it (the terminal hands it on a moment later).
  std::string line() const {
    std::string out;
    char c = 0;
    struct pollfd p {near_, POLLIN, 0};
    while (!out.ends_with('\n') && ::poll(&p, 1, 10'000) == 1 && ::read(near_, &c, 1) == 1) out += c;
    return out;
  }

private:
  int near_ = -1;
  int far_ = -1;
};

TEST_F(LogOutput, ConsoleColoursOnlyATerminalUnlessNoColorIsNonEmptyAndTheFileNever) {
  clock_.advance(123456us);
  const std::string plain = "2023-11-14T22:13:20.123456Z  INFO tessaline_lib::applog: hello\n";
  const std::string coloured =
      "\x1b[2m2023-11-14T22:13:20.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mtessaline_lib::applog:\x1b[0m hello\n";
  enum class Console { file, pipe, terminal };
  const struct {
    std::optional<std::string> no_color;
    Console console;
    const std::string& line;
  } cases[] = {
      {std::nullopt, Console::terminal, coloured}, {"1", Console::terminal, plain}, {"", Console::terminal, coloured},
      {std::nullopt, Console::file, plain},        {std::nullopt, Console::pipe, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.no_color.value_or("(unset)") << ", console " << static_cast<int>(c.console));
    EnvVar no_color("NO_COLOR", c.no_color);
    fs::remove_all(dir_ / "logs");
    std::string console;
    switch (c.console) {
      case Console::file:
        write_one(dir_ / "console.txt", dir_ / "logs");
        console = read(dir_ / "console.txt");
        break;
      case Console::pipe: {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        write_one(p[1], dir_ / "logs");
        ::close(p[1]);
        char buf[4096];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) console.append(buf, static_cast<std::size_t>(n));
        ::close(p[0]);
        break;
      }
      case Console::terminal: {
        Terminal t;
        ASSERT_GE(t.fd(), 0) << "no pseudo-terminal";
        write_one(t.fd(), dir_ / "logs");
        console = t.line();
        break;
      }
    }
    EXPECT_EQ(console, c.line);
    EXPECT_EQ(read(dir_ / "logs" / "app.log"), plain);
  }
}

TEST_F(LogOutput, TheFolderAndTheFileAreOwnerOnly) {
  const auto logs = dir_ / "state" / "org.tessaline.app";
  const auto old_mask = ::umask(0);
  put(dir_ / "old" / "app.log", "");
  fs::permissions(dir_ / "old" / "app.log", fs::perms(0644));
  write_one(dir_ / "console.txt", logs);
  write_one(dir_ / "console.txt", dir_ / "old");
  ::umask(old_mask);
  EXPECT_EQ(mode(logs), 0700u);
  EXPECT_EQ(mode(logs / "app.log"), 0600u);
  EXPECT_EQ(mode(dir_ / "old" / "app.log"), 0600u);
}

TEST_F(LogOutput, WithoutHomeThereIsNoFolder) {
  EnvVar home("HOME", std::nullopt);
  EXPECT_FALSE(app::applog::log_dir());
  EnvVar home_set("HOME", dir_.string());
  EXPECT_EQ(app::applog::log_dir(), dir_ / ".local" / "state" / app::applog::app_id);
}

TEST(PanicThreadName, OwnNameElseMainElseQuestionMark) {
  EXPECT_EQ(app::applog::panic_thread_name(), "main");
  std::string unnamed, named;
  std::thread([&] { unnamed = app::applog::panic_thread_name(); }).join();
  { base::Thread t("worker", [&] { named = app::applog::panic_thread_name(); }); }
  EXPECT_EQ(unnamed, "?");
  EXPECT_EQ(named, "worker");
}

// The program's own set-up, which installs process-wide state: it runs in a child process.
class LogInit : public LogFile {};

TEST_F(LogInit, StartLinePanicsAndASecondInstallation) {
  const auto console = dir_ / "console.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("TESSALINE_LOG");
    const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(10);
    app::applog::init();
    base::log::panicked("on main");
    std::thread([] { base::log::panicked(""); }).join();
    { base::Thread t("worker", [] { throw std::runtime_error("boom"); }); }
    try {
      app::applog::init();
      ::_exit(11);
    } catch (const std::logic_error& e) {
      if (std::string(e.what()) != "Unable to install global subscriber") ::_exit(12);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10: no console; 11: a second log installed; 12: another error";

  const auto logs = dir_ / ".local" / "state" / app::applog::app_id;
  const std::string text = read(logs / "app.log");
  const std::string start = " INFO tessaline_lib::applog: [app] started, version 2.1.1\n";
  EXPECT_NE(text.find(start), std::string::npos) << text;
  EXPECT_NE(read(console).find(start), std::string::npos) << read(console);
  EXPECT_EQ(mode(logs), 0700u);
  EXPECT_EQ(mode(logs / "app.log"), 0600u);

  // "[panic] thread '{}' at {}: {}\n{}": name, place, message, then the backtrace.
  const struct {
    std::string head;
    std::string message;
  } panics[] = {
      {"ERROR tessaline_lib::applog: [panic] thread 'main' at ", ": on main\n"},
      {"ERROR tessaline_lib::applog: [panic] thread '?' at ", ": (no message)\n"},
      {"ERROR tessaline_lib::applog: [panic] thread 'worker' at ", ": boom\n"},
  };
  for (const auto& p : panics) {
    const auto at = text.find(p.head);
    ASSERT_NE(at, std::string::npos) << p.head << "\n" << text;
    const auto message = text.find(p.message, at);
    ASSERT_NE(message, std::string::npos) << text.substr(at);
    const std::string place = text.substr(at + p.head.size(), message - at - p.head.size());
    EXPECT_TRUE(place.find(".cpp:") != std::string::npos) << place;
    EXPECT_EQ(text.compare(message + p.message.size(), 35, "Stack trace (most recent call last)"), 0)
        << text.substr(message);
  }
  EXPECT_NE(text.find("base/thread.cpp:"), std::string::npos);
}

// The help names the folders this start would use, from HOME and the XDG variables, and the
// variable that chooses which log lines are written.
TEST_F(LogInit, TheHelpNamesTheFoldersAndTheLogFilter) {
  const auto out = dir_ / "help.txt";
  const std::string program = TL_TESSALINE;
  const auto home = dir_ / "home";
  const struct {
    std::string environment;
    std::string config, data, cache;
  } cases[] = {
      {"-u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME", (home / ".config").string(),
       (home / ".local/share").string(), (home / ".cache").string()},
      {"XDG_CONFIG_HOME=/x/conf XDG_DATA_HOME=/x/data XDG_CACHE_HOME=/x/cache", "/x/conf", "/x/data", "/x/cache"},
  };
  for (const auto& c : cases) {
    const int status = std::system(
        ("env " + c.environment + " HOME=" + home.string() + " " + program + " --help >" + out.string()).c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.environment;
    const auto text = read(out);
    const std::string id = app::applog::app_id;
    for (const auto& want : {"  configuration and state  " + c.config + "/" + id + "\n",
                             "  log                      " + (home / ".local/state" / id / "app.log").string(),
                             "  web view data            " + c.data + "/" + id + "\n",
                             "  cache                    " + c.cache + "/" + id + "\n",
                             std::string("  TESSALINE_LOG  which log lines are written"),
                             std::string(app::applog::default_filter), std::string("  --hidden  ")})
      EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

TEST_F(LogInit, TheProgramPrintsItsVersionAndLogsItsStart) {
  const auto out = dir_ / "out.txt";
  const std::string program = TL_TESSALINE;
  ASSERT_EQ(std::system((program + " --version >" + out.string()).c_str()), 0);
  EXPECT_EQ(read(out), "tessaline 2.1.1\n");
  // Without a display the shell cannot start: the program stops right after its start line, as
  // after any unrecoverable error. Its output goes to files: no colour codes there.
  const auto err = dir_ / "err.txt";
  const int status = std::system(("env -u DISPLAY -u WAYLAND_DISPLAY -u NO_COLOR HOME=" + dir_.string() + " " +
                                  program + " >" + out.string() + " 2>" + err.string())
                                     .c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101) << read(err);
  const std::string start = " INFO tessaline_lib::applog: [app] started, version 2.1.1\n";
  EXPECT_NE(read(out).find(start), std::string::npos) << read(out);
  EXPECT_NE(read(out).find("ERROR tessaline_lib::applog: [panic] thread 'main' at "), std::string::npos) << read(out);
  EXPECT_NE(read(out).find(": error while running Tessaline: "), std::string::npos) << read(out);
  EXPECT_EQ(read(out).find('\x1b'), std::string::npos) << read(out);
  EXPECT_NE(read(err).find("error while running Tessaline: "), std::string::npos) << read(err);
  EXPECT_NE(read(dir_ / ".local" / "state" / app::applog::app_id / "app.log").find(start), std::string::npos);
}

}  // namespace
