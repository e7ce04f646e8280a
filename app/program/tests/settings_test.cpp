#include "app/program/settings.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/private_file.hpp"
#include "testing/log_capture.hpp"
#include "testing/paths.hpp"
#include "testing/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;

class SettingsFile : public tl_test::ScratchDir {
protected:
  fs::path path() const { return dir_ / "settings.json"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> warnings(const LogCapture& log) const {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.starts_with("[settings]")) out.push_back(l.substr(0, l.find_last_not_of('\n') + 1));
    return out;
  }
  base::VirtualClock clock_{base::Clock::Wall(std::chrono::seconds(kNow))};
};

struct LoadCase {
  const char* name;
  std::optional<std::string> content;  // nothing: no file
  bool broken;                         // a ".bad-" copy, a warning, incoming off
  std::function<bool(const app::Settings&)> check;
  const char* reason = "";  // what the warning gives for a broken file
};

bool defaults_apart_from_incoming(const app::Settings& s) {
  app::Settings d;
  d.accept_incoming = s.accept_incoming;
  return s == d;
}

const std::vector<LoadCase>& load_cases() {
  static const std::vector<LoadCase> cases = {
      {"missing", std::nullopt, false, [](const auto& s) { return s == app::Settings{}; }},
      {"empty", "", true, defaults_apart_from_incoming, "EOF while parsing a value at line 1 column 1"},
      {"open brace", "{", true, defaults_apart_from_incoming, "EOF while parsing a value at line 1 column 2"},
      {"empty object", " {}\n", false, [](const auto& s) { return s == app::Settings{}; }},
      {"empty viewer", R"({"viewer":{}})", false,
       [](const auto& s) { return s == app::Settings{} && s.viewer.show_backdrop && !s.viewer.show_cursor; }},
      {"unknown key", R"({"theme":{"any":[1,2]},"close_to_tray":false})", false,
       [](const auto& s) { return !s.close_to_tray && s.accept_incoming; }},
      {"volume out of range", R"({"sound_volume":300})", true, defaults_apart_from_incoming,
       "invalid value: integer out of range, expected u8 at `sound_volume`"},
      {"volume null", R"({"sound_volume":null})", true, defaults_apart_from_incoming,
       "invalid type: null, expected u8 at `sound_volume`"},
      {"volume at the top of its range", R"({"sound_volume":255})", false,
       [](const auto& s) { return s.sound_volume == 255; }},
      {"negative fps", R"({"viewer":{"fps":-1}})", true, defaults_apart_from_incoming,
       "invalid value: negative integer, expected u32 at `viewer.fps`"},
      {"fraction fps", R"({"viewer":{"fps":30.5}})", true, defaults_apart_from_incoming,
       "invalid type: floating point number, expected u32 at `viewer.fps`"},
      {"exponent fps", R"({"viewer":{"fps":3e1}})", true, defaults_apart_from_incoming,
       "invalid type: floating point number, expected u32 at `viewer.fps`"},
      {"top-level fps", R"({"fps":-1})", false, [](const auto& s) { return s == app::Settings{}; }},
      {"last_id null", R"({"last_id":null})", false, [](const auto& s) { return !s.last_id && s.accept_incoming; }},
      {"last_id at 2^64-1", R"({"last_id":18446744073709551615})", false,
       [](const auto& s) { return s.last_id == 18446744073709551615u; }},
      {"key twice", R"({"close_to_tray":true,"close_to_tray":false})", true, defaults_apart_from_incoming,
       "duplicate field `close_to_tray`"},
      {"trailing text", "{} {}", true, defaults_apart_from_incoming, "trailing characters at line 1 column 4"},
      {"array form", R"([null,"USB mic",null,{"fps":60},7])", false,
       [](const auto& s) {
         return s.mic_device == "USB mic" && s.viewer.fps == 60 && s.share_history_since == 7u && s.close_to_tray &&
                s.sound_volume == 80;
       }},
      {"array one too long",
       "[null,null,null,{},null,null,true,true,true,false,true,false,null,null,null,null,true,true,true,true,"
       "\"chime\",\"modem56k\",80,true,1]",
       true, defaults_apart_from_incoming, "invalid length 25, expected fewer elements in array"},
      {"true", "true", true, defaults_apart_from_incoming, "invalid type: boolean, expected struct Settings"},
      {"viewer a string", R"({"viewer":"dark"})", true, defaults_apart_from_incoming,
       "invalid type: string, expected struct ViewerDefaults at `viewer`"},
      {"org policy", R"({"org_policy":{"org":5,"requireTicket":true}})", false,
       [](const auto& s) { return s.org_policy == app::OrgPolicy{5, true}; }},
      {"org policy missing a key", R"({"org_policy":{"org":5}})", true, defaults_apart_from_incoming,
       "missing field `requireTicket` at `org_policy`"},
      {"black backdrop", R"({"viewer":{"backdrop":"black","backdropColor":"#abcdef"}})", false,
       [](const auto& s) { return s.viewer.backdrop == "color" && s.viewer.backdrop_color == "#000000"; }},
      {"Black backdrop", R"({"viewer":{"backdrop":"Black"}})", false,
       [](const auto& s) { return s.viewer.backdrop == "Black" && s.viewer.backdrop_color == "#1e293b"; }},
  };
  return cases;
}

