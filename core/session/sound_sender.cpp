#include "core/session/sound_sender.hpp"

#include "base/log.hpp"
#include "proto/session.hpp"

namespace core::road {

DatagramOut datagram_out(quic::Connection connection) {
  auto c = std::make_shared<quic::Connection>(std::move(connection));
  return DatagramOut{
      .max_size = [c] { return c->max_datagram_size(); },
      .send = [c](std::vector<std::uint8_t> data) -> base::Task<void> {
        return [](std::shared_ptr<quic::Connection> conn, std::vector<std::uint8_t> d) -> base::Task<void> {
          (void)co_await conn->send_datagram(std::move(d));
        }(c, std::move(data));
      }};
}

base::Result<std::vector<std::uint8_t>> sound_plaintext(SoundStream stream, const proto::AudioPacket& packet,
                                                        std::optional<std::uint32_t> stamp) {
  return proto::session::encode_sound(packet, stamp, stream == SoundStream::Voice);
}

base::Task<void> send_sound(DatagramOut out, SoundSealer sealer, base::Channel<SoundItem> items, StampFlag stamps,
                            const base::Clock& clock) {
  for (;;) {
    auto item = co_await items.recv();
    if (!item) co_return;
    std::optional<std::uint32_t> stamp;
    if (stamps && stamps->load(std::memory_order_relaxed)) stamp = proto::session::sound_stamp(clock);
    auto plain = sound_plaintext(item->first, item->second, stamp);
    if (!plain) continue;
    auto sealed = [&] {
      auto s = sealer->lock();
      return s->seal(*plain);
    }();
    if (!sealed) continue;
    const auto limit = out.max_size();
    if (!limit || *limit < sealed->size()) {
      base::log::debug("[sound] datagram of {} bytes does not fit", sealed->size());
      continue;
    }
    co_await out.send(std::move(*sealed));
  }
}

SharedSealer shared_sealer(proto::secure::DatagramSealer sealer) {
  return std::make_shared<base::Guarded<proto::secure::DatagramSealer>>("sealer", std::move(sealer));
}

base::Task<void> send_sound(quic::Connection connection, SoundSealer sealer, base::Channel<SoundItem> items,
                            StampFlag stamps) {
  co_await send_sound(datagram_out(std::move(connection)), std::move(sealer), std::move(items), std::move(stamps),
                      base::Clock::real());
}

}  // namespace core::road
