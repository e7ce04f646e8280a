// rendezvous-lab's handling of a client link: the input is what one client sends on a fresh TCP
// link (frames of PeerToServer messages, or anything) before it ends its sending side. The lab
// must answer and end the link, whatever arrives; the lab runs for the whole fuzzing run.
#include <cstddef>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "base/asio.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

tools::LabConfig config() {
  tools::LabConfig cfg;
  cfg.wait_limit = std::chrono::seconds(2);
  return cfg;
}

// Made after spdlog's registry (set_level makes it), so it is destroyed before it: the lab's
// thread logs how each link ended, and at exit it is stopped and joined while the logger is
// still there.
tools::Lab& lab() {
  static tools::Lab l([] {
    spdlog::set_level(spdlog::level::off);
    return config();
  }());
  static const bool started = [] {
    if (!l.start()) __builtin_trap();
    return true;
  }();
  (void)started;
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& l = lab();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), l.port()}, ec);
  if (ec) __builtin_trap();
  asio::write(s, asio::buffer(data, size), ec);  // the lab may end the link before all is sent
  s.shutdown(asio::socket_base::shutdown_send, ec);
  std::uint8_t buf[4096];
  while (!ec) s.read_some(asio::buffer(buf), ec);
  s.set_option(asio::socket_base::linger(true, 0), ec);  // no TIME_WAIT left behind
  s.close(ec);
  return 0;
}
