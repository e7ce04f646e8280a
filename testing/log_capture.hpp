// Test helper: collects the log lines written while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

class LogCapture {
public:
  explicit LogCapture(std::size_t lines = 1024) : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(lines)) {
    previous_ = spdlog::default_logger();
    logger_ = std::make_shared<spdlog::logger>("capture", sink_);
    logger_->set_level(spdlog::level::trace);
    logger_->set_pattern("%v");
    spdlog::set_default_logger(logger_);
  }
  // Another thread may still be writing through the logger it took before the swap back (a task
  // of the test's program ending late): the logger is kept to the end of the process.
  ~LogCapture() {
    spdlog::set_default_logger(previous_);
    static std::mutex m;
    static auto* retired = new std::vector<std::shared_ptr<spdlog::logger>>();
    std::lock_guard lock(m);
    retired->push_back(std::move(logger_));
  }

  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool contains(const std::string& needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};
