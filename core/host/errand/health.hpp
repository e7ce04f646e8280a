// The host's health report and the usage of its programs, read from /proc, the mounted file
// systems and the hardware monitors in /sys/class/hwmon. Both measure CPU use over 500 ms and
// therefore block their thread at least that long.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/session_records.hpp"

namespace core::health {

inline constexpr std::chrono::milliseconds kInterval{500};

// Where the figures come from; tests point them at folders of their own.
struct Sources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path mounts = "/proc/self/mounts";
  std::filesystem::path hwmon = "/sys/class/hwmon";
  std::function<void(std::chrono::milliseconds)> wait;  // none: sleeps
};

struct Disk {
  std::string mount;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
struct Sensor {
  std::string label;
  double celsius = 0;
};

// The usage of one requested process and its descendants.
struct Usage {
  std::uint64_t memory = 0;
  std::uint8_t cpu = 0;
  std::uint64_t runtime = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// One process of a snapshot.
struct Proc {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;  // 0 when it has none
  std::uint64_t memory = 0;
  double cpu = 0;  // percent of the whole machine
  std::uint64_t start = 0;  // UNIX seconds
};

[[nodiscard]] proto::Health now(const Sources& sources = {});
[[nodiscard]] std::vector<Usage> usage_of(const std::vector<std::uint32_t>& pids, const Sources& sources = {});

// The system disk: "/System/Volumes/Data", else "/" (or a drive "c:\"), else the largest.
[[nodiscard]] std::optional<std::size_t> system_disk(const std::vector<Disk>& disks);
// The highest counted CPU and GPU readings, chosen by label.
struct Temperatures {
  std::optional<std::int16_t> cpu;
  std::optional<std::int16_t> gpu;
};
[[nodiscard]] Temperatures temperatures(const std::vector<Sensor>& sensors);
// The usage of each requested ID in a snapshot: each process counts for its nearest requested
// ancestor (or itself) only.
[[nodiscard]] std::vector<Usage> usage_from(const std::vector<Proc>& procs, const std::vector<std::uint32_t>& wanted,
                                            std::uint64_t now_secs);

// The mounted disks and the sensors with a reading, as `now` reads them.
[[nodiscard]] std::vector<Disk> disks(const std::filesystem::path& mounts);
[[nodiscard]] std::vector<Sensor> sensors(const std::filesystem::path& hwmon);

}  // namespace core::health
