#include "proto/session_json.hpp"

#include <set>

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

base::Result<MouseButton> read_mouse_button(const Json& v) { return read_value<MouseButton>(v); }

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
    auto r = read_fields<A>(inner);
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

base::Result<StreamSettings> read_stream_settings(const Json& v) { return from_json<StreamSettings>(v); }

base::Result<Permissions> read_permissions(const Json& v) { return from_json<Permissions>(v); }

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

OrderedJson JsonForm<HostWindow>::value(Field<&HostWindow::icon>, const codec::Bytes& icon) {
  if (icon.empty()) return nullptr;
  return fmt::format("data:{};base64,{}", "image/png", base64(icon));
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
