// Test helper: walks ISO-BMFF boxes and checks that every box's size nests exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace box_walker {

struct Box {
  std::string type;
  std::size_t offset;  // of the size field
  std::size_t size;
  std::vector<Box> children;

  const Box* find(const std::string& t) const {
    for (const auto& c : children)
      if (c.type == t) return &c;
    return nullptr;
  }
  std::size_t count(const std::string& t) const {
    std::size_t n = 0;
    for (const auto& c : children) n += c.type == t;
    return n;
  }
};

inline std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Containers whose bodies are boxes, and the bytes before the first child of sample entries.
inline std::size_t child_start(const std::string& type) {
  if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "dinf" || type == "stbl" ||
      type == "mvex" || type == "moof" || type == "traf")
    return 8;
  if (type == "dref" || type == "stsd") return 16;
  if (type == "avc1" || type == "hvc1") return 8 + 78;
  if (type == "mp4a") return 8 + 28;
  return 0;
}

// Parses boxes in [begin, end); fails the test when sizes do not nest.
inline std::vector<Box> walk(const std::vector<std::uint8_t>& b, std::size_t begin, std::size_t end) {
  std::vector<Box> out;
  std::size_t at = begin;
  while (at < end) {
    EXPECT_LE(at + 8, end) << "box header past its parent at " << at;
    if (at + 8 > end) break;
    Box box{std::string(b.begin() + static_cast<std::ptrdiff_t>(at) + 4, b.begin() + static_cast<std::ptrdiff_t>(at) + 8), at,
            be32(b, at), {}};
    EXPECT_GE(box.size, 8u) << box.type;
    EXPECT_LE(at + box.size, end) << box.type << " overruns its parent";
    if (box.size < 8 || at + box.size > end) break;
    if (auto cs = child_start(box.type)) box.children = walk(b, at + cs, at + box.size);
    out.push_back(std::move(box));
    at += out.back().size;
  }
  return out;
}

inline std::vector<Box> walk(const std::vector<std::uint8_t>& b) { return walk(b, 0, b.size()); }

}  // namespace box_walker
