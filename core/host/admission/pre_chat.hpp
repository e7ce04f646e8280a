// What is said while a viewer waits to be let in: the viewer's first lines (at most five, one a
// second, 300 characters each) and the local user's lines that wait until the viewer has
// chatted (at most 20).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace core::host {

struct PreChat {
  static constexpr std::uint32_t kMaxViewerLines = 5;
  static constexpr std::size_t kMaxLineChars = 300;
  static constexpr std::size_t kMaxHeld = 20;

  std::vector<std::string> early;                // viewer lines accepted before the prompt began
  std::optional<std::vector<std::string>> held;  // the local user's lines the viewer has not seen
  std::optional<base::Clock::Mono> last_line;    // when the last viewer line was accepted
  std::shared_ptr<std::atomic<bool>> waiting = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t accepted = 0;  // viewer lines accepted so far
  bool open = false;           // the viewer has chatted: the local user's lines go straight to it

  // Filters a viewer line that arrives before acceptance: the cleaned line (its first 300
  // characters, trimmed), or nothing when it is empty, one too many, or less than one whole
  // second after the previous one.
  [[nodiscard]] std::optional<std::string> viewer(std::string_view text, base::Clock::Mono now);

  // Keeps a line of the local user until the viewer has chatted; the 21st and later are dropped.
  void hold(std::string line);
  // The held lines, in order, leaving none.
  [[nodiscard]] std::vector<std::string> take_held();
};

}  // namespace core::host
