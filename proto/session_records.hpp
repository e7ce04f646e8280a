// The records that travel inside session messages: input, picture settings, permissions,
// sound, pointer, displays and pop-ups; files, folders, clipboard and print jobs; errands and
// management actions. Each is declared once; the codec derives its encoding, decoding and
// debug text from that declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/codec.hpp"

namespace proto {

// ---------------------------------------------------------------------------------------------
// Input, display and media

enum class MouseButton : std::uint8_t { Left, Right, Middle };
BOOST_DESCRIBE_ENUM(MouseButton, Left, Right, Middle)
TL_ENUM_NAME(MouseButton)

namespace input_event {
// Pointer position as fractions of the shared display (0.0 left/top, 1.0 right/bottom).
struct PointerMove {
  float x = 0;
  float y = 0;
  TL_FIELDS(PointerMove, x, y)
};
struct PointerButton {
  MouseButton button = MouseButton::Left;
  bool down = false;
  TL_FIELDS(PointerButton, button, down)
};
// Wheel movement; 120 units make one notch.
struct Wheel {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  TL_FIELDS(Wheel, dx, dy)
};
struct Key {
  std::string key;
  bool down = false;
  TL_FIELDS(Key, key, down)
};
// Pointer over a mirrored host pop-up, as fractions of that pop-up's size.
struct PopupPointer {
  std::uint64_t id = 0;
  float x = 0;
  float y = 0;
  TL_FIELDS(PopupPointer, id, x, y)
};
// The press and release that follow come from a tap on a touch screen.
struct Tap {
  TL_FIELDS(Tap)
};
// The left-button press that follows starts a two-finger drag of a window.
struct MoveWindow {
  TL_FIELDS(MoveWindow)
};
}  // namespace input_event

struct InputEvent : codec::Enum<input_event::PointerMove, input_event::PointerButton, input_event::Wheel,
                                input_event::Key, input_event::PopupPointer, input_event::Tap,
                                input_event::MoveWindow> {
  static constexpr std::string_view type_name = "InputEvent";
  using Enum::Enum;
  using PointerMove = input_event::PointerMove;
  using PointerButton = input_event::PointerButton;
  using Wheel = input_event::Wheel;
  using Key = input_event::Key;
  using PopupPointer = input_event::PopupPointer;
  using Tap = input_event::Tap;
  using MoveWindow = input_event::MoveWindow;
};

struct StreamSettings {
  std::uint32_t max_height = 0;
  std::uint16_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  TL_FIELDS(StreamSettings, max_height, fps, bitrate_kbps)
};

struct Permissions {
  bool control = false;
  bool download = false;
  bool upload = false;
  bool sound = false;
  bool microphone = false;
  bool admin = false;
  TL_FIELDS(Permissions, control, download, upload, sound, microphone, admin)
};

// 20 ms of encoded sound; `data` is carried unchanged.
struct AudioPacket {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  codec::Bytes data;
  TL_FIELDS(AudioPacket, sample_rate, channels, data)
};

struct CursorShape {
  std::uint64_t id = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  std::uint32_t display_width = 0;
  codec::Bytes rgba;
  TL_FIELDS(CursorShape, id, width, height, hot_x, hot_y, display_width, rgba)
};

enum class VideoCodec : std::uint8_t { H264, Hevc };
BOOST_DESCRIBE_ENUM(VideoCodec, H264, Hevc)
TL_ENUM_NAME(VideoCodec)

struct DisplayEntry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool current = false;
  TL_FIELDS(DisplayEntry, x, y, width, height, primary, current)
};

struct HostPopup {
  std::uint64_t id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool dialog = false;
  std::string title;
  TL_FIELDS(HostPopup, id, x, y, width, height, dialog, title)
};

enum class TextField : std::uint8_t { None, Text, Secret, Number };
BOOST_DESCRIBE_ENUM(TextField, None, Text, Secret, Number)
TL_ENUM_NAME(TextField)

