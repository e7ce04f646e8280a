#include "core/sound/tap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/sound/adpcm.hpp"

namespace core::audio {

namespace {

constexpr std::uint32_t kTapRate = 16000;

std::unexpected<base::Error> io_error(std::string_view what) {
  const int e = errno;
  return base::fail(base::Error(std::error_code(e, std::system_category()),
                                fmt::format("{}: {}", what, std::strerror(e))));
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::array<std::uint8_t, 44> header(std::uint32_t data_size) {
  std::array<std::uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put32(h.data() + 4, data_size + 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, 16);
  put16(h.data() + 20, 1);
  put16(h.data() + 22, 1);
  put32(h.data() + 24, kTapRate);
  put32(h.data() + 28, kTapRate * 2);
  put16(h.data() + 32, 2);
  put16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, data_size);
  return h;
}

std::uint64_t samples_since(base::Clock::Mono from, base::Clock::Mono to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration<double>(to - from).count() * kTapRate);
}

}  // namespace

WavTap::WavTap(int fd, const base::Clock& clock) : fd_(fd), clock_(&clock), started_(clock.now()) {}

WavTap::WavTap(WavTap&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), clock_(o.clock_), buf_(o.buf_), used_(o.used_), started_(o.started_),
      written_(o.written_), data_bytes_(o.data_bytes_), pending_sum_(o.pending_sum_), pending_count_(o.pending_count_),
      carry_(o.carry_) {}

WavTap::~WavTap() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
}

base::Result<WavTap> WavTap::create(const std::filesystem::path& path, const base::Clock& clock) {
  const auto started = clock.now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(fmt::format("create {}", path.string()));
  WavTap tap(fd, clock);
  tap.started_ = started;
  if (auto s = tap.write_header(); !s) return base::fail(std::move(s).error());
  return tap;
}

base::Status WavTap::write_header() {
  const auto h = header(static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes_, 4294967259ull)));
  std::size_t done = 0;
  while (done < h.size()) {
    const ssize_t n = ::pwrite(fd_, h.data() + done, h.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("write wav header");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Status WavTap::flush() {
  if (used_ == 0) return {};
  std::size_t done = 0;
  while (done < used_) {
    const ssize_t n = ::pwrite(fd_, buf_.data() + done, used_ - done, static_cast<off_t>(44 + data_bytes_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      used_ = 0;
      return io_error("write wav tap");
    }
    done += static_cast<std::size_t>(n);
  }
  data_bytes_ += used_;
  used_ = 0;
  return write_header();
}

base::Status WavTap::write_bytes(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    if (used_ == buf_.size()) {
      if (auto s = flush(); !s) return s;
    }
    const std::size_t k = std::min(n, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, p, k);
    used_ += k;
    p += k;
    n -= k;
  }
  return {};
}

base::Status WavTap::write_sample(double v) {
  const double r = std::clamp(std::round(v), -32768.0, 32767.0);
  const auto s = static_cast<std::int16_t>(r);
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(s & 0xff), static_cast<std::uint8_t>((s >> 8) & 0xff)};
  if (auto st = write_bytes(b, 2); !st) return st;
  ++written_;
  return {};
}

base::Status WavTap::fill_silence(base::Clock::Mono until) {
  const std::uint64_t expected = samples_since(started_, until);
  const std::uint64_t gap = expected > written_ ? expected - written_ : 0;
  if (gap <= 3200) return {};
  static const std::array<std::uint8_t, 8192> zeros{};
  std::uint64_t bytes = gap * 2;
  while (bytes > 0) {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, zeros.size()));
    if (auto s = write_bytes(zeros.data(), k); !s) return s;
    bytes -= k;
  }
  written_ += gap;
  return {};
}

base::Status WavTap::push(const Packet& packet) {
  const auto now = clock_->now();
  if (packet.sample_rate - 8000u > 184000u) return {};
  if (packet.channels != 1 && packet.channels != 2) return {};
  const auto samples = decode(packet.data, packet.channels);
  const std::size_t ch = packet.channels;
  const std::size_t frames = samples.size() / ch;

  const auto length = std::min<std::chrono::duration<double>>(
      std::chrono::duration<double>(static_cast<double>(frames) / packet.sample_rate), std::chrono::seconds(1));
  const auto start = now - std::chrono::duration_cast<base::Clock::Duration>(length);
  if (auto s = fill_silence(start); !s) return s;

  const double ratio = static_cast<double>(packet.sample_rate) / kTapRate;
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (std::size_t c = 0; c < ch; ++c) sum += samples[f * ch + c];
    const double mono = sum / static_cast<double>(ch);
    if (ratio < 1.0) {
      carry_ += 1.0 / ratio;
      while (carry_ >= 1.0) {
        if (auto s = write_sample(mono); !s) return s;
        carry_ -= 1.0;
      }
    } else {
      pending_sum_ += mono;
      pending_count_ += 1.0;
      if (carry_ + pending_count_ >= ratio) {
        if (auto s = write_sample(pending_sum_ / pending_count_); !s) return s;
        carry_ = pending_count_ + carry_ - ratio;
        pending_sum_ = 0;
        pending_count_ = 0;
      }
    }
  }
  return {};
}

base::Result<std::uint64_t> WavTap::finish() && {
  auto fail_closed = [&](base::Error e) -> base::Result<std::uint64_t> {
    ::close(fd_);
    fd_ = -1;
    return std::unexpected(std::move(e));
  };
  if (auto s = fill_silence(clock_->now()); !s) return fail_closed(s.error());
  if (auto s = flush(); !s) return fail_closed(s.error());
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return fail_closed(io_error("sync wav tap").error());
  }
  if (::close(fd_) != 0 && errno != EINTR) {
    fd_ = -1;
    return io_error("close wav tap");
  }
  fd_ = -1;
  return written_ / kTapRate;
}

}  // namespace core::audio
