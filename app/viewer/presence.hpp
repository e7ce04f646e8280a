// The device lists' questions about other devices:
//   `presence` {ids} (asynchronous): which of the IDs are online at the rendezvous server now,
//     one flag per ID in order; asked in runs of up to 256 IDs, each on a short link of its own;
//   `recent_wake` {id} (asynchronous): Wake-on-LAN magic packets to the addresses a recent
//     device reported; null, or "no_address" / "failed".
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/program/dispatch.hpp"
#include "base/error.hpp"
#include "core/route/punch.hpp"

namespace app {

inline constexpr std::size_t presence_run = 256;
inline constexpr std::chrono::seconds presence_limit{10};

// The ID an element of the page's list names: its ASCII digits as a decimal number; 0 without
// digits or when they exceed 64 bits.
[[nodiscard]] std::uint64_t presence_id(std::string_view text);

// Asks `server` which of `ids` are online: one flag per ID, in order. Fails as a whole with
// "server timeout", "unexpected presence answer …", the server's refusal, or the failure to
// look the server up or reach it.
base::Task<base::Result<std::vector<bool>>> ask_presence(std::string server, std::vector<std::uint64_t> ids,
                                                         core::route::punch::Timings timings);

// The rows of the presence and wake commands.
[[nodiscard]] std::span<const dispatch::Command> presence_commands();

}  // namespace app
