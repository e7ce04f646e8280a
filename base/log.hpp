// Logging front. Lines start with a bracketed topic ("[host] ..."); the sink set-up (console,
// rotating file, filter) belongs to the application, which installs a Backend.
//
// Every record carries a target: the component it comes from followed by its module path,
// taken at compile time from the calling source file ("core/host/session.cpp" logs as
// "tessaline_core::host::session"). Until a backend is installed, records go to spdlog's
// default logger, as tests and tools expect.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <string_view>
#include <type_traits>

#include <spdlog/spdlog.h>

namespace base::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// The component a source file belongs to, by its top folder.
enum class Component : std::uint8_t {
  executable,      // app/main.cpp: "tessaline"
  app,             // app/: "tessaline_lib"
  core,            // core/ and base/: "tessaline_core"
  proto,           // proto/: "tessaline_proto"
  capture_engine,  // capture-engine/: "capture_engine"
  other,           // tools, tests, benches: the folder names the target
};

// Where a record comes from. The module path is the part of `file` from `begin` to `end`
// (folders and the file's stem, separated by '/').
struct Site {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint16_t begin = 0;
  std::uint16_t end = 0;
  Component component = Component::other;
};

namespace detail {

consteval bool is_root(std::string_view dir) {
  return dir == "app" || dir == "base" || dir == "core" || dir == "proto" || dir == "capture-engine" ||
         dir == "tools" || dir == "testing" || dir == "bench" || dir == "fuzz";
}

consteval Site site_of(const char* file, std::uint32_t line) {
  const std::string_view f(file);
  // The last folder of the path that is one of the tree's top folders.
  std::size_t root = std::string_view::npos, root_end = 0;
  std::size_t start = 0;
  while (start < f.size()) {
    std::size_t slash = f.find('/', start);
    if (slash == std::string_view::npos) break;
    if (is_root(f.substr(start, slash - start))) {
      root = start;
      root_end = slash;
    }
    start = slash + 1;
  }
  std::size_t stem_end = f.rfind('.');
  std::size_t last_slash = f.rfind('/');
  if (stem_end == std::string_view::npos || (last_slash != std::string_view::npos && stem_end < last_slash))
    stem_end = f.size();
  Site s{file, line, 0, 0, Component::other};
  if (root == std::string_view::npos) {
    s.begin = static_cast<std::uint16_t>(last_slash == std::string_view::npos ? 0 : last_slash + 1);
    s.end = static_cast<std::uint16_t>(stem_end);
    return s;
  }
  const std::string_view dir = f.substr(root, root_end - root);
  std::size_t begin = root_end + 1;
  if (dir == "app") {
    s.component = f.substr(begin, stem_end - begin) == "main" ? Component::executable : Component::app;
  } else if (dir == "core") {
    s.component = Component::core;
  } else if (dir == "base") {
    s.component = Component::core;
    begin = root;  // "tessaline_core::base::..."
  } else if (dir == "proto") {
    s.component = Component::proto;
  } else if (dir == "capture-engine") {
    s.component = Component::capture_engine;
  } else {
    begin = root;
  }
  if (s.component == Component::executable) begin = stem_end;
  s.begin = static_cast<std::uint16_t>(begin);
  s.end = static_cast<std::uint16_t>(stem_end);
  return s;
}

}  // namespace detail

// A format string with the site of the call that passed it.
template <typename... Args>
struct Format {
  fmt::format_string<Args...> text;
  Site site;

  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval Format(const S& s, std::source_location where = std::source_location::current())
      : text(s), site(detail::site_of(where.file_name(), where.line())) {}
};

// The record's target text: "tessaline_core::host::session". Writes at most `size` bytes to
// `out` (a longer target is cut) and returns what it wrote.
std::string_view target(const Site& site, char* out, std::size_t size) noexcept;

// Where records go once the application has set its log up.
class Backend {
public:
  virtual ~Backend() = default;
  // Whether a record of this level and target is written at all (checked before formatting).
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) noexcept = 0;
};

// Installs the process's backend, which must outlive every thread that logs. Returns false,
// installing nothing, when one is installed already.
bool install(Backend& backend) noexcept;

// Sets up the stand-in log (spdlog's default logger) that takes records until a backend is
// installed. Whatever is started after this call is torn down before the stand-in at exit, so a
// thread that logs while the process ends still finds it; the shared runtime calls it first.
void prepare() noexcept;

// A failure that ended a task or a thread (an escaped exception). The application's hook logs
// it with a backtrace; without a hook nothing more happens (the caller logs its own line).
using PanicHook = void (*)(std::string_view message, std::source_location where) noexcept;
void set_panic_hook(PanicHook hook) noexcept;
void panicked(std::string_view message, std::source_location where = std::source_location::current()) noexcept;

// The calling thread's own name as given to base::name_this_thread, or empty.
std::string_view thread_name() noexcept;
void set_thread_name(std::string_view name) noexcept;

namespace detail {

extern std::atomic<Backend*> backend;

bool enabled_slow(Level level, const Site& site) noexcept;
void write(Level level, const Site& site, fmt::string_view text, fmt::format_args args) noexcept;

inline bool enabled(Level level, const Site& site) noexcept {
  if (backend.load(std::memory_order_acquire) == nullptr)
    return spdlog::default_logger_raw()->should_log(static_cast<spdlog::level::level_enum>(level));
  return enabled_slow(level, site);
}

template <typename... Args>
void emit(Level level, const Format<std::type_identity_t<Args>...>& f, Args&... args) {
  if (!enabled(level, f.site)) return;
  write(level, f.site, f.text, fmt::make_format_args(args...));
}

}  // namespace detail

template <typename... Args>
void trace(Format<std::type_identity_t<Args>...> f, Args&&... args) { detail::emit<Args...>(Level::trace, f, args...); }
template <typename... Args>
void debug(Format<std::type_identity_t<Args>...> f, Args&&... args) { detail::emit<Args...>(Level::debug, f, args...); }
template <typename... Args>
void info(Format<std::type_identity_t<Args>...> f, Args&&... args) { detail::emit<Args...>(Level::info, f, args...); }
template <typename... Args>
void warn(Format<std::type_identity_t<Args>...> f, Args&&... args) { detail::emit<Args...>(Level::warn, f, args...); }
template <typename... Args>
void error(Format<std::type_identity_t<Args>...> f, Args&&... args) { detail::emit<Args...>(Level::error, f, args...); }

}  // namespace base::log
