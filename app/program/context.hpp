// What every link of the program to the rendezvous server is made with: the server's address
// and the punch timings, whose TLS configuration over the built-in anchors is made once at set-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/route/punch.hpp"

namespace app {

// The program's rendezvous server; no setting changes it.
inline constexpr std::string_view builtin_rendezvous = "rendezvous.tessaline.net:21116";

struct ServerContext {
  std::string rendezvous{builtin_rendezvous};
  // `tls` none: only a plain (loopback) server can be reached.
  core::route::punch::Timings timings;
};

// The server's address: `test_server` when it is a loopback "host:port" ("localhost",
// 127.0.0.0/8 or "[::1]", port 1 to 65535); the built-in one otherwise, with a warning when one
// was given.
[[nodiscard]] std::string rendezvous_address(std::optional<std::string_view> test_server);

// The test builds' override of the server address: TESSALINE_TEST_SERVER from the environment.
// Always none in builds without tests.
[[nodiscard]] std::optional<std::string> test_server_override();

// The context of the program: the address for `test_server`, and the TLS configuration made
// now; when that cannot be made it is logged and only loopback servers can be reached.
[[nodiscard]] ServerContext make_server_context(std::optional<std::string_view> test_server);

}  // namespace app
