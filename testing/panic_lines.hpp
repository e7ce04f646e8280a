// Test helper: panics written as log lines, for a LogCapture to see.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "testing/log_capture.hpp"

// Test helper: while it lives, every panic (an exception that escaped a task or a thread) is
// written to the log as the program writes it, a line that starts with "[panic]", so that a
// LogCapture sees it. Panics without it leave only the failing task's own line.
class PanicLines {
public:
  PanicLines() { base::log::set_panic_hook(&write); }
  ~PanicLines() { base::log::set_panic_hook(nullptr); }
  PanicLines(const PanicLines&) = delete;
  PanicLines& operator=(const PanicLines&) = delete;

  // The captured lines that tell of a panic.
  static std::vector<std::string> in(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.find("[panic]") != std::string::npos) out.push_back(l);
    return out;
  }

private:
  static void write(std::string_view message, std::source_location where) noexcept {
    try {
      spdlog::error("[panic] thread '?' at {}:{}: {}", where.file_name(), where.line(), message);
    } catch (...) {
    }
  }
};