enum class RejectReason : std::uint8_t { Rejected, NoAnswer, AccessDenied };
BOOST_DESCRIBE_ENUM(RejectReason, Rejected, NoAnswer, AccessDenied)
TL_ENUM_NAME(RejectReason)

// ---------------------------------------------------------------------------------------------
// Files, folders and clipboard

namespace file_msg {
struct Start {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  TL_FIELDS(Start, id, name, size)
};
struct Chunk {
  std::uint32_t id = 0;
  codec::Bytes data;
  TL_FIELDS(Chunk, id, data)
};
struct End {
  std::uint32_t id = 0;
  TL_FIELDS(End, id)
};
struct Cancel {
  std::uint32_t id = 0;
  TL_FIELDS(Cancel, id)
};
struct Error {
  std::uint32_t id = 0;
  std::string reason;
  TL_FIELDS(Error, id, reason)
};
}  // namespace file_msg

struct FileMsg : codec::Enum<file_msg::Start, file_msg::Chunk, file_msg::End, file_msg::Cancel, file_msg::Error> {
  static constexpr std::string_view type_name = "FileMsg";
  using Enum::Enum;
  using Start = file_msg::Start;
  using Chunk = file_msg::Chunk;
  using End = file_msg::End;
  using Cancel = file_msg::Cancel;
  using Error = file_msg::Error;
};

namespace clip_item {
struct Html {
  std::string html;
  std::string text;
  TL_FIELDS(Html, html, text)
};
struct Image {
  codec::Bytes png;
  TL_FIELDS(Image, png)
};
}  // namespace clip_item

struct ClipItem : codec::Enum<clip_item::Html, clip_item::Image> {
  static constexpr std::string_view type_name = "ClipItem";
  using Enum::Enum;
  using Html = clip_item::Html;
  using Image = clip_item::Image;
};

struct ClipFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  TL_FIELDS(ClipFile, path, name, size)
};

struct ClipFilesOffer {
  std::uint32_t offer = 0;
  std::vector<ClipFile> files;
  std::uint32_t skipped_dirs = 0;
  bool truncated = false;
  TL_FIELDS(ClipFilesOffer, offer, files, skipped_dirs, truncated)
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  TL_FIELDS(DirEntry, name, is_dir, size, modified)
};

struct DirListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<DirEntry> entries;
  std::optional<std::string> error;
  TL_FIELDS(DirListing, path, parent, entries, error)
};

struct PrintJob {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  TL_FIELDS(PrintJob, path, name, size)
};

// ---------------------------------------------------------------------------------------------
// Errands and management

enum class PowerAction : std::uint8_t { Restart, ShutDown, Sleep };
BOOST_DESCRIBE_ENUM(PowerAction, Restart, ShutDown, Sleep)
TL_ENUM_NAME(PowerAction)

// The word the viewer's page uses for a power action: "restart", "shutdown" or "sleep".
std::string_view power_action_name(PowerAction a);

struct Health {
  std::uint8_t cpu = 0;
  std::uint64_t ram_used = 0;
  std::uint64_t ram_total = 0;
  std::optional<std::uint8_t> gpu;
  std::uint64_t disk_used = 0;
  std::uint64_t disk_total = 0;
  std::optional<std::int16_t> cpu_temp;
  std::optional<std::int16_t> gpu_temp;
  std::uint64_t uptime = 0;
  TL_FIELDS(Health, cpu, ram_used, ram_total, gpu, disk_used, disk_total, cpu_temp, gpu_temp, uptime)
};

struct RunningApp {
  std::uint32_t pid = 0;
  std::string name;
  codec::Bytes icon;
  std::uint64_t memory = 0;
  std::uint8_t cpu = 0;
  std::uint64_t runtime = 0;
  TL_FIELDS(RunningApp, pid, name, icon, memory, cpu, runtime)
};

struct HostApp {
  std::uint32_t id = 0;
  std::string name;
  codec::Bytes icon;
  TL_FIELDS(HostApp, id, name, icon)
};

