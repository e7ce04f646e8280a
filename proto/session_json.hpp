// The JSON forms of session records for the pages: strict readers for what the pages send
// (input events, stream settings, permissions) and compact writers for what they are shown
// (copied-file offers, folder listings, displays, pop-ups, windows, permissions). Records are
// written with to_json and put_fields (proto/describe_json.hpp); the forms below that differ
// from a record's declaration are its JsonForm.
//
// Readers refuse missing keys, keys given twice, values of the wrong type or out of range, and
// arrays of the wrong length; keys a record does not know are skipped. Keys given twice can
// only be seen while parsing, so text from outside is parsed with parse_strict.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "proto/describe_json.hpp"
#include "proto/session_records.hpp"

namespace proto::json_form {

template <>
struct JsonForm<MouseButton> {
  static constexpr std::string_view what = "a mouse button name";
};
template <>
struct JsonForm<StreamSettings> {
  static constexpr std::string_view what = "stream settings as an object or an array";
};
template <>
struct JsonForm<Permissions> {
  static constexpr std::string_view what = "permissions as an object or an array";
};
// A host window as the viewer page shows it: its icon a PNG data URL, or null without icon bytes.
template <>
struct JsonForm<HostWindow> {
  static OrderedJson value(Field<&HostWindow::icon>, const codec::Bytes& icon);
};
// An offer's keys are camel case ("skippedDirs"); the pages take them written into the object
// that holds the offer (put_fields), not nested.
template <>
struct JsonForm<ClipFilesOffer> {
  static constexpr Keys keys = Keys::camel;
};

// Parses JSON text, refusing an object that gives a key twice (at any depth).
[[nodiscard]] base::Result<Json> parse_strict(std::string_view text);

// --- Readers ----------------------------------------------------------------------------------

// An object with exactly one key, the variant's name, whose value is an object of its fields.
[[nodiscard]] base::Result<InputEvent> read_input_event(const Json& v);
// "Left", "Right" or "Middle", or an object with one of these as its single key and null.
[[nodiscard]] base::Result<MouseButton> read_mouse_button(const Json& v);
// An object with "max_height", "fps" and "bitrate_kbps", or an array of the three.
[[nodiscard]] base::Result<StreamSettings> read_stream_settings(const Json& v);
// An object of the six flags, or an array of six booleans.
[[nodiscard]] base::Result<Permissions> read_permissions(const Json& v);
// The same, with null meaning that none were given.
[[nodiscard]] base::Result<std::optional<Permissions>> read_optional_permissions(const Json& v);

// The arguments of one page command: a JSON object, or a raw bytes payload (json == nullptr).
struct CommandArgs {
  std::string_view command;
  const Json* json = nullptr;
};

// The value of a command's named argument `key`, for the readers of each argument type: null
// for an optional argument that is missing or null, or whose payload is not an object. A raw
// bytes payload, and a required key that is missing, fail as the pages are told
// ("invalid args `<key>` for command `<name>`: …").
[[nodiscard]] base::Result<const Json*> command_value(const CommandArgs& args, std::string_view key, bool optional);
// A failure to read the value of the argument `key`, worded as the pages are told.
[[nodiscard]] base::Error invalid_command_arg(const CommandArgs& args, std::string_view key, base::Error cause);
// The readers of plain values, with the same descriptions as inside records: bool, u8, u16, u32,
// u64, i32, i64, f32 and std::string.
template <typename T>
[[nodiscard]] base::Result<T> read_scalar(const Json& v);

// "event" of viewer_input.
[[nodiscard]] base::Result<InputEvent> event_arg(const CommandArgs& args);
// "settings" of viewer_connect and viewer_set_stream.
[[nodiscard]] base::Result<StreamSettings> settings_arg(const CommandArgs& args);
// "permissions" of host_answer: missing or null reads as none given.
[[nodiscard]] base::Result<std::optional<Permissions>> permissions_arg(const CommandArgs& args);

// --- Writers ----------------------------------------------------------------------------------

// Compact text of a JSON value (no spaces); text that is not UTF-8 is written with U+FFFD.
[[nodiscard]] std::string dump(const OrderedJson& v);

// Writes one JSON object entry by entry into a text buffer.
class ObjectWriter {
public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // A comma unless this is the first entry, the key, a colon.
  void key(std::string_view k);
  void entry(std::string_view k, const OrderedJson& value);
  void close() { out_.push_back('}'); }
  std::string& out() { return out_; }

private:
  std::string& out_;
  bool first_ = true;
};

// Entry writers for lists and optional records inside objects that are being written.
void write_clip_files_entry(ObjectWriter& w, std::string_view key, std::span<const ClipFile> files);
void write_dir_entries_entry(ObjectWriter& w, std::string_view key, std::span<const DirEntry> entries);
void write_permissions_entry(ObjectWriter& w, std::string_view key, const std::optional<Permissions>& perms);

}  // namespace proto::json_form
