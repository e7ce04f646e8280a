// The errand module's small rules: the rights table, reason codes, tokens, row look-ups, app-only
// name matching and the single mode, installer kinds, update-search cache and package ids, and
// the screenshot's scaling and black-frame test on a fake source.
#include <gtest/gtest.h>

#include <png.h>

#include <deque>
#include <set>
#include <thread>

#include "core/services/desktop/device_screen.hpp"
#include "core/host/errand/errand.hpp"
#include "core/host/errand/install.hpp"
#include "core/services/manage/manage.hpp"
#include "core/host/errand/screenshot.hpp"
#include "core/host/errand/sysupdate.hpp"
#include "proto/reason.hpp"
#include "testing/log_capture.hpp"

using proto::ErrandAsk;
using proto::ManageAction;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One ask of every index, in index order.
std::vector<ErrandAsk> every_ask() {
  return {ErrandAsk::Screenshot{}, ErrandAsk::Running{},   ErrandAsk::Installed{},    ErrandAsk::Quit{1},
          ErrandAsk::Open{1},      ErrandAsk::Power{},     ErrandAsk::Health{},       ErrandAsk::Install{"a.AppImage", 1},
          ErrandAsk::Data{{1}},    ErrandAsk::ListDir{"/"}, ErrandAsk::Fetch{"/x"},   ErrandAsk::Put{"", "a", 1},
          ErrandAsk::Delete{"/x"}, ErrandAsk::MakeDir{"/x"}, ErrandAsk::Manage{ManageAction{ManageAction::Programs{}}},
          ErrandAsk::SystemUpdates{}, ErrandAsk::SystemUpdate{{}, false}, ErrandAsk::Packages{{}}};
}

}  // namespace

TEST(ErrandRights, TableOfRightsAndAsks) {
  struct Row {
    const char* name;
    proto::Permissions p;
    // One letter per ask index: y allowed, n refused.
    const char* allowed;
  };
  auto perms = [](bool control, bool download, bool upload, bool admin) {
    proto::Permissions p;
    p.control = control;
    p.download = download;
    p.upload = upload;
    p.admin = admin;
    p.sound = true;
    p.microphone = true;
    return p;
  };
  const Row rows[] = {
      {"nothing", perms(false, true, true, true), "nnnnnnnnnnnnnnnnnn"},
      {"control", perms(true, false, false, false), "yyyyynynnnnnnnnnnn"},
      {"control+download", perms(true, true, false, false), "yyyyynynnyynnnnnnn"},
      {"control+upload", perms(true, false, true, false), "yyyyynynynnyyynnnn"},
      {"control+upload+admin", perms(true, false, true, true), "yyyyyyyyynnyyynyyy"},
      {"all", perms(true, true, true, true), "yyyyyyyyyyyyyynyyy"},
  };
  const auto asks = every_ask();
  ASSERT_EQ(asks.size(), 18u);
  for (const auto& r : rows) {
    const auto offered = core::manage::available(r.p.control, r.p.admin);
    for (std::size_t i = 0; i < asks.size(); ++i) {
      ASSERT_EQ(asks[i].index(), i);
      EXPECT_EQ(core::errand::permitted(asks[i], r.p, offered), r.allowed[i] == 'y') << r.name << " ask " << i;
    }
  }
  // A Manage ask of the four kinds passes only with its word offered; any other kind never.
  const auto all = perms(true, true, true, true);
  EXPECT_TRUE(core::errand::permitted(ErrandAsk::Manage{ManageAction{ManageAction::Upgrades{}}}, all, {"upgrades"}));
  EXPECT_FALSE(core::errand::permitted(ErrandAsk::Manage{ManageAction{ManageAction::Processes{}}}, all,
                                       {"processes", "restart", "kill"}));
}

