#include "proto/session_json.hpp"

#include <gtest/gtest.h>

using namespace proto;
using namespace proto::json_form;

namespace {

// Reads text strictly, then with `read`; gives the value or the error text.
template <typename F>
auto read_text(std::string_view text, F read) -> decltype(read(Json{})) {
  auto j = parse_strict(text);
  if (!j) return base::fail(j.error());
  return read(*j);
}

}  // namespace

TEST(PageForms, InputEvents) {
  struct Row {
    const char* what;
    const char* json;
    std::optional<InputEvent> expect;  // nothing: refused
  };
  const Row rows[] = {
      {"pointer move", R"({"PointerMove":{"x":0.5,"y":0.25}})", InputEvent::PointerMove{0.5f, 0.25f}},
      {"integer coordinates", R"({"PointerMove":{"x":1,"y":0}})", InputEvent::PointerMove{1.0f, 0.0f}},
      {"left press", R"({"PointerButton":{"button":"Left","down":true}})",
       InputEvent::PointerButton{MouseButton::Left, true}},
      {"button as object", R"({"PointerButton":{"button":{"Middle":null},"down":false}})",
       InputEvent::PointerButton{MouseButton::Middle, false}},
      {"lower-case button", R"({"PointerButton":{"button":"left","down":true}})", std::nullopt},
      {"wheel", R"({"Wheel":{"dx":-120,"dy":240}})", InputEvent::Wheel{-120, 240}},
      {"wheel beyond i32", R"({"Wheel":{"dx":2147483648,"dy":0}})", std::nullopt},
      {"wheel below i32", R"({"Wheel":{"dx":-2147483649,"dy":0}})", std::nullopt},
      {"wheel fraction", R"({"Wheel":{"dx":1.5,"dy":0}})", std::nullopt},
      {"key with extra field", R"({"Key":{"key":"a","down":true,"timestamp":5}})", InputEvent::Key{"a", true}},
      {"key missing down", R"({"Key":{"key":"a"}})", std::nullopt},
      {"popup pointer", R"({"PopupPointer":{"id":18446744073709551615,"x":0.1,"y":0.9}})",
       InputEvent::PopupPointer{18446744073709551615ull, 0.1f, 0.9f}},
      {"popup negative id", R"({"PopupPointer":{"id":-1,"x":0.1,"y":0.9}})", std::nullopt},
      {"tap object", R"({"Tap":{}})", InputEvent::Tap{}},
      {"tap bare string", R"("Tap")", std::nullopt},
      {"tap with null", R"({"Tap":null})", std::nullopt},
      {"move window", R"({"MoveWindow":{}})", InputEvent::MoveWindow{}},
      {"two keys", R"({"Tap":{},"MoveWindow":{}})", std::nullopt},
      {"no keys", R"({})", std::nullopt},
      {"unknown variant", R"({"Scroll":{}})", std::nullopt},
      {"duplicate inner key", R"({"Key":{"key":"a","key":"b","down":true}})", std::nullopt},
      {"wrong type", R"({"Key":{"key":1,"down":true}})", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = read_text(r.json, read_input_event);
    if (r.expect) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *r.expect);
    } else {
      EXPECT_FALSE(got) << codec::debug_string(*got);
    }
  }
}

TEST(PageForms, StreamSettingsAndPermissions) {
  auto s = read_text("[1080, 30, 8000]", read_stream_settings);
  auto o = read_text(R"({"max_height":1080,"fps":30,"bitrate_kbps":8000})", read_stream_settings);
  ASSERT_TRUE(s && o);
  EXPECT_EQ(*s, *o);
  EXPECT_EQ(*s, (StreamSettings{1080, 30, 8000}));

  struct Row {
    const char* what;
    const char* json;
    const char* error;  // a phrase of the error, or nullptr when it reads
  };
  const Row settings[] = {
      {"no bitrate", R"({"max_height":1080,"fps":30})", "missing field `bitrate_kbps`"},
      {"camel case", R"({"maxHeight":1080,"fps":30,"bitrate_kbps":1})", "missing field `max_height`"},
      {"fps beyond u16", R"({"max_height":1080,"fps":65536,"bitrate_kbps":1})", "field `fps`"},
      {"negative height", R"({"max_height":-1,"fps":30,"bitrate_kbps":1})", "field `max_height`"},
      {"array of two", "[1080, 30]", "invalid length 2"},
      {"duplicate key", R"({"max_height":1,"max_height":2,"fps":30,"bitrate_kbps":1})", "duplicate field `max_height`"},
      {"a string", R"("fast")", "invalid type"},
  };
  for (const auto& r : settings) {
    SCOPED_TRACE(r.what);
    auto got = read_text(r.json, read_stream_settings);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(r.error), std::string::npos) << got.error().message();
  }

  const Row perms[] = {
      {"seventh unknown key",
       R"({"control":true,"download":false,"upload":true,"sound":false,"microphone":true,"admin":false,"extra":7})",
       nullptr},
      {"array", "[true,false,true,false,true,false]", nullptr},
      {"control as number",
       R"({"control":1,"download":false,"upload":true,"sound":false,"microphone":true,"admin":false})",
       "field `control`"},
      {"array of five", "[true,false,true,false,true]", "invalid length 5"},
      {"missing admin", R"({"control":true,"download":false,"upload":true,"sound":false,"microphone":true})",
       "missing field `admin`"},
  };
  for (const auto& r : perms) {
    SCOPED_TRACE(r.what);
    auto got = read_text(r.json, read_permissions);
    if (!r.error) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, (Permissions{true, false, true, false, true, false}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(r.error), std::string::npos) << got.error().message();
    }
  }
}

