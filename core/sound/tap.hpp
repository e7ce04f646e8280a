// The WAV tap: the sound a viewer receives, written as 16 kHz mono 16-bit PCM aligned with
// wall-clock time (pauses become silence), for analysis captures.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/sound/audio.hpp"

namespace core::audio {

class WavTap {
public:
  // Creates or truncates the file (private to the user: mode 0600) and buffers the header.
  static base::Result<WavTap> create(const std::filesystem::path& path, const base::Clock& clock = base::Clock::real());

  WavTap(WavTap&& o) noexcept;
  WavTap& operator=(WavTap&&) = delete;
  ~WavTap();

  // Appends a packet's sound, first filling any pause longer than 200 ms with silence.
  base::Status push(const Packet& packet);
  // Fills silence up to now, writes the final header, syncs and closes; whole seconds written.
  base::Result<std::uint64_t> finish() &&;

private:
  WavTap(int fd, const base::Clock& clock);

  base::Status write_bytes(const void* data, std::size_t n);
  base::Status write_sample(double v);
  base::Status fill_silence(base::Clock::Mono until);
  base::Status flush();

  int fd_ = -1;
  const base::Clock* clock_;
  std::array<std::uint8_t, 8192> buf_{};
  std::size_t used_ = 0;
  base::Clock::Mono started_;
  std::uint64_t written_ = 0;
  double pending_sum_ = 0;
  double pending_count_ = 0;
  double carry_ = 0;
};

}  // namespace core::audio
