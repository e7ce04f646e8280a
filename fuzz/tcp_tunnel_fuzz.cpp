// The TCP relay tunnel's record reader from untrusted bytes: a stream of records, each a 2-byte
// big-endian length and that many bytes, arriving in reads of the size byte 0 sets. Every
// whole record must come out as one datagram, in order, and nothing else; records written back
// with append_record must give the bytes they came from.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/net/tcp_relay.hpp"
#include "fuzz/byte_feed.hpp"

namespace tr = core::tcp_relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  spdlog::set_level(spdlog::level::off);  // the reader logs how each stream ended
  std::size_t chunk = 1 + data[0] * 32u;
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  // What the reader must deliver: the whole records at the front of the stream.
  std::vector<tr::Datagram> want;
  std::size_t whole = 0;
  for (auto rest = stream; rest.size() >= 2;) {
    std::size_t n = std::size_t(rest[0]) << 8 | rest[1];
    if (rest.size() - 2 < n) break;
    want.emplace_back(rest.begin() + 2, rest.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(2 + n);
    whole += 2 + n;
  }

  asio::io_context io;
  auto feed = std::make_shared<fuzz::ByteFeed>(io.get_executor(), stream, chunk);
  auto shared = std::make_shared<tr::detail::Shared>(io.get_executor());
  std::vector<tr::Datagram> got;
  asio::co_spawn(io, tr::detail::reader(feed, shared), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        while (got.size() < want.size()) {
          auto [ec, d] = co_await shared->inbox.async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          got.push_back(std::move(d));
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  if (got != want) __builtin_trap();
  if (shared->inbox.ready()) __builtin_trap();  // a datagram the records do not hold

  std::vector<std::uint8_t> again;
  for (const auto& d : got)
    if (!tr::append_record(again, d)) __builtin_trap();
  if (!std::equal(again.begin(), again.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(whole)) ||
      again.size() != whole)
    __builtin_trap();
  return 0;
}
