// Test helper: small H.264 access units (each carrying a number the tests can read back from
// the file), ADPCM tones, and a stand-in for the AAC element.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/record/aac.hpp"
#include "core/sound/adpcm.hpp"
#include "core/sound/audio.hpp"
#include "testing/bitwriter.hpp"

namespace units {

using Bytes = std::vector<std::uint8_t>;

// A baseline SPS for width x height (multiples of 16), header byte included.
inline Bytes make_sps(unsigned width, unsigned height, unsigned id = 0) {
  tl_test::BitWriter w;
  w.bits(66, 8).bits(0, 8).bits(31, 8).ue(id).ue(0).ue(2).ue(1).bit(false);
  w.ue(width / 16 - 1).ue(height / 16 - 1).bit(true).bit(true).bit(false).bit(false).trailing();
  Bytes out{0x67};
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  return out;
}

inline void put_nal(Bytes& au, const Bytes& nal) {
  au.insert(au.end(), {0, 0, 0, 1});
  au.insert(au.end(), nal.begin(), nal.end());
}

// `number` (below 16384) goes into the slice's bytes 2 and 3, with their top bits set so that
// no zero byte can look like a start code.
inline std::uint8_t number_hi(unsigned number) { return static_cast<std::uint8_t>(0x80 | (number >> 7)); }
inline std::uint8_t number_lo(unsigned number) { return static_cast<std::uint8_t>(0x80 | (number & 0x7F)); }

// A keyframe: access unit delimiter, SPS, PPS and an IDR slice.
inline Bytes keyframe(const Bytes& sps = make_sps(1280, 720), unsigned number = 0) {
  Bytes au;
  put_nal(au, {0x09, 0xF0});
  put_nal(au, sps);
  put_nal(au, {0x68, 0xCE, 0x38, 0x80});
  put_nal(au, {0x65, 0x88, number_hi(number), number_lo(number), 0x33});
  return au;
}

inline Bytes delta(unsigned number = 0) {
  Bytes au;
  put_nal(au, {0x41, 0x9A, number_hi(number), number_lo(number)});
  return au;
}

// A recorded slice: whether it is an IDR slice, and its number.
struct Slice {
  bool idr;
  unsigned number;
};

// The slices of length-prefixed samples laid end to end (an mdat body of a video-only file).
inline std::vector<Slice> slices(std::span<const std::uint8_t> body) {
  std::vector<Slice> out;
  std::size_t at = 0;
  while (at + 4 <= body.size()) {
    std::size_t n = std::size_t(body[at]) << 24 | std::size_t(body[at + 1]) << 16 | std::size_t(body[at + 2]) << 8 | body[at + 3];
    at += 4;
    if (n < 4 || at + n > body.size()) break;
    out.push_back({(body[at] & 0x1F) == 5, (body[at + 2] & 0x7Fu) << 7 | (body[at + 3] & 0x7Fu)});
    at += n;
  }
  return out;
}

// Stands in for the AAC element: one 8-byte "frame" per 1024 frames fed, and a count of what
// it was given.
struct FakeAac final : core::rec::AacEncode {
  std::uint64_t* fed;
  std::uint64_t buffered = 0;
  explicit FakeAac(std::uint64_t* counter) : fed(counter) {}
  std::vector<Bytes> encode(std::span<const std::int16_t> pcm) override {
    *fed += pcm.size() / 2;
    buffered += pcm.size() / 2;
    std::vector<Bytes> out;
    while (buffered >= 1024) {
      buffered -= 1024;
      out.push_back(Bytes(8, 0xAA));
    }
    return out;
  }
  std::vector<Bytes> flush() override {
    std::vector<Bytes> out;
    if (buffered) out.push_back(Bytes(8, 0xAB));
    buffered = 0;
    return out;
  }
};

inline core::audio::Packet tone(std::uint32_t rate, std::uint16_t channels, std::size_t frames) {
  std::vector<std::int16_t> pcm(frames * channels);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(std::lround(3000 * std::sin(double(i / channels) * 0.05)));
  core::audio::StepState st{};
  return {rate, channels, core::audio::encode_from(pcm, channels, st)};
}

}  // namespace units
