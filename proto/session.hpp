// Session messages between host and viewer after the handshake: HostMsg (host to viewer) and
// ViewerMsg (viewer to host), with the rules of which message belongs to which phase, the
// cleaning of chat lines, the host's clamps of stream settings and answers to file pastes,
// and the sound datagram that carries one AudioPacket.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "proto/access.hpp"
#include "proto/codec.hpp"
#include "proto/session_records.hpp"

namespace proto {

// Sealed session frames hold at most 16 MiB; a message decodes under 16 MiB + 64 KiB.
inline constexpr std::size_t session_frame_limit = 16 * 1024 * 1024;
inline constexpr std::size_t session_budget = session_frame_limit + 64 * 1024;

using MacAddress = codec::Array<6>;

namespace host_msg {
struct Hello {
  std::string host_name;
  std::string os;
  TL_FIELDS(Hello, host_name, os)
};
struct Video {
  bool keyframe = false;
  std::uint32_t timestamp_ms = 0;
  codec::Bytes annexb;
  TL_FIELDS(Video, keyframe, timestamp_ms, annexb)
};
struct Clipboard {
  std::string text;
  TL_TUPLE(Clipboard, text)
};
struct Bye {
  TL_FIELDS(Bye)
};
struct Accepted {
  TL_FIELDS(Accepted)
};
struct Rejected {
  RejectReason reason = RejectReason::Rejected;
  TL_TUPLE(Rejected, reason)
};
struct Audio {
  AudioPacket packet;
  TL_TUPLE(Audio, packet)
};
struct AudioUnavailable {
  TL_FIELDS(AudioUnavailable)
};
struct DirListing {
  proto::DirListing listing;
  TL_TUPLE(DirListing, listing)
};
struct File {
  FileMsg msg;
  TL_TUPLE(File, msg)
};
struct ScreenUnavailable {
  TL_FIELDS(ScreenUnavailable)
};
struct Stats {
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t rtt_ms = 0;
  TL_FIELDS(Stats, bitrate_kbps, rtt_ms)
};
struct Permissions {
  proto::Permissions perms;
  TL_TUPLE(Permissions, perms)
};
// Tags 13 and 24 carry no message of this system; a receiver ignores them.
struct Reserved13 {
  TL_FIELDS(Reserved13)
};
struct RichClipboard {
  ClipItem item;
  TL_TUPLE(RichClipboard, item)
};
struct ClipboardFiles {
  ClipFilesOffer offer;
  TL_TUPLE(ClipboardFiles, offer)
};
struct PasteFilesDone {
  bool ok = false;
  std::optional<std::string> reason;
  TL_FIELDS(PasteFilesDone, ok, reason)
};
struct HostVersion {
  std::string version;
  TL_TUPLE(HostVersion, version)
};
struct Cursor {
  float x = 0;
  float y = 0;
  bool visible = false;
  TL_FIELDS(Cursor, x, y, visible)
};
struct CursorShape {
  proto::CursorShape shape;
  TL_TUPLE(CursorShape, shape)
};
struct Displays {
  std::vector<DisplayEntry> displays;
  TL_TUPLE(Displays, displays)
};
struct VideoCodec {
  proto::VideoCodec codec = proto::VideoCodec::H264;
  TL_TUPLE(VideoCodec, codec)
};
struct Scratch {
  std::string text;
  TL_TUPLE(Scratch, text)
};
struct Capture {
  bool allowed = false;
  TL_TUPLE(Capture, allowed)
};
struct Reserved24 {
  TL_FIELDS(Reserved24)
};
struct Manageable {
  std::vector<std::string> names;
  TL_TUPLE(Manageable, names)
};
struct ManageDone {
  std::uint32_t id = 0;
  bool ok = false;
  std::optional<std::string> reason;
  TL_FIELDS(ManageDone, id, ok, reason)
};
struct ReconnectGrant {
  std::string secret;
  std::uint32_t valid_secs = 0;
  TL_FIELDS(ReconnectGrant, secret, valid_secs)
};
struct ManageList {
  std::uint32_t id = 0;
  std::vector<ManageRow> rows;
  TL_FIELDS(ManageList, id, rows)
};
struct TextFocus {
  TextField field = TextField::None;
  TL_TUPLE(TextFocus, field)
};
struct AccessRequired {
  std::uint64_t org = 0;
  TL_FIELDS(AccessRequired, org)
};
struct Chat {
  std::string text;
  TL_TUPLE(Chat, text)
};
struct WakeAddresses {
  std::vector<MacAddress> macs;
  TL_TUPLE(WakeAddresses, macs)
};
struct PrintJob {
  proto::PrintJob job;
  TL_TUPLE(PrintJob, job)
};
struct PrivacyOff {
  TL_FIELDS(PrivacyOff)
};
struct PrivacyLost {
  TL_FIELDS(PrivacyLost)
};
struct DeviceScreen {
  bool on = false;
  TL_TUPLE(DeviceScreen, on)
};
struct Windows {
  std::vector<HostWindow> windows;
  TL_TUPLE(Windows, windows)
};
struct WindowPreview {
  std::uint32_t id = 0;
  codec::Bytes image;
  TL_FIELDS(WindowPreview, id, image)
};
struct Apps {
  std::vector<HostApp> apps;
  TL_TUPLE(Apps, apps)
};
struct ShownApp {
  std::string app;
  std::string title;
  codec::Bytes icon;
  TL_FIELDS(ShownApp, app, title, icon)
};
struct Popups {
  std::uint32_t main_width = 0;
  std::uint32_t main_height = 0;
  std::vector<HostPopup> list;
  TL_FIELDS(Popups, main_width, main_height, list)
};
struct PopupImage {
  std::uint64_t id = 0;
  codec::Bytes png;
  TL_FIELDS(PopupImage, id, png)
};
struct ShownClosed {
  TL_FIELDS(ShownClosed)
};
struct ShownSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TL_FIELDS(ShownSize, width, height)
};
struct Errand {
  ErrandReply reply;
  TL_TUPLE(Errand, reply)
};
struct DeviceScreenRefused {
  std::string reason;
  TL_TUPLE(DeviceScreenRefused, reason)
};
struct StillDeciding {
  std::uint32_t secs = 0;
  TL_FIELDS(StillDeciding, secs)
};
}  // namespace host_msg

