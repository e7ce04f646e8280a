// The sentence the program's connect box shows for an error's short code, so that the probe's
// "error <code>" line reads as the user would read it.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace session_probe {

inline constexpr std::string_view kUnknownErrorText = "Something went wrong";

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kErrorTexts{{
    {"wrong_password", "Wrong password"},
    {"saved_password_wrong", "The saved password no longer works and was removed. Enter the new one."},
    {"busy", "The remote device is already in a session"},
    {"locked_out", "Too many wrong passwords. Try again in a minute."},
    {"host_offline", "The remote device is offline or the ID is wrong"},
    {"connection_lost", "Connection lost"},
    {"timeout", "The connection timed out"},
    {"version_mismatch", "The versions do not match. Update Tessaline."},
    {"host_disconnected", "The remote device ended the session"},
    {"viewer_left", "You left the session"},
    {"invalid_id", "An ID has 9 digits"},
    {"bad_proof", "The server rejected this device"},
    {"decoder_unsupported", "This system cannot decode the video stream"},
    {"unknown_token", "The connection request expired. Try again."},
    {"protocol", "The server did not understand this app. Update Tessaline and try again."},
    {"relay_denied", "The relay could not be used for this connection."},
    {"p2p_failed", "A direct connection could not be made. One of the networks blocks it."},
    {"server_unreachable", "Cannot reach the Tessaline server"},
    {"server_untrusted",
     "The Tessaline server's identity could not be verified. The network may be intercepting the connection."},
    {"rate_limited", "Too many attempts. Wait a moment and try again."},
}};

// The sentence for `code`; "Something went wrong" for a code without one.
constexpr std::string_view error_text(std::string_view code) {
  for (const auto& [c, text] : kErrorTexts)
    if (c == code) return text;
  return kUnknownErrorText;
}

}  // namespace session_probe
