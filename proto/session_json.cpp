#include "proto/session_json.hpp"

#include <limits>
#include <set>
#include <type_traits>

#include <sodium.h>

namespace proto::json_form {

base::Result<Json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string, std::less<>>> open;
  std::optional<std::string> duplicate;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && parsed.is_string() && !open.back().insert(parsed.get<std::string>()).second &&
            !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  Json v;
  try {
    v = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& e) {
    return base::failf("invalid JSON: {}", e.what());
  }
  if (duplicate) return base::failf("duplicate field `{}`", *duplicate);
  return v;
}

namespace {

std::unexpected<base::Error> wrong_type(std::string_view expected, const Json& v) {
  return base::failf("invalid type: {}, expected {}", v.type_name(), expected);
}

base::Result<MouseButton> mouse_button_named(std::string_view name) {
  std::optional<MouseButton> found;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<MouseButton>>([&](auto D) {
    if (name == D.name) found = D.value;
  });
  if (!found) return base::failf("unknown variant `{}`, expected one of `Left`, `Right`, `Middle`", name);
  return *found;
}

template <typename T>
base::Result<T> read_value(const Json& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return wrong_type("a boolean", v);
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, float>) {
    if (!v.is_number()) return wrong_type("a number", v);
    return static_cast<float>(v.get<double>());
  } else if constexpr (std::is_integral_v<T>) {
    constexpr auto bits = sizeof(T) * 8;
    if (!v.is_number_integer()) return wrong_type(std::is_signed_v<T> ? "a signed integer" : "an unsigned integer", v);
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return base::failf("integer {} is out of range for {}{}", u, std::is_signed_v<T> ? "i" : "u", bits);
      return static_cast<T>(u);
    }
    auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return base::failf("integer {} is out of range for {}{}", s, std::is_signed_v<T> ? "i" : "u", bits);
    return static_cast<T>(s);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return wrong_type("a string", v);
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, MouseButton>) {
    return read_mouse_button(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this field type");
  }
}

// Reads a record's fields from an object by their names; unknown keys are skipped.
template <typename T>
base::Result<T> read_object(const Json& obj) {
  T out{};
  std::optional<base::Error> err;
  boost::mp11::mp_for_each<codec::members_of<T>>([&](auto D) {
    if (err) return;
    auto it = obj.find(D.name);
    if (it == obj.end()) {
      err = base::Error(fmt::format("missing field `{}`", D.name));
      return;
    }
    using M = std::remove_cvref_t<decltype(out.*D.pointer)>;
    auto r = read_value<M>(*it);
    if (!r) {
      err = std::move(r.error()).context(fmt::format("field `{}`", D.name));
      return;
    }
    out.*D.pointer = std::move(*r);
  });
  if (err) return base::fail(std::move(*err));
  return out;
}

// Reads a record's fields from an array, in declaration order.
template <typename T>
base::Result<T> read_array(const Json& arr) {
  constexpr std::size_t n = boost::mp11::mp_size<codec::members_of<T>>::value;
  if (arr.size() != n) return base::failf("invalid length {}, expected an array of {} values", arr.size(), n);
  T out{};
  std::optional<base::Error> err;
  std::size_t i = 0;
  boost::mp11::mp_for_each<codec::members_of<T>>([&](auto D) {
    if (err) return;
    using M = std::remove_cvref_t<decltype(out.*D.pointer)>;
    auto r = read_value<M>(arr[i++]);
    if (!r) {
      err = std::move(r.error()).context(fmt::format("field `{}`", D.name));
      return;
    }
    out.*D.pointer = std::move(*r);
  });
  if (err) return base::fail(std::move(*err));
  return out;
}

template <typename T>
base::Result<T> read_object_or_array(const Json& v, std::string_view what) {
  if (v.is_object()) return read_object<T>(v);
  if (v.is_array()) return read_array<T>(v);
  return wrong_type(what, v);
}

}  // namespace

