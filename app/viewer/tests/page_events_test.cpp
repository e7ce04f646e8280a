// The page events of a viewer session as JSON text: one golden row per writing rule, every kind
// against the shared list of kinds and fields the pages' types are made from, the transfer events
// of each update, the image URLs and the rows the page is shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/viewer/page_events.hpp"
#include "testing/paths.hpp"

namespace {

namespace ev = core::viewer::event;
namespace tu = core::files::transfer_update;
using app::UiViewerEvent;

std::string body(const UiViewerEvent& e) {
  auto b = app::page_body(e);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  return b ? *b : std::string();
}

proto::codec::Bytes bytes(std::initializer_list<std::uint8_t> b) { return proto::codec::Bytes(b); }

// "shownApp" with an icon of these bytes.
UiViewerEvent ui_shown(std::string_view icon) {
  const proto::codec::Bytes b(icon.begin(), icon.end());
  return app::ui::ShownApp{"gedit", "T", app::icon_url(b)};
}

TEST(PageEvents, GoldenBodies) {
  proto::ClipFilesOffer offer{7, {{"/h/a.txt", "a.txt", 3}}, 2, true};
  proto::DirListing top{"/", std::nullopt, {{"etc", true, 0, 5}}, std::nullopt};
  proto::CursorShape big{std::numeric_limits<std::uint64_t>::max(), 1, 1, 0, 0, 1920, bytes({0, 128, 255, 1})};
  struct Row {
    const char* rule;
    UiViewerEvent event;
    std::string written;
  };
  const std::vector<Row> rows = {
      {"no fields", ev::AwaitingApproval{}, R"({"kind":"awaitingApproval"})"},
      {"null written", ev::Printed{"doc", std::nullopt}, R"({"kind":"printed","name":"doc","error":null})"},
      {"optional set", ev::Printed{"doc", "jam"}, R"({"kind":"printed","name":"doc","error":"jam"})"},
      {"u64 id zero", ev::CursorShape{proto::CursorShape{0, 2, 1, 1, 0, 800, bytes({1, 2})}},
       R"({"kind":"cursorShape","id":"0","width":2,"height":1,"hotX":1,"hotY":0,"displayWidth":800,"rgba":[1,2]})"},
      {"u64 id largest", ev::CursorShape{big},
       R"({"kind":"cursorShape","id":"18446744073709551615","width":1,"height":1,"hotX":0,"hotY":0,)"
       R"("displayWidth":1920,"rgba":[0,128,255,1]})"},
      {"f32 shortest", ev::Cursor{0.1f, 1.0f / 3.0f, true},
       R"({"kind":"cursor","x":0.1,"y":0.33333334,"visible":true})"},
      {"permissions nested", ev::Permissions{proto::Permissions{true, false, true, false, false, true}},
       R"({"kind":"permissions","permissions":{"control":true,"download":false,"upload":true,"sound":false,)"
       R"("microphone":false,"admin":true}})"},
      {"offer flattened", ev::ClipboardOffer{offer, false},
       R"({"kind":"clipboardOffer","offer":7,"files":[{"path":"/h/a.txt","name":"a.txt","size":3}],)"
       R"("skippedDirs":2,"truncated":true,"promised":false})"},
      {"top folder", ev::DirListing{top},
       R"({"kind":"dirListing","path":"/","parent":null,"entries":[{"name":"etc","is_dir":true,"size":0,)"
       R"("modified":5}],"error":null})"},
      {"icon empty", ui_shown(""), R"({"kind":"shownApp","app":"gedit","title":"T","icon":null})"},
      {"icon three bytes", ui_shown("abc"),
       R"({"kind":"shownApp","app":"gedit","title":"T","icon":"data:image/png;base64,YWJj"})"},
      {"popups under list", ev::Popups{1280, 720, {{9, -4, 5, 10, 20, true, "Save"}}},
       R"({"kind":"popups","width":1280,"height":720,"list":[{"id":9,"x":-4,"y":5,"width":10,"height":20,)"
       R"("dialog":true,"title":"Save"}]})"},
      {"escapes", ev::Chat{"a\"b\\c\n\x01"}, R"({"kind":"chat","text":"a\"b\\c\n\u0001"})"},
      {"bad UTF-8", ev::Chat{"x\xFFy\xE2\x82"}, "{\"kind\":\"chat\",\"text\":\"x\xEF\xBF\xBDy\xEF\xBF\xBD\"}"},
      {"bytes as numbers", ev::VideoConfig{"avc1.64001f", bytes({1, 100}), 1280, 720},
       R"({"kind":"videoConfig","codec":"avc1.64001f","description":[1,100],"width":1280,"height":720})"},
      {"last kind", ev::Closed{"host_disconnected"}, R"({"kind":"closed","reason":"host_disconnected"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    const std::string text = body(r.event);
    EXPECT_EQ(text, r.written);
    EXPECT_TRUE(nlohmann::json::accept(text));
  }
}

using OrderedJson = nlohmann::ordered_json;

// The kinds and fields that app/viewer/page_events.json lists; the pages' types are made from it.
OrderedJson shared_events() {
  std::ifstream file(tl_test::source_dir() / "app/viewer/page_events.json");
  EXPECT_TRUE(file);
  std::stringstream text;
  text << file.rdbuf();
  return OrderedJson::parse(text.str());
}

std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Checks written events against the shared list, and remembers which of its fields, array
// elements and listed texts the events have shown, so that a list entry no event ever showed
// is seen too.
class SharedListCheck {
public:
  explicit SharedListCheck(OrderedJson list) : list_(std::move(list)) {}

