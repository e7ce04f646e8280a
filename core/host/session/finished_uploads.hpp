// The memory of a session's finished uploads: which upload id left which file, so that a later
// paste of files can name the uploads by id. It lives with its session and writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace core::host {

class FinishedUploads {
public:
  static constexpr std::size_t capacity = 256;

  // Keeps (id, path), dropping the oldest pair when 256 are held.
  void push(std::uint32_t id, std::filesystem::path path) {
    if (pairs_.size() >= capacity) pairs_.pop_front();
    pairs_.emplace_back(id, std::move(path));
  }

  // The paths of `ids` in their order, each from the newest pair with that id; nothing when any
  // id is not held. The pairs stay.
  [[nodiscard]] std::optional<std::vector<std::filesystem::path>> resolve(std::span<const std::uint32_t> ids) const {
    std::vector<std::filesystem::path> out;
    out.reserve(ids.size());
    for (const auto id : ids) {
      auto it = pairs_.rbegin();
      while (it != pairs_.rend() && it->first != id) ++it;
      if (it == pairs_.rend()) return std::nullopt;
      out.push_back(it->second);
    }
    return out;
  }

  [[nodiscard]] std::size_t size() const { return pairs_.size(); }

private:
  std::deque<std::pair<std::uint32_t, std::filesystem::path>> pairs_;
};

}  // namespace core::host
