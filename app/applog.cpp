#include "app/applog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <backward.hpp>

#include <spdlog/sinks/base_sink.h>

#include "app/program/version.hpp"
#include "base/private_file.hpp"

namespace app::applog {

namespace {

constexpr int level_off = static_cast<int>(Level::error) + 1;

std::optional<int> level_named(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return static_cast<int>(Level::trace);
  if (lower == "debug") return static_cast<int>(Level::debug);
  if (lower == "info") return static_cast<int>(Level::info);
  if (lower == "warn") return static_cast<int>(Level::warn);
  if (lower == "error") return static_cast<int>(Level::error);
  if (lower == "off") return level_off;
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

base::Error os_error(int err) { return base::Error(std::error_code(err, std::system_category())); }

int open_log_file(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A file from before keeps what it has, but no longer for others to read.
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

const char* level_text(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "?????";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

// Formats each record's line; the logger name carries the target.
class LineFormatter final : public spdlog::formatter {
public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    format_line(dest, msg.time, static_cast<Level>(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                std::string_view(msg.payload.data(), msg.payload.size()), colour_);
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

private:
  bool colour_;
};

// Each record with one write of its own.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit ConsoleSink(int fd) : fd_(fd) {}

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::size_t off = 0;
    while (off < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

private:
  int fd_;
};

// app.log behind the sink's mutex: a record and any rotation it needs happen before the next.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit FileSink(RotatingLog log) : log_(std::move(log)) {}

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    (void)log_.write_all(std::string_view(line.data(), line.size()));  // a lost record; the next tries again
  }
  void flush_() override {}

private:
  RotatingLog log_;
};

}  // namespace

// --- Filter ------------------------------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = level_named(item)) {
        f.directives_.push_back({"", *l});
      } else if (valid_target(item)) {
        f.directives_.push_back({std::string(item), static_cast<int>(Level::trace)});
      } else {
        return {};
      }
      continue;
    }
    const auto target = trim(item.substr(0, eq));
    const auto level = level_named(trim(item.substr(eq + 1)));
    if (!level || !valid_target(target)) return {};
    f.directives_.push_back({std::string(target), *level});
  }
  if (f.directives_.empty()) return {};
  return f;
}

Filter Filter::from(const char* variable_value) {
  if (variable_value)
    if (auto f = parse(variable_value)) return *f;
  return *parse(default_filter);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    const bool matches = d.target.empty() || target == d.target ||
                         (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
    if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && static_cast<int>(level) >= best->lowest;
}

// --- Folder, line ------------------------------------------------------------------------------

std::optional<std::filesystem::path> log_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return {};
  return std::filesystem::path(home) / ".local" / "state" / app_id;
}

void format_line(spdlog::memory_buf_t& out, spdlog::log_clock::time_point time, Level level, std::string_view target,
                 std::string_view message, bool colour) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000);
  const auto frac = micros - static_cast<long long>(secs) * 1'000'000;
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  const char* dim = colour ? "\x1b[2m" : "";
  const char* reset = colour ? "\x1b[0m" : "";
  fmt::format_to(std::back_inserter(out), "{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z{} {}{}{} {}{}:{} {}\n", dim,
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, reset,
                 colour ? level_colour(level) : "", level_text(level), reset, dim, target, reset, message);
}

// --- RotatingLog -------------------------------------------------------------------------------

std::uint64_t today(const base::Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs) / 86400;
}

base::Result<RotatingLog> RotatingLog::open(const std::filesystem::path& dir, const base::Clock& clock) {
  const auto path = dir / "app.log";
  const int fd = open_log_file(path);
  if (fd < 0) return base::fail(os_error(errno));
  const std::uint64_t now_day = today(clock);
  struct stat st {};
  std::uint64_t size = 0, day = now_day;
  if (::fstat(fd, &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    day = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec) / 86400;
  }
  RotatingLog log(dir, clock, fd, size, day);
  if (size != 0 && (size >= max_file_size || day != now_day)) log.rotate(now_day);
  log.day_ = now_day;
  return log;
}

RotatingLog::RotatingLog(RotatingLog&& o) noexcept
    : dir_(std::move(o.dir_)), clock_(o.clock_), fd_(o.fd_), size_(o.size_), day_(o.day_) {
  o.fd_ = -1;
}

RotatingLog::~RotatingLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RotatingLog::numbered(int n) const {
  return dir_ / (n == 0 ? std::string("app.log") : fmt::format("app.{}.log", n));
}

