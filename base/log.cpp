#include "base/log.hpp"

#include <algorithm>
#include <exception>

namespace base::log {

namespace detail {
std::atomic<Backend*> backend{nullptr};
}  // namespace detail

namespace {

std::atomic<PanicHook> panic_hook{nullptr};
thread_local char own_name[16] = {};

std::string_view component_name(Component c) {
  switch (c) {
    case Component::executable: return "tessaline";
    case Component::app: return "tessaline_lib";
    case Component::core: return "tessaline_core";
    case Component::proto: return "tessaline_proto";
    case Component::capture_engine: return "capture_engine";
    case Component::other: break;
  }
  return {};
}

// Fixed room for a target; longer ones are cut (no source path comes near it).
constexpr std::size_t target_room = 192;

}  // namespace

std::string_view target(const Site& site, char* out, std::size_t size) noexcept {
  std::size_t n = 0;
  auto put = [&](char c) {
    if (n < size) out[n++] = c;
  };
  for (char c : component_name(site.component)) put(c);
  const std::string_view path = std::string_view(site.file).substr(site.begin, site.end - site.begin);
  bool segment_start = true;
  for (char c : path) {
    if (c == '/') {
      segment_start = true;
      continue;
    }
    if (segment_start && n != 0) {
      put(':');
      put(':');
    }
    segment_start = false;
    put(c == '-' || c == '.' ? '_' : c);
  }
  return {out, n};
}

bool install(Backend& b) noexcept {
  Backend* expected = nullptr;
  return detail::backend.compare_exchange_strong(expected, &b, std::memory_order_acq_rel);
}

void prepare() noexcept {
  try {
    (void)spdlog::default_logger_raw();
  } catch (...) {
    // Without a stand-in log, records before a backend is installed are lost.
  }
}

void set_panic_hook(PanicHook hook) noexcept { panic_hook.store(hook, std::memory_order_release); }

void panicked(std::string_view message, std::source_location where) noexcept {
  if (auto hook = panic_hook.load(std::memory_order_acquire)) hook(message, where);
}

std::string_view thread_name() noexcept { return own_name; }

void set_thread_name(std::string_view name) noexcept {
  const std::size_t n = std::min(name.size(), sizeof own_name - 1);
  std::copy_n(name.data(), n, own_name);
  own_name[n] = '\0';
}

namespace detail {

bool enabled_slow(Level level, const Site& site) noexcept {
  char buf[target_room];
  return backend.load(std::memory_order_acquire)->enabled(level, target(site, buf, sizeof buf));
}

void write(Level level, const Site& site, fmt::string_view text, fmt::format_args args) noexcept {
  try {
    fmt::memory_buffer message;
    fmt::vformat_to(std::back_inserter(message), text, args);
    const std::string_view m(message.data(), message.size());
    if (Backend* b = backend.load(std::memory_order_acquire)) {
      char buf[target_room];
      b->write(level, target(site, buf, sizeof buf), m);
    } else {
      spdlog::default_logger_raw()->log(static_cast<spdlog::level::level_enum>(level), m);
    }
  } catch (...) {
    // A record that cannot be formatted or written is lost; the caller goes on.
  }
}

}  // namespace detail

}  // namespace base::log