struct HostMsg
    : codec::Enum<host_msg::Hello, host_msg::Video, host_msg::Clipboard, host_msg::Bye, host_msg::Accepted,
                  host_msg::Rejected, host_msg::Audio, host_msg::AudioUnavailable, host_msg::DirListing,
                  host_msg::File, host_msg::ScreenUnavailable, host_msg::Stats, host_msg::Permissions,
                  host_msg::Reserved13, host_msg::RichClipboard, host_msg::ClipboardFiles, host_msg::PasteFilesDone,
                  host_msg::HostVersion, host_msg::Cursor, host_msg::CursorShape, host_msg::Displays,
                  host_msg::VideoCodec, host_msg::Scratch, host_msg::Capture, host_msg::Reserved24,
                  host_msg::Manageable, host_msg::ManageDone, host_msg::ReconnectGrant, host_msg::ManageList,
                  host_msg::TextFocus, host_msg::AccessRequired, host_msg::Chat, host_msg::WakeAddresses,
                  host_msg::PrintJob, host_msg::PrivacyOff, host_msg::PrivacyLost, host_msg::DeviceScreen,
                  host_msg::Windows, host_msg::WindowPreview, host_msg::Apps, host_msg::ShownApp, host_msg::Popups,
                  host_msg::PopupImage, host_msg::ShownClosed, host_msg::ShownSize, host_msg::Errand,
                  host_msg::DeviceScreenRefused, host_msg::StillDeciding> {
  static constexpr std::string_view type_name = "HostMsg";
  using Enum::Enum;
  using Hello = host_msg::Hello;
  using Video = host_msg::Video;
  using Clipboard = host_msg::Clipboard;
  using Bye = host_msg::Bye;
  using Accepted = host_msg::Accepted;
  using Rejected = host_msg::Rejected;
  using Audio = host_msg::Audio;
  using AudioUnavailable = host_msg::AudioUnavailable;
  using DirListing = host_msg::DirListing;
  using File = host_msg::File;
  using ScreenUnavailable = host_msg::ScreenUnavailable;
  using Stats = host_msg::Stats;
  using Permissions = host_msg::Permissions;
  using Reserved13 = host_msg::Reserved13;
  using RichClipboard = host_msg::RichClipboard;
  using ClipboardFiles = host_msg::ClipboardFiles;
  using PasteFilesDone = host_msg::PasteFilesDone;
  using HostVersion = host_msg::HostVersion;
  using Cursor = host_msg::Cursor;
  using CursorShape = host_msg::CursorShape;
  using Displays = host_msg::Displays;
  using VideoCodec = host_msg::VideoCodec;
  using Scratch = host_msg::Scratch;
  using Capture = host_msg::Capture;
  using Reserved24 = host_msg::Reserved24;
  using Manageable = host_msg::Manageable;
  using ManageDone = host_msg::ManageDone;
  using ReconnectGrant = host_msg::ReconnectGrant;
  using ManageList = host_msg::ManageList;
  using TextFocus = host_msg::TextFocus;
  using AccessRequired = host_msg::AccessRequired;
  using Chat = host_msg::Chat;
  using WakeAddresses = host_msg::WakeAddresses;
  using PrintJob = host_msg::PrintJob;
  using PrivacyOff = host_msg::PrivacyOff;
  using PrivacyLost = host_msg::PrivacyLost;
  using DeviceScreen = host_msg::DeviceScreen;
  using Windows = host_msg::Windows;
  using WindowPreview = host_msg::WindowPreview;
  using Apps = host_msg::Apps;
  using ShownApp = host_msg::ShownApp;
  using Popups = host_msg::Popups;
  using PopupImage = host_msg::PopupImage;
  using ShownClosed = host_msg::ShownClosed;
  using ShownSize = host_msg::ShownSize;
  using Errand = host_msg::Errand;
  using DeviceScreenRefused = host_msg::DeviceScreenRefused;
  using StillDeciding = host_msg::StillDeciding;

  static base::Result<HostMsg> decode(std::span<const std::uint8_t> in, std::size_t budget = session_budget);

  // Wrappers that the clipboard synchroniser and the file sender take as parameters, so that
  // one implementation sends through either message type.
  static HostMsg clipboard(std::string text) { return Clipboard{std::move(text)}; }
  static HostMsg rich_clipboard(ClipItem item) { return RichClipboard{std::move(item)}; }
  static HostMsg file(FileMsg msg) { return File{std::move(msg)}; }
};

