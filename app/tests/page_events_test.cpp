// The page events of a viewer session as JSON text: one golden row per writing rule, the
// transfer events of each update, the image URLs and the rows the page is shown.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/viewer/page_events.hpp"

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