base::Result<MouseButton> read_mouse_button(const Json& v) {
  if (v.is_string()) return mouse_button_named(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return mouse_button_named(v.begin().key());
  return wrong_type("a mouse button name", v);
}

base::Result<InputEvent> read_input_event(const Json& v) {
  if (v.is_string())
    return base::failf("input event `{}` given without a value; every input event is an object",
                       v.get_ref<const std::string&>());
  if (!v.is_object()) return wrong_type("an object naming an input event", v);
  if (v.size() != 1) return base::failf("expected an object with exactly one key naming an input event, found {} keys", v.size());
  const auto& name = v.begin().key();
  const auto& inner = v.begin().value();
  std::optional<base::Result<InputEvent>> out;
  boost::mp11::mp_for_each<boost::mp11::mp_rename<InputEvent::Variant, boost::mp11::mp_list>>([&](auto alt) {
    using A = decltype(alt);
    if (out || name != A::type_name) return;
    if (!inner.is_object()) {
      out = base::failf("the value of input event `{}` must be an object", name);
      return;
    }
    auto r = read_object<A>(inner);
    if (!r) {
      out = base::fail(std::move(r.error()).context(fmt::format("input event `{}`", name)));
      return;
    }
    out = InputEvent(std::move(*r));
  });
  if (!out)
    return base::failf("unknown input event `{}`, expected one of `PointerMove`, `PointerButton`, `Wheel`, `Key`, "
                       "`PopupPointer`, `Tap`, `MoveWindow`",
                       name);
  return std::move(*out);
}

base::Result<StreamSettings> read_stream_settings(const Json& v) {
  return read_object_or_array<StreamSettings>(v, "stream settings as an object or an array");
}

base::Result<Permissions> read_permissions(const Json& v) {
  return read_object_or_array<Permissions>(v, "permissions as an object or an array");
}

base::Result<std::optional<Permissions>> read_optional_permissions(const Json& v) {
  if (v.is_null()) return std::optional<Permissions>{};
  auto p = read_permissions(v);
  if (!p) return base::fail(std::move(p.error()));
  return std::optional<Permissions>(*p);
}

base::Error invalid_command_arg(const CommandArgs& args, std::string_view key, base::Error cause) {
  return std::move(cause).context(fmt::format("invalid args `{}` for command `{}`", key, args.command));
}

base::Result<const Json*> command_value(const CommandArgs& args, std::string_view key, bool optional) {
  if (!args.json)
    return base::fail(invalid_command_arg(
        args, key,
        base::Error(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                args.command, key))));
  const Json* value = nullptr;
  if (args.json->is_object()) {
    auto it = args.json->find(key);
    if (it != args.json->end()) value = &*it;
  }
  if (optional && value && value->is_null()) return nullptr;
  if (!value && !optional)
    return base::fail(
        invalid_command_arg(args, key, base::Error(fmt::format("command {} missing required key {}", args.command, key))));
  return value;
}

template <typename T>
base::Result<T> read_scalar(const Json& v) {
  return read_value<T>(v);
}
template base::Result<bool> read_scalar<bool>(const Json&);
template base::Result<std::uint8_t> read_scalar<std::uint8_t>(const Json&);
template base::Result<std::uint16_t> read_scalar<std::uint16_t>(const Json&);
template base::Result<std::uint32_t> read_scalar<std::uint32_t>(const Json&);
template base::Result<std::uint64_t> read_scalar<std::uint64_t>(const Json&);
template base::Result<std::int32_t> read_scalar<std::int32_t>(const Json&);
template base::Result<std::int64_t> read_scalar<std::int64_t>(const Json&);
template base::Result<float> read_scalar<float>(const Json&);
template base::Result<std::string> read_scalar<std::string>(const Json&);

namespace {

template <typename T, typename F>
base::Result<T> command_arg(const CommandArgs& args, std::string_view key, bool optional, F&& read) {
  auto value = command_value(args, key, optional);
  if (!value) return base::fail(std::move(value.error()));
  if (!*value) return T{};
  auto r = read(**value);
  if (!r) return base::fail(invalid_command_arg(args, key, std::move(r.error())));
  return T(std::move(*r));
}

}  // namespace

base::Result<InputEvent> event_arg(const CommandArgs& args) {
  return command_arg<InputEvent>(args, "event", false, read_input_event);
}

