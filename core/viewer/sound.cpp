#include "core/viewer/sound.hpp"

#include "core/session/datagram_reader.hpp"
#include "core/session/sound_sender.hpp"

namespace core::viewer {

base::Task<void> send_mic_sound(quic::Connection connection, proto::secure::DatagramSealer sealer,
                                base::Channel<SoundItem> items) {
  // No stamp flag: the viewer's sound datagrams carry no capture stamp.
  co_await road::send_sound(road::datagram_out(std::move(connection)), road::shared_sealer(std::move(sealer)),
                            std::move(items), nullptr, base::Clock::real());
}

base::Task<void> read_datagrams(quic::Connection connection, proto::secure::DatagramOpener opener,
                                std::shared_ptr<Cells> cells, VideoDatagrams video, SoundSlots slots,
                                asio::any_io_executor blocking) {
  return read_datagrams_from(road::datagrams_of(std::move(connection)), std::move(opener), std::move(cells),
                             std::move(video), std::move(slots), std::move(blocking));
}

base::Task<void> read_datagrams_from(DatagramSource next, proto::secure::DatagramOpener opener,
                                     std::shared_ptr<Cells> cells, VideoDatagrams video, SoundSlots slots,
                                     asio::any_io_executor blocking) {
  // However the reader ends (also cancelled), the video receiver must see the channel close.
  struct CloseVideo {
    VideoDatagrams video;
    ~CloseVideo() { video.close(); }
  } close_video{video};
  road::SoundIn in;
  in.next = std::move(next);
  in.blocking = std::move(blocking);
  road::SoundHooks hooks;
  hooks.volume = std::shared_ptr<std::atomic<float>>(cells, &cells->volume);
  hooks.video = std::move(video);
  hooks.sync = std::move(slots.avsync);
  hooks.wav = std::move(slots.tap);
  hooks.record = std::move(slots.record);
  co_await road::route_datagrams(std::move(in), std::move(opener), std::move(hooks));
}

void install_sound(Seams& seams) {
  if (!seams.send_sound) seams.send_sound = send_mic_sound;
  if (!seams.play_sound)
    seams.play_sound = [blocking = seams.executors.blocking](quic::Connection connection,
                                                             proto::secure::DatagramOpener opener,
                                                             std::shared_ptr<Cells> cells, VideoDatagrams video,
                                                             SoundSlots slots) {
      return read_datagrams(std::move(connection), std::move(opener), std::move(cells), std::move(video),
                            std::move(slots), blocking);
    };
  if (!seams.stream_player) seams.stream_player = [] { return audio::Player::start(); };
}

}  // namespace core::viewer
