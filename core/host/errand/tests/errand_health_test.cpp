// The health report's rules: sensor labels and readings, the choice of the system disk, process
// trees with nested requests; and the readers on a fake /proc and hwmon folder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/host/errand/health.hpp"
#include "testing/scratch_dir.hpp"

using core::health::Disk;
using core::health::Proc;
using core::health::Sensor;
using core::health::Usage;

TEST(Health, SensorLabelsAndReadings) {
  struct Case {
    const char* name;
    std::vector<Sensor> sensors;
    std::optional<std::int16_t> cpu;
    std::optional<std::int16_t> gpu;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"none", {}, std::nullopt, std::nullopt},
      {"GPU Core is the GPU's", {{"GPU Core", 60}}, std::nullopt, 60},
      {"package and tctl", {{"coretemp Package id 0", 51.5}, {"k10temp Tctl", 49.4}}, 52, std::nullopt},
      {"highest wins", {{"Core 0", 40}, {"Core 1", 70.2}, {"amdgpu edge", 30}, {"gpu hot", 80}}, 70, 80},
      {"ignored readings", {{"Core 0", 0}, {"Core 1", -5}, {"Core 2", 130}, {"Core 3", nan}, {"cpu", 129.6}}, 130,
       std::nullopt},
      {"other labels", {{"acpitz", 45}, {"nvme Composite", 40}}, std::nullopt, std::nullopt},
      {"Tdie", {{"k10temp TDIE", 66.5}}, 67, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = core::health::temperatures(c.sensors);
    EXPECT_EQ(t.cpu, c.cpu) << c.name;
    EXPECT_EQ(t.gpu, c.gpu) << c.name;
  }
}

TEST(Health, SystemDiskChoice) {
  struct Case {
    const char* name;
    std::vector<Disk> disks;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"root beside boot", {{"/boot", 1, 0}, {"/", 5, 0}}, 1},
      {"largest without root", {{"/boot", 1, 0}, {"/home", 9, 0}, {"/srv", 3, 0}}, 1},
      {"last of equals", {{"/a", 9, 0}, {"/b", 9, 0}}, 1},
      {"data volume first", {{"/", 9, 0}, {"/System/Volumes/Data", 1, 0}}, 1},
      {"a drive", {{"D:\\", 9, 0}, {"C:\\", 1, 0}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(core::health::system_disk(c.disks), c.chosen) << c.name;
}

TEST(Health, NestedProcessTrees) {
  // 1 ─ 10 ─ 11 ─ 12
  //        └ 20
  const std::vector<Proc> procs = {
      {1, 0, 1000, 1, 100}, {10, 1, 100, 10, 900}, {11, 10, 10, 20, 950}, {12, 11, 1, 40, 990}, {20, 10, 5, 70, 999},
  };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> wanted;
    std::vector<Usage> usage;
  };
  const Case cases[] = {
      {"a tree", {10}, {{116, 100, 100}}},  // 140 % is clamped
      {"parent and child", {10, 11}, {{105, 80, 100}, {11, 60, 50}}},
      {"a leaf", {12}, {{1, 40, 10}}},
      {"no such process", {99}, {{0, 0, 0}}},
      {"twice the same", {11, 11}, {{11, 60, 50}, {11, 60, 50}}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::health::usage_from(procs, c.wanted, 1000), c.usage) << c.name;
}

class HealthFiles : public tl_test::ScratchDir {};

TEST_F(HealthFiles, ReadsProcAndHwmon) {
  const auto proc = dir_ / "proc";
  put(proc / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\nbtime 1000\n");
  put(proc / "meminfo", "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    400 kB\n");
  put(proc / "uptime", "12345.67 999.0\n");
  put(dir_ / "hwmon" / "hwmon0" / "name", "coretemp\n");
  put(dir_ / "hwmon" / "hwmon0" / "temp1_input", "51000\n");
  put(dir_ / "hwmon" / "hwmon0" / "temp1_label", "Package id 0\n");
  put(dir_ / "hwmon" / "hwmon0" / "temp2_input", "");  // no reading
  put(dir_ / "hwmon" / "hwmon1" / "name", "amdgpu\n");
  put(dir_ / "hwmon" / "hwmon1" / "temp1_input", "45500\n");
  put(dir_ / "hwmon" / "hwmon1" / "temp1_label", "GPU edge\n");
  put(dir_ / "mounts", "proc /proc proc rw 0 0\n/dev/x " + dir_.string() + " ext4 rw 0 0\n");

  auto sensors = core::health::sensors(dir_ / "hwmon");
  ASSERT_EQ(sensors.size(), 2u);
  EXPECT_EQ(sensors[0].label, "coretemp Package id 0");
  EXPECT_DOUBLE_EQ(sensors[0].celsius, 51.0);

  core::health::Sources s;
  s.proc = proc;
  s.mounts = dir_ / "mounts";
  s.hwmon = dir_ / "hwmon";
  // Between the two readings the machine was busy for half of 200 jiffies.
  s.wait = [&](std::chrono::milliseconds) { put(proc / "stat", "cpu  150 0 150 900 0 0 0 0 0 0\nbtime 1000\n"); };
  auto h = core::health::now(s);
  EXPECT_EQ(h.cpu, 50);
  EXPECT_EQ(h.ram_total, 1000u * 1024);
  EXPECT_EQ(h.ram_used, 600u * 1024);
  EXPECT_EQ(h.cpu_temp, 51);
  EXPECT_EQ(h.gpu_temp, 46);
  EXPECT_FALSE(h.gpu);
  EXPECT_EQ(h.uptime, 12345u);
  EXPECT_GT(h.disk_total, 0u);
  EXPECT_LE(h.disk_used, h.disk_total);
}

TEST(Health, UsageOfThisProcess) {
  int waits = 0;
  core::health::Sources s;
  s.wait = [&](std::chrono::milliseconds d) {
    ++waits;
    EXPECT_EQ(d, std::chrono::milliseconds(500));
  };
  auto u = core::health::usage_of({static_cast<std::uint32_t>(::getpid()), 0xfffffff0u}, s);
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(waits, 1);
  EXPECT_GT(u[0].memory, 0u);
  EXPECT_EQ(u[1], Usage{});
}
