// The program's log: the backend behind base/log.hpp. Records pass one directive filter and go
// to standard output (coloured when it is a terminal, unless NO_COLOR is non-empty) and to a
// rotating app.log in the state folder. A failure that ends a task or thread, or terminates the program, is logged with
// a backtrace.
//
// Targets are the component ("tessaline", "tessaline_lib", "tessaline_core", "tessaline_proto",
// "capture_engine") and the module path ("tessaline_core::host::session"). The filter is a
// comma-separated list of "target=level" directives (or a bare level for every target) taken
// from TESSALINE_LOG; a directive names a target and everything below it at whole path
// segments, the longest matching directive decides, and a target none names is not logged.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace app::applog {

using base::log::Level;

// The reverse-domain application identifier: names the configuration and log folders.
inline constexpr const char* app_id = "io.tessaline.Tessaline";
// The environment variable that holds the filter.
inline constexpr const char* filter_variable = "TESSALINE_LOG";
inline constexpr const char* default_filter = "tessaline=info,tessaline_lib=info,tessaline_core=info,capture_engine=warn";
// A file grows to at most this many bytes before the next record goes to a fresh one (a single
// larger record is written whole into an empty file).
inline constexpr std::uint64_t max_file_size = 10 * 1024 * 1024;
// Earlier logs kept beside app.log: app.1.log (newest) to app.7.log.
inline constexpr int kept_files = 7;

class Filter {
public:
  // The directives of `spec`; nothing when it is not a valid, non-empty list.
  static std::optional<Filter> parse(std::string_view spec);
  // The value of the variable when it parses, else the default directives.
  static Filter from(const char* variable_value);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;

private:
  struct Directive {
    std::string target;  // empty: every target
    int lowest;          // a Level, or off (above error)
  };
  std::vector<Directive> directives_;
};

// $HOME/.local/state/<app_id>; nothing without HOME.
[[nodiscard]] std::optional<std::filesystem::path> log_dir();

// The line of one record: "2026-12-14T01:02:03.123456Z  INFO tessaline_lib::applog: text\n".
// With colour the level is coloured and the time and target dimmed.
void format_line(spdlog::memory_buf_t& out, spdlog::log_clock::time_point time, Level level, std::string_view target,
                 std::string_view message, bool colour);

// app.log with its rotation. The size is counted in memory; the file is looked at only when it
// is opened. Owner-only (0600): peer names and IDs are logged. Not locked: its sink is.
class RotatingLog {
public:
  // Opens (creating) app.log in `dir` and rotates it first when it is not empty and either full
  // or from another UTC day than the clock's.
  [[nodiscard]] static base::Result<RotatingLog> open(const std::filesystem::path& dir, const base::Clock& clock);

  RotatingLog(RotatingLog&&) noexcept;
  RotatingLog& operator=(RotatingLog&&) = delete;
  ~RotatingLog();

  // Writes one record's bytes, rotating first when they would take the file past the limit or
  // the UTC day has changed since the file was begun.
  [[nodiscard]] base::Status write_all(std::string_view bytes);
  // Drops app.7.log, shifts the others up one, moves app.log to app.1.log and begins a fresh
  // app.log for `day` (UNIX seconds / 86400).
  void rotate(std::uint64_t day);

  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] std::uint64_t day() const { return day_; }

private:
  RotatingLog(std::filesystem::path dir, const base::Clock& clock, int fd, std::uint64_t size, std::uint64_t day)
      : dir_(std::move(dir)), clock_(&clock), fd_(fd), size_(size), day_(day) {}
  [[nodiscard]] std::filesystem::path numbered(int n) const;

  std::filesystem::path dir_;
  const base::Clock* clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t day_ = 0;
};

// The UTC day number of the clock's wall time (0 before 1970).
[[nodiscard]] std::uint64_t today(const base::Clock& clock);

// The log as one object: filter, console and file. The program installs one with `init`;
// tests and benches build their own.
class Log final : public base::log::Backend {
public:
  struct Options {
    Filter filter = Filter::from(nullptr);
    bool colour = true;
    int console_fd = 1;  // -1: no console output
    std::optional<std::filesystem::path> dir;  // nothing: no file output
    const base::Clock* clock = &base::Clock::real();
  };
  explicit Log(Options options);
  ~Log() override;

  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept override;
  void write(Level level, std::string_view target, std::string_view message) noexcept override;
  [[nodiscard]] bool has_file() const { return file_ != nullptr; }

private:
  Filter filter_;
  const base::Clock* clock_;
  std::shared_ptr<spdlog::sinks::sink> console_;
  std::shared_ptr<spdlog::sinks::sink> file_;
};

// The program's log options from the environment, with `console_fd` as the console: the filter
// from TESSALINE_LOG (the default directives when it is unset or invalid), colours when the
// console is a terminal and NO_COLOR is unset or empty, the file in `log_dir()`.
[[nodiscard]] Log::Options options_from_environment(int console_fd = 1);

// Sets the program's log up from the environment, installs it, installs the panic hook and logs
// the start line. A second call stops the program with "Unable to install global subscriber".
void init();

// The name the panic line gives the calling thread: its own, else "main" for the main thread,
// else "?".
[[nodiscard]] std::string panic_thread_name();

}  // namespace app::applog
