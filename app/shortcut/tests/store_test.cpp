// Shortcuts in a private home: the key and names, the entry text (checked by the desktop's own
// validator), the program link read back from the entry, the folders, the record and the files
// the program must never touch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/links/shortcut_link.hpp"
#include "app/links/url.hpp"
#include "app/shortcut/commands.hpp"
#include "app/shortcut/icon.hpp"
#include "app/shortcut/store.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = app::shortcut;

class Shortcuts : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "conf").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    ScratchDir::TearDown();
  }
  // A desktop folder named in user-dirs.dirs.
  void with_desktop() { put(dir_ / "conf/user-dirs.dirs", "# user dirs\nXDG_DESKTOP_DIR=\"$HOME/Desk top\"\n"); }
  [[nodiscard]] sc::Places places() const {
    auto p = sc::places_for(dir_ / "conf/tessaline");
    EXPECT_TRUE(p.has_value());
    return p.value_or(sc::Places{});
  }
  sc::Shortcut make(const std::string& program, const std::string& label, bool desktop = false,
                    const std::string& id = "123456789") {
    auto made = sc::create(places(), sc::Request{std::nullopt, id, program, label, desktop, false});
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    return made.value_or(sc::Shortcut{});
  }
  fs::path record() const { return dir_ / "conf/tessaline/shortcuts.json"; }

  std::vector<std::pair<std::string, std::string>> saved_;
};

// The Exec argument as the desktop reads it: the string's escapes undone, the quotes and the
// quoting's backslashes taken off, "%%" made "%".
std::string exec_argument(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  const std::string value = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) unescaped += value[i] == '\\' ? value[++i] : value[i];
  EXPECT_TRUE(unescaped.starts_with("xdg-open \"") && unescaped.ends_with("\"")) << unescaped;
  const std::string quoted = unescaped.substr(10, unescaped.size() - 11);
  std::string arg;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\') ++i;
    else if (quoted[i] == '%') ++i;
    arg += quoted[i];
  }
  return arg;
}

TEST_F(Shortcuts, KeyAndFileNamesIgnoreTheProgramsCase) {
  EXPECT_EQ(sc::key("123456789", "Calc"), "851c4551eae29169");
  EXPECT_EQ(sc::key("123456789", "calc"), "851c4551eae29169");
  EXPECT_NE(sc::key("123456780", "Calc"), "851c4551eae29169");
  const auto s = make("Calc", "Calculator");
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0], (dir_ / "data/applications/tessaline-851c4551eae29169.desktop").string());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "conf/tessaline/icons/851c4551eae29169/icon.png"));
}

TEST_F(Shortcuts, EntryIsTheSevenLinesWithModeExecutable) {
  const auto s = make("Photo Editor", "  Photo Editor ");
  ASSERT_EQ(s.files.size(), 1u);
  const std::string icon = (dir_ / "conf/tessaline/icons" / sc::key("123456789", "Photo Editor") / "icon.png").string();
  EXPECT_EQ(read(s.files[0]),
            "[Desktop Entry]\nType=Application\nName=Photo Editor\n"
            "Exec=xdg-open \"tessaline://app/123456789/Photo%%20Editor\"\nIcon=" + icon +
            "\nTerminal=false\nCategories=Network;RemoteAccess;\n");
  EXPECT_EQ(mode(s.files[0]), 0755u);
  EXPECT_EQ(s.label, "Photo Editor");
  EXPECT_FALSE(s.dock);
}

// Names come from the remote host: whatever they hold, the entry stays valid and opens the
// program it was made for.
TEST_F(Shortcuts, EntriesStayValidAndOpenTheirProgram) {
  const std::string programs[] = {"Photo Editor", "a/b",   "é",          "$HOME", "back\\slash",
                                  "100%",         "say \"hi\"", "two\nlines", "`id`",  "$(touch x)"};
  for (const auto& program : programs) {
    const auto s = make(program, program);
    ASSERT_EQ(s.files.size(), 1u) << program;
    const std::string entry = read(s.files[0]);
    const std::string arg = exec_argument(entry);
    const auto url = app::links::parse_url(arg);
    ASSERT_TRUE(url) << arg;
    const auto back = app::shortcut::parse(*url);
    // The link leaves line breaks out, as URLs do; everything else reads back as it was.
    std::string expected = program;
    std::erase(expected, '\n');
    EXPECT_EQ(back, std::optional(std::pair<std::string, std::string>("123456789", expected))) << arg;
    EXPECT_EQ(std::system(("desktop-file-validate '" + s.files[0] + "' > /dev/null 2>&1").c_str()), 0)
        << program << "\n" << entry;
  }
}

