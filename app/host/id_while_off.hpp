// The device ID while incoming connections are off: the host core does not run, so a short task
// registers the device key with the rendezvous server on a link of its own, learns the ID (or
// asks for a new one), closes the link and shows the ID in the "disabled" status.
#pragma once

#include <cstdint>

#include "base/asio.hpp"

namespace app::shell {
class Application;
}

namespace app {

inline constexpr const char* host_id_refused_event = "host-id-refused";

// Learns the current ID, remembers it and shows it while `generation` is still current.
base::Task<> show_id_while_off(shell::Application& app, std::uint64_t generation);
// Asks for a new ID: remembered and shown as above, or "host-id-refused" when the server
// refuses it for now.
base::Task<> new_id_while_off(shell::Application& app, std::uint64_t generation);

}  // namespace app