struct HostWindow {
  std::uint32_t id = 0;
  std::string app;
  std::string title;
  codec::Bytes icon;
  TL_FIELDS(HostWindow, id, app, title, icon)
};

struct ManageRow {
  std::string key;
  std::string name;
  std::string detail;
  TL_FIELDS(ManageRow, key, name, detail)
};

namespace manage_action {
struct Restart {
  TL_FIELDS(Restart)
};
struct Processes {
  TL_FIELDS(Processes)
};
struct Kill {
  std::uint32_t pid = 0;
  TL_FIELDS(Kill, pid)
};
struct Programs {
  TL_FIELDS(Programs)
};
struct Uninstall {
  std::string key;
  TL_FIELDS(Uninstall, key)
};
struct Drivers {
  TL_FIELDS(Drivers)
};
struct RemoveDriver {
  std::string key;
  TL_FIELDS(RemoveDriver, key)
};
struct Upgrades {
  TL_FIELDS(Upgrades)
};
struct Upgrade {
  std::vector<std::string> keys;
  TL_FIELDS(Upgrade, keys)
};
struct Installers {
  TL_FIELDS(Installers)
};
struct RunInstaller {
  std::string key;
  std::string args;
  TL_FIELDS(RunInstaller, key, args)
};
struct Privacy {
  bool on = false;
  TL_FIELDS(Privacy, on)
};
struct Wake {
  codec::Array<6> mac{};
  TL_FIELDS(Wake, mac)
};
}  // namespace manage_action

struct ManageAction
    : codec::Enum<manage_action::Restart, manage_action::Processes, manage_action::Kill, manage_action::Programs,
                  manage_action::Uninstall, manage_action::Drivers, manage_action::RemoveDriver,
                  manage_action::Upgrades, manage_action::Upgrade, manage_action::Installers,
                  manage_action::RunInstaller, manage_action::Privacy, manage_action::Wake> {
  static constexpr std::string_view type_name = "ManageAction";
  using Enum::Enum;
  using Restart = manage_action::Restart;
  using Processes = manage_action::Processes;
  using Kill = manage_action::Kill;
  using Programs = manage_action::Programs;
  using Uninstall = manage_action::Uninstall;
  using Drivers = manage_action::Drivers;
  using RemoveDriver = manage_action::RemoveDriver;
  using Upgrades = manage_action::Upgrades;
  using Upgrade = manage_action::Upgrade;
  using Installers = manage_action::Installers;
  using RunInstaller = manage_action::RunInstaller;
  using Privacy = manage_action::Privacy;
  using Wake = manage_action::Wake;

  // The group the action belongs to ("restart", "processes", "programs", "drivers",
  // "upgrades", "install", "privacy", "wake"): the word under which a host permits it.
  [[nodiscard]] std::string_view group() const;
};

namespace errand_ask {
struct Screenshot {
  TL_FIELDS(Screenshot)
};
struct Running {
  TL_FIELDS(Running)
};
struct Installed {
  TL_FIELDS(Installed)
};
struct Quit {
  std::uint32_t pid = 0;
  TL_FIELDS(Quit, pid)
};
struct Open {
  std::uint32_t id = 0;
  TL_FIELDS(Open, id)
};
struct Power {
  PowerAction action = PowerAction::Restart;
  TL_FIELDS(Power, action)
};
struct Health {
  TL_FIELDS(Health)
};
struct Install {
  std::string name;
  std::uint64_t size = 0;
  TL_FIELDS(Install, name, size)
};
// The next piece of a file announced by Install or Put.
struct Data {
  codec::Bytes bytes;
  TL_TUPLE(Data, bytes)
};
struct ListDir {
  std::string path;
  TL_FIELDS(ListDir, path)
};
struct Fetch {
  std::string path;
  TL_FIELDS(Fetch, path)
};
struct Put {
  std::string dir;
  std::string name;
  std::uint64_t size = 0;
  TL_FIELDS(Put, dir, name, size)
};
struct Delete {
  std::string path;
  TL_FIELDS(Delete, path)
};
struct MakeDir {
  std::string path;
  TL_FIELDS(MakeDir, path)
};
struct Manage {
  ManageAction action;
  TL_TUPLE(Manage, action)
};
struct SystemUpdates {
  TL_FIELDS(SystemUpdates)
};
struct SystemUpdate {
  std::vector<std::string> keys;
  bool restart = false;
  TL_FIELDS(SystemUpdate, keys, restart)
};
struct Packages {
  std::vector<std::string> ids;
  TL_FIELDS(Packages, ids)
};
}  // namespace errand_ask