TEST_F(SettingsFile, LoadTable) {
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.content) {
      put(path(), *c.content);
      fs::permissions(path(), fs::perms(0644));
    }
    LogCapture log;
    const auto s = app::settings::load(path(), clock_);
    EXPECT_TRUE(c.check(s));
    EXPECT_EQ(s.accept_incoming, !c.broken);
    const fs::path copy = path().string() + ".bad-" + std::to_string(kNow);
    if (!c.broken) {
      EXPECT_TRUE(warnings(log).empty());
      EXPECT_EQ(names().size(), c.content ? 1u : 0u);  // nothing made beside (or for) the file
      continue;
    }
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(read(copy), *c.content);
    EXPECT_EQ(mode(copy), 0600u);
    EXPECT_EQ(read(path()), *c.content);  // the broken file stays
    EXPECT_EQ(warnings(log), std::vector<std::string>{fmt::format("[settings] {} is broken ({}); kept as {} (copied), incoming stays off",
                                                                  path().string(), c.reason, copy.string())});
  }
}

TEST_F(SettingsFile, AFolderAtThePathCannotBeRead) {
  fs::create_directories(path());
  LogCapture log;
  const auto s = app::settings::load(path(), clock_);
  EXPECT_FALSE(s.accept_incoming);
  EXPECT_EQ(warnings(log),
            std::vector<std::string>{fmt::format("[settings] cannot read {}: Is a directory; incoming stays off", path().string())});
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, TheWarningNeverQuotesTheFile) {
  const struct {
    std::string text;
    std::string reason;  // what the warning gives instead: the kind and the place
  } cases[] = {
      {"{\"unattended_password\": \"hunter2\x01\"}", "syntax error at line 1 column 33"},  // a control character
      {"{\"unattended_password\": hunter2}", "syntax error at line 1 column 25"},            // not a JSON value
      {"{\"unattended_password\": \"hunter2\", \"sound_volume\": \"hunter2\"}",
       "invalid type: string, expected u8 at `sound_volume`"},
      {"{\"hunter2\": 1, \"hunter2\": 2}", "duplicate field (a key that is not a setting)"},  // a password typed as a key
  };
  for (const auto& c : cases) {
    put(path(), c.text);
    LogCapture log;
    (void)app::settings::load(path(), clock_);
    ASSERT_EQ(warnings(log).size(), 1u) << c.text;
    EXPECT_EQ(warnings(log)[0].find("hunter"), std::string::npos) << warnings(log)[0];
    EXPECT_NE(warnings(log)[0].find("(" + c.reason + ")"), std::string::npos) << warnings(log)[0];
  }
}

