// The events of one viewer session to the application, sent on one unbounded channel per
// session. Closed is always the last event of a session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "core/services/files/file_transfer.hpp"
#include "proto/codec.hpp"
#include "proto/session.hpp"

namespace core::viewer {

// The result of one clipboard or file batch: files that reached the other side, and for an
// offer the local paths of the downloads (also when it failed part-way).
struct ClipFilesResult {
  bool to_host = false;
  bool ok = false;
  std::optional<std::string> reason;  // absent exactly when ok
  std::uint32_t count = 0;
  std::vector<std::filesystem::path> paths;
  bool operator==(const ClipFilesResult&) const = default;
};

namespace event {
struct AwaitingApproval {};
struct Permissions {
  proto::Permissions perms;
};
struct Manageable {
  std::vector<std::string> names;
};
struct ManageDone {
  std::uint32_t id = 0;
  bool ok = false;
  std::optional<std::string> reason;
};
struct ReconnectGrant {
  std::string secret;
  std::uint32_t valid_secs = 0;
};
struct ManageList {
  std::uint32_t id = 0;
  std::vector<proto::ManageRow> rows;
};
struct Hello {
  std::string host_name;
  std::string os;
  std::string fingerprint;
};
struct HostVersion {
  std::string version;
};
struct Chat {
  std::string text;
};
struct WakeAddresses {
  std::vector<proto::MacAddress> macs;
};
struct PrivacyOff {};
struct PrivacyLost {};
struct PrintAsk {
  std::string name;
};
struct Printing {
  std::string name;
};
struct Printed {
  std::string name;
  std::optional<std::string> error;
};
struct Capture {
  bool allowed = false;
};
struct TextFocus {
  proto::TextField field = proto::TextField::None;
};
struct DeviceScreen {
  bool on = false;
};
struct DeviceScreenRefused {
  std::string reason;
};
struct Windows {
  std::vector<proto::HostWindow> windows;
};
struct WindowPreview {
  std::uint32_t id = 0;
  proto::codec::Bytes image;
};
struct Apps {
  std::vector<proto::HostApp> apps;
};
struct ShownApp {
  std::string app;
  std::string title;
  proto::codec::Bytes icon;
};
struct Popups {
  std::uint32_t main_width = 0;
  std::uint32_t main_height = 0;
  std::vector<proto::HostPopup> list;
};
struct PopupImage {
  std::uint64_t id = 0;
  proto::codec::Bytes png;
};
struct ShownClosed {};
struct ShownSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct MicFailed {};
struct Stats {
  std::uint32_t bitrate_kbps = 0;  // video received by this viewer
  std::uint32_t rtt_ms = 0;        // as the host reports it
};
struct Throughput {
  std::uint32_t received_kbps = 0;
  std::uint32_t sent_kbps = 0;
};
struct VideoConfig {
  std::string codec;
  proto::codec::Bytes description;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct VideoFrame {
  proto::codec::Bytes data;
  std::uint32_t stamp = 0;
  bool key = false;
};
struct Cursor {
  float x = 0;
  float y = 0;
  bool visible = false;
};
struct CursorShape {
  proto::CursorShape shape;
};
struct Displays {
  std::vector<proto::DisplayEntry> list;
};
struct HostAudioUnavailable {};
struct ScreenUnavailable {};
struct DirListing {
  proto::DirListing listing;
};
struct Transfer {
  files::TransferUpdate update;  // carries the transfer id
  bool upload = false;
};
struct ClipboardOffer {
  proto::ClipFilesOffer offer;
  bool promised = false;  // always false on this platform
};
// The outcome of one clipboard or file batch.
struct ClipboardFilesResult {
  ClipFilesResult result;
};
struct Closed {
  std::string reason;
};
}  // namespace event

// In declaration order; 42 kinds.
using ViewerEvent =
    std::variant<event::AwaitingApproval, event::Permissions, event::Manageable, event::ManageDone,
                 event::ReconnectGrant, event::ManageList, event::Hello, event::HostVersion, event::Chat,
                 event::WakeAddresses, event::PrivacyOff, event::PrivacyLost, event::PrintAsk, event::Printing,
                 event::Printed, event::Capture, event::TextFocus, event::DeviceScreen, event::DeviceScreenRefused,
                 event::Windows, event::WindowPreview, event::Apps, event::ShownApp, event::Popups,
                 event::PopupImage, event::ShownClosed, event::ShownSize, event::MicFailed, event::Stats,
                 event::Throughput, event::VideoConfig, event::VideoFrame, event::Cursor, event::CursorShape,
                 event::Displays, event::HostAudioUnavailable, event::ScreenUnavailable, event::DirListing,
                 event::Transfer, event::ClipboardOffer, event::ClipboardFilesResult, event::Closed>;
static_assert(std::variant_size_v<ViewerEvent> == 42);

// The sending end of a session's event channel (unbounded). A send never waits; when the
// application has gone the event is dropped.
using EventSender = base::Channel<ViewerEvent>;

inline void emit(EventSender& events, ViewerEvent e) { (void)events.try_send(std::move(e)); }

}  // namespace core::viewer