TL_CODEC_EXTERN(HostMsg)

namespace viewer_msg {
struct Input {
  InputEvent event;
  TL_TUPLE(Input, event)
};
struct RequestKeyframe {
  TL_FIELDS(RequestKeyframe)
};
struct Stream {
  StreamSettings settings;
  TL_TUPLE(Stream, settings)
};
struct Clipboard {
  std::string text;
  TL_TUPLE(Clipboard, text)
};
struct Bye {
  TL_FIELDS(Bye)
};
struct HostAudio {
  bool on = false;
  TL_TUPLE(HostAudio, on)
};
struct Audio {
  AudioPacket packet;
  TL_TUPLE(Audio, packet)
};
struct ListDir {
  std::string path;
  TL_FIELDS(ListDir, path)
};
struct Download {
  std::uint32_t id = 0;
  std::string path;
  TL_FIELDS(Download, id, path)
};
struct File {
  FileMsg msg;
  TL_TUPLE(File, msg)
};
struct ShowCursor {
  bool on = false;
  TL_TUPLE(ShowCursor, on)
};
struct RichClipboard {
  ClipItem item;
  TL_TUPLE(RichClipboard, item)
};
struct PasteFiles {
  std::vector<std::uint32_t> ids;
  TL_FIELDS(PasteFiles, ids)
};
struct VideoAck {
  std::uint32_t timestamp_ms = 0;
  TL_FIELDS(VideoAck, timestamp_ms)
};
struct LocalCursor {
  TL_FIELDS(LocalCursor)
};
struct DecodeStats {
  std::uint16_t queue = 0;
  std::uint16_t fps = 0;
  std::uint16_t decode_ms = 0;
  TL_FIELDS(DecodeStats, queue, fps, decode_ms)
};
struct AutoFps {
  bool on = false;
  TL_TUPLE(AutoFps, on)
};
struct SelectDisplay {
  std::int32_t x = 0;
  std::int32_t y = 0;
  TL_FIELDS(SelectDisplay, x, y)
};
struct VideoCodecs {
  bool hevc = false;
  TL_FIELDS(VideoCodecs, hevc)
};
struct CtrlAltDel {
  TL_FIELDS(CtrlAltDel)
};
// Not sent by this system; a host ignores it.
struct Reserved20 {
  std::string text;
  TL_TUPLE(Reserved20, text)
};
struct Recording {
  bool on = false;
  TL_TUPLE(Recording, on)
};
struct DatagramVideo {
  TL_FIELDS(DatagramVideo)
};
struct VideoLoss {
  std::uint16_t lost_permille = 0;
  std::uint16_t lost_frames = 0;
  TL_FIELDS(VideoLoss, lost_permille, lost_frames)
};
struct SoundStamps {
  TL_FIELDS(SoundStamps)
};
struct Manage {
  std::uint32_t id = 0;
  ManageAction action;
  TL_FIELDS(Manage, id, action)
};
struct FitScreen {
  std::uint16_t height = 0;
  TL_FIELDS(FitScreen, height)
};
struct WatchTextFocus {
  TL_FIELDS(WatchTextFocus)
};
struct AccessTicket {
  proto::AccessTicket ticket;
  TL_TUPLE(AccessTicket, ticket)
};
struct AiAnalysis {
  bool on = false;
  TL_TUPLE(AiAnalysis, on)
};
struct Chat {
  std::string text;
  TL_TUPLE(Chat, text)
};
struct Printing {
  bool on = false;
  TL_TUPLE(Printing, on)
};
struct DeviceScreen {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  TL_FIELDS(DeviceScreen, width, height)
};
struct ListWindows {
  TL_FIELDS(ListWindows)
};
struct ShowWindow {
  std::uint32_t id = 0;
  TL_FIELDS(ShowWindow, id)
};
struct ListApps {
  TL_FIELDS(ListApps)
};
struct OpenApp {
  std::uint32_t id = 0;
  TL_FIELDS(OpenApp, id)
};
struct AppOnly {
  bool on = false;
  TL_TUPLE(AppOnly, on)
};
struct QuitShown {
  TL_FIELDS(QuitShown)
};
struct Errand {
  ErrandAsk ask;
  TL_TUPLE(Errand, ask)
};
struct AutoSize {
  bool on = false;
  TL_TUPLE(AutoSize, on)
};
struct PhoneScale {
  bool on = false;
  TL_TUPLE(PhoneScale, on)
};
struct PhoneTurn {
  bool portrait = false;
  TL_FIELDS(PhoneTurn, portrait)
};
struct Waiting {
  TL_FIELDS(Waiting)
};
}  // namespace viewer_msg