TEST(ErrandRules, UnknownAskOnlyForBytesThatDoNotDecode) {
  auto ok = proto::codec::encode(proto::ViewerMsg{proto::ViewerMsg::Errand{ErrandAsk::Health{}}});
  EXPECT_FALSE(core::errand::unknown_ask(ok));
  // Ask index 18 lies beyond the known ones.
  auto bad = ok;
  bad.back() = 18;
  auto answer = core::errand::unknown_ask(bad);
  ASSERT_TRUE(answer);
  auto* done = answer->get_if<proto::ErrandReply::Done>();
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ok);
  EXPECT_EQ(done->reason, "unsupported");
}

TEST(ErrandRules, FailuresAnswerTheirReason) {
  // What the errands fail with, as the viewer is told it.
  auto applied = core::sysupdate::Searches().apply({"k"});
  ASSERT_FALSE(applied);
  EXPECT_EQ(proto::reason_code(applied.error()), "unsupported");
  auto bad = core::sysupdate::packages({"a b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(proto::reason_code(bad.error().context("packages")), "bad_args");
  EXPECT_EQ(proto::reason_code(base::Error("bad_args")), "failed");
}

TEST(ErrandRules, TokensAreSixteenHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = core::errand::token();
    ASSERT_EQ(t.size(), 16u);
    for (char c : t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Small numbers keep their leading zeros.
  EXPECT_EQ(fmt::format("{:016x}", std::uint64_t{0x2a}), "000000000000002a");
}

TEST(ErrandRules, KnownListsAfreshOnlyWhenTheRowIsMissing) {
  using Row = core::errand::RunningRow;
  int listings = 0;
  auto list = [&] {
    ++listings;
    return std::vector<Row>{{7, "seven"}, {9, "nine"}};
  };
  auto pid = [](const Row& r) { return r.pid; };
  auto [hit, rows] = core::errand::known(std::vector<Row>{{9, "old nine"}}, 9, pid, list);
  EXPECT_EQ(hit->name, "old nine");
  EXPECT_EQ(listings, 0);
  auto [fresh, rows2] = core::errand::known(rows, 7, pid, list);
  EXPECT_EQ(fresh->name, "seven");
  EXPECT_EQ(rows2.size(), 2u);
  auto [miss, rows3] = core::errand::known(rows2, 5, pid, list);
  EXPECT_FALSE(miss);
  EXPECT_EQ(listings, 2);
}

TEST(AppOnly, NamesMatch) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  const Case cases[] = {
      {" Editor ", "editor", true}, {"edit", "Text Editor", true}, {"ed", "editor", false}, {"", "x", false},
      {"  ", "  ", false},          {"ÄRGER", "ärger", true},       {"Firefox", "Fire", true}, {"abc", "xabcx", true},
      {"abd", "xabcx", false},      {"éé", "xééx", false},  // two characters only, though four bytes
  };
  for (const auto& c : cases) EXPECT_EQ(core::device_screen::names_match(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST(AppOnly, OneModeAtATime) {
  LogCapture log;
  using core::device_screen::DeviceScreen;
  EXPECT_FALSE(DeviceScreen::open(0, 800));
  EXPECT_FALSE(core::device_screen::ACTIVE.load());
  {
    auto first = DeviceScreen::open(400, 800);
    ASSERT_TRUE(first);
    EXPECT_TRUE(log.contains("[screen] app mode 400x800: None"));
    EXPECT_FALSE(DeviceScreen::open(400, 800));
    EXPECT_FALSE(first->show(5));
    EXPECT_TRUE(first->windows().empty());
    EXPECT_FALSE(first->show_running("editor"));
    EXPECT_FALSE(first->show_opened({}, "editor", std::chrono::milliseconds(0)));
    EXPECT_TRUE(first->awaiting());
    EXPECT_TRUE(first->resize(300, 600));
  }
  EXPECT_TRUE(log.contains("[screen] app mode ended"));
  EXPECT_TRUE(DeviceScreen::open(400, 800));
  EXPECT_TRUE(core::device_screen::running().empty());
  EXPECT_FALSE(core::device_screen::quit_program(1));
}

TEST(AppOnly, OpenedWindowRules) {
  using core::device_screen::Key;
  const Key a{0, "a"}, b{0, "b"}, c{0, "c"};
  std::vector<std::pair<Key, std::string>> rows{{a, "Editor"}, {b, "Terminal"}, {c, "Editor"}};
  // A new window of the program.
  EXPECT_EQ(core::device_screen::opened({a}, {a, b, c}), b);
  EXPECT_EQ(core::device_screen::opened({}, {a, b}), a);
  EXPECT_FALSE(core::device_screen::opened({a, b}, {a, b}));
  EXPECT_EQ(core::device_screen::opened_window(c, rows, {a, b}, std::nullopt, "editor", false, false), c);
  // The fresh window has another name: the first new matching one.
  EXPECT_EQ(core::device_screen::opened_window(b, rows, {a}, std::nullopt, "editor", false, false), c);
  // Only old windows match: taken once settled.
  EXPECT_FALSE(core::device_screen::opened_window(std::nullopt, rows, {a, b, c}, std::nullopt, "editor", false, false));
  EXPECT_EQ(core::device_screen::opened_window(std::nullopt, rows, {a, b, c}, std::nullopt, "editor", true, false), a);
  // Expired with nothing matching: the fresh window, else the previous one.
  EXPECT_EQ(core::device_screen::opened_window(b, rows, {a}, std::nullopt, "mail", false, true), b);
  EXPECT_EQ(core::device_screen::opened_window(std::nullopt, rows, {a}, a, "mail", false, true), a);
  EXPECT_FALSE(core::device_screen::opened_window(std::nullopt, rows, {a}, a, "mail", true, false));
}

TEST(Installers, KindByExtensionAndHead) {
  using core::install::Kind;
  auto head = [](std::string_view s) { return bytes_of(s); };
  struct Case {
    const char* name;
    std::string head;
    Kind kind;
  };
  const Case cases[] = {
      {"setup.msi", "", Kind::Msi},           {"Setup.EXE", "..Inno Setup..NSIS", Kind::Inno},
      {"a.exe", "Nullsoft", Kind::Nsis},      {"a.exe", "xxNSISxx", Kind::Nsis},
      {"a.exe", "inno setup", Kind::Exe},     {"a.dmg", "", Kind::Dmg},
      {"a.zip", "", Kind::Zip},               {"a.pkg", "", Kind::Pkg},
      {"a.MPKG", "", Kind::Pkg},              {"tool.AppImage", "", Kind::AppImage},
      {"notes.txt", "", Kind::Unknown},       {"Makefile", "", Kind::Unknown},
      {"a.exe.txt", "", Kind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(core::install::kind(c.name, head(c.head)), c.kind) << c.name;
  EXPECT_EQ(core::install::name(Kind::AppImage), "AppImage");
}

TEST(SystemUpdates, LookCachesRowsAndGivesACodeOnce) {
  using F = core::sysupdate::Found;
  const base::Clock::Mono t0{std::chrono::hours(1)};
  F f;
  EXPECT_TRUE(std::holds_alternative<F::Start>(f.look(t0)));
  EXPECT_TRUE(std::holds_alternative<F::Busy>(f.look(t0)));
  f.searching = false;
  f.last = std::pair(t0, F::Outcome(std::vector<proto::ManageRow>{{"k", "n", "d"}}));
  auto just = t0 + std::chrono::milliseconds(599'900);
  auto r = f.look(just);
  ASSERT_TRUE(std::holds_alternative<F::Rows>(r));
  EXPECT_EQ(std::get<F::Rows>(r).rows.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<F::Rows>(f.look(just)));
  EXPECT_TRUE(std::holds_alternative<F::Start>(f.look(t0 + std::chrono::seconds(600))));
  EXPECT_FALSE(f.last);
  f.searching = false;
  f.last = std::pair(t0 + std::chrono::seconds(5), F::Outcome(std::string("unsupported")));
  auto c = f.look(t0);  // an instant later than now counts as fresh
  ASSERT_TRUE(std::holds_alternative<F::Code>(c));
  EXPECT_EQ(std::get<F::Code>(c).code, "unsupported");
  EXPECT_TRUE(std::holds_alternative<F::Start>(f.look(t0)));
}

TEST(SystemUpdates, EachOwnerSearchesAlone) {
  LogCapture log;
  core::sysupdate::Searches one;
  core::sysupdate::Searches other;
  using F = core::sysupdate::Found;
  EXPECT_TRUE(std::holds_alternative<F::Start>(one.look()));
  // Another host's searches neither wait for this one nor see its outcome.
  EXPECT_TRUE(std::holds_alternative<F::Start>(other.look()));
  for (int i = 0; i < 2000 && (one.now().searching || other.now().searching); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto code = one.look();
  ASSERT_TRUE(std::holds_alternative<F::Code>(code));
  EXPECT_EQ(std::get<F::Code>(code).code, "unsupported");
  EXPECT_TRUE(std::holds_alternative<F::Code>(other.look()));
}

TEST(SystemUpdates, TheOwnerWaitsForItsSearch) {
  LogCapture log;
  {
    core::sysupdate::Searches searches;
    EXPECT_TRUE(std::holds_alternative<core::sysupdate::Found::Start>(searches.look()));
  }
  // The search ended before its owner did: it wrote its outcome and logged it.
  EXPECT_TRUE(log.contains("[errand] update search failed: unsupported"));
}

TEST(SystemUpdates, PackageIds) {
  LogCapture log;
  auto ok = core::sysupdate::packages({"Tool_2+x.y-z", "a", "b"});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].key, "Tool_2+x.y-z");
  EXPECT_EQ((*ok)[2].detail, "failed");
  EXPECT_TRUE(log.contains("[errand] package b not installed: unsupported"));
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("caf\xc3\xa9")}) {
    LogCapture quiet;
    auto r = core::sysupdate::packages({"good", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "bad_args");
    EXPECT_TRUE(quiet.lines().empty());  // nothing was tried
  }
  EXPECT_TRUE(core::sysupdate::valid_id(std::string(128, 'a')));
  EXPECT_TRUE(core::sysupdate::packages({})->empty());
}

// ---------------------------------------------------------------------------------------------
// Screenshot

namespace {

struct FakeSource final : capture::CaptureSource {
  std::deque<std::optional<capture::BgraFrame>> frames;  // none: a time-out
  std::chrono::steady_clock::time_point* now;
  base::Result<std::optional<capture::BgraFrame>> next_frame(std::chrono::milliseconds timeout) override {
    *now += timeout;  // every request takes its whole wait
    if (frames.empty()) return std::optional<capture::BgraFrame>{};
    auto f = std::move(frames.front());
    frames.pop_front();
    return f;
  }
  std::string_view name() const override { return "fake"; }
  bool enable_cursor_overlay() override { return false; }
  std::optional<capture::CursorPosition> cursor_position() override { return std::nullopt; }
  std::shared_ptr<const capture::CapturedCursor> cursor_shape() override { return nullptr; }
  std::optional<capture::DisplayRect> display_rect() override { return std::nullopt; }
  void invalidate() override {}
};

capture::BgraFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 0;
  }
  return *capture::frame_from_rows(capture::FrameBytes(std::move(px)), w, h, {});
}

}  // namespace

TEST(Screenshot, ScalingTable) {
  struct Case {
    std::uint32_t w, h, f, ow, oh;
  };
  const Case cases[] = {{1920, 1080, 2, 960, 540}, {2560, 1440, 2, 1280, 720}, {3840, 2160, 3, 1280, 720},
                        {1280, 1024, 1, 1280, 1024}, {1281, 720, 2, 640, 360}, {2561, 10, 3, 853, 3},
                        {0, 0, 1, 1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(core::errand::scale_factor(c.w, c.h), c.f) << c.w << "x" << c.h;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(c.w) * c.h * 4, 9);
    auto p = core::errand::scale_down(px, c.w, c.h);
    EXPECT_EQ(p.width, c.ow);
    EXPECT_EQ(p.height, c.oh);
  }
}

TEST(Screenshot, BoxFilterMeansAndSkipsTheLeftoverColumns) {
  // 2561 x 3: factor 3; the last two columns (bright) are not used.
  const std::uint32_t w = 2561, h = 3;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4, 0);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return px.data() + (static_cast<std::size_t>(y) * w + x) * 4; };
  for (std::uint32_t y = 0; y < h; ++y) {
    at(0, y)[2] = 10;  // red in the first block: (10 + 0 + 0) * 3 / 9 rounds down to 3
    at(2, y)[0] = 20;  // blue
    at(2559, y)[1] = 255;
    at(2560, y)[1] = 255;
  }
  auto p = core::errand::scale_down(px, w, h);
  ASSERT_EQ(p.width, 853u);
  EXPECT_EQ(p.rgba[0], 3);  // red
  EXPECT_EQ(p.rgba[2], 6);  // blue
  EXPECT_EQ(p.rgba[3], 255);
  const auto* last = p.rgba.data() + 852 * 4;
  EXPECT_EQ(last[1], 0);  // columns 2556..2558 only
}

TEST(Screenshot, BlackFrames) {
  std::vector<std::uint8_t> px(4 * 14, 0);
  EXPECT_TRUE(core::errand::is_black(px));
  px[4 * 1 + 2] = 200;  // pixel 1 is not looked at
  EXPECT_TRUE(core::errand::is_black(px));
  px[4 * 7 + 1] = 8;  // pixel 7 is
  EXPECT_FALSE(core::errand::is_black(px));
  px[4 * 7 + 1] = 7;
  px[4 * 7 + 3] = 255;  // alpha does not count
  EXPECT_TRUE(core::errand::is_black(px));
  EXPECT_TRUE(core::errand::is_black(std::vector<std::uint8_t>(3, 255)));  // no whole pixel
}

TEST(Screenshot, FakeSourceTable) {
  struct Case {
    const char* name;
    std::vector<std::optional<capture::BgraFrame>> frames;
    bool picture;
    std::uint8_t red;
  };
  const auto black = solid(8, 8, 0, 0, 0);
  const auto lit = solid(8, 8, 0, 0, 200);
  const Case cases[] = {
      {"black then lit", {black, lit, solid(8, 8, 0, 0, 50)}, true, 200},
      {"black for 3 s", {black, solid(8, 8, 0, 0, 5)}, true, 5},
      {"time-outs, then lit", {std::nullopt, std::nullopt, lit}, true, 200},
      {"nothing", {}, false, 0},
  };
  for (const auto& c : cases) {
    auto t = std::chrono::steady_clock::time_point{};
    core::errand::ShotSeams seams;
    seams.now = [&] { return t; };
    seams.open = [&]() -> std::unique_ptr<capture::CaptureSource> {
      auto s = std::make_unique<FakeSource>();
      s->frames.assign(c.frames.begin(), c.frames.end());
      s->now = &t;
      return s;
    };
    auto png = core::errand::screenshot(seams);
    EXPECT_EQ(!png.empty(), c.picture) << c.name;
    EXPECT_LE(t, std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(3300)) << c.name;
    if (png.empty()) continue;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
    EXPECT_EQ(image.width, 8u);
    EXPECT_EQ(rgba[0], c.red) << c.name;
    EXPECT_EQ(rgba[3], 255);
  }
  core::errand::ShotSeams none;
  none.open = [] { return std::unique_ptr<capture::CaptureSource>{}; };
  EXPECT_TRUE(core::errand::screenshot(none).empty());
}
