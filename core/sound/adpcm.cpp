#include "core/sound/adpcm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace core::audio {

namespace {

constexpr std::array<std::int32_t, 89> kSteps = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr std::array<std::int32_t, 16> kIndexAdjust = {-1, -1, -1, -1, 2, 4, 6, 8,
                                                      -1, -1, -1, -1, 2, 4, 6, 8};

struct Channel {
  std::int32_t predictor = 0;
  std::int32_t index = 0;

  // Applies one code; returns the new sample.
  std::int16_t step(std::uint8_t code) {
    const std::int32_t s = kSteps[static_cast<std::size_t>(index)];
    std::int32_t diff = s >> 3;
    if (code & 4) diff += s;
    if (code & 2) diff += s >> 1;
    if (code & 1) diff += s >> 2;
    predictor = (code & 8) ? predictor - diff : predictor + diff;
    predictor = std::clamp(predictor, -32768, 32767);
    index = std::clamp(index + kIndexAdjust[code & 15], 0, 88);
    return static_cast<std::int16_t>(predictor);
  }

  std::uint8_t encode(std::int16_t sample) {
    std::int32_t d = std::int32_t{sample} - predictor;
    std::uint8_t code = 0;
    if (d < 0) {
      code = 8;
      d = -d;
    }
    std::int32_t s = kSteps[static_cast<std::size_t>(index)];
    if (d >= s) {
      code |= 4;
      d -= s;
    }
    if (d >= (s >> 1)) {
      code |= 2;
      d -= s >> 1;
    }
    if (d >= (s >> 2)) code |= 1;
    step(code);
    return code;
  }
};

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

std::vector<std::uint8_t> encode_from(std::span<const std::int16_t> samples, std::size_t channels,
                                      StepState& state) {
  const std::size_t c_count = channels == 0 ? 1 : std::min<std::size_t>(channels, 2);
  const std::size_t n = std::min<std::size_t>(samples.size() / c_count, 65535);

  std::vector<std::uint8_t> out;
  out.reserve(3 + 3 * c_count + c_count * n / 2);
  put_u16(out, static_cast<std::uint16_t>(n));

  std::array<Channel, 2> ch{};
  for (std::size_t c = 0; c < c_count; ++c) {
    const std::int16_t first = c < samples.size() ? samples[c] : 0;
    ch[c].predictor = first;
    ch[c].index = std::clamp(state[c], 0, 88);
    put_u16(out, static_cast<std::uint16_t>(first));
    out.push_back(static_cast<std::uint8_t>(ch[c].index));
  }

  bool low = true;
  for (std::size_t f = 1; f < n; ++f) {
    for (std::size_t c = 0; c < c_count; ++c) {
      const std::uint8_t code = ch[c].encode(samples[f * c_count + c]);
      if (low) {
        out.push_back(code);
      } else {
        out.back() = static_cast<std::uint8_t>(out.back() | (code << 4));
      }
      low = !low;
    }
  }

  for (std::size_t c = 0; c < c_count; ++c) state[c] = ch[c].index;
  return out;
}

std::vector<std::int16_t> decode(std::span<const std::uint8_t> data, std::size_t channels) {
  const std::size_t c_count = channels == 0 ? 1 : channels;
  if (data.size() < 2 + 3 * c_count) return {};
  const std::size_t n = std::size_t{data[0]} | (std::size_t{data[1]} << 8);
  if (n == 0) return {};
  const std::size_t header = 2 + 3 * c_count;
  const std::size_t code_bytes = data.size() - header;
  if (code_bytes * 2 < c_count * (n - 1)) return {};

  const std::size_t total = c_count * n;
  std::vector<std::int16_t> out;
  out.reserve(total);
  std::vector<Channel> ch(c_count);
  for (std::size_t c = 0; c < c_count; ++c) {
    const auto* p = data.data() + 2 + 3 * c;
    const auto first = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    ch[c].predictor = first;
    ch[c].index = std::min<std::int32_t>(p[2], 88);
    out.push_back(first);
  }

  std::size_t c = 0;
  for (std::size_t i = header; i < data.size() && out.size() < total; ++i) {
    out.push_back(ch[c].step(data[i] & 0x0f));
    c = c + 1 == c_count ? 0 : c + 1;
    if (out.size() == total) break;
    out.push_back(ch[c].step(data[i] >> 4));
    c = c + 1 == c_count ? 0 : c + 1;
  }
  return out;
}

std::vector<float> convert(std::span<const std::int16_t> samples, std::uint32_t in_rate,
                           std::size_t in_channels, std::uint32_t out_rate, std::size_t out_channels) {
  if (in_rate == 0 || out_rate == 0 || in_channels == 0 || samples.size() < in_channels) return {};
  const std::size_t in_frames = samples.size() / in_channels;
  const std::uint64_t out_frames64 = std::uint64_t{in_frames} * out_rate / in_rate;
  if (out_frames64 == 0 || out_channels == 0) return {};
  const auto out_frames = static_cast<std::size_t>(out_frames64);

  const double step = static_cast<double>(in_rate) / static_cast<double>(out_rate);
  const std::size_t last = in_frames - 1;
  const std::size_t live = std::min(out_channels, std::max<std::size_t>(in_channels, 2));
  constexpr float scale = 1.0f / 32768.0f;

  std::vector<float> out(out_frames * out_channels, 0.0f);
  for (std::size_t j = 0; j < out_frames; ++j) {
    const double pos = static_cast<double>(j) * step;
    // Saturating float-to-integer conversion, as positions can in principle exceed the range.
    const double floor_pos = std::floor(pos);
    const std::size_t h = floor_pos >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                              ? std::numeric_limits<std::size_t>::max()
                              : static_cast<std::size_t>(floor_pos);
    const std::size_t a = std::min(h, last);
    const std::size_t b = h == std::numeric_limits<std::size_t>::max() ? last : std::min(h + 1, last);
    const auto frac = static_cast<float>(pos - static_cast<double>(h));
    float* dst = out.data() + j * out_channels;
    for (std::size_t k = 0; k < live; ++k) {
      const std::size_t src = std::min(k, in_channels - 1);
      const float sa = static_cast<float>(samples[a * in_channels + src]) * scale;
      const float sb = static_cast<float>(samples[b * in_channels + src]) * scale;
      dst[k] = sa * (1.0f - frac) + sb * frac;
    }
  }
  return out;
}

}  // namespace core::audio