void RotatingLog::rotate(std::uint64_t day) {
  day_ = day;
  (void)::unlink(numbered(kept_files).c_str());
  for (int n = kept_files - 1; n >= 0; --n) (void)::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  const int fresh = open_log_file(numbered(0));
  if (fresh >= 0) {
    struct stat st {};
    size_ = ::fstat(fresh, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    ::close(fd_);
    fd_ = fresh;
  } else if (::ftruncate(fd_, 0) == 0) {
    // No fresh file: go on in the old one (now app.1.log), emptied so that it cannot grow
    // without bound.
    size_ = 0;
  } else {
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
}

base::Status RotatingLog::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::uint64_t now_day = today(*clock_);
    if (size_ != 0 && (size_ + bytes.size() > max_file_size || now_day != day_)) rotate(now_day);
    // An empty file holds nothing of an earlier day: it is begun on the day of its first record
    // (else the second record would rotate the first away on its own).
    if (size_ == 0) day_ = now_day;
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(os_error(errno));
    }
    if (n == 0) return base::fail(base::Error(std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// --- Log ---------------------------------------------------------------------------------------

Log::Log(Options options) : filter_(std::move(options.filter)), clock_(options.clock) {
  if (options.console_fd >= 0) {
    console_ = std::make_shared<ConsoleSink>(options.console_fd);
    console_->set_formatter(std::make_unique<LineFormatter>(options.colour));
  }
  if (options.dir) {
    // Owner-only folder: peer names and IDs are logged.
    if (base::private_file::make_dirs(*options.dir)) {
      if (auto file = RotatingLog::open(*options.dir, *clock_)) {
        file_ = std::make_shared<FileSink>(std::move(*file));
        file_->set_formatter(std::make_unique<LineFormatter>(false));
      }
    }
  }
}

Log::~Log() = default;

bool Log::enabled(Level level, std::string_view target) const noexcept { return filter_.enabled(level, target); }

void Log::write(Level level, std::string_view target, std::string_view message) noexcept {
  try {
    const spdlog::details::log_msg msg(clock_->wall(), spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                       static_cast<spdlog::level::level_enum>(level),
                                       spdlog::string_view_t(message.data(), message.size()));
    if (console_) console_->log(msg);
    if (file_) file_->log(msg);
  } catch (...) {
    // A record that cannot be written is lost; the program goes on.
  }
}

// --- Panic hook --------------------------------------------------------------------------------

std::string panic_thread_name() {
  const auto own = base::log::thread_name();
  if (!own.empty()) return std::string(own);
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  return "?";
}

namespace {

std::terminate_handler previous_terminate = nullptr;

std::string backtrace_text() {
  backward::StackTrace st;
  st.load_here(64);
  st.skip_n_firsts(2);  // this function and the hook
  backward::Printer printer;
  printer.snippet = false;  // no source lines: a panic must not go reading files
  printer.color_mode = backward::ColorMode::never;
  printer.address = true;
  std::ostringstream out;
  printer.print(st, out);
  return out.str();
}

void log_panic(std::string_view message, std::string_view location) {
  base::log::error("[panic] thread '{}' at {}: {}\n{}", panic_thread_name(), location,
                   message.empty() ? std::string_view("(no message)") : message, backtrace_text());
}

void on_panic(std::string_view message, std::source_location where) noexcept {
  try {
    log_panic(message, fmt::format("{}:{}", where.file_name(), where.line()));
  } catch (...) {
  }
}

// An exception nothing caught, or a direct call of std::terminate: logged, then the standard
// report of the handler installed before.
[[noreturn]] void on_terminate() {
  try {
    std::string message;
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = ex.what();
      } catch (...) {
      }
    }
    log_panic(message, "?:0");
  } catch (...) {
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

Log::Options options_from_environment(int console_fd) {
  const char* no_color = std::getenv("NO_COLOR");
  Log::Options options;
  options.filter = Filter::from(std::getenv(filter_variable));
  options.console_fd = console_fd;
  // Colour codes are for a person at a terminal; a file or a pipe gets the plain line.
  options.colour = !(no_color && *no_color) && console_fd >= 0 && ::isatty(console_fd) == 1;
  options.dir = log_dir();
  return options;
}

void init() {
  static bool installed = false;
  if (installed) throw std::logic_error("Unable to install global subscriber");
  auto* log = new Log(options_from_environment());  // lives as long as the process: every thread logs into it
  if (!base::log::install(*log)) {
    delete log;
    throw std::logic_error("Unable to install global subscriber");
  }
  installed = true;
  base::log::set_panic_hook(&on_panic);
  previous_terminate = std::set_terminate(&on_terminate);
  base::log::info("[app] started, version {}", app::version);
}

}  // namespace app::applog
