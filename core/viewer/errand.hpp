// The viewer's side of an errand: the handshake with the errand flag on the stream the host
// opens, the wait for admission, the asks one after another with a reply wait each, and at most
// one file transfer (an installer or a file sent to the host, or a file fetched from it).
// Everything talks to the host directly through the stream's sealed sender and receiver.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/net/quic.hpp"
#include "core/trust/pins.hpp"
#include "core/viewer/session.hpp"
#include "proto/keys.hpp"
#include "proto/secure.hpp"
#include "proto/session.hpp"

namespace core::viewer {

inline constexpr std::chrono::seconds errand_setup_wait{75};
inline constexpr std::chrono::seconds errand_first_answer{45};
inline constexpr std::chrono::seconds errand_install_wait{1200};
inline constexpr std::chrono::seconds errand_piece_wait{60};
inline constexpr std::size_t errand_chunk = 1'048'576;

namespace errand_transfer {
struct Install {
  std::filesystem::path file;
};
struct Put {
  std::filesystem::path file;
  std::string dir;
};
struct Fetch {
  std::string path;
  std::filesystem::path to;
};
}  // namespace errand_transfer
using ErrandTransfer = std::variant<errand_transfer::Install, errand_transfer::Put, errand_transfer::Fetch>;

// The error "the host does not know this errand" (debug text "ErrandUnsupported").
[[nodiscard]] const std::error_category& errand_category();
[[nodiscard]] base::Error ErrandUnsupported();
// Whether a failure means that the host does not support errands.
[[nodiscard]] bool errand_unsupported(const base::Error& e);

// How long the viewer waits for the reply to an ask.
[[nodiscard]] std::chrono::seconds reply_wait(const proto::ErrandAsk& ask);

struct ErrandParams {
  const proto::SigningKey* key = nullptr;
  std::array<std::uint8_t, 32> host_key{};
  std::string name;
  std::optional<std::string> password;
  std::uint64_t host_id = 0;
  std::optional<TicketProvider> tickets;
  pins::Pins* pins = nullptr;
  std::vector<proto::ErrandAsk> asks;
  std::optional<ErrandTransfer> transfer;
  base::Clock* clock = nullptr;  // none: the real clock
  // Where the file work of the transfer runs; empty: the shared runtime's blocking pool.
  asio::any_io_executor blocking;
};

// One reply per ask, in order, then the transfer's; or the first error.
base::Task<base::Result<std::vector<proto::ErrandReply>>> errand(quic::Connection& connection, ErrandParams params);

// The stream's two directions as the errand steps use them.
struct ErrandLink {
  proto::secure::SecureSender& sender;
  proto::secure::SecureReceiver& receiver;
  std::shared_ptr<quic::Stream> stream;
  StreamReader& reader;
  base::Clock& clock;
  asio::any_io_executor blocking;  // the file work's
};

// The next errand reply within `limit` (started anew after each other message); "unsupported"
// from the host becomes ErrandUnsupported.
base::Task<base::Result<proto::ErrandReply>> errand_answer(ErrandLink& link, base::Clock::Duration limit);
// Sends a local file as an installer (no folder) or into a host folder; the host's final answer,
// or its refusal.
base::Task<base::Result<proto::ErrandReply>> send_errand_file(ErrandLink& link, std::filesystem::path file,
                                                              std::optional<std::string> folder);
// Fetches a host file into `to`, which must not exist yet; Done {true, path} or
// {false, "not_complete"}, or the host's refusal.
base::Task<base::Result<proto::ErrandReply>> fetch_errand_file(ErrandLink& link, std::string path,
                                                               std::filesystem::path to);

}  // namespace core::viewer
