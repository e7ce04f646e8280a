// Logging front. Lines start with a bracketed topic ("[host] ..."); the sink set-up (console,
// rotating file) belongs to the application.
#pragma once

#include <spdlog/spdlog.h>

namespace base::log {

template <typename... Args>
void trace(spdlog::format_string_t<Args...> f, Args&&... args) { spdlog::trace(f, std::forward<Args>(args)...); }
template <typename... Args>
void debug(spdlog::format_string_t<Args...> f, Args&&... args) { spdlog::debug(f, std::forward<Args>(args)...); }
template <typename... Args>
void info(spdlog::format_string_t<Args...> f, Args&&... args) { spdlog::info(f, std::forward<Args>(args)...); }
template <typename... Args>
void warn(spdlog::format_string_t<Args...> f, Args&&... args) { spdlog::warn(f, std::forward<Args>(args)...); }
template <typename... Args>
void error(spdlog::format_string_t<Args...> f, Args&&... args) { spdlog::error(f, std::forward<Args>(args)...); }

}  // namespace base::log