struct ErrandAsk
    : codec::Enum<errand_ask::Screenshot, errand_ask::Running, errand_ask::Installed, errand_ask::Quit,
                  errand_ask::Open, errand_ask::Power, errand_ask::Health, errand_ask::Install, errand_ask::Data,
                  errand_ask::ListDir, errand_ask::Fetch, errand_ask::Put, errand_ask::Delete, errand_ask::MakeDir,
                  errand_ask::Manage, errand_ask::SystemUpdates, errand_ask::SystemUpdate, errand_ask::Packages> {
  static constexpr std::string_view type_name = "ErrandAsk";
  using Enum::Enum;
  using Screenshot = errand_ask::Screenshot;
  using Running = errand_ask::Running;
  using Installed = errand_ask::Installed;
  using Quit = errand_ask::Quit;
  using Open = errand_ask::Open;
  using Power = errand_ask::Power;
  using Health = errand_ask::Health;
  using Install = errand_ask::Install;
  using Data = errand_ask::Data;
  using ListDir = errand_ask::ListDir;
  using Fetch = errand_ask::Fetch;
  using Put = errand_ask::Put;
  using Delete = errand_ask::Delete;
  using MakeDir = errand_ask::MakeDir;
  using Manage = errand_ask::Manage;
  using SystemUpdates = errand_ask::SystemUpdates;
  using SystemUpdate = errand_ask::SystemUpdate;
  using Packages = errand_ask::Packages;

  // The word by which the host names this errand to its own user ("screenshot", "install",
  // "restart", "programs", ...).
  [[nodiscard]] std::string_view kind() const;
};

namespace errand_reply {
struct Screenshot {
  codec::Bytes png;
  TL_TUPLE(Screenshot, png)
};
struct Running {
  std::vector<RunningApp> apps;
  TL_TUPLE(Running, apps)
};
struct Installed {
  std::vector<HostApp> apps;
  TL_TUPLE(Installed, apps)
};
struct Health {
  proto::Health health;
  TL_TUPLE(Health, health)
};
struct Done {
  bool ok = false;
  std::string reason;
  TL_FIELDS(Done, ok, reason)
};
struct Dir {
  DirListing listing;
  TL_TUPLE(Dir, listing)
};
struct Rows {
  std::vector<ManageRow> rows;
  TL_TUPLE(Rows, rows)
};
struct Fetching {
  std::uint64_t size = 0;
  TL_FIELDS(Fetching, size)
};
struct Data {
  codec::Bytes bytes;
  TL_TUPLE(Data, bytes)
};
}  // namespace errand_reply

struct ErrandReply
    : codec::Enum<errand_reply::Screenshot, errand_reply::Running, errand_reply::Installed, errand_reply::Health,
                  errand_reply::Done, errand_reply::Dir, errand_reply::Rows, errand_reply::Fetching,
                  errand_reply::Data> {
  static constexpr std::string_view type_name = "ErrandReply";
  using Enum::Enum;
  using Screenshot = errand_reply::Screenshot;
  using Running = errand_reply::Running;
  using Installed = errand_reply::Installed;
  using Health = errand_reply::Health;
  using Done = errand_reply::Done;
  using Dir = errand_reply::Dir;
  using Rows = errand_reply::Rows;
  using Fetching = errand_reply::Fetching;
  using Data = errand_reply::Data;
};

}  // namespace proto
