// The asset lookup on a generated fixture table, and the shell commands' rows and grants.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "app/shell/assets.hpp"
#include "app/shell/permissions.hpp"

namespace app::shell {
const AssetTable& fixture_pages();
}

namespace {

using app::shell::AssetTable;
using app::shell::check_permission;

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Assets, RequestPathsFindTheirPage) {
  const auto& table = app::shell::fixture_pages();
  struct Case {
    std::string_view request, key;
  };
  const Case cases[] = {
      {"/history", "/history.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/history/", "/index.html"},
      {"/%2e%2e/x", "/index.html"},
      {"/../history.html", "/index.html"},
      {"/no/such/page", "/index.html"},
      {"/settings?tab=sound", "/settings.html"},
      {"/settings#sound", "/settings.html"},
      {"/index%2Ehtml", "/index.html"},
      {"/hist%6Fry", "/history.html"},
      {"/%ff%fe", "/index.html"},
      {"/_app/version.json", "/_app/version.json"},
  };
  for (const auto& c : cases) {
    const auto found = table.resolve(c.request);
    ASSERT_TRUE(found) << c.request;
    EXPECT_EQ(found->path, c.key) << c.request;
    EXPECT_EQ(found->bytes, table.lookup(c.key).value()) << c.request;
  }
}

TEST(Assets, VersionFileIsServedDecompressedWithItsType) {
  const auto& table = app::shell::fixture_pages();
  const auto found = table.resolve("/_app/version.json");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes.size(), 27u);
  EXPECT_EQ(text(found->bytes), R"({"version":"1765676400000"})");
  EXPECT_EQ(found->mime, "application/json");
  // Stored larger than it is: every file is compressed, even where that does not pay.
  EXPECT_GT(table.find("/_app/version.json")->packed.size(), 27u);
  EXPECT_EQ(table.resolve("/history")->mime, "text/html");
}

TEST(Assets, DamagedOrMissingEntriesFallThrough) {
  const auto& good = app::shell::fixture_pages();
  const auto* index = good.find("/index.html");
  const auto* history = good.find("/history.html");
  ASSERT_TRUE(index && history);
  static const std::uint8_t garbage[] = {0x1b, 0xff, 0x00, 0x13, 0x37};
  // "/history.html" with the right stream but the wrong size, "/settings.html" with garbage.
  const app::shell::Asset entries[] = {
      {"/history.html", history->packed, history->size + 1},
      {"/index.html", index->packed, index->size},
      {"/settings.html", garbage, 100},
  };
  const AssetTable table{entries};
  ASSERT_TRUE(AssetTable::sorted(entries));
  EXPECT_FALSE(table.lookup("/history.html"));
  EXPECT_FALSE(table.lookup("/settings.html"));
  EXPECT_FALSE(table.lookup("/missing.html"));
  EXPECT_EQ(table.resolve("/history")->path, "/index.html");
  EXPECT_EQ(table.resolve("/settings.html")->path, "/index.html");

  // Without an index page nothing is left to answer with.
  const app::shell::Asset no_index[] = {{"/history.html", history->packed, history->size}};
  const AssetTable bare{no_index};
  EXPECT_EQ(bare.resolve("/history")->path, "/history.html");
  EXPECT_FALSE(bare.resolve("/other"));
}

TEST(Assets, UnsortedTablesAreCaught) {
  const app::shell::Asset entries[] = {{"/b", {}, 0}, {"/a", {}, 0}};
  const app::shell::Asset twice[] = {{"/a", {}, 0}, {"/a", {}, 0}};
  EXPECT_FALSE(AssetTable::sorted(entries));
  EXPECT_FALSE(AssetTable::sorted(twice));
}

