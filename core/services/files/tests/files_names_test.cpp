// Names from a peer made safe for the disk, free names in a folder, network paths.
#include "core/services/files/files.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scratch_dir.hpp"

namespace files = core::files;
namespace fs = std::filesystem;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(SanitizeName, GivesASafeLocalName) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\user\\report.pdf", "report.pdf"},
      {"a:b?.txt", "a_b_.txt"},
      {"q\"*<>|.txt", "q_____.txt"},
      {"tab\there\x7f\xc2\x85.txt", "tab_here__.txt"},  // controls, U+0085 included
      {"  ..notes..  ", "notes"},
      {".bashrc", "bashrc"},
      {". x", " x"},
      {"\xe2\x80\x83spaced\xe3\x80\x80", "spaced"},  // Unicode white space trimmed
      {"r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},  // an invalid byte becomes U+FFFD
      {"", "file"},
      {"...", "file"},
      {"dir/", "file"},
      {" \xe2\x80\x83 ", "file"},
      {" \t ", "_"},  // a control character is replaced before the trim
      {"con.txt", "_con.txt"},
      {"Com1", "_Com1"},
      {"com0.x", "_com0.x"},
      {"lpt\xc2\xb9.log", "_lpt\xc2\xb9.log"},
      {"nul .txt", "_nul .txt"},
      {"PRN", "_PRN"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"COM10", "COM10"},
      {"console.txt", "console.txt"},
      {"CON2", "CON2"},
      {"LPT", "LPT"},
      {repeat("a", 300), repeat("a", 180)},
      {"CON." + repeat("x", 200), "_CON." + repeat("x", 176)},
      // Cut at a character boundary to 243 bytes, so " (9999)" and ".part" still fit.
      {repeat("\xc3\xa9", 180), repeat("\xc3\xa9", 121)},
      {repeat("\xf0\x9f\x98\x80", 100), repeat("\xf0\x9f\x98\x80", 60)},
      {"con." + repeat("\xc3\xa9", 150), "_con." + repeat("\xc3\xa9", 119)},
      {"con.x" + repeat("\xc3\xa9", 150), "_con.x" + repeat("\xc3\xa9", 118)},
      {"..", "file"},
      {"/etc/shadow", "shadow"},
      {std::string("a\0b.txt", 7), "a_b.txt"},
      {"\x01\x1b[31mred\xc2\x9b.txt", "__[31mred_.txt"},  // C0 and C1 (U+009B)
      // Characters that reorder or hide text: shown as written, the name would lie.
      {"invoice\xe2\x80\xae" "fdp.exe", "invoice_fdp.exe"},          // U+202E right-to-left override
      {"doc\xe2\x80\x8b.txt", "doc_.txt"},                        // U+200B zero-width space
      {"doc\xe2\x81\xa0.txt", "doc_.txt"},                        // U+2060 word joiner
      {"\xef\xbb\xbfreport.pdf", "_report.pdf"},                   // U+FEFF at the start
      {"a\xe2\x81\xa6" "b\xe2\x81\xa9.txt", "a_b_.txt"},            // U+2066 isolate, U+2069 its end
      {"x\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\x8d", "x___"},    // direction marks, a joiner
      {"..\xe2\x80\xaa.txt", "_.txt"},                            // replaced first, so not trimmed
  };
  for (const auto& c : cases) {
    const auto got = files::sanitize_name(c.in);
    EXPECT_EQ(got, c.out) << "for '" << c.in << "'";
    EXPECT_LE(got.size() + std::string(" (9999).part").size(), 255u) << c.in;
  }
}

