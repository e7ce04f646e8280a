#include "core/sound/capture.hpp"
#include "core/viewer/session.hpp"

namespace core::viewer {

namespace {

class SoundCapture final : public MicCapture {
public:
  explicit SoundCapture(audio::Capture c) : c_(std::move(c)) {}

private:
  audio::Capture c_;  // its release stops the capture thread
};

}  // namespace

MicStart default_mic_start() {
  return [](std::optional<std::string> device,
            std::function<void(proto::AudioPacket)> sink) -> base::Result<std::unique_ptr<MicCapture>> {
    auto c = audio::Capture::start(audio::Source::microphone(std::move(device)),
                                   [sink = std::move(sink)](audio::Packet p) { sink(std::move(p)); });
    if (!c) return base::fail(std::move(c).error());
    return std::unique_ptr<MicCapture>(std::make_unique<SoundCapture>(std::move(*c)));
  };
}

}  // namespace core::viewer