  void event(const std::string& body) {
    const OrderedJson e = OrderedJson::parse(body);
    ASSERT_TRUE(e.is_object() && !e.empty() && e.begin().key() == "kind" && e["kind"].is_string()) << body;
    const std::string kind = e["kind"];
    ASSERT_TRUE(list_["kinds"].contains(kind)) << "kind \"" << kind << "\" is not in the shared list";
    shown_.insert(kind);
    OrderedJson fields = e;
    fields.erase("kind");
    object(kind, list_["kinds"][kind], fields);
  }

  // Every field, array element and listed text of the list that no event showed.
  [[nodiscard]] std::vector<std::string> unshown() const {
    std::vector<std::string> missing;
    for (const auto& [kind, fields] : list_["kinds"].items()) {
      if (!shown_.contains(kind)) missing.push_back(kind);
      for (const auto& [name, type] : fields.items()) expected(kind + "." + name, type.get<std::string>(), missing);
    }
    return missing;
  }

private:
  // A type of the list: a base, "[]" for an array of it, "?" at the end when null is allowed.
  struct Type {
    std::string base;
    bool array = false;
    bool nullable = false;
    std::vector<std::string> texts;  // for 'a'|'b'
  };

  static Type parse(std::string text) {
    Type t;
    t.nullable = text.ends_with('?');
    if (t.nullable) text.pop_back();
    t.array = text.ends_with("[]");
    if (t.array) text.resize(text.size() - 2);
    t.base = text;
    if (text.starts_with('\'')) {
      std::stringstream parts(text);
      for (std::string part; std::getline(parts, part, '|');) t.texts.push_back(part.substr(1, part.size() - 2));
    }
    return t;
  }

  void object(const std::string& path, const OrderedJson& fields, const OrderedJson& value) {
    ASSERT_TRUE(value.is_object()) << path << ": " << value.dump();
    EXPECT_EQ(keys_of(value), keys_of(fields)) << path << ": keys differ from the shared list";
    for (const auto& [name, type] : fields.items())
      if (value.contains(name)) one(path + "." + name, parse(type.get<std::string>()), value[name]);
  }

  void one(const std::string& path, Type type, const OrderedJson& v) {
    if (v.is_null()) {
      EXPECT_TRUE(type.nullable) << path << " is null";
      return;
    }
    if (type.array) {
      ASSERT_TRUE(v.is_array()) << path << ": " << v.dump();
      type.array = false;
      type.nullable = false;
      for (const auto& e : v) one(path + "[]", type, e);
      return;
    }
    shown_.insert(path);
    const std::string& b = type.base;
    const auto unsigned_up_to = [&](std::uint64_t most) {
      EXPECT_TRUE(v.is_number_unsigned() && v.get<std::uint64_t>() <= most) << path << " is no " << b << ": " << v;
    };
    if (b == "bool") {
      EXPECT_TRUE(v.is_boolean()) << path << ": " << v;
    } else if (b == "string") {
      EXPECT_TRUE(v.is_string()) << path << ": " << v;
    } else if (!type.texts.empty()) {
      ASSERT_TRUE(v.is_string()) << path << ": " << v;
      const std::string text = v.get<std::string>();
      EXPECT_NE(std::find(type.texts.begin(), type.texts.end(), text), type.texts.end())
          << path << ": \"" << text << "\" is not listed";
      shown_.insert(path + "='" + text + "'");
    } else if (b == "u8") {
      unsigned_up_to(std::numeric_limits<std::uint8_t>::max());
    } else if (b == "u16") {
      unsigned_up_to(std::numeric_limits<std::uint16_t>::max());
    } else if (b == "u32") {
      unsigned_up_to(std::numeric_limits<std::uint32_t>::max());
    } else if (b == "u64") {
      unsigned_up_to(std::numeric_limits<std::uint64_t>::max());
    } else if (b == "i32") {
      EXPECT_TRUE(v.is_number_integer() && v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                  v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max())
          << path << " is no i32: " << v;
    } else if (b == "f32") {
      EXPECT_TRUE(v.is_number()) << path << ": " << v;
    } else if (list_["records"].contains(b)) {
      object(path, list_["records"][b], v);
    } else {
      ADD_FAILURE() << path << ": the shared list has no type \"" << b << "\"";
    }
  }