TEST(Assets, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(app::shell::percent_decode("/a%20b"), "/a b");
  EXPECT_EQ(app::shell::percent_decode("/%C3%A9"), "/\xC3\xA9");
  EXPECT_EQ(app::shell::percent_decode("/%C3"), "/\xEF\xBF\xBD");
  EXPECT_EQ(app::shell::percent_decode("/%zz%2"), "/%zz%2");
  EXPECT_EQ(app::shell::percent_decode("/%ED%A0%80"), "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

constexpr std::string_view own = "tessaline-app://localhost";

TEST(Permissions, GrantsByLabelCommandAndOrigin) {
  struct Case {
    std::string_view label, command, origin;
    bool pass;
  };
  const Case cases[] = {
      // Pop-up mirrors and recording badges move, size and focus their windows.
      {"popup-7", "plugin:window|set_size", own, true},
      {"popup-7", "plugin:window|set_position", own, true},
      {"popup-7", "plugin:window|set_focus", own, true},
      {"popup-7", "plugin:window|show", own, true},
      {"glow-2", "plugin:window|set_size", own, true},
      {"recording-2", "plugin:window|set_position", own, true},
      {"recording", "plugin:window|set_position", own, true},
      {"main", "plugin:window|set_title", own, true},
      {"main", "plugin:webview|create_webview_window", own, true},
      {"settings", "plugin:event|emit_to", own, true},
      {"history", "plugin:app|version", own, true},
      {"main", "plugin:dialog|open", own, true},
      {"main", "plugin:phone-host|status", own, true},
      // Program commands pass in every window, even one the grant does not cover.
      {"main", "get_settings", own, true},
      {"foo", "get_settings", own, true},
      // A window no pattern covers gets no shell command.
      {"foo", "plugin:window|set_size", own, false},
      {"popup", "plugin:window|set_size", own, false},
      {"recordingx", "plugin:window|set_size", own, false},
      {"", "plugin:app|version", own, false},
      // Updater, start at login, deep links, opener and every dialog but open: nowhere.
      {"main", "plugin:updater|check", own, false},
      {"main", "plugin:updater|download_and_install", own, false},
      {"main", "plugin:autostart|enable", own, false},
      {"settings", "plugin:autostart|is_enabled", own, false},
      {"main", "plugin:deep-link|get_current", own, false},
      {"main", "plugin:deep-link|register", own, false},
      {"main", "plugin:opener|open_url", own, false},
      {"main", "plugin:dialog|save", own, false},
      {"main", "plugin:dialog|message", own, false},
      {"main", "plugin:dialog|ask", own, false},
      {"main", "plugin:dialog|confirm", own, false},
      {"main", "plugin:window|set_size ", own, false},
      {"main", "plugin:Window|set_size", own, false},
      // Pages of any other origin call nothing, program commands included.
      {"main", "get_settings", "https://example.com", false},
      {"main", "plugin:window|set_size", "https://example.com", false},
      {"main", "get_settings", "tessaline-app://evil", false},
      {"main", "get_settings", "null", false},
      {"main", "get_settings", "", false},
  };
  for (const auto& c : cases) {
    const auto st = check_permission(c.command, c.label, c.origin, own);
    EXPECT_EQ(st.has_value(), c.pass) << c.label << " " << c.command << " " << c.origin;
    if (!st) {
      EXPECT_EQ(st.error().message(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

// Every shell command has one row, with a handler; each row's grant covers the program's
// windows and no other.
TEST(Permissions, EveryRowIsGrantedToTheProgramsWindowsOnly) {
  const auto rows = app::shell::shell_commands();
  ASSERT_FALSE(rows.empty());
  std::set<std::string_view> names;
  for (const auto& row : rows) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
    EXPECT_TRUE(row.name.starts_with("plugin:") && row.name.find('|') != std::string_view::npos) << row.name;
    EXPECT_NE(row.handler, nullptr) << row.name;
    EXPECT_EQ(app::shell::find_shell_command(row.name), &row) << row.name;
  }
  const struct {
    std::string_view label;
    bool pass;
  } windows[] = {
      {"main", true},     {"chat", true},      {"glow-1", true},      {"history", true},   {"popup-7", true},
      {"privacy-2", true}, {"recording", true}, {"recording-3", true}, {"recordings", true}, {"report", true},
      {"settings", true}, {"teambook", true},  {"foo", false},        {"", false},         {"popup", false},
      {"glow", false},    {"Main", false},     {"main-2", false},     {"xsettings", false}, {"privacy", false},
  };
  for (const auto& row : rows)
    for (const auto& w : windows)
      EXPECT_EQ(check_permission(row.name, w.label, own, own).has_value(), w.pass) << row.name << " in " << w.label;
}

// A grant names its windows by label pattern; a window outside it is refused.
TEST(Permissions, AGrantCoversItsWindowsOnly) {
  constexpr std::string_view popups[] = {"popup-*", "report"};
  const struct {
    std::string_view label;
    bool pass;
  } cases[] = {
      {"popup-1", true}, {"popup-", true}, {"report", true}, {"main", false},
      {"popup", false},  {"reports", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::shell::granted(popups, c.label), c.pass) << c.label;
  EXPECT_FALSE(app::shell::granted({}, "main"));
}

TEST(Permissions, LabelPatterns) {
  EXPECT_TRUE(app::shell::label_matches("popup-*", "popup-"));
  EXPECT_TRUE(app::shell::label_matches("popup-*", "popup-7"));
  EXPECT_TRUE(app::shell::label_matches("a*b*c", "axxbyybc"));
  EXPECT_FALSE(app::shell::label_matches("a*b*c", "axxbyyb"));
  EXPECT_FALSE(app::shell::label_matches("main", "main2"));
  EXPECT_FALSE(app::shell::label_matches("popup-*", "xpopup-7"));
}

}  // namespace
