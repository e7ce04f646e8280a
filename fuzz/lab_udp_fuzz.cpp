// rendezvous-lab's handling of datagrams from anyone: punch-packet probes, relay probes and
// relayed traffic. The first two bytes choose the sender's port; the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <span>

#include <spdlog/spdlog.h>

#include "tools/rendezvous-lab/lab.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tools::Lab lab = [] {
    spdlog::set_level(spdlog::level::off);
    return tools::Lab();
  }();
  if (size < 2) return 0;
  auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  lab.take_datagram(std::span<const std::uint8_t>(data + 2, size - 2), port);
  return 0;
}