TEST(PageForms, CommandArguments) {
  auto args = [](const char* text) { return *parse_strict(text); };
  auto none = args(R"({"other":1})");
  auto nulled = args(R"({"permissions":null})");
  auto given = args(R"({"permissions":[true,true,true,true,true,true]})");

  auto p = permissions_arg({"host_answer", &none});
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  p = permissions_arg({"host_answer", &nulled});
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  p = permissions_arg({"host_answer", &given});
  ASSERT_TRUE(p && *p);
  EXPECT_TRUE((*p)->admin);

  struct Row {
    const char* what;
    base::Result<InputEvent> got;
    const char* message;
  };
  auto tap = args(R"({"event":"Tap"})");
  auto ok = args(R"({"event":{"Tap":{}}})");
  auto missing = args(R"({"evt":{"Tap":{}}})");
  auto bad_settings = args(R"({"settings":[1,2]})");
  EXPECT_TRUE(event_arg({"viewer_input", &ok}));
  auto e = event_arg({"viewer_input", &missing});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "invalid args `event` for command `viewer_input`: command viewer_input missing required key event");
  e = event_arg({"viewer_input", nullptr});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "invalid args `event` for command `viewer_input`: command viewer_input expected a value for key event "
            "but the IPC call used a bytes payload");
  e = event_arg({"viewer_input", &tap});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message().rfind("invalid args `event` for command `viewer_input`: ", 0), 0u);
  auto s = settings_arg({"viewer_set_stream", &bad_settings});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("invalid args `settings` for command `viewer_set_stream`: invalid length 2", 0),
            0u);
}

TEST(PageForms, Writers) {
  struct Row {
    const char* what;
    OrderedJson value;
    const char* json;
  };
  DirListing roots{"", std::nullopt, {{"home", true, 0, 0}, {"a.txt", false, 12, 1700000000}}, std::nullopt};
  DirListing failed{"/net/share", std::string("/net"), {}, std::string("not_allowed")};
  OrderedJson event = OrderedJson::object();
  event["kind"] = "files";
  put_fields(event, ClipFilesOffer{3, {{"/h/a", "a", 5}}, 1, false});
  const Row rows[] = {
      {"clip file", to_json(ClipFile{"/h/a b", "a b", 18446744073709551615ull}),
       R"({"path":"/h/a b","name":"a b","size":18446744073709551615})"},
      {"roots listing", to_json(roots),
       R"({"path":"","parent":null,"entries":[{"name":"home","is_dir":true,"size":0,"modified":0},)"
       R"({"name":"a.txt","is_dir":false,"size":12,"modified":1700000000}],"error":null})"},
      {"failed listing", to_json(failed), R"({"path":"/net/share","parent":"/net","entries":[],"error":"not_allowed"})"},
      {"display", to_json(DisplayEntry{-1920, 0, 1920, 1080, false, true}),
       R"({"x":-1920,"y":0,"width":1920,"height":1080,"primary":false,"current":true})"},
      {"popup", to_json(HostPopup{9, 10, -5, 200, 100, true, "Save \"x\""}),
       R"({"id":9,"x":10,"y":-5,"width":200,"height":100,"dialog":true,"title":"Save \"x\""})"},
      {"permissions", to_json(Permissions{true, false, false, true, false, true}),
       R"({"control":true,"download":false,"upload":false,"sound":true,"microphone":false,"admin":true})"},
      {"window without icon", to_json(HostWindow{4, "Editor", "notes", {}}),
       R"({"id":4,"app":"Editor","title":"notes","icon":null})"},
      {"window with icon", to_json(HostWindow{5, "Term", "sh", {1, 2, 3}}),
       R"({"id":5,"app":"Term","title":"sh","icon":"data:image/png;base64,AQID"})"},
      {"offer flattened into an event", event,
       R"({"kind":"files","offer":3,"files":[{"path":"/h/a","name":"a","size":5}],"skippedDirs":1,"truncated":false})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(dump(r.value), r.json);
  }

  std::string out;
  ObjectWriter w(out);
  w.entry("id", 1);
  write_clip_files_entry(w, "files", std::vector<ClipFile>{});
  write_dir_entries_entry(w, "entries", roots.entries);
  write_permissions_entry(w, "perms", std::nullopt);
  write_permissions_entry(w, "granted", Permissions{true, true, true, true, true, true});
  w.close();
  EXPECT_EQ(out,
            R"({"id":1,"files":[],"entries":[{"name":"home","is_dir":true,"size":0,"modified":0},)"
            R"({"name":"a.txt","is_dir":false,"size":12,"modified":1700000000}],"perms":null,)"
            R"("granted":{"control":true,"download":true,"upload":true,"sound":true,"microphone":true,"admin":true}})");
}

TEST(PageForms, StrictParse) {
  EXPECT_TRUE(parse_strict(R"({"a":{"b":1},"c":{"b":2}})"));  // the same key in different objects
  auto dup = parse_strict(R"({"a":[{"b":1,"b":2}]})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `b`");
  EXPECT_FALSE(parse_strict("{"));
}