TEST_F(Shortcuts, FileNamesAreSafeAndShort) {
  const std::pair<std::string, std::string> rows[] = {
      {" My/Photo:Editor ", "My Photo Editor"},
      {"a\\b*c?d\"e<f>g|h", "a b c d e f g h"},
      {"tab\there\nand  there", "tab here and there"},
      {" . .. . ", "Tessaline"},
      {"...Notes...", "Notes"},
      {"", "Tessaline"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + " y", std::string(79, 'x')},
      {"Café", "Café"},
  };
  for (const auto& [label, name] : rows) EXPECT_EQ(sc::file_name(label), name) << label;
  const auto s = make("Photo", " My/Photo:Editor ", true);
  EXPECT_EQ(s.label, "My/Photo:Editor");
}

TEST_F(Shortcuts, PlacesFollowTheEnvironmentAndUserDirs) {
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(places().applications, dir_ / ".local/share/applications");
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  EXPECT_FALSE(places().desktop);
  // No desktop folder: the request for one makes only the menu entry.
  EXPECT_EQ(make("Calc", "Calc", true).files.size(), 1u);
  with_desktop();
  EXPECT_EQ(places().desktop, dir_ / "Desk top");
  const auto s = make("Calc", "Calc", true);
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[0], (dir_ / "data/applications/tessaline-851c4551eae29169.desktop").string());
  EXPECT_EQ(s.files[1], (dir_ / "Desk top/Calc.desktop").string());
  EXPECT_EQ(mode(s.files[1]), 0755u);
}

TEST_F(Shortcuts, TheRecordListsWhatStillHasItsFirstFile) {
  const auto p = places();
  EXPECT_TRUE(sc::list(p).empty());
  const fs::path icons = dir_ / "conf/tessaline/icons" / sc::key("123456789", "Calc");
  fs::create_directories(icons);
  EXPECT_FALSE(sc::remove(p, "123456789", "Calc"));
  EXPECT_FALSE(fs::exists(icons));  // the key's icons go even without a record

  with_desktop();
  const auto calc = make("calc", "Calc", true);
  EXPECT_EQ(sc::list(places()), std::vector<sc::Shortcut>{calc});
  // Made again: one record, one entry, one icon folder.
  const auto again = make("calc", "Calc", true);
  EXPECT_EQ(sc::list(places()), std::vector<sc::Shortcut>{again});
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data/applications"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "conf/tessaline/icons"), fs::directory_iterator()), 1);

  // The first file gone: not listed, but removal still finds it (its case aside) and takes the rest.
  fs::remove(again.files[0]);
  EXPECT_TRUE(sc::list(places()).empty());
  EXPECT_FALSE(sc::remove(places(), "123456780", "calc"));
  EXPECT_TRUE(sc::remove(places(), "123456789", "CALC"));
  EXPECT_FALSE(fs::exists(again.files[1]));
  EXPECT_EQ(nlohmann::json::parse(read(record())), nlohmann::json::array());
}

TEST_F(Shortcuts, TheRecordIsReadStrictly) {
  const auto s = make("Calc", "Calc");
  const std::string file = s.files[0];
  const auto row = [&](const std::string& body) { return "[{" + body + "}]"; };
  const std::string whole = "\"id\":\"1\",\"program\":\"p\",\"label\":\"l\",\"files\":[\"" + file + "\"]";
  const std::pair<std::string, std::size_t> rows[] = {
      {row(whole), 1},
      {row(whole + ",\"dock\":true,\"extra\":[1]"), 1},
      {row("\"id\":\"1\",\"program\":\"p\",\"files\":[\"" + file + "\"]"), 0},  // no label
      {row(whole + ",\"id\":\"2\""), 0},                                        // a key twice
      {row(whole) + " x", 0},
      {row("\"id\":\"1\",\"program\":\"p\",\"label\":\"l\",\"files\":[]"), 0},
      {"{}", 0},
  };
  for (const auto& [text, listed] : rows) {
    put(record(), text);
    const auto got = sc::list(places());
    EXPECT_EQ(got.size(), listed) << text;
    if (!got.empty()) {
      EXPECT_EQ(got[0].dock, text.find("\"dock\":true") != std::string::npos);
    }
  }
  // Written indented, owner-only.
  put(record(), "[]");
  const auto made = make("Calc", "Calc");
  const std::string text = read(record());
  EXPECT_EQ(text, "[\n  {\n    \"id\": \"123456789\",\n    \"program\": \"Calc\",\n    \"label\": \"Calc\",\n"
                  "    \"files\": [\n      \"" + made.files[0] + "\"\n    ],\n    \"dock\": false\n  }\n]");
  EXPECT_EQ(mode(record()), 0600u);
}