  void expected(const std::string& path, const std::string& text, std::vector<std::string>& missing) const {
    const Type t = parse(text);
    const std::string at = t.array ? path + "[]" : path;
    if (!shown_.contains(at)) missing.push_back(at);
    for (const auto& one_text : t.texts)
      if (!shown_.contains(at + "='" + one_text + "'")) missing.push_back(at + "='" + one_text + "'");
    if (list_["records"].contains(t.base))
      for (const auto& [name, type] : list_["records"][t.base].items())
        expected(at + "." + name, type.get<std::string>(), missing);
  }

  OrderedJson list_;
  std::set<std::string> shown_;
};

// Every kind written from a sample that sets each field (and, between them, each listed text)
// matches the shared list, and the list holds no kind, field or text the writer never writes.
TEST(PageEvents, EveryKindMatchesTheSharedList) {
  const OrderedJson list = shared_events();
  ASSERT_TRUE(list.contains("kinds") && list.contains("records"));

  std::vector<std::string> written_kinds;
  for (std::size_t i = 0; i < std::variant_size_v<UiViewerEvent>; ++i)
    if (!app::page_kind(i).empty()) written_kinds.emplace_back(app::page_kind(i));
  std::vector<std::string> listed_kinds = keys_of(list["kinds"]);
  std::ranges::sort(written_kinds);
  std::ranges::sort(listed_kinds);
  EXPECT_EQ(written_kinds, listed_kinds);

  const std::string png = "data:image/png;base64,AQ==";
  const std::vector<UiViewerEvent> samples = {
      ev::AwaitingApproval{},
      ev::Permissions{proto::Permissions{true, false, true, false, true, false}},
      app::ui::Hello{"Desk", "linux", "ab:cd", 1700000000},
      ev::HostVersion{"2.1.0"},
      ev::Chat{"hi"},
      app::ui::WakeAddresses{{"0A:1B:2C:3D:4E:5F"}},
      ev::PrivacyOff{},
      ev::PrivacyLost{},
      ev::PrintAsk{"a.pdf"},
      ev::Printing{"a.pdf"},
      ev::Printed{"a.pdf", "jam"},
      ev::Capture{true},
      ev::TextFocus{proto::TextField::None},
      ev::TextFocus{proto::TextField::Text},
      ev::TextFocus{proto::TextField::Secret},
      ev::TextFocus{proto::TextField::Number},
      ev::DeviceScreen{true},
      ev::DeviceScreenRefused{"busy"},
      app::ui::Windows{{{1, "term", "~", png}}},
      app::ui::WindowPreview{1, png},
      app::ui::Apps{{{4, "Files", png}}},
      app::ui::ShownApp{"gedit", "T", png},
      ev::Popups{1280, 720, {{9, -4, 5, 10, 20, true, "Save"}}},
      app::ui::PopupImage{9, png},
      ev::ShownClosed{},
      ev::ShownSize{800, 600},
      ev::Manageable{{"restart"}},
      ev::ManageDone{3, false, "failed"},
      ev::ReconnectGrant{"s", 600},
      app::ui::ManageList{3, {{"k", "n", "d"}}},
      ev::MicFailed{},
      ev::Stats{900, 12},
      ev::Throughput{800, 20},
      ev::VideoConfig{"avc1.64001f", bytes({1, 100}), 1280, 720},
      ev::Cursor{0.5f, 0.25f, true},
      ev::CursorShape{proto::CursorShape{7, 1, 1, 0, 0, 1920, bytes({0, 128, 255, 1})}},
      ev::Displays{{{-1920, 0, 1920, 1080, false, true}}},
      ev::HostAudioUnavailable{},
      ev::ScreenUnavailable{},
      ev::DirListing{proto::DirListing{"/home", "/", {{"a", false, 3, 5}}, "denied"}},
      app::transfer_event(true, tu::Started{3, "a.bin", 10}),
      app::transfer_event(true, tu::Progress{3, 4}),
      app::transfer_event(false, tu::Finished{4, std::filesystem::path("/d/x")}),
      app::transfer_event(false, tu::Failed{5, "cancelled"}),
      ev::ClipboardOffer{proto::ClipFilesOffer{7, {{"/h/a.txt", "a.txt", 3}}, 2, true}, false},
      app::clip_files_view({true, false, "busy", 0, {}}),
      app::clip_files_view({false, true, std::nullopt, 1, {"/tmp/a"}}),
      ev::Closed{"host_disconnected"},
  };
  SharedListCheck check(list);
  for (const auto& e : samples) {
    SCOPED_TRACE(app::page_kind(e.index()));
    check.event(body(e));
  }
  EXPECT_EQ(check.unshown(), std::vector<std::string>{}) << "listed but never written";
}

TEST(PageEvents, TransferEventsSetTheirStatesFields) {
  struct Row {
    const char* state;
    core::files::TransferUpdate update;
    bool upload;
    std::string written;
  };
  const std::vector<Row> rows = {
      {"started", tu::Started{3, "a.bin", 1ull << 40}, true,
       R"({"kind":"transfer","upload":true,"id":3,"state":"started","name":"a.bin","size":1099511627776,)"
       R"("done":null,"path":null,"reason":null})"},
      {"progress", tu::Progress{3, 4096}, false,
       R"({"kind":"transfer","upload":false,"id":3,"state":"progress","name":null,"size":null,"done":4096,)"
       R"("path":null,"reason":null})"},
      {"finished with a path", tu::Finished{4, std::filesystem::path("/d/x\xFFy")}, false,
       "{\"kind\":\"transfer\",\"upload\":false,\"id\":4,\"state\":\"finished\",\"name\":null,\"size\":null,"
       "\"done\":null,\"path\":\"/d/x\xEF\xBF\xBDy\",\"reason\":null}"},
      {"finished without a path", tu::Finished{5, std::nullopt}, true,
       R"({"kind":"transfer","upload":true,"id":5,"state":"finished","name":null,"size":null,"done":null,)"
       R"("path":null,"reason":null})"},
      {"failed", tu::Failed{6, "cancelled"}, true,
       R"({"kind":"transfer","upload":true,"id":6,"state":"failed","name":null,"size":null,"done":null,)"
       R"("path":null,"reason":"cancelled"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.state);
    EXPECT_EQ(body(app::transfer_event(r.upload, r.update)), r.written);
  }
}

TEST(PageEvents, PreviewsAreLabelledByTheirSignature) {
  EXPECT_EQ(app::preview_url(bytes({1, 2, 3})), "data:image/jpeg;base64,AQID");
  EXPECT_EQ(app::preview_url(bytes({0x89, 0x50, 0x4E})), "data:image/jpeg;base64,iVBO");
  EXPECT_EQ(app::preview_url(bytes({0x89, 0x50, 0x4E, 0x47, 0x0D})), "data:image/png;base64,iVBORw0=");
  EXPECT_EQ(app::data_url("image/png", bytes({0xFF, 0xFE})), "data:image/png;base64,//4=");
}

TEST(PageEvents, RowsKeepTheirOrderAndDropWhatThePageDoesNotShow) {
  std::vector<proto::HostWindow> windows = {{2, "term", "~", {}}, {1, "web", "News", bytes({1})}};
  EXPECT_EQ(body(app::ui::Windows{app::page_windows(std::move(windows))}),
            R"({"kind":"windows","windows":[{"id":2,"app":"term","title":"~","icon":null},)"
            R"({"id":1,"app":"web","title":"News","icon":"data:image/png;base64,AQ=="}]})");
  EXPECT_EQ(body(app::ui::Apps{app::page_apps({{4, "Files", {}}})}),
            R"({"kind":"apps","apps":[{"id":4,"name":"Files","icon":null}]})");
  EXPECT_EQ(body(app::ui::ManageList{9, app::page_manage_rows({{"k", "n", "d"}})}),
            R"({"kind":"manageList","id":9,"rows":[{"key":"k","name":"n","detail":"d"}]})");
  core::viewer::ClipFilesResult got{false, true, std::nullopt, 1, {"/tmp/a\xFF"}};
  EXPECT_EQ(body(app::clip_files_view(got)),
            "{\"kind\":\"clipboardFilesResult\",\"direction\":\"fromHost\",\"ok\":true,\"reason\":null,"
            "\"count\":1,\"paths\":[\"/tmp/a\xEF\xBF\xBD\"]}");
}

TEST(PageEvents, UnwritableEventsGiveNoBody) {
  EXPECT_FALSE(app::page_body(app::ui::Reserved<41>{}).has_value());
  EXPECT_FALSE(app::page_body(ev::Cursor{std::numeric_limits<float>::quiet_NaN(), 0, true}).has_value());
  EXPECT_FALSE(app::page_body(ev::Cursor{0, std::numeric_limits<float>::infinity(), true}).has_value());
  // Every other kind has its name, and only the four reserved places have none.
  std::size_t named = 0;
  for (std::size_t i = 0; i < std::variant_size_v<UiViewerEvent>; ++i) named += !app::page_kind(i).empty();
  EXPECT_EQ(named, 41u);
  EXPECT_EQ(app::page_kind(44), "closed");
}

}  // namespace