struct ViewerMsg
    : codec::Enum<viewer_msg::Input, viewer_msg::RequestKeyframe, viewer_msg::Stream, viewer_msg::Clipboard,
                  viewer_msg::Bye, viewer_msg::HostAudio, viewer_msg::Audio, viewer_msg::ListDir,
                  viewer_msg::Download, viewer_msg::File, viewer_msg::ShowCursor, viewer_msg::RichClipboard,
                  viewer_msg::PasteFiles, viewer_msg::VideoAck, viewer_msg::LocalCursor, viewer_msg::DecodeStats,
                  viewer_msg::AutoFps, viewer_msg::SelectDisplay, viewer_msg::VideoCodecs, viewer_msg::CtrlAltDel,
                  viewer_msg::Reserved20, viewer_msg::Recording, viewer_msg::DatagramVideo, viewer_msg::VideoLoss,
                  viewer_msg::SoundStamps, viewer_msg::Manage, viewer_msg::FitScreen, viewer_msg::WatchTextFocus,
                  viewer_msg::AccessTicket, viewer_msg::AiAnalysis, viewer_msg::Chat, viewer_msg::Printing,
                  viewer_msg::DeviceScreen, viewer_msg::ListWindows, viewer_msg::ShowWindow, viewer_msg::ListApps,
                  viewer_msg::OpenApp, viewer_msg::AppOnly, viewer_msg::QuitShown, viewer_msg::Errand,
                  viewer_msg::AutoSize, viewer_msg::PhoneScale, viewer_msg::PhoneTurn, viewer_msg::Waiting> {
  static constexpr std::string_view type_name = "ViewerMsg";
  using Enum::Enum;
  using Input = viewer_msg::Input;
  using RequestKeyframe = viewer_msg::RequestKeyframe;
  using Stream = viewer_msg::Stream;
  using Clipboard = viewer_msg::Clipboard;
  using Bye = viewer_msg::Bye;
  using HostAudio = viewer_msg::HostAudio;
  using Audio = viewer_msg::Audio;
  using ListDir = viewer_msg::ListDir;
  using Download = viewer_msg::Download;
  using File = viewer_msg::File;
  using ShowCursor = viewer_msg::ShowCursor;
  using RichClipboard = viewer_msg::RichClipboard;
  using PasteFiles = viewer_msg::PasteFiles;
  using VideoAck = viewer_msg::VideoAck;
  using LocalCursor = viewer_msg::LocalCursor;
  using DecodeStats = viewer_msg::DecodeStats;
  using AutoFps = viewer_msg::AutoFps;
  using SelectDisplay = viewer_msg::SelectDisplay;
  using VideoCodecs = viewer_msg::VideoCodecs;
  using CtrlAltDel = viewer_msg::CtrlAltDel;
  using Reserved20 = viewer_msg::Reserved20;
  using Recording = viewer_msg::Recording;
  using DatagramVideo = viewer_msg::DatagramVideo;
  using VideoLoss = viewer_msg::VideoLoss;
  using SoundStamps = viewer_msg::SoundStamps;
  using Manage = viewer_msg::Manage;
  using FitScreen = viewer_msg::FitScreen;
  using WatchTextFocus = viewer_msg::WatchTextFocus;
  using AccessTicket = viewer_msg::AccessTicket;
  using AiAnalysis = viewer_msg::AiAnalysis;
  using Chat = viewer_msg::Chat;
  using Printing = viewer_msg::Printing;
  using DeviceScreen = viewer_msg::DeviceScreen;
  using ListWindows = viewer_msg::ListWindows;
  using ShowWindow = viewer_msg::ShowWindow;
  using ListApps = viewer_msg::ListApps;
  using OpenApp = viewer_msg::OpenApp;
  using AppOnly = viewer_msg::AppOnly;
  using QuitShown = viewer_msg::QuitShown;
  using Errand = viewer_msg::Errand;
  using AutoSize = viewer_msg::AutoSize;
  using PhoneScale = viewer_msg::PhoneScale;
  using PhoneTurn = viewer_msg::PhoneTurn;
  using Waiting = viewer_msg::Waiting;

  static base::Result<ViewerMsg> decode(std::span<const std::uint8_t> in, std::size_t budget = session_budget);

  static ViewerMsg clipboard(std::string text) { return Clipboard{std::move(text)}; }
  static ViewerMsg rich_clipboard(ClipItem item) { return RichClipboard{std::move(item)}; }
  static ViewerMsg file(FileMsg msg) { return File{std::move(msg)}; }
  static ViewerMsg recording(bool on) { return Recording{on}; }
  static ViewerMsg ai_analysis(bool on) { return AiAnalysis{on}; }
};

