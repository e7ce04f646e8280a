// The records a viewer page hears about its session, on the page channel it passed to
// `viewer_connect`: one compact JSON object per event, "kind" first, then the kind's fields in
// their declared order, every field written (null when absent). Video frames never travel here.
//
// Integers are written in their full width, f32 values in their shortest form that reads back
// to the same number, byte arrays as arrays of numbers, images as data URLs with padded
// standard Base64. Text that is not UTF-8 is written with U+FFFD in place of each bad sequence.
//
// app/viewer/page_events.json lists every kind with its fields and their types; the pages' event
// types are made from it, and this writer is tested against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "core/services/files/file_transfer.hpp"
#include "core/viewer/events.hpp"
#include "proto/session_records.hpp"

namespace app {

namespace ui {

namespace event = core::viewer::event;

// Rows of the host's lists as the page shows them; icons are PNG data URLs (null without bytes).
struct HostWindow {
  std::uint32_t id = 0;
  std::string app;
  std::string title;
  std::optional<std::string> icon;
  bool operator==(const HostWindow&) const = default;
};
struct HostApp {
  std::uint32_t id = 0;
  std::string name;
  std::optional<std::string> icon;
  bool operator==(const HostApp&) const = default;
};
struct ManageRow {
  std::string key;
  std::string name;
  std::string detail;
  bool operator==(const ManageRow&) const = default;
};

// The kinds whose fields differ from the session's event.
struct Hello {
  std::string host_name;
  std::string os;
  std::string fingerprint;
  std::uint64_t history_started = 0;  // Unix seconds when the greeting was handled
};
struct WakeAddresses {
  std::vector<std::string> macs;  // "0A:1B:2C:3D:4E:5F"
};
struct Windows {
  std::vector<HostWindow> windows;
};
struct WindowPreview {
  std::uint32_t id = 0;
  std::string url;
};
struct Apps {
  std::vector<HostApp> apps;
};
struct ShownApp {
  std::string app;
  std::string title;
  std::optional<std::string> icon;
};
struct PopupImage {
  std::uint64_t id = 0;
  std::string url;
};
struct ManageList {
  std::uint32_t id = 0;
  std::vector<ManageRow> rows;
};
// One step of a file transfer; which fields are set depends on `state`.
struct Transfer {
  bool upload = false;
  std::uint32_t id = 0;
  std::string state;  // "started", "progress", "finished" or "failed"
  std::optional<std::string> name;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> done;
  std::optional<std::string> path;
  std::optional<std::string> reason;
  bool operator==(const Transfer&) const = default;
};
// The outcome of a clipboard or file batch as the page sees it.
struct ClipFilesView {
  std::string direction;  // "toHost" or "fromHost"
  bool ok = false;
  std::optional<std::string> reason;
  std::uint32_t count = 0;
  std::vector<std::string> paths;
  bool operator==(const ClipFilesView&) const = default;
};
// Kind numbers kept free: never sent.
template <std::size_t N>
struct Reserved {};

}  // namespace ui

// A page event; the index of a kind is its place here, and "kind" names it. Each type has its
// kind and its fields in one form beside the writer; a type without one does not compile.
using UiViewerEvent =
    std::variant<ui::event::AwaitingApproval, ui::event::Permissions, ui::Hello, ui::event::HostVersion,
                 ui::event::Chat, ui::WakeAddresses, ui::event::PrivacyOff, ui::event::PrivacyLost,
                 ui::event::PrintAsk, ui::event::Printing, ui::event::Printed, ui::event::Capture,
                 ui::event::TextFocus, ui::event::DeviceScreen, ui::event::DeviceScreenRefused, ui::Windows,
                 ui::WindowPreview, ui::Apps, ui::ShownApp, ui::event::Popups, ui::PopupImage,
                 ui::event::ShownClosed, ui::event::ShownSize, ui::event::Manageable, ui::event::ManageDone,
                 ui::event::ReconnectGrant, ui::ManageList, ui::event::MicFailed, ui::event::Stats,
                 ui::event::Throughput, ui::event::VideoConfig, ui::event::Cursor, ui::event::CursorShape,
                 ui::event::Displays, ui::event::HostAudioUnavailable, ui::event::ScreenUnavailable,
                 ui::event::DirListing, ui::Transfer, ui::event::ClipboardOffer, ui::ClipFilesView,
                 ui::Reserved<40>, ui::Reserved<41>, ui::Reserved<42>, ui::Reserved<43>, ui::event::Closed>;
static_assert(std::variant_size_v<UiViewerEvent> == 45);

// The "kind" of the event with this index; empty for the reserved ones and past the end.
[[nodiscard]] std::string_view page_kind(std::size_t index);

// The event as the body of one channel message. Fails for a reserved kind and for an f32 that
// is not a finite number; the event is then not sent.
[[nodiscard]] base::Result<std::string> page_body(const UiViewerEvent& event);

// The "transfer" event of one update; "upload" true for a file sent to the host.
[[nodiscard]] ui::Transfer transfer_event(bool upload, const core::files::TransferUpdate& update);

// Row conversions, order kept.
[[nodiscard]] std::vector<ui::HostWindow> page_windows(std::vector<proto::HostWindow> rows);
[[nodiscard]] std::vector<ui::HostApp> page_apps(std::vector<proto::HostApp> rows);
[[nodiscard]] std::vector<ui::ManageRow> page_manage_rows(std::vector<proto::ManageRow> rows);
// A batch result as the page sees it; paths as text.
[[nodiscard]] ui::ClipFilesView clip_files_view(const core::viewer::ClipFilesResult& result);

// "data:<mime>;base64,<padded standard Base64>".
[[nodiscard]] std::string data_url(std::string_view mime, std::span<const std::uint8_t> bytes);
// An icon: null without bytes, else a PNG data URL whatever the bytes are.
[[nodiscard]] std::optional<std::string> icon_url(std::span<const std::uint8_t> bytes);
// A window preview: PNG when the bytes start with the PNG signature's first four bytes, else JPEG.
[[nodiscard]] std::string preview_url(std::span<const std::uint8_t> bytes);
// The text of `bytes` with each sequence that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string utf8_text(std::string_view bytes);

}  // namespace app
