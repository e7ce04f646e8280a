// The session's sound on the viewer side, on the host's sound road: the sound sender that
// seals the microphone's packets into datagrams (without capture stamps), and the datagram
// reader that plays the host's sound and passes the video datagrams on. Sound that the host
// sends on the stream is played by the session loop (loop.cpp).
#pragma once

#include <functional>
#include <vector>

#include "core/viewer/session.hpp"

namespace core::viewer {

// Seals and sends the microphone packets until their channel is closed and drained.
base::Task<void> send_mic_sound(quic::Connection connection, proto::secure::DatagramSealer sealer,
                                base::Channel<SoundItem> items);

// Reads the session's datagrams until the connection ends (or the video channel is closed),
// at the handle's volume, starting the players on `blocking`; closes the video channel when it
// ends, so that the video receiver ends with it.
base::Task<void> read_datagrams(quic::Connection connection, proto::secure::DatagramOpener opener,
                                std::shared_ptr<Cells> cells, VideoDatagrams video, SoundSlots slots,
                                asio::any_io_executor blocking);

// The same over any source of datagrams (a test's or a tool's, which may drop some).
using DatagramSource = std::function<base::Task<base::Result<std::vector<std::uint8_t>>>()>;
base::Task<void> read_datagrams_from(DatagramSource next, proto::secure::DatagramOpener opener,
                                     std::shared_ptr<Cells> cells, VideoDatagrams video, SoundSlots slots,
                                     asio::any_io_executor blocking);

// Fills the sound sender, the datagram reader (on the seams' blocking executor) and the stream
// player of the seams where they are empty.
void install_sound(Seams& seams);

}  // namespace core::viewer
