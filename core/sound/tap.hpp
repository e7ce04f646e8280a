// The WAV tap: the sound a viewer receives, written as 16 kHz mono 16-bit PCM aligned with
// wall-clock time (pauses become silence), for analysis captures. The file is a valid WAV from
// its creation on: the header goes first, and its sizes follow every write of sound data, so a
// tap that is dropped unfinished, or a process that is stopped, leaves what had reached the file.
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
  // Creates or truncates the file (private to the user: mode 0600) and writes the header (sizes 0).
  static base::Result<WavTap> create(const std::filesystem::path& path, const base::Clock& clock = base::Clock::real());

  WavTap(WavTap&& o) noexcept;
  WavTap& operator=(WavTap&&) = delete;
  // Dropped unfinished: writes out the buffered sound and the header that matches it.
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
  // Writes the buffered sound, then the header with the sizes of the sound in the file.
  base::Status flush();
  base::Status write_header();

  int fd_ = -1;
  const base::Clock* clock_;
  std::array<std::uint8_t, 8192> buf_{};
  std::size_t used_ = 0;
  base::Clock::Mono started_;
  std::uint64_t written_ = 0;
  std::uint64_t data_bytes_ = 0;  // sound bytes in the file (past the header)
  double pending_sum_ = 0;
  double pending_count_ = 0;
  double carry_ = 0;
};

}  // namespace core::audio
