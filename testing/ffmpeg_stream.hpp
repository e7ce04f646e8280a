// Short H.264 and H.265 streams made by ffmpeg from its test pattern, split into access units, for
// the tests of what handles the viewer's video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture-engine/annexb.hpp"
#include "testing/command.hpp"

namespace tl_test {

// The stream that ffmpeg writes for the encoder `args` (5 pictures of 640x360) into `dir`, in
// the raw `format` ("h264", "hevc"), split into Annex-B access units at each NAL unit of type
// `delimiter` (the encoder is asked to write delimiters).
inline std::vector<std::vector<std::uint8_t>> ffmpeg_units(const std::filesystem::path& dir, const std::string& args,
                                                           const char* format, std::uint8_t delimiter, bool h265) {
  namespace annexb = capture::annexb;
  const auto path = dir / (std::string("stream.") + format);
  const std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=640x360:rate=25 -frames:v 5 "
                          "-pix_fmt yuv420p " + args + " -f " + format + " '" + path.string() + "' 2>&1";
  EXPECT_EQ(output_of(cmd), "");
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::vector<std::uint8_t>> units;
  const auto starts = annexb::collect_nal_starts(all);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto nal = annexb::nal_unit(all, starts, i);
    const std::uint8_t type = h265 ? static_cast<std::uint8_t>((nal[0] >> 1) & 0x3F) : (nal[0] & 0x1F);
    if (type == delimiter || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), {0, 0, 0, 1});
    units.back().insert(units.back().end(), nal.begin(), nal.end());
  }
  return units;
}

}  // namespace tl_test