// Every character that hides itself or reorders the text around it is replaced; the
// characters next to those ranges are ordinary and stay.
TEST(SanitizeName, ReplacesEachInvisibleFormatCharacter) {
  auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x800) {
      out = {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out = {char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
    } else {
      out = {char(0xF0 | c >> 18), char(0x80 | (c >> 12 & 0x3F)), char(0x80 | (c >> 6 & 0x3F)),
             char(0x80 | (c & 0x3F))};
    }
    return out;
  };
  const std::pair<char32_t, char32_t> hidden[] = {
      {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x115F}, {0x180E, 0x180E},
      {0x200B, 0x200F}, {0x2028, 0x2029}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x2069},
      {0x206A, 0x206F}, {0x3164, 0x3164}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF9, 0xFFFB},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (auto [first, last] : hidden)
    for (char32_t c = first; c <= last; ++c)
      EXPECT_EQ(files::sanitize_name("a" + utf8(c) + "b"), "a_b") << std::hex << "U+" << std::uint32_t(c);
  for (char32_t c : {0x00AC, 0x00AE, 0x034E, 0x0350, 0x061B, 0x061D, 0x115E, 0x180A, 0x1810, 0x200A,
                     0x2010, 0x2027, 0x202F, 0x205F, 0x2065, 0x2070, 0x3163, 0x3165, 0xFEFE, 0xFF9F, 0xFFA1,
                     0xFFF8, 0xFFFC, 0xE0000, 0xE0002, 0xE001F, 0xE0080, 0x00A0}) {
    const auto in = "a" + utf8(c) + "b";
    EXPECT_EQ(files::sanitize_name(in), in) << std::hex << "U+" << std::uint32_t(c);
  }
}

TEST(SanitizeName, ResultsCountCharactersNotBytes) {
  // 180 two-byte characters would pass a byte count of 360; 181 only with a reserved prefix.
  EXPECT_EQ(files::sanitize_name("CON." + repeat("x", 200)).size(), 181u);
  EXPECT_EQ(files::sanitize_name(repeat("\xc3\xa9", 100)), repeat("\xc3\xa9", 100));
}

class UniquePath : public tl_test::ScratchDir {};

TEST_F(UniquePath, TakesTheFirstFreeName) {
  const struct {
    std::vector<std::string> present;
    std::string name;
    std::string want;
  } cases[] = {
      {{}, "new.txt", "new.txt"},
      {{"a.txt", "a (2).txt"}, "a.txt", "a (3).txt"},
      {{".bashrc"}, ".bashrc", ".bashrc (2)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
      {{"README"}, "README", "README (2)"},
      {{"a.txt", "a (3).txt"}, "a.txt", "a (2).txt"},
  };
  int round = 0;
  for (const auto& c : cases) {
    const auto folder = dir_ / std::to_string(round++);
    fs::create_directories(folder);
    for (const auto& p : c.present) put(folder / p, "x");
    EXPECT_EQ(files::unique_path(folder, c.name), folder / c.want) << c.name;
    EXPECT_FALSE(fs::exists(folder / c.want)) << "creates nothing";
  }
}

TEST_F(UniquePath, ALinkCountsAsTakenOnlyWhenItsTargetExists) {
  put(dir_ / "target", "x");
  fs::create_symlink(dir_ / "target", dir_ / "live");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  EXPECT_EQ(files::unique_path(dir_, "live"), dir_ / "live (2)");
  EXPECT_EQ(files::unique_path(dir_, "dangling"), dir_ / "dangling");
}

TEST_F(UniquePath, NoNameWhenTheLastCounterIsTaken) {
  put(dir_ / "x", "");
  for (int n = 2; n <= 9998; ++n) put(dir_ / ("x (" + std::to_string(n) + ")"), "");
  EXPECT_EQ(files::unique_path(dir_, "x"), dir_ / "x (9999)");
  put(dir_ / "x (9999)", "");
  EXPECT_EQ(files::unique_path(dir_, "x"), std::nullopt);
}

TEST_F(UniquePath, NewDownloadMakesTheFolderFirst) {
  const auto folder = dir_ / "a" / "b";
  EXPECT_EQ(files::new_download(folder, "f.txt"), folder / "f.txt");
  EXPECT_TRUE(fs::is_directory(folder));
  put(folder / "f.txt", "x");
  EXPECT_EQ(files::new_download(folder, "f.txt"), folder / "f (2).txt");
  put(dir_ / "plain", "x");
  EXPECT_EQ(files::new_download(dir_ / "plain" / "sub", "f.txt"), std::nullopt);
}

TEST(IsNetworkPath, LooksAtTheFirstCharactersOnly) {
  const struct {
    std::string path;
    bool network;
  } cases[] = {
      {"//server/share", true}, {"\\\\server\\share", true}, {"/\\x", true}, {"\\/x", true},
      {"\\??\\C:\\x", true},    {"/", false},                {"/x", false}, {"", false},
      {"\\x", false},           {"C:\\x", false},            {"x//y", false}, {"\\?\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::is_network_path(c.path), c.network) << c.path;
}
