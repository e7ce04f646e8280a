// The phone-screen registry: where a phone-host extension could hand a session over to a
// phone-screen broadcast and receive gestures. Nothing fills it on this platform, so the
// getters answer none, none and false.
#pragma once

#include <cstdint>
#include <memory>

namespace core::phone_screen {

// Receives the gestures of a phone viewer.
class GestureSink {
public:
  virtual ~GestureSink() = default;
  // Whether the viewer's gestures can be carried out now.
  [[nodiscard]] virtual bool can_control() const = 0;
};

// Takes over an admitted session for a phone-screen broadcast.
class Handoff {
public:
  virtual ~Handoff() = default;
};

// The registered handoff; admission asks for it.
std::shared_ptr<Handoff> handoff();
// The registered gesture sink.
std::shared_ptr<GestureSink> gestures();
// True when a handoff is registered or something is being shared.
bool can_share();

}  // namespace core::phone_screen
