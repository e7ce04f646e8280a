// The record the program hands the viewer page for each video frame. A pull answer
// (viewer_video_pull) is a run of records, each after a 4-byte little-endian length:
//
//   offset  size  field
//   0       1     flags: bit 0 set for a keyframe; no other bit is ever set
//   1       4     stamp: the frame's time stamp in ms, little-endian
//   5       4     seq: one more than the record before it (wrapping), little-endian
//   9       rest  data: the access unit, its NAL units each after a 4-byte big-endian length
//
// The page refuses a whole answer that holds a record shorter than 9 bytes, a length past the
// answer's end or flags above 1. proto/tests/data/video_records.json holds the bytes of one
// answer that the writer here and the page's reader are both tested against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "proto/codec.hpp"

namespace proto::video_record {

inline constexpr std::size_t length_size = 4;
inline constexpr std::size_t flags_at = 0;
inline constexpr std::size_t stamp_at = 1;
inline constexpr std::size_t seq_at = 5;
inline constexpr std::size_t data_at = 9;
inline constexpr std::size_t header_size = data_at;
inline constexpr std::uint8_t key_flag = 0x01;

struct Record {
  bool key = false;
  std::uint32_t stamp = 0;
  std::uint32_t seq = 0;
  std::span<const std::uint8_t> data;
};

namespace detail {
inline void put_u32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace detail

// Appends one record, its length first, to a pull answer. A frame's data is far below 4 GiB
// (the viewer holds frames back long before that).
inline void append(codec::Bytes& answer, const Record& r) {
  const std::size_t at = answer.size();
  answer.resize(at + length_size + header_size + r.data.size());
  std::uint8_t* p = answer.data() + at;
  detail::put_u32le(p, static_cast<std::uint32_t>(header_size + r.data.size()));
  p += length_size;
  p[flags_at] = r.key ? key_flag : 0;
  detail::put_u32le(p + stamp_at, r.stamp);
  detail::put_u32le(p + seq_at, r.seq);
  if (!r.data.empty()) std::copy(r.data.begin(), r.data.end(), p + data_at);
}

}  // namespace proto::video_record