base::Result<StreamSettings> settings_arg(const CommandArgs& args) {
  return command_arg<StreamSettings>(args, "settings", false, read_stream_settings);
}

base::Result<std::optional<Permissions>> permissions_arg(const CommandArgs& args) {
  return command_arg<std::optional<Permissions>>(args, "permissions", true, read_optional_permissions);
}

// --- Writers ----------------------------------------------------------------------------------

OrderedJson to_json(const ClipFile& f) {
  OrderedJson o = OrderedJson::object();
  o["path"] = f.path;
  o["name"] = f.name;
  o["size"] = f.size;
  return o;
}

OrderedJson to_json(const DirEntry& e) {
  OrderedJson o = OrderedJson::object();
  o["name"] = e.name;
  o["is_dir"] = e.is_dir;
  o["size"] = e.size;
  o["modified"] = e.modified;
  return o;
}

OrderedJson to_json(const DirListing& l) {
  OrderedJson o = OrderedJson::object();
  o["path"] = l.path;
  o["parent"] = l.parent ? OrderedJson(*l.parent) : OrderedJson(nullptr);
  OrderedJson entries = OrderedJson::array();
  for (const auto& e : l.entries) entries.push_back(to_json(e));
  o["entries"] = std::move(entries);
  o["error"] = l.error ? OrderedJson(*l.error) : OrderedJson(nullptr);
  return o;
}

OrderedJson to_json(const DisplayEntry& d) {
  OrderedJson o = OrderedJson::object();
  o["x"] = d.x;
  o["y"] = d.y;
  o["width"] = d.width;
  o["height"] = d.height;
  o["primary"] = d.primary;
  o["current"] = d.current;
  return o;
}

OrderedJson to_json(const HostPopup& p) {
  OrderedJson o = OrderedJson::object();
  o["id"] = p.id;
  o["x"] = p.x;
  o["y"] = p.y;
  o["width"] = p.width;
  o["height"] = p.height;
  o["dialog"] = p.dialog;
  o["title"] = p.title;
  return o;
}

OrderedJson to_json(const Permissions& p) {
  OrderedJson o = OrderedJson::object();
  o["control"] = p.control;
  o["download"] = p.download;
  o["upload"] = p.upload;
  o["sound"] = p.sound;
  o["microphone"] = p.microphone;
  o["admin"] = p.admin;
  return o;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

OrderedJson ui_host_window(const HostWindow& w) {
  OrderedJson o = OrderedJson::object();
  o["id"] = w.id;
  o["app"] = w.app;
  o["title"] = w.title;
  o["icon"] = w.icon.empty() ? OrderedJson(nullptr) : OrderedJson(fmt::format("data:{};base64,{}", "image/png", base64(w.icon)));
  return o;
}

void put_clip_files_offer(OrderedJson& holder, const ClipFilesOffer& offer) {
  holder["offer"] = offer.offer;
  OrderedJson files = OrderedJson::array();
  for (const auto& f : offer.files) files.push_back(to_json(f));
  holder["files"] = std::move(files);
  holder["skippedDirs"] = offer.skipped_dirs;
  holder["truncated"] = offer.truncated;
}

std::string dump(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

void ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  out_ += dump(OrderedJson(std::string(k)));
  out_.push_back(':');
}

void ObjectWriter::entry(std::string_view k, const OrderedJson& value) {
  key(k);
  out_ += dump(value);
}

namespace {
template <typename T>
void write_list_entry(ObjectWriter& w, std::string_view key, std::span<const T> items) {
  w.key(key);
  w.out().push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) w.out().push_back(',');
    first = false;
    w.out() += dump(to_json(item));
  }
  w.out().push_back(']');
}
}  // namespace

void write_clip_files_entry(ObjectWriter& w, std::string_view key, std::span<const ClipFile> files) {
  write_list_entry(w, key, files);
}

void write_dir_entries_entry(ObjectWriter& w, std::string_view key, std::span<const DirEntry> entries) {
  write_list_entry(w, key, entries);
}

void write_permissions_entry(ObjectWriter& w, std::string_view key, const std::optional<Permissions>& perms) {
  w.entry(key, perms ? to_json(*perms) : OrderedJson(nullptr));
}

}  // namespace proto::json_form
