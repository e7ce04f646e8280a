// Where a recording's bytes go: the interface the record thread writes to, and the sink that
// writes a new file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"

namespace core::rec {

// A recording's output. The record thread owns it and is its only caller.
class Sink {
public:
  virtual ~Sink() = default;
  // Appends `bytes`.
  virtual base::Status write(std::span<const std::uint8_t> bytes) = 0;
  // Overwrites bytes written before, at `position`.
  virtual base::Status patch(std::uint64_t position, std::span<const std::uint8_t> bytes) = 0;
};

// A sink that writes a new file, readable by its owner only.
class FileSink final : public Sink {
public:
  // Creates the file; fails when it exists already.
  static base::Result<std::unique_ptr<FileSink>> create(const std::string& path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  base::Status write(std::span<const std::uint8_t> bytes) override;
  base::Status patch(std::uint64_t position, std::span<const std::uint8_t> bytes) override;
  // Flushes what was written to the disk, again while interrupted.
  base::Status sync();
  // The file's length in bytes.
  [[nodiscard]] base::Result<std::uint64_t> size() const;

private:
  explicit FileSink(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace core::rec