TEST_F(SettingsFile, AFailedCopyChangesOnlyTheWord) {
  put(path(), "{");
  // Every name a copy may take is taken: earlier copies are never written over.
  for (unsigned attempt = 0; attempt < 100; ++attempt)
    put(base::private_file::aside_name(path(), static_cast<std::uint64_t>(kNow), attempt), "earlier");
  LogCapture log;
  const auto s = app::settings::load(path(), clock_);
  EXPECT_FALSE(s.accept_incoming);
  ASSERT_EQ(warnings(log).size(), 1u);
  EXPECT_TRUE(warnings(log)[0].ends_with("(copy failed), incoming stays off")) << warnings(log)[0];
}

TEST_F(SettingsFile, SavedDefaultsEqualTheGoldenFile) {
  ASSERT_TRUE(app::settings::save(path(), app::Settings{}));
  EXPECT_EQ(read(path()), read(tl_test::source_dir() / "app/program/tests/data/default_settings.json"));
  EXPECT_EQ(mode(path()), 0600u);
}

TEST_F(SettingsFile, SaveAndLoadGiveTheRecordBack) {
  app::Settings s;
  s.unattended_password = "pa\"ss\\wörd\n\x01";
  s.last_id = 18446744073709551615u;
  s.org_policy = app::OrgPolicy{42, true};
  s.viewer.bitrate_kbps = 4294967295u;
  s.viewer.responsive = false;
  s.viewer.backdrop_tone = 0;
  s.sound_volume = 255;
  ASSERT_TRUE(app::settings::save(path(), s));
  EXPECT_NE(read(path()).find("wörd\\n\\u0001"), std::string::npos);  // UTF-8 kept, controls escaped
  EXPECT_NE(read(path()).find("  \"org_policy\": {\n    \"org\": 42,\n    \"requireTicket\": true\n  },"), std::string::npos);
  EXPECT_EQ(app::settings::load(path(), clock_), s);
}

TEST_F(SettingsFile, AnUnknownKeyIsGoneAfterTheNextSave) {
  put(path(), R"({"theme":"dark","sound_volume":5})");
  const auto s = app::settings::load(path(), clock_);
  ASSERT_TRUE(app::settings::save(path(), s));
  EXPECT_EQ(read(path()).find("theme"), std::string::npos);
  EXPECT_EQ(app::settings::load(path(), clock_).sound_volume, 5);
}

TEST_F(SettingsFile, ASaveThatCannotReplaceTheFileKeepsItAndGivesTheSystemText) {
  put(path(), "{\"sound_volume\":5}");
  // The writer's next temporary name is taken by a folder it did not make.
  std::string next_temp;
  {
    auto probe = base::private_file::Pending::create(path());
    ASSERT_TRUE(probe);
    const std::string t = probe->temp_path().string();
    const auto dash = t.rfind('-');
    next_temp = t.substr(0, dash + 1) + std::to_string(std::stoul(t.substr(dash + 1)) + 1) + ".tmp";
  }
  fs::create_directories(fs::path(next_temp) / "inside");
  const auto st = app::settings::save(path(), app::Settings{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::system_category().message(EEXIST));
  EXPECT_EQ(read(path()), "{\"sound_volume\":5}");
}

TEST(ViewerDefaults, ThePagesFormReadsLikeTheFileAndWritesCompactly) {
  const auto v = app::settings::read_viewer_defaults(nlohmann::json::parse(R"({"fps":60,"zoom":2})"));
  ASSERT_TRUE(v);
  app::ViewerDefaults expected;
  expected.fps = 60;
  EXPECT_EQ(*v, expected);
  EXPECT_FALSE(app::settings::read_viewer_defaults(nlohmann::json("x")));
  const auto compact = app::settings::to_compact_json(app::ViewerDefaults{});
  EXPECT_TRUE(compact.starts_with(R"({"quality":"source","bitrateKbps":null,"showCursor":false,)")) << compact;
  EXPECT_TRUE(compact.ends_with(R"("appOnly":false,"appIcon":true})")) << compact;
}

}  // namespace
