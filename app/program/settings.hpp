// The user's settings, kept in "settings.json" in the configuration folder.
//
// Reading is lenient about missing and unknown keys and strict about types: a missing key takes
// its default, an unknown one is skipped, a key given twice, a value of the wrong type, a
// negative or out-of-range number or one with a fraction or exponent make the file broken. A
// record may also be given as an array of its values in declaration order. A broken or
// unreadable file never stops the start, but it starts with incoming connections off.
//
// Writing is whole-file through the private writer (0600): pretty JSON, every key in
// declaration order, null for an absent value, no newline after the closing brace. The keys
// come from the field lists below: as declared in Settings, camel case in the viewer defaults
// and the team policy ("bitrateKbps", "requireTicket").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace app {

// The access policy of the team this machine is enrolled in.
struct OrgPolicy {
  std::uint64_t org = 0;
  bool require_ticket = false;
  bool operator==(const OrgPolicy&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrgPolicy, (), (org, require_ticket))

// How new viewer sessions start. The pages interpret most of these; the program keeps them.
struct ViewerDefaults {
  std::string quality = "source";
  std::optional<std::uint32_t> bitrate_kbps;
  bool show_cursor = false;
  bool host_audio = true;
  std::string analysis = "off";
  std::uint32_t analysis_min_minutes = 0;
  bool auto_fps = true;
  std::uint32_t fps = 30;
  bool auto_hide_bar = false;
  std::string toolbar = "right";
  bool show_stats = true;
  bool stats_graph = true;
  std::string backdrop = "blur";
  std::uint8_t backdrop_strength = 100;
  std::uint8_t backdrop_tone = 45;
  bool show_backdrop = true;
  std::string backdrop_color = "#1e293b";
  std::string blur_style = "deep";
  std::optional<bool> responsive;
  std::optional<bool> phone_scale;
  bool app_only = false;
  bool app_icon = true;
  bool operator==(const ViewerDefaults&) const = default;
};
BOOST_DESCRIBE_STRUCT(ViewerDefaults, (),
                      (quality, bitrate_kbps, show_cursor, host_audio, analysis, analysis_min_minutes, auto_fps, fps,
                       auto_hide_bar, toolbar, show_stats, stats_graph, backdrop, backdrop_strength, backdrop_tone,
                       show_backdrop, backdrop_color, blur_style, responsive, phone_scale, app_only, app_icon))

struct Settings {
  std::optional<std::string> unattended_password;
  std::optional<std::string> mic_device;
  std::optional<std::string> speaker_device;
  ViewerDefaults viewer;
  std::optional<std::uint64_t> share_history_since;
  std::optional<std::string> share_history_account;
  bool close_to_tray = true;
  bool accept_incoming = true;
  bool allow_capture = true;
  bool allow_privacy = false;
  bool session_glow = true;
  bool password_only = false;
  std::optional<std::uint64_t> last_id;
  std::optional<std::string> enrolled_key;
  std::optional<std::string> refused_enroll_key;
  std::optional<OrgPolicy> org_policy;
  bool ring_on_request = true;
  bool call_sounds = true;
  bool dial_tones = true;
  bool session_sounds = true;
  std::string incoming_tone = "chime";
  std::string outgoing_tone = "modem56k";
  std::uint8_t sound_volume = 80;
  bool send_diagnostics = true;
  bool operator==(const Settings&) const = default;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (unattended_password, mic_device, speaker_device, viewer, share_history_since,
                       share_history_account, close_to_tray, accept_incoming, allow_capture, allow_privacy,
                       session_glow, password_only, last_id, enrolled_key, refused_enroll_key, org_policy,
                       ring_on_request, call_sounds, dial_tones, session_sounds, incoming_tone, outgoing_tone,
                       sound_volume, send_diagnostics))

namespace settings {

// Reads the file. Never fails: a missing file gives the defaults; an unreadable one the
// defaults with incoming connections off; a broken one is copied aside (0600) as
// "<path>.bad-<unix seconds>" and gives the defaults with incoming connections off. Problems
// are logged as warnings that name the kind and place of the fault, never the file's text.
[[nodiscard]] Settings load(const std::filesystem::path& path, const base::Clock& clock = base::Clock::real());

// Writes the record whole; on failure the old file stays and the error carries the system's text.
[[nodiscard]] base::Status save(const std::filesystem::path& path, const Settings& settings);

// The file's text for `settings`, and the reading of such text. Errors name the kind of fault
// and where it is (a line and column, or the key), never text from the input.
[[nodiscard]] std::string to_file_text(const Settings& settings);
[[nodiscard]] base::Result<Settings> from_file_text(std::string_view text);

// The viewer defaults as the pages send them (same rules as in the file), and their compact form.
[[nodiscard]] base::Result<ViewerDefaults> read_viewer_defaults(const nlohmann::json& value);
[[nodiscard]] std::string to_compact_json(const ViewerDefaults& viewer);

}  // namespace settings

}  // namespace app