TEST_F(Shortcuts, FilesTheProgramDidNotWriteAreLeftAlone) {
  with_desktop();
  // A file of the user's under the name the entry would take keeps its content.
  const fs::path foreign = dir_ / "Desk top/My Photo Editor.desktop";
  put(foreign, "mine");
  const auto s = make("Photo Editor", "My Photo Editor", true);
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(read(foreign), "mine");
  EXPECT_EQ(s.files[1], (dir_ / "Desk top/My Photo Editor (2).desktop").string());
  // Made again, the recorded entry is replaced under its name.
  const auto again = make("Photo Editor", "My Photo Editor", true);
  EXPECT_EQ(again.files[1], s.files[1]);
  EXPECT_EQ(read(foreign), "mine");

  // A folder and a link put in the record are not followed or deleted.
  const fs::path folder = dir_ / "precious";
  put(folder / "a.txt", "a");
  const fs::path target = dir_ / "target.txt";
  put(target, "t");
  const fs::path link = dir_ / "link.desktop";
  fs::create_symlink(target, link);
  const auto entry = again.files[0];
  put(record(), nlohmann::json::array({{{"id", "123456789"}, {"program", "Photo Editor"}, {"label", "x"},
                                       {"files", {entry, folder.string(), link.string(), again.files[1]}}}})
                    .dump());
  EXPECT_TRUE(sc::remove(places(), "123456789", "photo editor"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(again.files[1]));
  EXPECT_EQ(read(folder / "a.txt"), "a");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), "t");
  EXPECT_EQ(read(foreign), "mine");
}

TEST_F(Shortcuts, CreationsAtOnceAllStayOnRecord) {
  const auto p = places();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&p, i] {
      EXPECT_TRUE(sc::create(p, sc::Request{std::nullopt, "123456789", "P" + std::to_string(i), "L", false, false}));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sc::list(p).size(), 8u);
}

TEST_F(Shortcuts, APictureThatIsNoPngStillMakesTheShortcut) {
  const std::vector<std::uint8_t> jpeg{0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0};
  auto made = sc::create(places(), sc::Request{jpeg, "123456789", "Calc", "Calc", false, false});
  ASSERT_TRUE(made) << made.error().message();
  const std::string png = read(dir_ / "conf/tessaline/icons" / sc::key("123456789", "Calc") / "icon.png");
  const auto drawn = sc::decode_png(std::vector<std::uint8_t>(png.begin(), png.end()));
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->rgba, sc::icon(std::nullopt).rgba);
}

TEST_F(Shortcuts, AFailureIsReportedAndNothingRecorded) {
  // The applications folder cannot be made: a file stands in its place.
  put(dir_ / "data/applications", "file");
  auto made = sc::create(places(), sc::Request{std::nullopt, "123456789", "Calc", "Calc", false, false});
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().message().empty());
  EXPECT_FALSE(fs::exists(record()));
}

TEST(ShortcutIcon, OnlyStrictBase64AfterTheMarkerIsAPicture) {
  using Bytes = std::optional<std::vector<std::uint8_t>>;
  const std::pair<std::string, Bytes> rows[] = {
      {"data:image/png;base64,AAEC", Bytes({0, 1, 2})},
      {"anything;base64,AAE=", Bytes({0, 1})},
      {"data:image/png;base64,AAE", std::nullopt},  // unpadded
      {"data:image/png;base64,AA!C", std::nullopt},
      {"data:image/png;base64,AA EC", std::nullopt},
      {"data:image/png,AAEC", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, bytes] : rows) EXPECT_EQ(sc::icon_bytes(text), bytes) << text;
}

}  // namespace