TL_CODEC_EXTERN(ViewerMsg)

namespace session {

// Cleans a chat line: white space (Unicode White_Space) trimmed at both ends, then at most the
// first 2000 characters. An empty result means the line is dropped.
[[nodiscard]] std::string chat_text(std::string_view line);
inline constexpr std::size_t chat_max_chars = 2000;

// --- Phases -----------------------------------------------------------------------------------

// The final messages of each side: the writer stops after writing one.
[[nodiscard]] bool is_final(const HostMsg& m);
[[nodiscard]] bool is_final(const ViewerMsg& m);

// Before acceptance a viewer takes only AccessRequired, StillDeciding, Chat, Accepted and
// Rejected; anything else ends its attempt.
[[nodiscard]] bool viewer_takes_in_admission(const HostMsg& m);
// Messages the viewer's session loop passes over once the session runs.
[[nodiscard]] bool viewer_ignores_in_session(const HostMsg& m);
// During admission the host takes Chat, Waiting and AccessTicket and passes over the rest.
[[nodiscard]] bool host_takes_in_admission(const ViewerMsg& m);
// Messages the host's session loop passes over once the session runs.
[[nodiscard]] bool host_ignores_in_session(const ViewerMsg& m);
// Messages that travel only on errand connections.
[[nodiscard]] inline bool errand_only(const HostMsg& m) { return m.is<HostMsg::Errand>(); }
[[nodiscard]] inline bool errand_only(const ViewerMsg& m) { return m.is<ViewerMsg::Errand>(); }

// What a host sends, in this order, when it accepts a viewer into a session: Accepted,
// Permissions, Capture, Manageable, WakeAddresses (only when it shares any) and ReconnectGrant
// (only when it issues one). Hello and HostVersion follow from the session loop.
struct HostOpening {
  Permissions perms;
  bool capture = false;
  std::vector<std::string> manageable;
  std::vector<MacAddress> wake;  // empty when the host does not share its adapters' addresses
  std::optional<HostMsg::ReconnectGrant> grant;
};
[[nodiscard]] std::vector<HostMsg> host_opening(const HostOpening& o);

// What a viewer sends, in this order and without waiting, when the host has accepted it:
// Stream, HostAudio, LocalCursor, SoundStamps, DatagramVideo, ShowCursor, AutoFps, AutoSize.
struct ViewerOpening {
  StreamSettings stream;
  bool host_audio = false;
  bool show_cursor = false;
  bool auto_fps = false;
  bool auto_size = false;
};
[[nodiscard]] std::vector<ViewerMsg> viewer_opening(const ViewerOpening& o);

// Input that the viewer's spill sender keeps in order even when lane 0 is full: button and key
// presses and releases.
[[nodiscard]] bool keep_when_congested(const ViewerMsg& m);

// The host's message lines for messages that do not decode during a session.
inline constexpr std::string_view viewer_skipped_line = "[viewer] skipped an unknown message";
inline constexpr std::string_view host_skipped_line = "[host] skipped an unknown message";

// --- Stream settings --------------------------------------------------------------------------

inline constexpr std::uint32_t min_height = 360, max_height = 4320;
inline constexpr std::uint16_t min_fps = 5, max_fps = 60;
inline constexpr std::uint32_t min_bitrate_kbps = 300, max_bitrate_kbps = 320000;

// What the host applies of a viewer's requested picture.
[[nodiscard]] StreamSettings clamp_stream(const StreamSettings& asked);

// --- Pasting uploaded files -------------------------------------------------------------------

inline constexpr std::size_t paste_max_files = 100;
inline constexpr std::string_view paste_not_allowed = "notAllowed";
inline constexpr std::string_view paste_no_files = "noFiles";
inline constexpr std::string_view paste_too_many = "tooMany";
inline constexpr std::string_view paste_unknown_file = "unknownFile";
inline constexpr std::string_view paste_clipboard_failed = "clipboardFailed";

// The refusal of a PasteFiles request before the clipboard is tried, or nothing when the
// uploads may be pasted. `finished` tells whether an id is a finished upload of this session.
[[nodiscard]] std::optional<std::string_view> paste_files_refusal(const Permissions& perms,
                                                                  std::span<const std::uint32_t> ids,
                                                                  const std::function<bool(std::uint32_t)>& finished);
// The answer for a request that passed those rules, after trying the clipboard.
[[nodiscard]] HostMsg paste_files_done(std::optional<std::string_view> refusal);

// --- Sound datagrams --------------------------------------------------------------------------

inline constexpr std::uint8_t sound_stamp_mark = 0x02;
inline constexpr std::uint8_t sound_mic_mark = 0x01;
inline constexpr std::uint8_t video_datagram_mark = 0x56;  // 'V'
inline constexpr std::size_t sound_budget = 16384;

struct SoundDatagram {
  // Sender's wall-clock milliseconds since the epoch, truncated to 32 bits.
  std::optional<std::uint32_t> stamp;
  // The host's own microphone, as opposed to its system sound or the viewer's microphone.
  bool mic = false;
  AudioPacket packet;
  friend bool operator==(const SoundDatagram&, const SoundDatagram&) = default;
};

// The stamp of a sound datagram sent now: wall-clock milliseconds since the UNIX epoch,
// truncated to 32 bits (it wraps); 0 while the clock reads earlier than the epoch.
[[nodiscard]] std::uint32_t sound_stamp(const base::Clock& clock);

// The plaintext of one sound datagram: [0x02 stamp(4, LE)] [0x01] packet. Refuses a packet
// whose sample rate is 1, 2 or 86 Hz: its first byte would be read as a mark (no real rate is).
[[nodiscard]] base::Result<codec::Bytes> encode_sound(const AudioPacket& packet, std::optional<std::uint32_t> stamp,
                                                      bool mic);
// Reads a sound datagram's plaintext; nothing for a video datagram or a packet that does not
// decode under the sound budget.
[[nodiscard]] std::optional<SoundDatagram> read_sound(std::span<const std::uint8_t> plain);

}  // namespace session
}  // namespace proto
